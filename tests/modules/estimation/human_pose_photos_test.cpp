// The installed human pose block (made by the factory when the pose network was fetched) on the
// shared group photo's three standing people, from their marked boxes: at least 80 % of the
// marked joints within a tenth of the box height of the mark, and no person's left and right
// shoulders, eyes or hips exchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "modules/detection/photo_bodies.h"
#include "modules/estimation/group_photo_joints.h"
#include "block_factory/block_factory.h"

namespace {

using qel::data::context::v2::Context;

const char* const kPointNames[17] = {"nose",       "left_eye",   "right_eye",      "left_ear",      "right_ear",
                                     "left_shoulder", "right_shoulder", "left_elbow", "right_elbow", "left_wrist",
                                     "right_wrist", "left_hip",   "right_hip",      "left_knee",     "right_knee",
                                     "left_ankle",  "right_ankle"};

TEST(HumanPosePhotos, StandingPeopleOfTheGroupPhoto) {
    if (!std::filesystem::exists(VULTEX_BINARY_DIR "/share/processing_block/human_pose_estimator/heavy/1.enc"))
        GTEST_SKIP() << "no pose block file: @mediapipe/pose was not fetched";
    const cv::Mat bgr = detector_test::photo("group_photo.jpg");
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto& joints = pose_test::groupPhotoJoints();
    const std::vector<cv::Rect>& boxes = detection_test::groupPhotoBodies()[0].bodies;
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    for (std::size_t i = 0; i < joints.size(); ++i) {
        const cv::Rect& box = boxes[i];
        Context object;
        object["id"] = static_cast<long long>(i);
        object["class"] = std::string("body");
        object["bbox"] = Context::createArray({Context(double(box.x) / bgr.cols), Context(double(box.y) / bgr.rows),
                                               Context(double(box.x + box.width) / bgr.cols),
                                               Context(double(box.y + box.height) / bgr.rows)});
        ctx["objects"].push_back(std::move(object));
    }
    Context config;
    config["unit_type"] = std::string("HUMAN_POSE_ESTIMATOR");
    config["modification"] = std::string("heavy");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    block.process(ctx);

    int near = 0, marked = 0;
    for (std::size_t i = 0; i < joints.size(); ++i) {
        const Context& points = ctx.at("objects")[std::int64_t(i)].at("keypoints");
        ASSERT_EQ(points.size(), 17u);
        const auto at = [&](int point) {
            const Context& proj = points.at(kPointNames[point]).at("proj");
            return cv::Point2f(float(proj[0].get<double>() * bgr.cols), float(proj[1].get<double>() * bgr.rows));
        };
        const float reach = 0.1f * float(boxes[i].height);
        for (const pose_test::MarkedJoint& joint : joints[i]) {
            const cv::Point2f found = at(joint.point);
            const float off = float(cv::norm(found - cv::Point2f(joint.x, joint.y)));
            std::printf("person %zu %s: (%.0f, %.0f) marked (%.0f, %.0f), %.1f px off (%.1f allowed)\n", i,
                        kPointNames[joint.point], found.x, found.y, joint.x, joint.y, off, reach);
            near += off <= reach;
            ++marked;
        }
        // Facing the camera: each left point lies right of its right point in the image.
        for (const int left : {1, 5, 11}) EXPECT_GT(at(left).x, at(left + 1).x) << "person " << i << " " << kPointNames[left];
    }
    std::printf("pose block: %d of %d marked joints within a tenth of the box height\n", near, marked);
    EXPECT_GE(near * 10, marked * 8);
}

}  // namespace
