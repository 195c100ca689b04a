// Depth maps and infrared frames at the video worker's intake: each check with its code and
// message, in order, the strides computed without overflow (infrared data is one byte a pixel,
// rows packed: a stride of the columns is enough); the estimators made with their prefixed
// overrides; depth and infrared together refused.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "video_worker/clip_events.h"
#include "video_worker/infrared_tree.h"
#include "video_worker/worker_tree.h"

namespace {

namespace vt = vultex_test;

using murn::vultex::libkoravideoworker::createVideoWorker;
using murn::vultex::libkoravideoworker::DepthMapArgument;
using murn::vultex::libkoravideoworker::IRFrameArgument;
using vultex_test::EngineError;

// All 64 bits set, the same value as the uint64_t(-1) in the messages expected below, so passing
// it to an add call means that no timestamp was given.
constexpr std::uint64_t kNoTimestamp = ~std::uint64_t(0);


// A worker with the data flag on; its colour frames then need a timestamp (refused with `code`).
std::unique_ptr<murn::vultex::libkoravideoworker::LibkoraVideoWorker> workerWithFlag(
    murn::vultex::libkoravideoworker::VideoWorkerArguments a, const char* flag, std::uint32_t code) {
    // The arguments come by value and all three override fields are replaced here, so the caller's
    // earlier overrides, whose arrays may already be out of scope, never reach createVideoWorker.
    // These two arrays live until the function returns, past the creation that reads them.
    const char* keys[] = {flag};
    const double values[] = {1};
    a.overridden_count = 1;
    a.overridden_keys = keys;
    a.overridden_values = values;
    auto worker = createVideoWorker(a);
    // A small black frame is enough, since the call is refused for its missing timestamp. Only the
    // code is compared, because it differs between the depth and the infrared flag. The refusal
    // also shows that the override took effect, and the worker stays usable for the caller
    // afterwards.
    EXPECT_EQ(vultex_test::errorOf([&] {
                  worker->addVideoFrame(imaget::fromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0)), false, false), 0,
                                        kNoTimestamp);
              }).code,
              code);
    return worker;
}

// Starts from one valid map and breaks it a little differently in each row of a table, on one
// worker. The last calls then show that the same worker still takes the valid map after all the
// refusals.
TEST(MapIntake, DepthMapChecksInOrder) {
    const video_worker_test::WorkerTree tree;
    video_worker_test::ClipEvents events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    // The depth estimator gets its overrides without the prefix.
    {
        // 49 is one below the bound of 50 in the expected message, so the creation fails on the
        // estimator's own check of the value handed down to it.
        const char* keys[] = {"depth_data_flag", "depth_liveness.min_face_points"};
        const double values[] = {1, 49};
        a.overridden_count = 2;
        a.overridden_keys = keys;
        a.overridden_values = values;
        EXPECT_EQ(vultex_test::errorOf([&] { createVideoWorker(a); }),
                  (EngineError{0xdebba16a, vt::bare("_min_face_points >= 50", "0xdebba16a")}));
    }
    // The override of 49 is dropped here, leaving the flag alone, so this creation succeeds.
    auto worker = workerWithFlag(a, "depth_data_flag", 0x752187cbu);
    // 8 x 8 values of 16 bits. The argument made below holds only a pointer to them, so they must
    // outlive the calls.
    std::vector<std::uint16_t> data(64, 600);
    // Makes a fresh argument for each use, so a row's change cannot leak into the next. The stride
    // of 16 bytes is the smallest allowed: 8 columns of 2 bytes.
    auto valid = [&] {
        DepthMapArgument d;
        d.depth_map_rows = d.depth_map_cols = 8;
        d.depth_map_2_image_scale_x = d.depth_map_2_image_scale_y = 1;
        d.depth_unit_in_millimeters = 1;
        d.depth_data = data.data();
        d.depth_data_stride_in_bytes = 16;
        return d;
    };
    // One check with two halves, each broken by its own row: 17 is long enough but odd, while 14
    // is even but below 16.
    const std::string stride_expression =
        "(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) sizeof(uint16_t)) && "
        "(depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)";
    // Some rows break two rules at once to pin the order of the checks, and the earlier check must
    // be the one reported. "no rows" also clears the data pointer, yet the empty map is named; "no
    // data" also sets a stride of 1, yet the pointer is named.
    const struct {
        const char* name;
        std::function<void(DepthMapArgument&, std::int32_t&, std::uint64_t&)> change;
        EngineError error;
    } rows[] = {
        {"stream", [](DepthMapArgument&, std::int32_t& s, std::uint64_t&) { s = 1; },
         {0x3423ad34, vt::explained("stream_id >= 0 && stream_id < _streams_count",
                                "VideoWorker::addDepthFrame got wrong stream_id", "0x3423ad34")}},
        {"no rows", [](DepthMapArgument& d, std::int32_t&, std::uint64_t&) { d.depth_map_rows = 0, d.depth_data = nullptr; },
         {0x14ae86fd, vt::explained("depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0", "Empty depth map passed",
                                "0x14ae86fd")}},
        {"unit NaN", [](DepthMapArgument& d, std::int32_t&, std::uint64_t&) {
             // NaN > 0 is false, so the check refuses it; a test written as "<= 0" would let it
             // through. The null data shows that the unit is checked before the pointer. The code
             // is the same as for an empty map, so only the message tells the two apart.
             d.depth_unit_in_millimeters = std::numeric_limits<float>::quiet_NaN();
             d.depth_data = nullptr;
         },
         {0x14ae86fd, vt::bare("depth_map.depth_unit_in_millimeters > 0", "0x14ae86fd")}},
        {"no data", [](DepthMapArgument& d, std::int32_t&, std::uint64_t&) { d.depth_data = nullptr, d.depth_data_stride_in_bytes = 1; },
         {0xd68552c9, vt::bare("depth_map.depth_data", "0xd68552c9")}},
        {"odd stride", [](DepthMapArgument& d, std::int32_t&, std::uint64_t&) { d.depth_data_stride_in_bytes = 17; },
         {0xaa5898c0, vt::bare(stride_expression, "0xaa5898c0")}},
        {"short stride", [](DepthMapArgument& d, std::int32_t&, std::uint64_t&) { d.depth_data_stride_in_bytes = 14; },
         {0xaa5898c0, vt::bare(stride_expression, "0xaa5898c0")}},
        // Twice the columns wraps in 32 bits to a negative number that any stride passes: the
        // copy would then read far beyond the caller's buffer.
        {"columns whose double wraps", [](DepthMapArgument& d, std::int32_t&, std::uint64_t&) { d.depth_map_cols = 0x40000008; },
         {0xaa5898c0, vt::bare(stride_expression, "0xaa5898c0")}},
        {"no timestamp", [](DepthMapArgument&, std::int32_t&, std::uint64_t& t) { t = kNoTimestamp; },
         {0x84532045, vt::bare("timestamp_microsec != uint64_t(-1)", "0x84532045")}},
    };
    // The refused calls use timestamp 1000 too, except for the row that removes it. The valid map
    // at 1000 is still taken after them, so a refused map does not count as the stream's latest.
    for (const auto& row : rows) {
        DepthMapArgument d = valid();
        std::int32_t stream = 0;
        std::uint64_t timestamp = 1000;
        row.change(d, stream, timestamp);
        EXPECT_EQ(vultex_test::errorOf([&] { worker->addDepthFrame(d, stream, timestamp); }), row.error) << row.name;
    }
    // A valid map is taken; a second one no later than it is refused.
    EXPECT_NO_THROW(worker->addDepthFrame(valid(), 0, 1000));
    // An equal timestamp is already too early: a stream's depth maps need strictly increasing
    // ones.
    EXPECT_EQ(vultex_test::errorOf([&] { worker->addDepthFrame(valid(), 0, 1000); }).code, 0xbc449f09u);
    // The refusals above were thrown straight to the caller; none is left behind to be raised
    // again here.
    EXPECT_NO_THROW(worker->checkExceptions());
}

TEST(MapIntake, InfraredFrameChecksInOrder) {
    const video_worker_test::InfraredTree tree;
    video_worker_test::ClipEvents events;
    auto a = events.arguments(tree.workerFile(), tree.confPath("method6_recognizer.xml"));
    {
        // Each flag is accepted alone elsewhere in these tests; it is the pair that makes the
        // creation fail.
        const char* keys[] = {"ir_data_flag", "depth_data_flag"};
        const double values[] = {1, 1};
        a.overridden_count = 2;
        a.overridden_keys = keys;
        a.overridden_values = values;
        EXPECT_EQ(vultex_test::errorOf([&] { createVideoWorker(a); }),
                  (EngineError{0x1cbfd720, vt::explained("!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag",
                                                     "Simultaneous work with an IR and depth is not provided",
                                                     "0x1cbfd720")}));
        // The infrared estimator gets its overrides without the prefix.
        const char* ir_keys[] = {"ir_data_flag", "ir_liveness.class_threshold"};
        // overridden_count is still 2 from the block's start, so these arrays must keep two
        // entries. The threshold of 0 is what the estimator refuses.
        const double ir_values[] = {1, 0};
        a.overridden_keys = ir_keys;
        a.overridden_values = ir_values;
        EXPECT_EQ(vultex_test::errorOf([&] { createVideoWorker(a); }).code, 0x9a81c350u);
    }
    // Only the infrared flag is left on, so the creation succeeds and depth maps stay disabled for
    // the next check.
    auto worker = workerWithFlag(a, "ir_data_flag", 0x23d47b00u);
    // Without its flag the worker refuses depth maps.
    EXPECT_EQ(vultex_test::errorOf([&] { worker->addDepthFrame(DepthMapArgument(), 0, 0); }),
              (EngineError{0x0551bd08, vt::explained("_tracking_block.depth_data_flag",
                                                 "VideoWorker::addDepthFrame: non-zero 'depth_data_flag' "
                                                 "parameter is required",
                                                 "0x0551bd08")}));
    // 308,160 bytes: room for 480 packed rows of 641 columns (307,680), the widest frame in the
    // table.
    std::vector<std::uint8_t> data(480 * 642, 100);
    // 640 columns of one byte give the smallest allowed stride, 640, and both sizes are even as
    // the last two checks require.
    auto valid = [&] {
        IRFrameArgument f;
        f.ir_frame_rows = 480;
        f.ir_frame_cols = 640;
        f.ir_frame_data = data.data();
        f.ir_data_stride_in_bytes = 640;
        return f;
    };
    // Odd rows and odd columns share this text; the failed expression and the code tell them
    // apart.
    const std::string even = "LibkoraVideoWorker::addIRFrame: only even size supported for YUV_NV21 and YUV_NV12";
    // As with depth, rows with two faults fix the order. "no data" also has a stride of 0, and "no
    // timestamp" also has 479 rows, so the timestamp must be checked before the even sizes.
    const struct {
        const char* name;
        std::function<void(IRFrameArgument&, std::int32_t&, std::uint64_t&)> change;
        EngineError error;
    } rows[] = {
        {"stream", [](IRFrameArgument&, std::int32_t& s, std::uint64_t&) { s = 1; },
         {0xdc6d5e8c, vt::explained("stream_id >= 0 && stream_id < _streams_count",
                                "VideoWorker::addIRFrame got wrong stream_id", "0xdc6d5e8c")}},
        {"no columns", [](IRFrameArgument& f, std::int32_t&, std::uint64_t&) { f.ir_frame_cols = 0, f.ir_frame_data = nullptr; },
         {0xd31ed1b6, vt::explained("ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0", "Empty IR frame passed",
                                "0xd31ed1b6")}},
        {"no data", [](IRFrameArgument& f, std::int32_t&, std::uint64_t&) { f.ir_frame_data = nullptr, f.ir_data_stride_in_bytes = 0; },
         {0xc43c68ea, vt::bare("ir_frame.ir_frame_data", "0xc43c68ea")}},
        {"stride one short", [](IRFrameArgument& f, std::int32_t&, std::uint64_t&) { f.ir_data_stride_in_bytes = 639; },
         {0x65075263, vt::bare("ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols", "0x65075263")}},
        {"no timestamp", [](IRFrameArgument& f, std::int32_t&, std::uint64_t& t) { f.ir_frame_rows = 479, t = kNoTimestamp; },
         {0x71dd5094, vt::bare("timestamp_microsec != uint64_t(-1)", "0x71dd5094")}},
        {"odd rows before odd columns", [](IRFrameArgument& f, std::int32_t&, std::uint64_t&) {
             // Both sizes are odd, and the height must be the one reported.
             f.ir_frame_rows = 479;
             // The stride grows with the columns: left at 640 it would be below 641 and fail the
             // earlier stride check instead.
             f.ir_frame_cols = f.ir_data_stride_in_bytes = 641;
         },
         {0xb9b5feb2, vt::explained("height % 2 == 0", even, "0xb9b5feb2")}},
        {"odd columns", [](IRFrameArgument& f, std::int32_t&, std::uint64_t&) { f.ir_frame_cols = f.ir_data_stride_in_bytes = 641; },
         {0xce4a4379, vt::explained("width % 2 == 0", even, "0xce4a4379")}},
    };
    for (const auto& row : rows) {
        IRFrameArgument f = valid();
        std::int32_t stream = 0;
        std::uint64_t timestamp = 1000;
        row.change(f, stream, timestamp);
        // Code and message are compared together, and the row's name is printed on a mismatch.
        EXPECT_EQ(vultex_test::errorOf([&] { worker->addIRFrame(f, stream, timestamp); }), row.error) << row.name;
    }
    // Packed frames declared with a stride of the columns or of twice the columns are taken.
    IRFrameArgument wide = valid();
    // The data stays packed and only the declared stride doubles. Rows really 1280 bytes apart
    // would need 614,400 bytes, far more than the buffer holds, so this call relies on the stride
    // being checked but not used to step through the rows.
    wide.ir_data_stride_in_bytes = 1280;
    EXPECT_NO_THROW(worker->addIRFrame(valid(), 0, 1000));
    EXPECT_NO_THROW(worker->addIRFrame(wide, 0, 2000));
    EXPECT_NO_THROW(worker->checkExceptions());
}

}  // namespace
