#include "tracker/legacy/face_comparator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tracker/planar_transform.h"

using libkoratracker::FaceComparator;
namespace fc = facetrackerscommon;

namespace {

const cv::Scalar kGrey(128, 128, 128), kRed(0, 0, 255), kBlue(255, 0, 0), kGreen(0, 255, 0), kYellow(0, 255, 255);
const cv::Rect kHeadRect(40, 40, 96, 96);

// The head's upper half in `top` (one flat colour, or two halves), its lower half split into
// `lowerLeft` and `lowerRight`.
cv::Mat face(const cv::Scalar& topLeft, const cv::Scalar& topRight, const cv::Scalar& lowerLeft,
             const cv::Scalar& lowerRight) {
    cv::Mat image(176, 176, CV_8UC3, cv::Scalar(30, 30, 30));
    const int half = kHeadRect.width / 2;
    image(cv::Rect(kHeadRect.x, kHeadRect.y, half, half)).setTo(topLeft);
    image(cv::Rect(kHeadRect.x + half, kHeadRect.y, half, half)).setTo(topRight);
    image(cv::Rect(kHeadRect.x, kHeadRect.y + half, half, half)).setTo(lowerLeft);
    image(cv::Rect(kHeadRect.x + half, kHeadRect.y + half, half, half)).setTo(lowerRight);
    return image;
}

const std::vector<cv::Scalar> kUpper{{0, 255, 0}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};
const std::vector<cv::Scalar> kOtherUpper{{128, 0, 0}, {0, 128, 0}, {0, 0, 128}, {128, 128, 0}};

// Upper half in four vertical stripes of the given colours; lower half in three bands.
cv::Mat stripes(const std::vector<cv::Scalar>& upper) {
    cv::Mat image = face(kGrey, kGrey, kGrey, kGrey);
    const int w = kHeadRect.width / 4, half = kHeadRect.height / 2;
    for (int i = 0; i < 4; ++i) image(cv::Rect(kHeadRect.x + i * w, kHeadRect.y, w, half)).setTo(upper[i]);
    const cv::Scalar lower[] = {kGrey, kRed, kBlue};
    for (int i = 0; i < 3; ++i) image(cv::Rect(kHeadRect.x + i * 32, kHeadRect.y + half, 32, half)).setTo(lower[i]);
    return image;
}

bool learnThenCheck(const cv::Mat& learned, const cv::Mat& checked) {
    FaceComparator comparator;
    cv::Mat t = fc::rectToTransform(kHeadRect);
    comparator.learn(learned, t);
    EXPECT_TRUE(comparator.isLearned());
    t = fc::rectToTransform(kHeadRect);
    return comparator.check(checked, t);
}

}  // namespace

TEST(FaceComparator, CropOfAHeadIsItsUprightQuartersScaledTo24) {
    cv::Mat crop, mask, t = fc::rectToTransform({10, 10, 100, 50});
    std::vector<cv::Rect> rects;
    std::vector<cv::Point> centres;
    libkoratracker::cropFace(cv::Mat(200, 200, CV_8UC3, kGrey), t, 24, 2, crop, mask, rects, centres);
    EXPECT_EQ(crop.size(), cv::Size(28, 16));
    EXPECT_EQ(rects, (std::vector<cv::Rect>{{0, 0, 14, 8}, {14, 0, 14, 8}}));
    EXPECT_EQ(centres, (std::vector<cv::Point>{{7, 4}, {21, 4}}));
    EXPECT_EQ(mask.at<uchar>(8, 14), 255);
    EXPECT_EQ(mask.at<uchar>(0, 0), 0);
    EXPECT_LT(cv::norm(fc::transformRotatedRect(t).center - cv::Point2f(14, 8)), 1e-3);
}

TEST(FaceComparator, ChecksVotesOfTheUpperQuartersAndTheMainColours) {
    FaceComparator untaught;
    cv::Mat t = fc::rectToTransform(kHeadRect);
    EXPECT_FALSE(untaught.isLearned());
    EXPECT_THROW(untaught.check(face(kGrey, kGrey, kRed, kBlue), t), std::runtime_error);

    struct Case {
        const char* name;
        cv::Mat learned, checked;
        bool matches;
    };
    const cv::Mat flatTop = face(kGrey, kGrey, kRed, kBlue);
    const Case cases[] = {
        {"the same frame", flatTop, flatTop, true},
        // One cluster per quarter always passes the votes; the main colours decide.
        {"one main colour lost", flatTop, face(kGrey, kGrey, kGreen, kBlue), true},
        {"two main colours lost", flatTop, face(kGrey, kGrey, kGreen, kGreen), false},
        // Two stripes in each upper quarter, smaller than the three bands below that make the
        // main colours: new stripe colours fail the votes alone.
        {"upper stripes recoloured", stripes(kUpper), stripes(kOtherUpper), false},
        {"upper stripes kept", stripes(kUpper), stripes(kUpper), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(learnThenCheck(c.learned, c.checked), c.matches);
    }
}
