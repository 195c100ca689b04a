// The video worker over the legacy tracker on a drawn scene (the head-tracking tests' coloured
// discs on smoothed noise) with two faces that a scripted detector finds and a fitter places the
// mesh fitter's mean shape on: each face keeps one id, and every sample, delayed ones included,
// is cut from the frame its delay names, whose number it carries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api_base/struct_storage.h"
#include "raw_sample/raw_sample.h"
#include "support/engine_error.h"
#include "tracker/legacy/legacy_testing.h"
#include "tracker/legacy/oracle_fitter.h"
#include "tracker/legacy/scene_frames.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace {

using murn::vultex::libkoravideoworker::createVideoWorker;
using murn::vultex::libkoravideoworker::LibkoraVideoWorker;
namespace legacy_testing = murn::vultex::libkoravideoworker::legacy_testing;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The detector reports these two rectangles, the fitter snaps to the nearest one, and the tests
// assign samples to faces by them, so all three must read the same list. The centres are (150,
// 130) and (440, 210), about 300 pixels apart, which keeps the nearest face unambiguous. Both
// sides, 100 and 120, lie between the min_size of 40 and the max_size of 1000 that legacyFile
// sets.
const std::vector<cv::Rect> kFaces{{100, 80, 100, 100}, {380, 150, 120, 120}};

// A shape of points placed in the image.
class PlacedShape : public qel::fitter::IShape {
public:
    PlacedShape(std::vector<cv::Point3f> points, cv::RotatedRect rect) : points_(std::move(points)), rect_(rect) {}
    qel::fitter::QelKeyPoints getKeyPoints() const override {
        return qel::fitter::QelKeyPoints::fromMeshPoints(points_, std::vector<float>(points_.size(), 1.f));
    }
    std::vector<cv::Point3f> getPoints3d() const override { return points_; }
    std::vector<cv::Point2f> getPoints() const override {
        std::vector<cv::Point2f> out;
        for (const cv::Point3f& p : points_) out.emplace_back(p.x, p.y);
        return out;
    }
    // The eyes are looked up through the same key point mapping that unitFace probes, so they come
    // out where unitFace put them, scaled to the placed face.
    void getEyes(cv::Point2f& left, cv::Point2f& right) const override {
        const qel::fitter::QelKeyPoints k = getKeyPoints();
        left = cv::Point2f(k.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE));
        right = cv::Point2f(k.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE));
    }
    // A default pose with no turn or tilt. HeadAngleBoundsHoldAtEquality expects a yaw and pitch
    // of exactly 0 in the samples, so any other angle here would upset its rows at equality.
    qel::fitter::ShapePose getPose() const override { return {}; }
    cv::RotatedRect getRect() const override { return rect_; }

private:
    std::vector<cv::Point3f> points_;
    cv::RotatedRect rect_;
};

// A face of 470 points in the unit square: an oval with the eyes where a face has them.
std::vector<cv::Point3f> unitFace() {
    std::vector<cv::Point3f> points;
    for (int i = 0; i < 470; ++i) {
        // One full turn over the 470 points: x runs from 0.1 to 0.9 and y from 0.1 to 1.0, so the
        // whole oval stays inside the unit square.
        const double a = 2 * CV_PI * i / 470;
        points.emplace_back(static_cast<float>(0.5 + 0.4 * std::cos(a)), static_cast<float>(0.55 + 0.45 * std::sin(a)), 0.f);
    }
    // The index of a feature: probe with points numbered along x.
    std::vector<cv::Point3f> numbered;
    // Each point's x is its own index, so the x of a returned key point tells which mesh point it
    // was taken from. This holds as long as a feature comes from a single point; an average of
    // several would give an average of their indices.
    for (int i = 0; i < 470; ++i) numbered.emplace_back(static_cast<float>(i), 0.f, 0.f);
    const auto probe = qel::fitter::QelKeyPoints::fromMeshPoints(numbered, std::vector<float>(470, 1.f));
    // Two points of the oval are moved to the eye positions. In the 100-pixel mean shape they fall
    // at (30, 40) and (70, 40), and on the first drawn face at (130, 120) and (170, 120).
    points[static_cast<std::size_t>(probe.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE).x)] = {0.3f, 0.4f, 0.f};
    points[static_cast<std::size_t>(probe.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE).x)] = {0.7f, 0.4f, 0.f};
    return points;
}

// The corner plus half the size: for the first face (100, 80) + (50, 50) = (150, 130).
cv::Point2f centreOf(const cv::Rect& r) { return cv::Point2f(r.tl()) + cv::Point2f(r.size()) * 0.5f; }

// Places the unit face on the drawn face nearest the asked region; its mean shape is the unit
// face in a 100-pixel square.
class PlacingFitter : public legacy_tracker_test::OracleFitter {
public:
    // `concurrent`: whether it says it may fit on several threads at once; each fit then takes
    // `fit_time`, and the most fits seen at once are counted.
    explicit PlacingFitter(bool concurrent = true, std::chrono::milliseconds fit_time = {})
        : OracleFitter({}), concurrent_(concurrent), fit_time_(fit_time) {}
    using OracleFitter::fit;
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr&, const cv::RotatedRect& rrect, float) override {
        // The number of fits in progress, this one included. The counters are atomic because the
        // tracker may call from several threads when fitsConcurrently says so.
        const int inside = ++inside_;
        // Raises the maximum without a lock. A failed exchange reloads `seen` with the current
        // value, so the loop ends either when this count is stored or when another thread has
        // already stored one at least as high.
        for (int seen = most_at_once.load(); inside > seen && !most_at_once.compare_exchange_weak(seen, inside);) {
        }
        // The sleep comes while the fit is still counted, so that calls that overlap have time to
        // see each other. With the default of zero there is no real wait and overlaps may go
        // unnoticed.
        std::this_thread::sleep_for(fit_time_);
        // The count covers the sleep alone. What follows reads just constants and locals and needs
        // no guard.
        --inside_;
        // The search starts from the first face and moves on a strictly smaller distance, so a
        // region equally far from both faces gets the first.
        cv::Rect face = kFaces[0];
        for (const cv::Rect& f : kFaces)
            if (cv::norm(rrect.center - centreOf(f)) < cv::norm(rrect.center - centreOf(face))) face = f;
        return placed(cv::Rect2f(face));
    }
    cv::Ptr<qel::fitter::IShape> getMeanShape() const override { return placed({0, 0, 100, 100}); }
    // What the fitter tells the tracker about itself; nothing in this class enforces it. The test
    // with two streams passes false and then checks most_at_once to see that the answer was
    // respected.
    bool fitsConcurrently() const override { return concurrent_; }

    std::atomic<int> most_at_once{0};

private:
    const bool concurrent_;
    const std::chrono::milliseconds fit_time_;
    std::atomic<int> inside_{0};
    // Width and height scale separately, and the depth stays 0. For the second face an eye at
    // (0.3, 0.4) lands at (380 + 36, 150 + 48) = (416, 198). The shape's rectangle is the face
    // itself, upright, around the same centre that centreOf gives.
    cv::Ptr<qel::fitter::IShape> placed(const cv::Rect2f& face) const {
        std::vector<cv::Point3f> points;
        for (const cv::Point3f& p : unit_) points.emplace_back(face.x + p.x * face.width, face.y + p.y * face.height, 0.f);
        return cv::makePtr<PlacedShape>(points, cv::RotatedRect((face.tl() + face.br()) * 0.5f, face.size(), 0));
    }
    // Built once per fitter and constant afterwards, so concurrent fits can read it without a
    // lock.
    const std::vector<cv::Point3f> unit_ = unitFace();
};

// Finds the drawn faces on every frame and confirms every face.
class SceneDetector : public qel::detector::FaceDetector {
public:
    // The image and the parameters are ignored: the faces are reported whatever the frame shows
    // and whatever sizes the worker file asks for.
    std::vector<qel::detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>&,
                                                    const qel::detector::DetectionParams&, const cv::Mat&) override {
        std::vector<qel::detector::DetectedFace> faces;
        for (const cv::Rect& f : kFaces) faces.emplace_back(f);
        return faces;
    }
    bool checkFace(const std::shared_ptr<imaget::ImageT>&, const cv::Point2f&, const cv::Point2f&,
                   const qel::detector::DetectionParams&) override {
        return true;
    }
};

// Frame k of the scene carries k in its top-left pixel.
cv::Mat frame(int k) {
    // Drawn once and shared. Initialisation of a local static is thread-safe, which matters
    // because the feeder threads of the two-stream test may make the first call together.
    static const cv::Mat scene = legacy_tracker_test::sceneFrame(cv::Size(640, 480));
    // Each frame needs pixels of its own: writing the mark into the shared scene would change the
    // number seen in other frames and race between feeders.
    cv::Mat out = scene.clone();
    // The number is kept in one byte and would wrap at 256; the highest frame used here is 42. The
    // pixel lies outside both faces.
    out.at<cv::Vec3b>(0, 0) = cv::Vec3b(static_cast<std::uint8_t>(k), 0, 0);
    return out;
}

// Holds values only, since the RawSample it is read from is deleted in the callback. event_frame
// is the frame the event reports, frame_id the one the sample claims, and marked_frame the one its
// pixels prove. good_angles is 0 inside the head-angle bounds, 1 outside and 2 where the angles
// were not judged.
struct Sample {
    std::int32_t event_frame, frame_id, id, marked_frame;
    cv::Point2f centre;
    double yaw, pitch;
    std::int32_t good_angles;
};

// Collects what the worker reports. The callbacks fill it while the test thread may be reading, so
// samples and frames are guarded by the mutex as long as the worker lives. It must outlive the
// worker, which holds its address; the tests therefore declare it first.
struct Events {
    std::mutex mutex;
    std::vector<Sample> samples;
    std::set<std::int32_t> frames;

    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        // The pointer that make passed to setThisVW; the cast is right only while that is an
        // Events.
        auto& e = *static_cast<Events*>(this_vw);
        const auto& record = *static_cast<const murn::vultex::StructStorage*>(data);
        // The record is read by field number: 1 is the frame, 2 the number of samples, 3 the array
        // of sample pointers and 22 an array of angle verdicts parallel to it.
        auto** samples = static_cast<murn::vultex::RawSample**>(record.get_pointer(3));
        const auto frame = static_cast<std::int32_t>(record.get_int64(1));
        std::lock_guard<std::mutex> lock(e.mutex);
        for (std::int64_t i = 0; i < record.get_int64(2); ++i) {
            const murn::vultex::RawSample::OriginalImage original = samples[i]->getOriginalImage();
            const murn::vultex::RawSample::Angles angles = samples[i]->angles();
            // The first byte of the stored original image is the mark that frame() wrote. It is
            // there because the tests that feed frames set store_original_frame_in_raw_sample.
            e.samples.push_back({frame, samples[i]->frameId(), samples[i]->id(),
                                 static_cast<const std::uint8_t*>(original.data)[0], samples[i]->rrect().center,
                                 angles.yaw, angles.pitch, static_cast<const std::int32_t*>(record.get_pointer(22))[i]});
            // The callback owns the samples it is handed. Deleting comes last, after the image and
            // angles have been read.
            delete samples[i];
        }
        // Recorded even when the event has no samples, and under the same lock as them, so whoever
        // sees a frame number here also sees all samples of that event.
        e.frames.insert(frame);
    }
    static void lost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                     void* const*) {
        // The lost track's sample is owned by the callback too. Deleting a null pointer does
        // nothing, so a track without a sample needs no check.
        delete static_cast<murn::vultex::RawSample*>(static_cast<const murn::vultex::StructStorage*>(data)->get_pointer(3));
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}

    // Until `count` frames have had their tracking event, or `limit` has passed.
    void awaitFrames(std::size_t count, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A timeout returns just like success and reports nothing; it is left to the
                // caller's checks to notice missing frames. The lock is dropped before the sleep
                // so that the callback can get in.
                if (frames.size() >= count || std::chrono::steady_clock::now() > until) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// The installed worker file with the legacy tracker and the keys given set (replaced or added).
std::string legacyFile(const video_worker_test::WorkerTree& tree, std::map<std::string, std::string> keys) {
    std::ifstream in(tree.confPath("video_worker_uld_mesh.xml"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // emplace leaves an existing key alone, so the caller's values win over these defaults: a row
    // with an empty mesh_file keeps it empty.
    keys.emplace("tracker_type", "facetracker");
    keys.emplace("mesh_file", "share/vultex/models/fitter_mesh.bin");
    // No such file is installed. It goes unnoticed while the scripted detector is in use, and the
    // end of CreationChecksInOrder relies on its absence.
    keys.emplace("lbf_detector_file", "share/vultex/models/scripted_lbf.bin");
    keys.emplace("min_size", "40");
    keys.emplace("max_size", "1000");
    keys.emplace("min_neighbors", "3");
    keys.emplace("max_occlusion_count_wait", "10");
    for (const auto& [key, value] : keys) {
        const std::string open = "<" + key + ">", close = "</" + key + ">";
        const std::size_t at = text.find(open);
        if (at == std::string::npos) {
            text.insert(text.rfind("</opencv_storage>"), open + value + close + "\n");
        } else {
            // Replaces from the opening tag up to, but not including, the closing tag, which stays
            // in the text. With min_size, `<min_size>N` becomes `<min_size>40` and the old
            // `</min_size>` still follows.
            text.replace(at, text.find(close, at) - at, open + value);
        }
    }
    const std::string path = tree.path().string() + "/conf/vultex/legacy_worker.xml";
    // The path is fixed, so each call overwrites the file of the one before. The temporary stream
    // closes at the end of this statement, so the text is on disk before a worker opens it.
    std::ofstream(path) << text;
    return path;
}

// The settings made in SetUp live outside the fixture, so TearDown has to undo them or they would
// leak into later tests of the same process. The components must be in place before make creates a
// worker; a test that wants others calls useComponents again first.
class VideoWorkerLegacy : public testing::Test {
protected:
    void SetUp() override {
        libkoratracker::legacy_testing::awaitEachDetection(true);
        legacy_testing::useComponents(cv::makePtr<PlacingFitter>(), cv::makePtr<SceneDetector>());
    }
    void TearDown() override {
        legacy_testing::useComponents({}, {});
        libkoratracker::legacy_testing::awaitEachDetection(false);
    }

    std::unique_ptr<LibkoraVideoWorker> make(Events& events, const std::string& worker_file, std::int32_t streams = 1) {
        auto a = video_worker_test::fileArguments(files_, worker_file, tree_.confPath("method6v5_recognizer.xml"));
        a.streams_count = streams;
        a.tracking = Events::tracking;
        a.template_created = Events::unused;
        a.match_found = Events::unusedMatch;
        a.tracking_lost = Events::lost;
        auto worker = createVideoWorker(a);
        // Set before the callbacks are added, so that no event can arrive without its Events
        // object.
        worker->setThisVW(&events);
        worker->addCallback(murn::vultex::VideoWorker::TRACKING, murn::vultex::VideoWorker::U, nullptr, nullptr);
        worker->addCallback(murn::vultex::VideoWorker::TRACKING_LOST, murn::vultex::VideoWorker::U, nullptr, nullptr);
        return worker;
    }

    video_worker_test::WorkerTree tree_;
    // A member rather than a local of make, so the strings handed to fileArguments outlive the
    // arguments built there.
    std::vector<std::string> files_;
};

TEST_F(VideoWorkerLegacy, OneIdPerFaceAndSamplesOnTheFrameOfTheirDelay) {
    Events events;
    auto worker = make(events, legacyFile(tree_, {{"tracking_offline_work_i_e_dont_use_time", "1"},
                                                  {"delayed_samples_in_tracking_callback", "1"},
                                                  {"store_original_frame_in_raw_sample", "1"},
                                                  {"max_frame_delay_store", "3"},
                                                  {"max_frames_queue_size", "100"}}));
    // The delay of three frames plus the frame being reported.
    EXPECT_EQ(worker->getTrackingConveyorSize(0), 4);
    constexpr int kFrames = 40;
    // A frame is reported once three later frames of its stream have arrived.
    for (int k = 0; k < kFrames + 3; ++k) {
        worker->addVideoFrame(imaget::fromMat(frame(k), false, false), 0, ~std::uint64_t(0));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // From the fourth frame on, each step waits up to a second for the event of frame k - 3: k
        // = 3 waits for frame 0 and the last, k = 42, for frame 39, which gives the 40 events
        // counted below. A timeout does not stop the loop.
        while (k >= 3 && std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(events.mutex);
                if (events.frames.count(k - 3)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_FALSE(errorOf([&] { worker->checkExceptions(); }).raised);
    // Declared after the worker, so it is released before the worker is destroyed and cannot block
    // a callback that runs during shutdown.
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(events.frames.size(), static_cast<std::size_t>(kFrames));
    std::map<std::size_t, std::set<std::int32_t>> ids_of_face;
    int delayed = 0;
    for (const Sample& s : events.samples) {
        EXPECT_EQ(s.marked_frame, s.frame_id) << "a sample of frame " << s.frame_id << " cut from frame " << s.marked_frame;
        EXPECT_LE(s.frame_id, s.event_frame);
        // With a delay of three, the event of frame 10 may carry samples of frames 7 to 10.
        EXPECT_GE(s.frame_id, s.event_frame - 3);
        delayed += s.frame_id < s.event_frame;
        std::size_t nearest = 0;
        for (std::size_t f = 1; f < kFaces.size(); ++f)
            if (cv::norm(s.centre - centreOf(kFaces[f])) < cv::norm(s.centre - centreOf(kFaces[nearest]))) nearest = f;
        ids_of_face[nearest].insert(s.id);
    }
    EXPECT_GE(delayed, 2);  // each face first reported on the frame its detection was launched
    // An assertion that stops the test, because the lines below dereference the first id of both
    // faces.
    ASSERT_EQ(ids_of_face.size(), kFaces.size());
    for (const auto& [face, ids] : ids_of_face) EXPECT_EQ(ids.size(), 1u) << "face " << face;
    EXPECT_NE(*ids_of_face[0].begin(), *ids_of_face[1].begin());
    // Both faces are in the events of every frame from the first detection's merge on.
    std::map<std::int32_t, std::set<std::int32_t>> ids_of_event;
    for (const Sample& s : events.samples) ids_of_event[s.event_frame].insert(s.id);
    // An event without samples leaves no entry here, so up to three of the 40 events may come
    // before the faces are first known.
    EXPECT_GE(ids_of_event.size(), static_cast<std::size_t>(kFrames - 3));
    for (const auto& [event, ids] : ids_of_event) EXPECT_EQ(ids.size(), 2u) << "frame " << event;
}

}  // namespace

namespace {

// The legacy tracker's checks, in their order: one change per row, code and whole message.
TEST_F(VideoWorkerLegacy, CreationChecksInOrder) {
    const std::string c = "error creating VideoWorker: ";
    const auto explained = [](const std::string& expression, const std::string& explanation, const char* code) {
        // The space before the closing bracket is part of the expected text. For min_size the
        // whole reads: Assertion 'min_size > 0' failed (error creating VideoWorker: wrong value
        // for `min_size`. It must be greater than 0 ), error code: 0x7aa64141.
        return "Assertion '" + expression + "' failed (" + explanation + " ), error code: " + code + ".";
    };
    const auto wrong = [&](const std::string& expression, const std::string& key, const std::string& requirement,
                           const char* code) {
        return explained(expression, c + "wrong value for `" + key + "`. It must be " + requirement, code);
    };
    struct Row {
        std::map<std::string, std::string> keys;
        EngineError error;
    };
    // legacyFile fills in valid values for the keys a row leaves out, so a row breaks only what it
    // names. An fda_file beside the default mesh_file makes two fitter files, an empty mesh_file
    // makes none, and a max_size of 40 equals the default min_size, which the strict comparison
    // refuses.
    const std::vector<Row> rows = {
        {{{"fda_file", "share/vultex/models/fitter_fda.bin"}},
         {0x9d8f411f, explained("(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) "
                                "+ (lbf_fitter_file.empty() ? 0 : 1) == 1",
                                c + "incorrect fitter file", "0x9d8f411f")}},
        {{{"mesh_file", ""}},
         {0x9d8f411f, explained("(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) "
                                "+ (lbf_fitter_file.empty() ? 0 : 1) == 1",
                                c + "incorrect fitter file", "0x9d8f411f")}},
        {{{"lbf_detector_file", ""}},
         {0x72d7c990, explained("!lbf_detector_file.empty()", c + "lbf_detector_file not specified", "0x72d7c990")}},
        // Two faults at once: the first check in the order names its own.
        {{{"min_neighbors", "0"}, {"min_size", "0"}},
         {0x2210b775, wrong("min_neighbors > 0", "min_neighbors", "greater than 0", "0x2210b775")}},
        {{{"min_size", "0"}}, {0x7aa64141, wrong("min_size > 0", "min_size", "greater than 0", "0x7aa64141")}},
        {{{"max_size", "40"}}, {0xbd0ae5d1, wrong("max_size > min_size", "max_size", "greater than min_size", "0xbd0ae5d1")}},
        {{{"min_detection_period", "-0.5"}},
         {0x08b95463, wrong("min_detection_period >= 0", "min_detection_period", "at least 0", "0x08b95463")}},
        {{{"max_processed_width", "-1"}},
         {0xf2564e17, wrong("max_processed_size.width >= 0", "max_processed_width", "at least 0", "0xf2564e17")}},
        {{{"max_processed_height", "-1"}},
         {0x9dd9fcb9, wrong("max_processed_size.height >= 0", "max_processed_height", "at least 0", "0x9dd9fcb9")}},
        {{{"max_occlusion_time_wait", "-1"}},
         {0xbd71bdf9, wrong("max_occlusion_time_wait >= 0", "max_occlusion_time_wait", "at least 0", "0xbd71bdf9")}},
        {{{"max_occlusion_count_wait", "-1"}},
         {0xc84448df, wrong("max_occlusion_count_wait >= 0", "max_occlusion_count_wait", "at least 0", "0xc84448df")}},
    };
    for (const Row& row : rows) {
        Events events;
        const std::string file = legacyFile(tree_, row.keys);
        EXPECT_EQ(errorOf([&] { make(events, file); }), row.error) << row.keys.begin()->first;
    }
    // Without test components the files are opened: the detector file that is not there fails.
    legacy_testing::useComponents({}, {});
    Events events;
    // All keys are at their valid defaults, so the parameter checks pass and the error comes from
    // opening files. The message must name the detector file, which tells this failure from one of
    // the fitter file.
    const EngineError missing = errorOf([&] { make(events, legacyFile(tree_, {})); });
    EXPECT_EQ(missing.code, 0x8a5a6372u) << missing.message;
    EXPECT_NE(missing.message.find("scripted_lbf.bin"), std::string::npos) << missing.message;
}

// Two streams share the fitter: one that cannot fit on several threads at once never does, while
// each stream keeps its own tracker and ids.
TEST_F(VideoWorkerLegacy, StreamsShareAFitterThatFitsOneAtATime) {
    // Three milliseconds per fit make an overlap between the two streams likely to be seen if the
    // worker allowed one. The fitter has to replace the one from SetUp before the worker is made.
    const auto fitter = cv::makePtr<PlacingFitter>(false, std::chrono::milliseconds(3));
    legacy_testing::useComponents(fitter, cv::makePtr<SceneDetector>());
    Events events;
    auto worker = make(events,
                       legacyFile(tree_, {{"tracking_offline_work_i_e_dont_use_time", "1"},
                                          {"store_original_frame_in_raw_sample", "1"},
                                          {"max_frames_queue_size", "100"}}),
                       2);
    std::vector<std::thread> feeders;
    for (std::int32_t stream = 0; stream < 2; ++stream) {
        feeders.emplace_back([&, stream] {
            for (int k = 0; k < 20; ++k) {
                worker->addVideoFrame(imaget::fromMat(frame(k), false, false), stream, ~std::uint64_t(0));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    for (std::thread& t : feeders) t.join();
    // Both streams write into one set of frame numbers, so frame 5 of either or both counts once:
    // this waits for 17 distinct numbers out of 20, not for 17 from each stream.
    events.awaitFrames(17, std::chrono::seconds(10));
    worker.reset();
    // Exactly 1 says two things: the fitter was used, and no two fits overlapped.
    EXPECT_EQ(fitter->most_at_once.load(), 1);
    std::lock_guard<std::mutex> lock(events.mutex);
    std::set<std::int32_t> ids;
    for (const Sample& s : events.samples) ids.insert(s.id);
    // Samples do not record their stream, so the ids of both are merged. A counter shared by the
    // streams would show up as further ids, such as 2 and 3.
    EXPECT_EQ(ids, (std::set<std::int32_t>{0, 1}));  // each stream's two faces, ids of its own tracker
}

}  // namespace

namespace {

// The fitter places every face facing the camera (yaw and pitch 0): a head-angle bound at 0 keeps
// the faces inside, whichever of the four bounds it is; a bound just past 0 puts them outside.
TEST_F(VideoWorkerLegacy, HeadAngleBoundsHoldAtEquality) {
    const struct {
        const char* name;
        std::map<std::string, std::string> keys;
        std::int32_t good_angles;
    } rows[] = {
        {"yaw at the lower bound", {{"recognition_yaw_min_threshold", "0"}}, 0},
        {"yaw at the upper bound", {{"recognition_yaw_max_threshold", "0"}}, 0},
        {"pitch at the lower bound", {{"recognition_pitch_min_threshold", "0"}}, 0},
        {"pitch at the upper bound", {{"recognition_pitch_max_threshold", "0"}}, 0},
        {"yaw below the lower bound", {{"recognition_yaw_min_threshold", "0.001"}}, 1},
        {"pitch above the upper bound", {{"recognition_pitch_max_threshold", "-0.001"}}, 1},
    };
    for (const auto& row : rows) {
        // A copy, since the rows are constant. The added keys do not clash with the bounds under
        // test.
        std::map<std::string, std::string> keys = row.keys;
        keys.emplace("tracking_offline_work_i_e_dont_use_time", "1");
        keys.emplace("store_original_frame_in_raw_sample", "1");
        keys.emplace("max_frames_queue_size", "100");
        Events events;
        auto worker = make(events, legacyFile(tree_, keys));
        for (int k = 0; k < 8; ++k) worker->addVideoFrame(imaget::fromMat(frame(k), false, false), 0, ~std::uint64_t(0));
        events.awaitFrames(5, std::chrono::seconds(20));
        worker.reset();
        int judged = 0;
        // Read without the mutex, which relies on the worker having been destroyed above and
        // making no more callbacks.
        for (const Sample& s : events.samples) {
            EXPECT_EQ(s.yaw, 0.0) << row.name;
            EXPECT_EQ(s.pitch, 0.0) << row.name;
            if (s.good_angles == 2) continue;  // occluded: not judged
            ++judged;
            EXPECT_EQ(s.good_angles, row.good_angles) << row.name << ", frame " << s.frame_id;
        }
        // Without this a row would pass with no samples at all, or with every one skipped as not
        // judged.
        EXPECT_GT(judged, 0) << row.name;
    }
}

}  // namespace
