// The installed estimation blocks on the group photo's faces ("uld" at precision level 3, fitted
// by "mesh"), given what no face has: an image of values the age networks turn into no age, and
// boxes of corners that are not finite. Each block refuses, the caller's Context as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "modules/estimation/estimation_modules.h"
#include "modules/estimation/installed_blocks.h"
#include "support/engine_error.h"
#include "support/same_tree.h"

namespace estimation_refusals_photos_test {

using estimation_photos::installedBlock;
using murn::vultex::zqu::ProcessingBlock;
using qel::data::context::v2::Context;

// The group photo (RGB) with its faces found and fitted.
Context groupFaces() {
    Context ctx = estimation_photos::detectedFaces(detector_test::photo("group_photo.jpg"));
    installedBlock("FACE_FITTER", "mesh", 1).process(ctx);
    return ctx;
}

// The photo's own ages are ages; the photo as floats of 0 to 255 (the age networks read 0 to 1)
// or of 1e30 gives values that are none, refused by name.
TEST(EstimationRefusalsPhotos, ValuesThatAreNoAgeAreRefused) {
    const Context faces = groupFaces();
    ASSERT_EQ(faces.at("objects").size(), 8u);
    const cv::Mat rgb = qel::data::bsmToCvMat(faces.at("image"), false);
    cv::Mat levels;
    rgb.convertTo(levels, CV_32F);
    const struct {
        const char* name;
        cv::Mat image;
    } images[] = {{"levels 0 to 255 as floats", levels}, {"1e30", cv::Mat(rgb.size(), CV_32FC3, cv::Scalar::all(1e30))}};
    for (const long long version : {1ll, 2ll}) {
        ProcessingBlock age = installedBlock("AGE_ESTIMATOR", "light", version);
        Context photo = faces;
        age.process(photo);
        for (const Context& face : photo.at("objects")) {
            EXPECT_GE(face.at("age").get<long long>(), 0);
            EXPECT_LE(face.at("age").get<long long>(), 120);
        }
        for (const auto& c : images) {
            SCOPED_TRACE("version " + std::to_string(version) + ", " + c.name);
            Context ctx = faces;
            qel::data::cvMatToBsm(ctx["image"], c.image, true);
            const Context before = ctx;
            const vultex_test::EngineError error = vultex_test::errorOf([&] { age.process(ctx); });
            EXPECT_EQ(error.code, qel::modules::kAgeRangeCode) << error.message;
            EXPECT_NE(error.message.find("0 to 120"), std::string::npos) << error.message;
            EXPECT_TRUE(ctx.compare(before));
        }
    }
}

// A first face whose box has a corner that is not finite: every block that cuts by the box
// refuses it instead of taking the image edge for the corner.
TEST(EstimationRefusalsPhotos, BoxesOfCornersThatAreNotFiniteAreRefused) {
    Context faces = groupFaces();
    ASSERT_GT(faces.at("objects").size(), 0u);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> boxes = {{-inf, -inf, inf, inf}, {0.1, 0.1, inf, 0.5}, {0.1, nan, 0.3, 0.5}};
    const struct {
        const char* unit;
        const char* modification;
    } blocks[] = {{"AGE_ESTIMATOR", "light"},  {"GENDER_ESTIMATOR", "light"},     {"EMOTION_ESTIMATOR", "light"},
                  {"MASK_ESTIMATOR", "light"}, {"GLASSES_ESTIMATOR", "anyglasses"}};
    for (const auto& b : blocks) {
        ProcessingBlock block = installedBlock(b.unit, b.modification, 1);
        for (const std::vector<double>& box : boxes) {
            SCOPED_TRACE(std::string(b.unit) + ", box " + ::testing::PrintToString(box));
            Context ctx = faces;
            Context& bbox = ctx["objects"][0]["bbox"];
            for (std::size_t i = 0; i < 4; ++i) bbox[std::int64_t(i)] = box[i];
            const Context before = ctx;
            EXPECT_TRUE(vultex_test::errorOf([&] { block.process(ctx); }).raised);
            EXPECT_TRUE(vultex_test::sameTree(ctx, before));
        }
    }
}

}  // namespace estimation_refusals_photos_test
