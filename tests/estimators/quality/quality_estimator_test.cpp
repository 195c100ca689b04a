// The quality estimators made by their factories from configuration files in a temporary
// tree, with writer-made networks and a written face-quality model.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>

#include "api_base/api_object.h"
#include "config/config_files.h"
#include "estimators/estimator_factories.h"
#include "estimators/face_quality_estimator.h"
#include "quality_test_support.h"
#include "support/engine_error.h"

namespace {

using namespace murn::vultex;
using namespace quality_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The code of the error a public call reported, 0 for none.
std::int32_t reported(void* exception) {
    // A null pointer means the call went through. Any other pointer is owned by the caller and is
    // freed here, so a pointer may be passed in only once.
    if (!exception) return 0;
    // The void pointer is first taken as the base apiObject and only then cast down, so that the
    // second cast can adjust the address if the base does not lie at the start of apiException.
    auto* e = static_cast<apiException*>(static_cast<apiObject*>(exception));
    // Copied out before the delete, since the object is gone afterwards.
    const std::int32_t code = e->code;
    delete e;
    return code;
}

// A tree holding the noise network and an ISO configuration with the given extra lines.
struct IsoTree {
    // The configuration and the network live in this directory, so the tree has to stay alive
    // while an estimator is created from a path it returned.
    config_test::TempDir dir;
    std::string config(const std::string& lines) const {
        // The lines are joined as they are, so each key has to end with its own newline. The
        // version is fixed to 2 here; tests that vary or omit it call keys() directly.
        return keys("qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 2\n" + lines);
    }
    // A file with only the given keys after the implementation name.
    std::string keys(const std::string& lines) const {
        // The network goes to the root of the tree, not beside the configuration in conf/vultex.
        // Overwriting is needed because one test calls this for many cases on one tree, and
        // copy_file would otherwise fail on the second call.
        std::filesystem::copy_file(writeNetwork("noise", 200, 200, 0.5f), dir.path() / "noise.bin",
                                   std::filesystem::copy_options::overwrite_existing);
        return dir.write("conf/vultex/q.yml", "%YAML:1.0\n---\nquality_impl_name: the_iso\n" + lines);
    }
};

// Runs the same portrait through the factory's estimator and through a V2 model built by hand with
// the same network and ten gradations, then compares the two sets of grades.
TEST(QualityEstimatorFactory, IsoGradesTheSampleAsItsModel) {
    IsoTree tree;
    const auto estimator = createQualityEstimator(tree.config("num_quality_gradations: 10\n").c_str());
    const auto sample = MeshCapturer::shared().sample(portrait());
    qel::QualityModelV2 model(writeNetwork("noise", 200, 200, 0.5f), "", 10, kSettings);
    // prepare has to come before estimate, which works on the prepared crop. The keypoints are
    // those of the very sample that the estimator gets.
    model.prepare(portrait().bgr, sample->keypoints());
    qel::QualityModel::Grades grades;
    qel::QualityModel::Regions regions;
    model.estimate(grades, regions);

    // Grades start at 1, so an output still at -1 was not written.
    std::int32_t lighting = -1, noise = -1, blur = -1, flare = -1;
    void* exception = nullptr;
    estimator->estimateQuality(sample.get(), &lighting, &noise, &blur, &flare, &exception);
    EXPECT_EQ(reported(exception), 0);
    // The score arrives as 0.75: 0.75 * 10 = 7.5, cut to 7, plus 1 gives 8.
    EXPECT_EQ(noise, 8);  // the network's 0.5 on ten gradations
    EXPECT_EQ(lighting, grades.lighting);
    EXPECT_EQ(blur, grades.blur);
    EXPECT_EQ(flare, grades.flare);
    EXPECT_GE(blur, 1);
}

// The six grades of a public estimation; the code of a reported error in `code`.
std::array<std::int32_t, 6> sixGrades(const QualityEstimator& estimator, const RawSample& sample, std::int32_t& code) {
    // The order is lighting, noise, blur and flare as in the four-grade call; the last entry is
    // the watermark grade. The tests index the array by these positions.
    std::array<std::int32_t, 6> g{-1, -1, -1, -1, -1, -1};
    void* exception = nullptr;
    estimator.estimateQuality(&sample, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &exception);
    code = reported(exception);
    return g;
}

// The order of the checks is shown by configurations with two faults: the code names the one found
// first. With num_threads 0 and no version, for example, the settings error 0x4e38771c comes back
// and not the version's 0xa2a849fb.
TEST(QualityEstimatorFactory, KeysAreReadAndCheckedInTheirOrder) {
    IsoTree tree;
    const auto sample = MeshCapturer::shared().sample(portrait());
    // The noise network's 0.5 becomes 0.75: grade 4 of 5, 8 of 10.
    struct Case {
        const char* what;
        std::string lines;
        // 0 means that creation succeeds and the noise grade is compared; with another code the
        // noise field is not used.
        std::uint32_t code;
        std::int32_t noise;
    } cases[] = {
        {"gradations missing", "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 2\n", 0, 4},
        {"gradations 0", "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 2\nnum_quality_gradations: 0\n", 0, 4},
        {"gradations 10", "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 2\nnum_quality_gradations: 10\n", 0, 8},
        {"V1 ignores the gradations",
         "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 1\nnum_quality_gradations: 10\n", 0, 4},
        {"a real version is rounded", "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 2.4\n", 0, 4},
        {"version missing", "qm_fne: noise.bin\nqm_ill: noise.bin\n", 0xa2a849fb, 0},
        {"version as text", "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: two\n", 0xa2a849fb, 0},
        {"version 4", "qm_fne: noise.bin\nqm_ill: noise.bin\nquality_estimator_iso_v: 4\n", 0xa2a849fb, 0},
        {"runtime settings before the version", "qm_fne: noise.bin\nqm_ill: noise.bin\nnum_threads: 0\n", 0x4e38771c, 0},
        {"lighting file before the version", "qm_fne: noise.bin\n", 0x6a778eb8, 0},
        {"lighting file for V2", "qm_fne: noise.bin\nquality_estimator_iso_v: 2\n", 0x6a778eb8, 0},
        {"lighting file for V3", "qm_fne: noise.bin\nquality_estimator_iso_v: 3\nqm_destr: none.bin\n", 0x6a778eb8, 0},
        {"noise file", "qm_ill: noise.bin\nquality_estimator_iso_v: 2\n", 0x6a778eb8, 0},
    };
    for (const Case& c : cases) {
        const std::string path = tree.keys(c.lines);
        if (c.code) {
            // Creation errors are caught as thrown errors, while estimateQuality reports its own
            // through the exception pointer.
            EXPECT_EQ(errorOf([&] { createQualityEstimator(path.c_str()); }).code, c.code) << c.what;
            continue;
        }
        const auto estimator = createQualityEstimator(path.c_str());
        std::int32_t code = -1;
        const auto g = sixGrades(*estimator, *sample, code);
        EXPECT_EQ(code, 0) << c.what;
        EXPECT_EQ(g[1], c.noise) << c.what;
        EXPECT_EQ(g[5], 0) << c.what;  // no watermark grade before V3
    }
}

// Grades one portrait as BGR, as RGB, as gray and as gray spread over three equal channels. The
// first two have to agree, and so do the last two.
TEST(QualityEstimatorFactory, StoredColourOrderAndGrayGiveOneRecord) {
    // V3 on a million gradations, so that the smallest change shows in a grade, with networks
    // that weigh their first input channel (red).
    config_test::TempDir dir;
    const auto copy = [&](const std::string& from, const char* to) {
        std::filesystem::copy_file(from, dir.path() / to, std::filesystem::copy_options::overwrite_existing);
    };
    copy(writeNetwork("noise", 112, 112, 0.1f, {0.05f, 0, 0}), "noise.bin");
    copy(writeNetwork("watermark", 90, 68, 0.1f, {0.05f, 0, 0}), "watermark.bin");
    // qm_ill names a file that this test never writes: V3 wants the key to be present but is
    // created without the file.
    const std::string path =
        dir.write("conf/vultex/q.yml", "%YAML:1.0\n---\nquality_impl_name: the_iso\nqm_fne: noise.bin\nqm_ill: x\n"
                                       "qm_destr: watermark.bin\nquality_estimator_iso_v: 3\nnum_quality_gradations: 1000000\n");
    const auto estimator = createQualityEstimator(path.c_str());
    const Face face = portrait();
    cv::Mat rgb, gray, gray_bgr;
    cv::cvtColor(face.bgr, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(face.bgr, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(gray, gray_bgr, cv::COLOR_GRAY2BGR);
    const auto& capturer = MeshCapturer::shared();
    std::int32_t code[4] = {-1, -1, -1, -1};
    const auto bgr_grades = sixGrades(*estimator, *capturer.sample(face), code[0]);
    // The final 1 marks the data as RGB; the other samples leave that argument at its default.
    const auto rgb_grades = sixGrades(*estimator, *capturer.sample(rgb, face.left, face.right, 1), code[1]);
    const auto gray_grades = sixGrades(*estimator, *capturer.sample(gray, face.left, face.right), code[2]);
    const auto gray_bgr_grades = sixGrades(*estimator, *capturer.sample(gray_bgr, face.left, face.right), code[3]);
    // Checked before the comparisons, because failed calls that left all grades at -1 would
    // compare equal.
    for (const std::int32_t c : code) EXPECT_EQ(c, 0);
    EXPECT_EQ(rgb_grades, bgr_grades);
    EXPECT_EQ(gray_grades, gray_bgr_grades);
    EXPECT_NE(gray_grades, bgr_grades);  // the measures see the colours
}

// Only values below zero are refused: 0 is accepted and gives the default of five gradations.
TEST(QualityEstimatorFactory, NegativeGradationsAreRefused) {
    IsoTree tree;
    EXPECT_EQ(errorOf([&] { createQualityEstimator(tree.config("num_quality_gradations: -1\n").c_str()); }),
              (EngineError{0x3a6c9e15, "Assertion 'gradations >= 0' failed (error creating QualityEstimatorISO: "
                                       "num_quality_gradations must not be negative ), error code: 0x3a6c9e15."}));
}

TEST(QualityEstimatorFactory, NullOutputAddressesAreRefusedAndNothingIsWritten) {
    IsoTree tree;
    const auto estimator = createQualityEstimator(tree.config("").c_str());
    const auto sample = MeshCapturer::shared().sample(portrait());
    // The codes are returned as signed 32-bit numbers, so a literal such as 0xa3b48c4a is cast to
    // the negative number with the same bits.
    const struct {
        int null_output;
        std::int32_t code;
    } cases[] = {{0, static_cast<std::int32_t>(0xa3b48c4a)},
                 {1, static_cast<std::int32_t>(0x6bcefab3)},
                 {2, static_cast<std::int32_t>(0x6dd451b2)},
                 {3, static_cast<std::int32_t>(0xc12776e4)}};
    for (const auto& c : cases) {
        std::int32_t out[4] = {-1, -1, -1, -1};
        std::int32_t* addresses[4] = {&out[0], &out[1], &out[2], &out[3]};
        addresses[c.null_output] = nullptr;
        void* exception = nullptr;
        estimator->estimateQuality(sample.get(), addresses[0], addresses[1], addresses[2], addresses[3], &exception);
        EXPECT_EQ(reported(exception), c.code) << c.null_output;
        // The outputs ahead of the null one must be untouched too, so all addresses have to be
        // checked before the first grade is written.
        for (const std::int32_t v : out) EXPECT_EQ(v, -1) << c.null_output;
    }
    // The six-grade operation checks its two further outputs too.
    std::int32_t g[6] = {-1, -1, -1, -1, -1, -1};
    // Both rounds share g, which works because a refused call leaves it at -1.
    for (int i : {4, 5}) {
        void* exception = nullptr;
        estimator->estimateQuality(sample.get(), &g[0], &g[1], &g[2], &g[3], i == 4 ? nullptr : &g[4],
                                   i == 5 ? nullptr : &g[5], &exception);
        EXPECT_EQ(reported(exception), static_cast<std::int32_t>(i == 4 ? 0xb96ba5cb : 0x1a004483));
        for (const std::int32_t v : g) EXPECT_EQ(v, -1) << i;
    }
}

// Getting one of these codes means that the implementation name was accepted and the model itself
// was reached: the first case gives no model key, the second names a file that is not in the tree.
TEST(FaceQualityEstimatorFactory, ReachesTheEstimatorsModelChecks) {
    config_test::TempDir dir;
    const struct {
        const char* lines;
        std::uint32_t code;
    } cases[] = {{"", 0x6e9afef9u}, {"fqm_fda: none.fqm\n", 0x887443abu}};
    for (const auto& c : cases) {
        const std::string path =
            dir.write("conf/vultex/f.yml", std::string("%YAML:1.0\n---\nface_quality_impl_name: the_one\n") + c.lines);
        EXPECT_EQ(errorOf([&] { createFaceQualityEstimator(path.c_str()); }).code, c.code) << c.lines;
    }
}

}  // namespace
