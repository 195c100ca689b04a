// Creation of the video worker: each row changes one argument or key of the installed worker
// file and names the error it gives, code and whole message.
#include <gtest/gtest.h>

#include <cmath>

#include "support/engine_error.h"
#include "video_worker/clip_events.h"
#include "video_worker/worker_tree.h"

namespace {

namespace vt = vultex_test;

using murn::vultex::libkoravideoworker::createVideoWorker;
using murn::vultex::libkoravideoworker::VideoWorkerArguments;
using vultex_test::EngineError;


// Every row starts from a fresh set of arguments that point at the two installed files, so a
// refusal comes from that row's own change and not from an earlier one. The comparison covers the
// code and the full text, so rewording a message or the asserted condition in the worker means
// editing the row too.
TEST(VideoWorkerCreation, EachRefusalWithItsCodeAndMessage) {
    const video_worker_test::WorkerTree tree;
    const std::string worker_file = tree.confPath("video_worker_uld_mesh.xml");
    const std::string recognizer_file = tree.confPath("method6v5_recognizer.xml");
    // Same file name as recognizer_file but built straight from the tree's root, for the row that
    // expects the two config files to be found in different sdk directories.
    const std::string elsewhere = tree.path().string() + "/conf/method6v5_recognizer.xml";
    // The quoted name ends in a space, and the last row expects it to be refused: the name has to
    // match exactly, without trimming.
    const std::string wrong_name = tree.write("wrong_name.xml", "video_worker_impl_name: \"libkora_video_worker \"\n");
    const std::string unknown_method = tree.write("unknown_method.xml", "recognizer_impl_name: \"method0\"\n");
    // Prefix shared by many of the messages but not all: the matching, short time identification
    // and 2d liveness rows expect text without it.
    const std::string c = "error creating VideoWorker: ";
    struct Row {
        std::function<void(VideoWorkerArguments&)> change;
        std::vector<const char*> keys;
        // Runs parallel to keys and must have the same length, because the count handed to the
        // worker is taken from keys alone.
        std::vector<double> values;
        EngineError error;
    };
    // A row uses either the change function or one key with its value, and leaves the other empty.
    // The NaN row fails the same `> 0` condition that a zero would, since any comparison with NaN
    // is false. The yaw row sets only the minimum, to 30, so it depends on the maximum in force
    // being no higher than that.
    const std::vector<Row> rows = {
        {[](VideoWorkerArguments& a) { a.streams_count = 0; }, {}, {},
         {0xbfc72820, vt::explained("streams_count > 0", c + "`streams_count` must be greater than 0", "0xbfc72820")}},
        {[](VideoWorkerArguments& a) { a.processing_threads_count = -1; }, {}, {},
         {0xe8b6acfc, vt::explained("processing_threads_count >= 0", c + "`processing_threads_count` must be at least 0",
                                "0xe8b6acfc")}},
        {[](VideoWorkerArguments& a) { a.matching_threads_count = 1; }, {}, {},
         {0x17904f29, vt::explained("matching_threads_count == 0 || processing_threads_count > 0",
                                "matching requires at least 1 processing thread", "0x17904f29")}},
        {[](VideoWorkerArguments& a) { a.short_time_identification_enabled = true; }, {}, {},
         {0x67b441a6, vt::explained("processing_threads_count > 0 || !short_time_identification_enabled",
                                "short time identification requires at least 1 processing thread", "0x67b441a6")}},
        // With processing threads the recognizers are made from the recognizer file.
        {[&](VideoWorkerArguments& a) {
             a.processing_threads_count = 1;
             // The argument keeps a bare pointer into a string captured by reference, so the
             // string has to be declared before the rows and live until the worker call returns.
             a.recognizer_ini_file = unknown_method.c_str();
         },
         {}, {}, {0xd3924289, "Error 'error creating Recognizer: wrong recognizer_impl_name', error code: 0xd3924289."}},
        {[](VideoWorkerArguments& a) { a.age_gender_threads_count = -1; }, {}, {},
         {0xacb34d5f, vt::explained("age_gender_threads_count >= 0", c + "`age_gender_threads_count` must be at least 0",
                                "0xacb34d5f")}},
        {[](VideoWorkerArguments& a) { a.emotions_threads_count = -1; }, {}, {},
         {0x821b4c97, vt::explained("emotions_threads_count >= 0", c + "`emotions_threads_count` must be at least 0",
                                "0x821b4c97")}},
        {[](VideoWorkerArguments&) {}, {"search_k"}, {0},
         {0x207a40f0, vt::explained("_matching_block.search_k > 0", c + "wrong search_k", "0x207a40f0")}},
        {[](VideoWorkerArguments&) {}, {"recognition_yaw_min_threshold"}, {30},
         {0x71da21a0,
          vt::explained("_tracking_block.recognition_yaw_min_threshold < _tracking_block.recognition_yaw_max_threshold && "
                    "_tracking_block.recognition_pitch_min_threshold < _tracking_block.recognition_pitch_max_threshold",
                    c + "wrong angles thresholds", "0x71da21a0")}},
        {[](VideoWorkerArguments&) {}, {"good_blur_threshold"}, {std::nan("")},
         {0x337d05e5, vt::explained("_tracking_block.good_blur_threshold > 0", c + "wrong good_blur_threshold",
                                "0x337d05e5")}},
        {[](VideoWorkerArguments&) {}, {"enable_liveness_2d"}, {1},
         {0x55b3aa22, vt::explained("_matching_threads_count > 0", "2d liveness work only with matching", "0x55b3aa22")}},
        {[](VideoWorkerArguments& a) { a.video_worker_ini_file = nullptr; }, {}, {},
         {0x55a46f96, vt::explained("video_worker_ini_file != __null", c + "got NULL instead of video_worker file path",
                                "0x55a46f96")}},
        {[&](VideoWorkerArguments& a) { a.recognizer_ini_file = elsewhere.c_str(); }, {}, {},
         {0x9684a171, vt::explained("sdk_path == sdk_path2", c + "config files are from different sdk directories",
                                "0x9684a171")}},
        {[&](VideoWorkerArguments& a) { a.video_worker_ini_file = wrong_name.c_str(); }, {}, {},
         {0x628918ef, "Error '" + c + "wrong video_worker_impl_name', error code: 0x628918ef."}},
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        video_worker_test::ClipEvents events;
        VideoWorkerArguments a = events.arguments(worker_file, recognizer_file);
        // Runs before the override fields are filled in, so a change function cannot set those
        // fields itself: the next three assignments would replace them.
        rows[r].change(a);
        // Zero for rows without keys, in which case the two data pointers below may be null and
        // there is nothing to read through them.
        a.overridden_count = static_cast<std::int32_t>(rows[r].keys.size());
        a.overridden_keys = rows[r].keys.data();
        a.overridden_values = rows[r].values.data();
        // A mismatch does not stop the loop, so one run shows every row that differs. Rows are
        // numbered from 0 in the output: row 9 is the NaN blur threshold.
        EXPECT_EQ(vultex_test::errorOf([&] { createVideoWorker(a); }), rows[r].error) << "row " << r;
    }
}

}  // namespace
