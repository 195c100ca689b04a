// The installed face blocks on the faces of a fetched group photo ("uld" at precision level 3;
// the estimators' faces fitted by "mesh") with a body among them, as a merge of face and body
// detections gives: every block answers each face and leaves the body as it came.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "modules/estimation/installed_blocks.h"
#include "support/engine_error.h"
#include "support/fetched_data.h"

namespace face_blocks_photos_test {

using estimation_test::installedBlock;
using qel::data::context::v2::Context;

// `faces`' objects with `body` second.
Context withBodySecond(const Context& faces, const Context& body) {
    Context ctx = faces;
    Context objects = Context::createArray();
    for (std::size_t i = 0; i < faces.at("objects").size(); ++i) {
        objects.push_back(faces.at("objects").at(std::int64_t(i)));
        if (i == 0) objects.push_back(body);
    }
    ctx["objects"] = std::move(objects);
    return ctx;
}

TEST(FaceBlocksPhotos, ABodyAmongFacesIsLeftAsItCame) {
    VULTEX_FETCHED_DATA(group_photos, "VULTEX_GROUP_PHOTOS");
    const cv::Mat photo = cv::imread(std::string(group_photos) + "/sample4.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const Context detected = estimation_test::detectedFaces(photo);
    ASSERT_EQ(detected.at("objects").size(), 4u);
    Context fitted = detected;
    installedBlock("FACE_FITTER", "mesh", 1).process(fitted);
    Context body = Context::createObject({{"class", Context(std::string("body"))}, {"confidence", Context(0.8)}});
    for (const double corner : {0.1, 0.3, 0.45, 0.98}) body["bbox"].push_back(corner);
    const struct {
        const char* unit;
        const char* modification;
        long long version;
        bool onFitted;  // the faces fitted by "mesh" (else as found)
        const char* result;
    } blocks[] = {
        {"FACE_FITTER", "mesh", 1, false, "keypoints"},
        {"FACE_FITTER", "fda", 1, false, "keypoints"},
        {"AGE_ESTIMATOR", "light", 1, true, "age"},
        {"AGE_ESTIMATOR", "light", 2, true, "age"},
        {"GENDER_ESTIMATOR", "light", 1, true, "gender"},
        {"GENDER_ESTIMATOR", "light", 2, true, "gender"},
        {"GENDER_ESTIMATOR", "light", 3, true, "gender"},
        {"EMOTION_ESTIMATOR", "light", 1, true, "emotions"},
        {"MASK_ESTIMATOR", "light", 1, true, "has_medical_mask"},
        {"MASK_ESTIMATOR", "light", 2, true, "has_medical_mask"},
        {"GLASSES_ESTIMATOR", "anyglasses", 1, true, "glasses"},
        {"EYE_OPENNESS_ESTIMATOR", "light", 1, true, "is_right_eye_open"},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(std::string(b.unit) + " " + b.modification + " " + std::to_string(b.version));
        Context ctx = withBodySecond(b.onFitted ? fitted : detected, body);
        const vultex_test::EngineError error =
            vultex_test::errorOf([&] { installedBlock(b.unit, b.modification, b.version).process(ctx); });
        EXPECT_FALSE(error.raised) << error.message;
        const Context& objects = ctx.at("objects");
        if (error.raised || objects.size() != 5u) continue;  // the refusal told; every other row goes on
        EXPECT_TRUE(objects.at(1).compare(body));
        for (const std::int64_t face : {0, 2, 3, 4}) EXPECT_TRUE(objects.at(face).contains(b.result)) << face;
    }
}

}  // namespace face_blocks_photos_test
