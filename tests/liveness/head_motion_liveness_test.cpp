// The head-motion pose buffer: which pose replaces which record, and when the records suffice.
#include <gtest/gtest.h>

#include "liveness/head_motion_liveness.h"
#include "liveness_test_support.h"

namespace {

using qel::HeadMotionLiveness;

std::vector<cv::Point2d> marker(double tag) { return {{tag, 0}, {0, 1}, {1, 1}}; }

// 30 records at the given (yaw, pitch) pairs, each tagged by its index in its first point.
HeadMotionLiveness filled(const std::vector<std::pair<float, float>>& poses) {
    HeadMotionLiveness buffer;
    for (std::size_t i = 0; i < poses.size(); ++i) buffer.addPose(marker(static_cast<double>(i)), poses[i].first, poses[i].second);
    return buffer;
}

std::vector<std::pair<float, float>> grid() {  // yaw -14 .. 15, pitch -1, 0, 1 in turn
    std::vector<std::pair<float, float>> poses;
    for (int i = 0; i < 30; ++i) poses.emplace_back(static_cast<float>(i - 14), static_cast<float>(i % 3 - 1));
    return poses;
}

TEST(HeadMotionLiveness, AddPoseKeepsThePosesSpread) {
    const struct {
        const char* name;
        std::vector<std::pair<float, float>> records;
        float yaw, pitch;
        int replaced;  // index of the replaced record, -1: dropped
    } cases[] = {
        // Inside the ranges, nearer to its neighbours than any record is to its own: dropped.
        {"inside, dropped", grid(), 0.5f, 0.f, -1},
        // Beyond the max yaw: replaces the best candidate although its score is not negative.
        {"wider yaw", grid(), 16.f, 0.f, 1},
        // Inside, but farther from the others than a crowded record is from its twin.
        {"fills a gap", [] { auto g = grid(); g[5] = g[4]; g[10] = {-4.f, 4.f}; return g; }(), 1.5f, 3.f, 4},
        // One shared yaw, then a wider one: only the first holder of the min yaw stays protected.
        {"all equal yaw", std::vector<std::pair<float, float>>(30, {0.f, 0.f}), 5.f, 0.f, 1},
    };
    for (const auto& c : cases) {
        HeadMotionLiveness buffer = filled(c.records);
        buffer.addPose(marker(99), c.yaw, c.pitch);
        ASSERT_EQ(buffer.poses().size(), 30u) << c.name;
        for (int i = 0; i < 30; ++i) {
            const auto& p = buffer.poses()[i];
            if (i == c.replaced) {
                EXPECT_EQ(p.points[0].x, 99) << c.name;
                EXPECT_EQ(p.yaw, c.yaw) << c.name;
                EXPECT_EQ(p.pitch, c.pitch) << c.name;
            } else {
                EXPECT_EQ(p.points[0].x, i) << c.name << " record " << i;
            }
        }
    }
}

TEST(HeadMotionLiveness, DecidesOnlyOnceThePosesSuffice) {
    cv::RNG rng(3);
    std::vector<cv::Point3d> shape;
    for (int i = 0; i < 12; ++i) shape.emplace_back(rng.uniform(-40., 40.), rng.uniform(-40., 40.), rng.uniform(-25., 25.));
    const auto run = [&](float yaw_from, float yaw_to, float pitch_span, int count) {
        HeadMotionLiveness buffer;
        for (int i = 0; i < count; ++i) {
            const float yaw = yaw_from + (yaw_to - yaw_from) * static_cast<float>(i) / static_cast<float>(count - 1);
            const float pitch = i % 2 ? pitch_span / 2 : -pitch_span / 2;
            const auto p = liveness_test::project(shape, {yaw, pitch, 0}, 2, {300, 200}, 0.2, rng);
            std::vector<cv::Point2d> points;
            for (const auto& q : p) points.emplace_back(q.x, q.y);
            buffer.addPose(points, yaw, pitch);
        }
        return buffer.estimate();
    };
    const struct {
        const char* name;
        float yaw_from, yaw_to, pitch_span;
        int count;
        bool decided;
    } cases[] = {
        {"yaw -12..12, pitch -1..1", -12, 12, 2, 30, true},
        {"pitch fixed", -12, 12, 0, 30, false},
        {"29 records", -20, 20, 10, 29, false},
        {"never below -10", -9.5f, 30, 10, 40, false},
        {"never above 10", -30, 9.5f, 10, 40, false},
    };
    for (const auto& c : cases) {
        const auto v = run(c.yaw_from, c.yaw_to, c.pitch_span, c.count);
        if (c.decided) {
            EXPECT_EQ(v.records_count, 30) << c.name;
            EXPECT_EQ(v.type, HeadMotionLiveness::Verdict::REAL) << c.name;
            EXPECT_GT(v.error_plane, 2.5f * v.error_3d) << c.name;
        } else {
            EXPECT_EQ(v.type, HeadMotionLiveness::Verdict::NOT_ENOUGH_DATA) << c.name;
            EXPECT_EQ(v.records_count, 0) << c.name;
            EXPECT_EQ(v.error_3d, 0) << c.name;
        }
    }
}

}  // namespace
