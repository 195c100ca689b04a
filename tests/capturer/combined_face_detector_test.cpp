// The combined face-and-landmarks detector over a scripted face detector and a recording
// fitter.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "capturer/combined_face_detector.h"
#include "capturer/test_fitters.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "support/engine_error.h"
#include "utils/rassert/error.h"

namespace {

using namespace capturer_test;
using qel::CombinedFaceAndLandmarksDetector;
using qel::DetectedRect;
using vultex_test::EngineError;
using vultex_test::errorOf;

class ScriptedDetector : public qel::QelFaceDetector {
public:
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool) override {
        seen = cv::Size(image->cols, image->rows);
        records = script;
        return result;
    }
    bool empty() override { return is_empty; }
    // All five setters store into one field, so a test has to check the value after each call,
    // before the next overwrites it.
    void setMinNeighbors(int v) override { last_setter = v; }
    void setMinSize(double v) override { last_setter = v; }
    void setMaxSize(int v) override { last_setter = v; }
    void setScaleFactor(double v) override { last_setter = v; }
    void setThreshold(double v) override { last_setter = v; }

    std::vector<DetectedRect> script;
    bool result = true;
    bool is_empty = false;
    cv::Size seen;
    double last_setter = 0;
};

// Fits from the rectangle: records what it was given.
class RecordingFitter : public FixedFitter {
public:
    // The last three pose values are the angles that the detector is expected to copy into each
    // face.
    RecordingFitter() : FixedFitter(QelKeyPoints::fromEyes({1, 2}, {3, 4}), ShapePose{0, 0, 0, 0.1f, 0.2f, 0.3f}) {}
    using FixedFitter::fit;
    // Notes the arguments, then lets the base class produce its fixed shape. The base overload
    // gets an empty rotated rectangle, so the real one is kept here alone. Each call overwrites
    // the last, which leaves a test with several faces seeing the final one.
    cv::Ptr<IShape> fit(const qel::fitter::ImagePtr& image, const cv::Rect& rect, const QelKeyPoints& eyes,
                        float focal_length) override {
        image_size = cv::Size(image->cols, image->rows);
        last_rect = rect;
        last_eyes = eyes;
        last_focal_length = focal_length;
        return FixedFitter::fit(image, cv::RotatedRect(), eyes, focal_length);
    }
    cv::Size image_size;
    cv::Rect last_rect;
    QelKeyPoints last_eyes;
};

// A uniform image is enough, because the detector is scripted and the fitters here do not look at
// pixels.
std::shared_ptr<imaget::ImageT> frame(int cols, int rows) {
    return imaget::fromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 90, 90)), false, false);
}

// The id and score are arbitrary but recognisable, so a test can tell that they were carried
// through to the face.
DetectedRect record(const cv::Rect& rect) {
    DetectedRect r;
    r.id = 7;
    r.rect = rect;
    r.score = 0.75f;
    return r;
}

// A limit counts when both sides are positive, so 640x0 leaves the frame whole. The tighter side
// sets one scale for both: for 640x960 the factors are 0.5 and 1, so 1280x960 becomes 640x480 and
// keeps its proportions.
TEST(CombinedFaceAndLandmarksDetector, ShrinksOnlyBeyondAPositiveLimit) {
    const struct {
        cv::Size limit;
        cv::Size seen;
    } cases[] = {{{0, 0}, {1280, 960}}, {{640, 0}, {1280, 960}}, {{1280, 960}, {1280, 960}}, {{640, 480}, {640, 480}},
                 {{640, 960}, {640, 480}}};
    for (const auto& c : cases) {
        auto detector = cv::makePtr<ScriptedDetector>();
        DetectedRect r = record({100, 100, 50, 50});
        r.points[0] = {110, 115};
        r.points[1] = {130, 115};
        detector->script = {r};
        auto fitter = cv::makePtr<RecordingFitter>();
        CombinedFaceAndLandmarksDetector combined(detector, QelKeyPoints::PS_ESR, {fitter}, c.limit);
        const auto faces = combined.detect(frame(1280, 960));
        EXPECT_EQ(detector->seen, c.seen) << c.limit.width << "x" << c.limit.height;
        ASSERT_EQ(faces.size(), 1u);
        // Factor from detector coordinates back to the frame. At 640 it is 2, so the scripted
        // square at (100, 100) with side 50 becomes one at (200, 200) with side 100 and centre
        // (250, 250), and the eye (110, 115) becomes (220, 230).
        const float k = 1280.f / c.seen.width;
        EXPECT_EQ(faces[0].rrect.center, cv::Point2f(125 * k, 125 * k)) << c.limit.width << "x" << c.limit.height;
        EXPECT_EQ(faces[0].rrect.size, cv::Size2f(50 * k, 50 * k));
        EXPECT_EQ(faces[0].id, 7);
        EXPECT_EQ(faces[0].score, 0.75f);
        // The fitter works on the full frame with the mapped rectangle and eyes.
        EXPECT_EQ(fitter->image_size, cv::Size(1280, 960));
        EXPECT_EQ(fitter->last_rect, cv::Rect(100 * k, 100 * k, 50 * k, 50 * k));
        EXPECT_EQ(fitter->last_eyes.points[0].toPoint2f(), cv::Point2f(110 * k, 115 * k));
        // The focal length follows the full frame's width, also when the detector saw a smaller
        // copy.
        EXPECT_EQ(fitter->last_focal_length, 1280.f);
        EXPECT_EQ(faces[0].landmarks.points.size(), 2u);
        EXPECT_EQ(faces[0].angles, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    }
}

// Both records carry the same angle but one sets the flag, which shows that the angle is ignored
// without it.
TEST(CombinedFaceAndLandmarksDetector, RollAndMissingEyes) {
    auto detector = cv::makePtr<ScriptedDetector>();
    DetectedRect turned = record({10, 20, 40, 30});
    turned.angle_flag = true;
    turned.angle = 12.5f;
    DetectedRect unturned = record({10, 20, 40, 30});
    unturned.angle = 12.5f;
    detector->script = {turned, unturned};
    auto fitter = cv::makePtr<RecordingFitter>();
    CombinedFaceAndLandmarksDetector combined(detector, QelKeyPoints::PS_ESR, {fitter}, {0, 0});
    const auto faces = combined.detect(frame(320, 240));
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].rrect.angle, 12.5f);
    EXPECT_EQ(faces[1].rrect.angle, 0.f);
    // A detector without eyes hands the fitter the two-eye set at the origin.
    EXPECT_EQ(fitter->last_eyes.points[0].toPoint2f(), cv::Point2f(0, 0));
    EXPECT_EQ(fitter->last_eyes.points[1].toPoint2f(), cv::Point2f(0, 0));

    // With no fitter the faces are still returned, both of them, with empty landmarks.
    CombinedFaceAndLandmarksDetector bare(detector, QelKeyPoints::PS_UNDEFINED, {}, {0, 0});
    const auto unfitted = bare.detect(frame(320, 240));
    ASSERT_EQ(unfitted.size(), 2u);
    EXPECT_TRUE(unfitted[0].landmarks.empty());
}

TEST(CombinedFaceAndLandmarksDetector, Failures) {
    auto detector = cv::makePtr<ScriptedDetector>();
    auto empty_detector = cv::makePtr<ScriptedDetector>();
    empty_detector->is_empty = true;
    auto fitter = cv::makePtr<RecordingFitter>();
    // Constructs a temporary and drops it at once, so an error here comes from the constructor's
    // own checks.
    const auto build = [&](cv::Ptr<qel::QelFaceDetector> d, std::vector<cv::Ptr<qel::fitter::IFitter>> fitters,
                           cv::Size limit) { CombinedFaceAndLandmarksDetector(d, 0, fitters, limit); };
    // The expected messages quote the failed condition literally, so renaming a variable inside
    // one of those assertions changes the text to match here.
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { build(nullptr, {}, {0, 0}); }, "Assertion 'face_detector' failed, error code: 0x00000000."},
        {[&] { build(empty_detector, {}, {0, 0}); }, "Assertion '!face_detector->empty()' failed, error code: 0x00000000."},
        {[&] { build(detector, {}, {-1, 0}); },
         "Assertion 'max_image4detector_size.width >= 0' failed, error code: 0x00000000."},
        {[&] { build(detector, {}, {0, -1}); },
         "Assertion 'max_image4detector_size.height >= 0' failed, error code: 0x00000000."},
        {[&] { build(detector, {nullptr}, {0, 0}); }, "Assertion '_fitters[i]' failed, error code: 0x00000000."},
        {[&] { build(detector, {fitter, fitter}, {0, 0}); },
         "Assertion '_fitters.size() == 1 || all_fitters_lbf' failed, error code: 0x00000000."},
        {[&] {
             // Construction succeeds in this case and the failure comes from the detect call, when
             // the face detector reports false.
             detector->result = false;
             CombinedFaceAndLandmarksDetector(detector, 0, {}, {0, 0}).detect(frame(32, 32));
         },
         "Assertion 'detected' failed, error code: 0x00000000."},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), (EngineError{0, c.message}));
}

// Each value differs from the one before it, so a setter that failed to forward would leave the
// old value and be noticed.
TEST(CombinedFaceAndLandmarksDetector, SettersReachTheFaceDetector) {
    auto detector = cv::makePtr<ScriptedDetector>();
    CombinedFaceAndLandmarksDetector combined(detector, 0, {}, {0, 0});
    combined.setMinNeighbors(4);
    EXPECT_EQ(detector->last_setter, 4);
    combined.setMinSize(31.5);
    EXPECT_EQ(detector->last_setter, 31.5);
    combined.setMaxSize(900);
    EXPECT_EQ(detector->last_setter, 900);
    combined.setScaleFactor(1.3);
    EXPECT_EQ(detector->last_setter, 1.3);
    combined.setThreshold(0.25);
    EXPECT_EQ(detector->last_setter, 0.25);
}

// Fits by rectangle: the eyes at two corners, a pose from its size; fails on widths 13 and 17
// (code 0x7e57000 plus the width). A fit may wait until another fit has started, so that a
// test sees two fits at once (the wait gives up after a while, so a run one fit at a time ends).
class CornerFitter : public FixedFitter {
public:
    explicit CornerFitter(bool concurrent) : FixedFitter(QelKeyPoints()), concurrent_(concurrent) {}
    using FixedFitter::fit;
    bool fitsConcurrently() const override { return concurrent_; }
    // The mutex guards the thread set, the counter and the overlap flag. Waiting on the condition
    // releases it, which lets a second fit enter, raise the counter and wake the first. The lock
    // ends with the inner block, so the failure and the shape below need no shared state.
    cv::Ptr<IShape> fit(const qel::fitter::ImagePtr&, const cv::Rect& rect, const QelKeyPoints&, float) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            threads.insert(std::this_thread::get_id());
            ++started_;
            started_changed_.notify_all();
            if (wait_for_another)
                overlapped = started_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ > 1; }) ||
                             overlapped;
        }
        // The code names the face that failed: width 13 gives 0x7e5700d and width 17 gives
        // 0x7e57011.
        if (rect.width == 13 || rect.width == 17) QEL_ERROR(0x7e57000 + rect.width, "no fit");
        // Width and height travel as the first two angles, so each result shows which rectangle it
        // was fitted from.
        const ShapePose pose{0, 0, 0, float(rect.width), float(rect.height), 0};
        return cv::makePtr<FixedShape>(QelKeyPoints::fromEyes(rect.tl(), rect.br()), pose);
    }

    bool wait_for_another = false;
    // Stays true once set, since the wait's result is combined with the earlier value.
    bool overlapped = false;
    std::set<std::thread::id> threads;

private:
    const bool concurrent_;
    std::mutex mutex_;
    std::condition_variable started_changed_;
    // Counts fits over the fitter's whole life and is not reset, so after the second fit has
    // started no later one waits.
    int started_ = 0;
};

// Rectangle i starts at (10i, 5i) and is one taller than wide: widths 20 and 21 give 20x21 at (0,
// 0) and 21x22 at (10, 5). Different corners make swapped results visible.
std::vector<DetectedRect> rects(const std::vector<int>& widths) {
    std::vector<DetectedRect> records;
    for (std::size_t i = 0; i < widths.size(); ++i)
        records.push_back(record({int(10 * i), int(5 * i), widths[i], widths[i] + 1}));
    return records;
}

// Faces fitted side by side give each face the fit of its own rectangle, and the error of the
// first failing face, as fits one by one do.
TEST(CombinedFaceAndLandmarksThreaded, FacesFittedSideBySideAsOneByOne) {
    auto detector = cv::makePtr<ScriptedDetector>();
    detector->script = rects({20, 21, 22, 23, 24, 25, 26, 27, 28});
    auto serial_fitter = cv::makePtr<CornerFitter>(true);
    auto parallel_fitter = cv::makePtr<CornerFitter>(true);
    parallel_fitter->wait_for_another = true;
    // This fitter allows concurrent fits too, but no thread count is passed, and the faces are
    // then fitted on the calling thread. The other detector asks for 4.
    CombinedFaceAndLandmarksDetector serial(detector, QelKeyPoints::PS_MESH, {serial_fitter}, {0, 0});
    CombinedFaceAndLandmarksDetector parallel(detector, QelKeyPoints::PS_MESH, {parallel_fitter}, {0, 0}, 4);
    const auto one_by_one = serial.detect(frame(320, 240));
    const auto side_by_side = parallel.detect(frame(320, 240));
    ASSERT_EQ(side_by_side.size(), 9u);
    ASSERT_EQ(one_by_one.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        // The first landmark is the rectangle's own corner, so results must come back in record
        // order whichever fit finished first.
        EXPECT_EQ(side_by_side[i].landmarks.points[0].toPoint2f(), cv::Point2f(float(10 * i), float(5 * i)));
        EXPECT_EQ(side_by_side[i].landmarks.points[1].toPoint2f(), one_by_one[i].landmarks.points[1].toPoint2f());
        EXPECT_EQ(side_by_side[i].angles, one_by_one[i].angles);
        EXPECT_EQ(side_by_side[i].angles[0], float(20 + i));
    }
    // True if a second fit began while an earlier one was still inside its wait, or had begun
    // before a later fit checked.
    EXPECT_TRUE(parallel_fitter->overlapped);
    EXPECT_EQ(serial_fitter->threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // Widths 17 and 13 both fail, at positions 2 and 4. The error must be that of 17 even if the
    // other fit fails sooner in time, so the order of records decides.
    detector->script = rects({20, 21, 17, 23, 13, 25});
    const EngineError first_failure{0x7e57000 + 17, "Error 'no fit', error code: 0x07e57011."};
    EXPECT_EQ(errorOf([&] { serial.detect(frame(320, 240)); }), first_failure);
    EXPECT_EQ(errorOf([&] { parallel.detect(frame(320, 240)); }), first_failure);
}

// A fitter that does not allow fits at once fits on the caller's thread whatever the count.
TEST(CombinedFaceAndLandmarksThreaded, FitterWithoutConcurrentFitsStaysOnTheCallersThread) {
    auto detector = cv::makePtr<ScriptedDetector>();
    detector->script = rects({20, 21, 22, 23});
    auto fitter = cv::makePtr<CornerFitter>(false);
    CombinedFaceAndLandmarksDetector combined(detector, QelKeyPoints::PS_MESH, {fitter}, {0, 0}, 4);
    EXPECT_EQ(combined.detect(frame(320, 240)).size(), 4u);
    // Four threads were allowed, yet the set holds the test's own thread alone, because the fitter
    // reports that it cannot run concurrently.
    EXPECT_EQ(fitter->threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
