// The installed eye-openness block on photos cut through faces: "uld" (precision level 3) and
// "mesh" fit an eye just beyond the picture's edge, and the block judges every face all the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "modules/estimation/installed_blocks.h"
#include "support/fetched_data.h"

namespace {

using qel::data::context::v2::Context;

TEST(EyeOpennessPhotos, FacesCutByThePicturesEdgeAreJudged) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const cv::Mat sample = cv::imread(std::string(demo) + "/sample5.jpg", cv::IMREAD_COLOR);
    const cv::Mat group = detector_test::photo("group_photo.jpg");
    ASSERT_FALSE(sample.empty() || group.empty());
    const struct {
        const char* name;
        cv::Mat photo;
        std::size_t faces;
    } cuts[] = {
        // A left eye fitted 0.009 of the width beyond the left edge.
        {"sample5.jpg without its left 430 columns", sample.colRange(430, sample.cols).clone(), 5},
        // An eye fitted 0.002 of the height above the top edge.
        {"group_photo.jpg without its top 203 rows", group.rowRange(203, group.rows).clone(), 3},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        Context ctx = estimation_test::fittedFaces(c.photo);
        ASSERT_EQ(ctx.at("objects").size(), c.faces);
        bool eye_beyond = false;
        for (const Context& face : ctx.at("objects"))
            for (const char* eye : {"left_eye", "right_eye"}) {
                const Context& proj = face.at("keypoints").at(eye).at("proj");
                for (int i = 0; i < 2; ++i) eye_beyond |= proj[i].get<double>() < 0;
            }
        EXPECT_TRUE(eye_beyond);  // the case cut for
        estimation_test::installedBlock("EYE_OPENNESS_ESTIMATOR", "light", 1).process(ctx);
        // Each eye region holds pixels of the picture: every face judged.
        for (const Context& face : ctx.at("objects")) {
            EXPECT_TRUE(face.contains("is_left_eye_open"));
            EXPECT_TRUE(face.contains("is_right_eye_open"));
        }
    }
}

}  // namespace
