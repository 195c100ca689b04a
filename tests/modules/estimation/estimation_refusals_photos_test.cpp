// The installed estimation blocks on the group photo's faces ("uld" at precision level 3, fitted
// by "mesh"), given what no face has: an image of values the age networks turn into no age. Each
// block refuses, the caller's Context as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "block_factory/block_factory.h"
#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "modules/estimation/estimation_modules.h"
#include "support/engine_error.h"

namespace estimation_refusals_photos_test {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;

ProcessingBlock installedBlock(const char* unit, const char* modification, long long version, Context config = {}) {
    detector_test::useInstalledKeyTable();
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    config["version"] = version;
    return ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// The group photo (RGB) with its faces found and fitted.
Context groupFaces() {
    cv::Mat rgb;
    cv::cvtColor(detector_test::photo("group_photo.jpg"), rgb, cv::COLOR_BGR2RGB);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    installedBlock("FACE_DETECTOR", "uld", 1, Context::createObject({{"precision_level", Context(3ll)}})).process(ctx);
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

}  // namespace estimation_refusals_photos_test
