// Emotions "version_2.0" and age and gender "version_3.0" through the exports on the installed
// files: the portrait's face of the default capturer (the Release build runs these).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "capturer/capturer_tree.h"
#include "support/reported_error.h"
#include "vultex/vultex.h"

namespace {

using vultex_test::take;

// Runs the age, gender and emotion estimators through the exported C functions on one captured
// face, and checks two configurations that must be refused. The capturer yields the sample and a
// service creates the estimators; every call reports through the same exception pointer, which is
// taken before the next step. The emotion estimator returns its results by calling appendTo(),
// which collects the raw bytes in a vector for decoding.
void appendTo(void* stream, const void* data, std::uint64_t bytes) {
    auto& out = *static_cast<std::vector<char>*>(stream);
    out.insert(out.end(), static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
}

TEST(BlockEstimatorExportsPhotos, SevenEmotionsAndAFemaleFace) {
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const capturer_test::Samples samples =
        capturer_test::captureEncoded(*capturer, capturer_test::photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    void* sample = samples[0].get();
    void* exception = nullptr;
    void* service =
        VULTEX_FN(VultexService_constructor3)(nullptr, tree.confPath("").c_str(), "", "", &exception);
    ASSERT_FALSE(take(exception).raised);

    void* age_gender = VULTEX_FN(VultexService_createAgeGenderEstimator)(
        service, tree.confPath("age_gender_estimator_v3.xml").c_str(), &exception);
    ASSERT_FALSE(take(exception).raised);
    // The expected values are 0 and 1, so starting from -1 shows that the call really wrote them.
    std::int32_t age = -1, gender = -1;
    float years = -1;
    VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(age_gender, sample, &age, &gender, &years, &exception);
    EXPECT_FALSE(take(exception).raised);
    EXPECT_EQ(gender, 0);
    EXPECT_EQ(age, 1);
    // The years are a model's estimate, so a range is checked and not an exact number.
    EXPECT_GE(years, 15.0f);
    EXPECT_LE(years, 35.0f);
    VULTEX_FN(apiObject_destructor)(age_gender);

    // A file without "analysisg" and one naming a missing model.
    tree.write("ag.yml", "age_gender_impl_name: version_3.0\nanalysisa: share/a.enc\n");
    VULTEX_FN(VultexService_createAgeGenderEstimator)(service, tree.confPath("ag.yml").c_str(), &exception);
    EXPECT_EQ(take(exception).code, 0x4ec92c46);
    tree.write("em.yml", "emotion_impl_name: version_2.0\nanalysis: share/none.enc\n");
    VULTEX_FN(VultexService_createEmotionsEstimator)(service, tree.confPath("em.yml").c_str(), &exception);
    // The cast is needed because this code exceeds the int32 maximum and is reported as a negative
    // number; the code above fits as it is.
    EXPECT_EQ(take(exception).code, std::int32_t(0x8c654468));

    // Without the installed model the emotion part is left out and the test still passes on the
    // rest.
    if (std::filesystem::exists(VULTEX_BINARY_DIR "/share/processing_block/emotion_estimator/light/1.enc")) {
        void* emotions = VULTEX_FN(VultexService_createEmotionsEstimator)(
            service, tree.confPath("emotions_estimator_v2.xml").c_str(), &exception);
        ASSERT_FALSE(take(exception).raised);
        std::vector<char> bytes;
        const std::int32_t count =
            VULTEX_FN(EmotionsEstimator_estimateEmotions)(emotions, sample, &bytes, appendTo, &exception);
        EXPECT_FALSE(take(exception).raised);
        ASSERT_EQ(count, 7);
        // Seven records of 8 bytes, an int32 emotion and a float confidence, make 56 bytes.
        ASSERT_EQ(bytes.size(), 7u * 8);
        // The records come in this fixed order, which is not sorted by emotion number.
        const std::int32_t order[] = {2, 4, 5, 1, 0, 6, 3};
        float sum = 0;
        for (int i = 0; i < 7; ++i) {
            std::int32_t emotion = -1;
            float confidence = 0;
            // Record 2 starts at byte 16, holds emotion 5 and has its confidence at byte 20.
            // Copying avoids reading an int or float through a char buffer.
            std::memcpy(&emotion, bytes.data() + 8 * i, 4);
            std::memcpy(&confidence, bytes.data() + 8 * i + 4, 4);
            EXPECT_EQ(emotion, order[i]) << i;
            sum += confidence;
        }
        // The confidences form a distribution over the seven emotions, up to float rounding.
        EXPECT_NEAR(sum, 1.0f, 1e-4f);
        VULTEX_FN(apiObject_destructor)(emotions);
    }
    // Destroyed last, after the estimators it created.
    VULTEX_FN(apiObject_destructor)(service);
}

}  // namespace
