/*
 * Checks the cascade face detectors against plain OpenCV calls, against photos with known faces
 * and against the exact text of their load errors. The cascades come from the installed OpenCV
 * data and the photos from the shared test data, so both must be present. rectsOf reduces detector
 * records to rectangles, so that whole results can be compared with OpenCV's. The video test feeds
 * one detector a sequence of frames, so each of its steps depends on the misses counted before it.
 */
#include "detector/cascade/cv_cascade_detectors.h"
#include "support/temp_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "detector/cascade/cascade_test_data.h"
#include "detector/cascade/setter_values.h"
#include "support/engine_error.h"
#include "utils/saturating_cast.h"

namespace qel {
namespace {

using cascade_test::image;
using cascade_test::photo;

// Keeps the order of the records, so a comparison through it also checks how the detector sorts
// its results.
std::vector<cv::Rect> rectsOf(const std::vector<DetectedRect>& records) {
    std::vector<cv::Rect> rects;
    for (const DetectedRect& r : records) rects.push_back(r.rect);
    return rects;
}

TEST(CascadeClassifierFaceDetector, EqualsPlainDetectMultiScaleLargestFirst) {
    // Two empty results would be equal too, so the rectangles compared are counted, and the four
    // runs together must give at least four.
    std::size_t compared = 0;
    for (const std::string& path : {cascade_test::kHaar, cascade_test::kLbp}) {
        for (const char* name : {"group_photo.jpg", "portrait.jpg"}) {
            SCOPED_TRACE(path + " on " + name);
            const cv::Mat bgr = photo(name);
            CascadeClassifierFaceDetector detector(path.c_str(), 20, 400);
            detector.setMinNeighbors(2);
            // Three stale records go in, so the comparison also shows that detect replaces the
            // content of the vector and does not append to it.
            std::vector<DetectedRect> records(3);
            ASSERT_TRUE(detector.detect(image(bgr), records, false));

            cv::Mat gray;
            cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
            std::vector<cv::Rect> expected;
            // The detector is never given a scale factor above, so equal results also hold its
            // default to the step of 1.1 used here.
            cv::CascadeClassifier(path).detectMultiScale(gray, expected, 1.1, 2, cv::CASCADE_SCALE_IMAGE,
                                                         cv::Size(20, 20), cv::Size(400, 400));
            // OpenCV promises no order by size. The stable sort leaves boxes of equal area in
            // OpenCV's order, and the detector has to settle such ties the same way.
            std::stable_sort(expected.begin(), expected.end(),
                             [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
            compared += expected.size();
            EXPECT_EQ(rectsOf(records), expected);
            for (const DetectedRect& r : records) {
                // The plain search yields neither an identity nor a confidence nor eyes, so these
                // fields must keep their neutral values.
                EXPECT_EQ(r.id, -1);
                EXPECT_EQ(r.score, 1.0f);
                EXPECT_FALSE(r.eyes_flag);
            }
        }
    }
    EXPECT_GE(compared, 4u);
}

TEST(CascadeClassifierFaceDetector, FindsFramedFacesOfTheGroupPhotoAndThePortrait) {
    const cv::Mat group = photo("group_photo.jpg");
    // The outlines drawn in the photo serve as the truth. Their count is asserted first, because a
    // failed colour extraction would make the checks below meaningless.
    const std::vector<cv::Rect> frames = cascade_test::greenFrames(group);
    ASSERT_EQ(frames.size(), 8u);
    CascadeClassifierFaceDetector detector(cascade_test::kHaar.c_str(), 20, 1000);
    std::vector<cv::Rect> found;
    // At the default of 7 neighbours the 25-pixel faces are too weak to be found.
    EXPECT_FALSE(detector.detect(image(group), found, false));
    detector.setMinNeighbors(3);
    ASSERT_TRUE(detector.detect(image(group), found, false));
    int framed = 0, off = 0;
    for (const cv::Rect& box : found) {
        // The cascade's box and the drawn frame need not have the same size, so a find is judged
        // by its centre alone.
        const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
        const bool in_frame = std::any_of(frames.begin(), frames.end(), [&](const cv::Rect& f) { return f.contains(centre); });
        (in_frame ? framed : off) += 1;
    }
    // The bounds are loose: two finds inside frames are enough, and one stray find is tolerated.
    EXPECT_GE(framed, 2);
    EXPECT_LE(off, 1);

    for (const std::string& path : {cascade_test::kHaar, cascade_test::kLbp}) {
        // The neighbour count stays at its default here, so the portrait's face must pass the
        // strict setting that the small faces of the group photo fail.
        CascadeClassifierFaceDetector portrait_detector(path.c_str(), 20, 1000);
        ASSERT_TRUE(portrait_detector.detect(image(photo("portrait.jpg")), found, false));
        EXPECT_EQ(found.size(), 1u) << path;
    }
    // A blank image: the search runs and finds nothing.
    std::vector<DetectedRect> records(2);
    // The record overload returns true because the search ran, while the rectangle overload above
    // returns false when it finds nothing.
    ASSERT_TRUE(detector.detect(image(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(90))), records, false));
    EXPECT_TRUE(records.empty());
}

// The portrait moved by (dx, dy), the border filled with the background.
cv::Mat shifted(const cv::Mat& bgr, int dx, int dy) {
    cv::Mat out;
    // Without WARP_INVERSE_MAP the matrix maps source to destination, so a positive dx moves the
    // picture right and a positive dy moves it down. Nearest neighbour sampling keeps the pixel
    // values unchanged for whole-pixel shifts.
    cv::warpAffine(bgr, out, cv::Matx23f(1, 0, dx, 0, 1, dy), bgr.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    return out;
}

TEST(VideoCascadeDetector, HoldsTheFaceThroughTwentyOneMisses) {
    cv::Mat portrait;
    cv::resize(photo("portrait.jpg"), portrait, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const cv::Mat blank(portrait.size(), CV_8UC3, cv::Scalar::all(200));
    VideoCascadeDetector detector(cascade_test::kLbp.c_str(), 40, 1000);
    std::vector<DetectedRect> records;

    ASSERT_TRUE(detector.detect(portrait, records));
    ASSERT_EQ(records.size(), 1u);
    const cv::Rect face = records[0].rect;
    // Blank frames return the held face unchanged, and detect still reports success. These ten use
    // up part of the 21 misses that are tolerated.
    for (int miss = 1; miss <= 10; ++miss) {
        ASSERT_TRUE(detector.detect(blank, records));
        ASSERT_EQ(rectsOf(records), std::vector<cv::Rect>{face}) << "miss " << miss;
    }
    // A hit replaces the face and keeps the count: 11 more misses hold it, the 12th drops it.
    cv::Mat gray_moved;
    // The moved portrait goes in with one channel, so this hit also shows that gray frames are
    // searched as well as colour ones.
    cv::cvtColor(shifted(portrait, 30, 15), gray_moved, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(detector.detect(gray_moved, records));
    ASSERT_EQ(records.size(), 1u);
    const cv::Rect moved = records[0].rect;
    // The cascade scans in steps and merges neighbouring hits, so the box may settle a few pixels
    // away from the exact shift.
    EXPECT_NEAR(moved.x - face.x, 30, 6);
    EXPECT_NEAR(moved.y - face.y, 15, 6);
    for (int miss = 11; miss <= 21; ++miss) {
        ASSERT_TRUE(detector.detect(blank, records));
        ASSERT_EQ(rectsOf(records), std::vector<cv::Rect>{moved}) << "miss " << miss;
    }
    // This is the 22nd miss in all, 10 before the hit and 12 after it. The call still succeeds,
    // with an empty result.
    ASSERT_TRUE(detector.detect(blank, records));
    EXPECT_TRUE(records.empty());

    // Frames of other types are not searched; resetHistory forgets the held face.
    ASSERT_TRUE(detector.detect(portrait, records));
    EXPECT_FALSE(detector.detect(cv::Mat(100, 100, CV_16UC1, cv::Scalar(3)), records));
    EXPECT_FALSE(detector.detect(cv::Mat(100, 100, CV_8UC4, cv::Scalar::all(3)), records));
    EXPECT_TRUE(records.empty());
    // Without the reset, the face found in the portrait could still be held and come back on the
    // blank frame.
    detector.resetHistory();
    ASSERT_TRUE(detector.detect(blank, records));
    EXPECT_TRUE(records.empty());
}

TEST(CascadeClassifierFaceDetector2, ConfirmationWithinAnEighthOfTheWidth) {
    const cv::Rect proposal(100, 100, 80, 80);  // limit 10 pixels
    struct Case {
        cv::Point tl_shift, br_shift;
        bool confirmed;
    };
    // Each corner may move by a Euclidean distance strictly below the limit. A shift of (6, 6) is
    // about 8.5 pixels and passes, while (6, 8) at the upper left and (-8, 6) at the lower right
    // are exactly 10 and fail.
    const Case cases[] = {
        {{0, 0}, {0, 0}, true},   {{9, 0}, {0, 0}, true},   {{0, 0}, {0, -9}, true},  {{6, 6}, {-6, -6}, true},
        {{10, 0}, {0, 0}, false}, {{0, 0}, {0, 10}, false}, {{6, 8}, {0, 0}, false}, {{0, 0}, {-8, 6}, false},
    };
    for (const Case& c : cases) {
        const cv::Point tl = proposal.tl() + c.tl_shift, br = proposal.br() + c.br_shift;
        EXPECT_EQ(confirmsProposal(proposal, cv::Rect(tl, br)), c.confirmed) << c.tl_shift << c.br_shift;
    }
    // w / 8 is an integer quotient: 87 / 8 = 10.
    EXPECT_FALSE(confirmsProposal(cv::Rect(0, 0, 87, 87), cv::Rect(10, 0, 87, 87)));

    const cv::Mat portrait = photo("portrait.jpg");
    // The same cascade is given for both roles, so the second search is expected to confirm what
    // the first one finds.
    CascadeClassifierFaceDetector2 detector(cascade_test::kLbp.c_str(), cascade_test::kLbp.c_str(), 40, 1000);
    std::vector<cv::Rect> found;
    ASSERT_TRUE(detector.detect(image(portrait), found, false));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(found[0].width, 100);
}

TEST(CascadeDetectors, RefuseBadFilesAndThresholds) {
    const std::string missing = "/nonexistent/cascade.xml";
    const std::string not_cascade = test_support::uniqueTempPath("not_a_cascade.xml");
    // Well-formed XML that holds no cascade: the file exists, so the failure has to come from
    // loading it and not from the check for a missing file.
    std::ofstream(not_cascade) << "<?xml version=\"1.0\"?><opencv_storage></opencv_storage>\n";
    const std::string haar = cascade_test::kHaar;
    // Turns a logic_error into its text. Building without an error gives a text that no
    // expectation below matches, and an exception of another type escapes and fails the test.
    const auto message = [](const std::function<void()>& build) -> std::string {
        try {
            build();
        } catch (const std::logic_error& e) {
            return e.what();
        }
        return "no logic_error";
    };
    const std::string one = "CascadeClassifierFaceDetector", two = "CascadeClassifierFaceDetector2";
    EXPECT_EQ(message([] { CascadeClassifierFaceDetector(nullptr, 20, 100); }), one + ": null INI pointer");
    // VideoCascadeDetector reports its load errors under the name CascadeClassifierFaceDetector,
    // so the expected text starts with that name.
    EXPECT_EQ(message([&] { VideoCascadeDetector(missing.c_str(), 20, 100); }), one + ": '" + missing + "' not exists");
    EXPECT_EQ(message([&] { CascadeClassifierFaceDetector(not_cascade.c_str(), 20, 100); }),
              one + ": error loading '" + not_cascade + "'");
    EXPECT_EQ(message([&] { CascadeClassifierFaceDetector2(haar.c_str(), nullptr, 20, 100); }), two + ": null INI pointer");
    // Both files are bad here, yet the message names the missing second one: both paths are
    // checked for existence before the first cascade is loaded.
    EXPECT_EQ(message([&] { CascadeClassifierFaceDetector2(not_cascade.c_str(), missing.c_str(), 20, 100); }),
              two + ": '" + missing + "' not exists");
    EXPECT_EQ(message([&] { CascadeClassifierFaceDetector2(haar.c_str(), not_cascade.c_str(), 20, 100); }),
              two + ": error loading '" + not_cascade + "'");
    std::remove(not_cascade.c_str());

    CascadeClassifierFaceDetector detector(haar.c_str(), 20, 100);
    EXPECT_EQ(vultex_test::errorOf([&] { detector.setThreshold(0.5); }),
              (vultex_test::EngineError{0x68514ee2, "Error 'threshold changing is not supported for this capturer', error code: 0x68514ee2."}));
}

TEST(CascadeDetectors, SetterValuesSaturate) {
    using detector::cascade::nearestFloat;
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(nearestFloat(1.1), 1.1f);
    // Converting a finite double outside float's range is undefined in C++, so such values are
    // clamped: 1e300 becomes the largest float, about 3.4e38, with its sign kept. An infinity is
    // not clamped and stays infinite.
    EXPECT_EQ(nearestFloat(1e300), std::numeric_limits<float>::max());
    EXPECT_EQ(nearestFloat(-1e300), -std::numeric_limits<float>::max());
    EXPECT_EQ(nearestFloat(inf), std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace qel
