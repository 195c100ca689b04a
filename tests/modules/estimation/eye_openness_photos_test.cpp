// The installed eye-openness block on photos cut through faces: "uld" (precision level 3) and
// "mesh" fit an eye just beyond the picture's edge on the cut itself, as a caller's run does; that
// eye gets no verdict, and the block judges every other face all the same. (Faces carried from
// the whole photo into cuts are held against its verdicts in face_edge_photos_test.cpp: a fit
// on the cut differs from the whole photo's even far from the edge.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "modules/estimation/installed_blocks.h"
#include "support/fetched_data.h"

namespace {

using qel::data::context::v2::Context;

TEST(EyeOpennessPhotos, AnEyeFittedBeyondThePicturesEdgeGetsNoVerdict) {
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
        std::size_t judged = 0;
        for (const Context& face : ctx.at("objects"))
            for (const auto& [eye, key] : {std::pair{"left_eye", "is_left_eye_open"}, std::pair{"right_eye", "is_right_eye_open"}}) {
                const Context& proj = face.at("keypoints").at(eye).at("proj");
                if (proj[0].get<double>() < 0 || proj[1].get<double>() < 0) {
                    EXPECT_FALSE(face.contains(key)) << key;
                }
                judged += face.contains(key);
            }
        EXPECT_GE(judged, 2 * c.faces - 4);  // the faces away from the edge

    }
}

}  // namespace
