// Thinning of a stream's frames queue and pairing of colour frames with depth maps.
#include "video_worker/frames.h"

#include <gtest/gtest.h>

#include <random>

#include "image/image_t.h"
#include "support/engine_error.h"

namespace {

using namespace murn::vultex::libkoravideoworker;

// Builds a queue with one frame per timestamp, carrying neither image nor map. Ids count from 0
// and ticks from 1, so ticks strictly increase, as trimFramesQueue asserts, even where timestamps
// repeat.
std::deque<Frame> queueAt(const std::vector<std::uint64_t>& timestamps) {
    std::deque<Frame> queue;
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        Frame f;
        f.frame_id = static_cast<std::int32_t>(i);
        f.frame_tick = static_cast<std::int64_t>(i) + 1;
        f.timestamp_microsec = timestamps[i];
        queue.push_back(f);
    }
    return queue;
}

// Reads the queue front to back without changing it. Frames with equal timestamps look alike here,
// so a comparison can't tell which of them was dropped.
std::vector<std::uint64_t> timestampsOf(const std::deque<Frame>& queue) {
    std::vector<std::uint64_t> out;
    for (const Frame& f : queue) out.push_back(f.timestamp_microsec);
    return out;
}

// The thinning written plainly: drop the inner frame leaving the smallest gap, the older on a
// tie, frames with a map only once no other inner frame is left.
std::vector<std::uint64_t> plainTrim(std::vector<std::uint64_t> ts, std::vector<bool> map, std::size_t keep) {
    // Expects at least one timestamp, since back() is taken unchecked. A keep of 1 or 2 leaves the
    // newest frame alone, even when only two were queued.
    if (keep <= 2) return {ts.back()};
    // Here keep is at least 3, so an oversized queue has two or more inner frames and the second
    // pass finds one to drop whatever the maps. The loop therefore ends.
    while (ts.size() > keep) {
        for (const bool allow_maps : {false, true}) {
            // Index 0 is never a candidate, so 0 can stand for "none found yet".
            std::size_t best = 0;
            std::uint64_t best_gap = UINT64_MAX;
            for (std::size_t k = 1; k + 1 < ts.size(); ++k) {
                if (map[k] && !allow_maps) continue;
                // The gap that would remain between the neighbours if k were dropped. Timestamps
                // must not decrease, or this unsigned difference would wrap to a huge value.
                const std::uint64_t gap = ts[k + 1] - ts[k - 1];
                // The strict comparison keeps the earlier index on a tie, which makes the older
                // frame the one to go.
                if (best == 0 || gap < best_gap) best = k, best_gap = gap;
            }
            if (best == 0) continue;
            ts.erase(ts.begin() + best);
            map.erase(map.begin() + best);
            // One frame goes per round: its removal changes its neighbours' gaps, and the search
            // must start again with frames that have no map.
            break;
        }
    }
    return ts;
}

// With a maximum of 3, dropping 10, 20 or 25 from {0, 10, 20, 25, 40} would leave gaps of 20, 15
// and 20, so 20 goes. In {0, 10, 25, 40} the gaps are then 25 and 30, so 10 goes, leaving {0, 25,
// 40}.
TEST(FramesQueue, TrimmingDropsTheSmallestGapsAndKeepsStableQueues) {
    struct Case {
        std::int32_t max;
        bool stable;
        std::vector<std::uint64_t> kept;
    };
    for (const Case& c : {Case{3, false, {0, 25, 40}}, Case{2, false, {40}}, Case{0, false, {40}},
                          Case{3, true, {0, 10, 20, 25, 40}}, Case{5, false, {0, 10, 20, 25, 40}}}) {
        auto queue = queueAt({0, 10, 20, 25, 40});
        // The return value is the number of frames dropped: 2 for a maximum of 3, 4 for a maximum
        // of 2 or 0, and 0 for a stable queue even when it is over the maximum.
        EXPECT_EQ(trimFramesQueue(queue, c.max, c.stable), 5 - c.kept.size()) << c.max << " " << c.stable;
        EXPECT_EQ(timestampsOf(queue), c.kept) << c.max << " " << c.stable;
    }
    auto unordered = queueAt({0, 10, 20, 25, 40});
    // Equal neighbouring ticks are enough to fail the assertion, as the order must be strict.
    unordered[3].frame_tick = unordered[2].frame_tick;
    EXPECT_EQ(vultex_test::errorOf([&] { trimFramesQueue(unordered, 3, false); }),
              (vultex_test::EngineError{0x70984ad7, "Assertion 'frames_deque[i].frame_tick < frames_deque[i+1].frame_tick' "
                                                    "failed, error code: 0x70984ad7."}));
    // The failed call has dropped nothing, although the queue was over its maximum.
    EXPECT_EQ(unordered.size(), 5u);
}

TEST(FramesQueue, TrimmingMatchesThePlainModelOnRandomQueues) {
    // The fixed seed gives the same rounds on every run, so the round number printed on a failure
    // is enough to find it again.
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = 1 + random() % 12;
        std::vector<std::uint64_t> ts;
        std::vector<bool> map;
        std::uint64_t t = random() % 5;
        for (std::size_t i = 0; i < n; ++i) {
            t += random() % 4;  // equal timestamps make ties
            ts.push_back(t);
            map.push_back(random() % 4 == 0);
        }
        const std::int32_t max = static_cast<std::int32_t>(random() % 10);
        auto queue = queueAt(ts);
        for (std::size_t i = 0; i < n; ++i) {
            // A non-empty matrix is what marks the frame as having a map; its value plays no part
            // here.
            if (map[i]) queue[i].depth_frame.matrix = cv::Mat(1, 1, CV_16U, cv::Scalar(1));
        }
        trimFramesQueue(queue, max, false);
        const std::size_t keep = max <= 2 ? 1 : std::min<std::size_t>(n, static_cast<std::size_t>(max));
        // A queue already within a maximum above 2 must stay whole, which the model can't express:
        // two frames with a maximum of 5 give a keep of 2, and plainTrim would then return just
        // the last.
        EXPECT_EQ(timestampsOf(queue), n <= keep && max > 2 ? ts : plainTrim(ts, map, keep)) << round;
    }
}

Frame colourAt(std::uint64_t t) {
    Frame f;
    f.image = imaget::ImageT::create(2, 2, true, false, 0, false);
    f.timestamp_microsec = t;
    return f;
}

// The map's single pixel holds its own timestamp, so a test can tell which map a colour frame
// received. Pixels are 16-bit and saturate at 65535, so only maps up to that time can be told
// apart.
Frame depthAt(std::uint64_t t) {
    Frame f;
    f.timestamp_microsec = t;
    f.depth_frame.matrix = cv::Mat(1, 1, CV_16U, cv::Scalar(static_cast<double>(t)));
    return f;
}

// (timestamp of each released colour frame, its map's value or -1)
std::vector<std::pair<std::uint64_t, int>> released(StreamData& stream) {
    std::vector<std::pair<std::uint64_t, int>> out;
    for (const Frame& f : stream.frames_deque) {
        out.push_back({f.timestamp_microsec, f.depth_frame.empty() ? -1 : f.depth_frame.matrix.at<std::uint16_t>(0)});
    }
    // Emptying the queue makes each call report just the frames released since the call before.
    stream.frames_deque.clear();
    return out;
}

// A pair is settled once a later frame proves no better match. The map at 5000 is 5000 from the
// colour frame at 0 but 28000 from the one at 33000, so that third push releases the first pair.
TEST(FramesQueue, ColourFramesLeaveWithTheirClosestDepthMapOnceItIsSettled) {
    IntakeSettings settings;
    settings.depth_data_flag = true;
    settings.timestamp_distance_threshold_in_microsecs = 10000;
    settings.max_frames_number_to_synch_depth = 10;
    StreamData stream;
    pushFrame(stream, colourAt(0), settings);
    pushFrame(stream, depthAt(5000), settings);
    pushFrame(stream, colourAt(33000), settings);
    EXPECT_EQ(released(stream), (std::vector<std::pair<std::uint64_t, int>>{{0, 5000}}));
    pushFrame(stream, depthAt(40000), settings);
    EXPECT_TRUE(released(stream).empty());
    pushFrame(stream, colourAt(66000), settings);
    EXPECT_EQ(released(stream), (std::vector<std::pair<std::uint64_t, int>>{{33000, 40000}}));
    // A colour frame no later than the last waiting one is refused and changes nothing.
    EXPECT_EQ(vultex_test::errorOf([&] { pushFrame(stream, colourAt(66000), settings); }).code, 0xe13d6fa8u);
    // Too far apart: the colour frame goes alone, the map is consumed.
    pushFrame(stream, depthAt(80000), settings);
    pushFrame(stream, depthAt(90000), settings);
    EXPECT_EQ(released(stream), (std::vector<std::pair<std::uint64_t, int>>{{66000, -1}}));
    // The map at 80000 went with the colour frame at 66000, being 14000 away against a threshold
    // of 10000; the one at 90000 still waits.
    EXPECT_EQ(stream.subs.size(), 1u);
}

// The pairing cases as a table: after each push (c: colour, d: depth or infrared map, at a
// timestamp), the colour frames released with the timestamp of their map (-1: none), and the
// maps left waiting. Run once with depth maps, once with infrared frames.
TEST(FramesQueue, PairingTable) {
    using Released = std::vector<std::pair<std::uint64_t, int>>;
    // The expected release covers this push alone, not those before it.
    struct Push {
        char kind;
        std::uint64_t t;
        Released released;
    };
    const struct {
        const char* name;
        std::int64_t threshold;
        std::int32_t limit;
        std::vector<Push> pushes;
        std::size_t maps_left;
    } cases[] = {
        {"maps ahead of the colour frames", 10000, 10,
         {{'c', 0, {}}, {'d', 5000, {}}, {'d', 40000, {{0, 5000}}}, {'c', 33000, {}}, {'c', 66000, {{33000, 40000}}}},
         0},
        {"in timestamp order", 10000, 10,
         {{'c', 0, {}}, {'d', 5000, {}}, {'c', 33000, {{0, 5000}}}, {'d', 40000, {}}, {'c', 66000, {{33000, 40000}}}},
         0},
        {"a later map further away settles the closest; the later one waits", 10000, 10,
         {{'c', 0, {}}, {'d', 5000, {}}, {'d', 10000, {{0, 5000}}}}, 1},
        {"a far pair: the colour frame leaves alone, the map is consumed", 10000, 10,
         {{'c', 0, {}}, {'d', 20000, {}}, {'d', 30000, {{0, -1}}}}, 1},
        {"limit 0: colour frames pass straight, maps are dropped on arrival", 10000, 0,
         {{'d', 0, {}}, {'c', 1000, {{1000, -1}}}, {'d', 2000, {}}, {'c', 3000, {{3000, -1}}}}, 0},
        {"maps equally near on both sides of a colour frame: the later one is its partner", 10000, 10,
         {{'c', 10000, {}}, {'d', 5000, {}}, {'d', 15000, {}}, {'d', 30000, {{10000, 15000}}}},
         1},
        {"colour frames equally near on both sides of a map: the later one is its partner", 10000, 10,
         {{'d', 10000, {}}, {'c', 5000, {}}, {'c', 15000, {}}, {'c', 30000, {{5000, -1}, {15000, 10000}}}},
         0},
        {"a negative threshold attaches every pair", -1, 10,
         {{'c', 0, {}}, {'d', 50000, {}}, {'d', 60000, {{0, 50000}}}}, 1},
    };
    for (const bool infrared : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (infrared ? " (infrared)" : " (depth)"));
            IntakeSettings settings;
            // Exactly one of the two kinds is switched on in each run, and the limit below is set
            // for that same kind.
            settings.depth_data_flag = !infrared;
            settings.ir_data_flag = infrared;
            settings.timestamp_distance_threshold_in_microsecs = c.threshold;
            (infrared ? settings.max_frames_number_to_synch_ir : settings.max_frames_number_to_synch_depth) = c.limit;
            StreamData stream;
            for (const Push& push : c.pushes) {
                Frame frame = push.kind == 'c' ? colourAt(push.t) : depthAt(push.t);
                if (infrared && push.kind == 'd') {
                    // Matrices share their pixels by reference count, so clearing the depth record
                    // next leaves the infrared map intact and the frame carries a single kind of
                    // map.
                    frame.ir_frame.matrix = frame.depth_frame.matrix;
                    frame.depth_frame = DepthRecord();
                }
                pushFrame(stream, frame, settings);
                Released out;
                for (const Frame& f : stream.frames_deque) {
                    const cv::Mat& map = infrared ? f.ir_frame.matrix : f.depth_frame.matrix;
                    out.push_back({f.timestamp_microsec, map.empty() ? -1 : map.at<std::uint16_t>(0)});
                }
                stream.frames_deque.clear();
                EXPECT_EQ(out, push.released) << "after the push at " << push.t;
            }
            // Consumed maps must be gone as well as attached ones: with maps at 5000, 15000 and
            // 30000 around a colour frame at 10000, just the last is left.
            EXPECT_EQ(stream.subs.size(), c.maps_left);
        }
    }
}

}  // namespace
