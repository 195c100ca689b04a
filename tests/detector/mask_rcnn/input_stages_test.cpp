// The blackboard and the input stages: normalisation by the picture's own statistics,
// molding into the network input with its window, and the blackboard's errors.
#include "detector/mask_rcnn/blackboard.h"
#include "detector/mask_rcnn/input_stages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>

using namespace qel::processing;

namespace {

// An environment variable, when set, overrides the directory compiled in through the macro of the
// same name; getenv returns null when it is unset.
std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

TEST(MaskRcnnInputStages, NormaliserGivesMean128AndDeviation33WithoutTouchingThePicture) {
    const cv::Mat gray = cv::imread(sharedPath("data/photos/portrait.jpg"), cv::IMREAD_GRAYSCALE);
    // imread reports a missing or unreadable file by returning an empty matrix, not by throwing.
    ASSERT_FALSE(gray.empty());
    // Copying a cv::Mat shares its pixels, so the matrix on the board may alias gray. Only a deep
    // copy can reveal an in-place change.
    const cv::Mat original = gray.clone();
    Blackboard board;
    put(board, "image", gray);
    MeanStdNormalizer().process(board);
    const cv::Mat out = get<cv::Mat>(board, "image@in");
    ASSERT_EQ(out.type(), CV_32FC3);
    ASSERT_EQ(out.size(), gray.size());
    cv::Scalar mean, deviation;
    // Reshaping to one channel puts the values of all three channels into one population, so
    // mean[0] and deviation[0] describe the whole output.
    cv::meanStdDev(out.reshape(1, 0), mean, deviation);
    EXPECT_NEAR(mean[0], 128.0, 1e-3);
    EXPECT_NEAR(deviation[0], 33.0, 1e-3);
    EXPECT_EQ(cv::norm(gray, original, cv::NORM_INF), 0.0);
}

// A uniform picture has deviation 0, so dividing by it would give NaN or infinity. The normaliser
// has to yield the target mean of 128 everywhere, which the molding step then turns into (128 -
// 128) / 33 = 0.
TEST(MaskRcnnInputStages, UniformPictureBecomesZeroNetworkInput) {
    Blackboard board;
    put(board, "image", cv::Mat(6, 8, CV_8UC1, cv::Scalar(77)));
    MeanStdNormalizer().process(board);
    // Every value compared itself: a norm would pass NaN.
    const auto valuesOf = [](const cv::Mat& m) { return std::vector<float>(m.begin<float>(), m.end<float>()); };
    const cv::Mat normalised = get<cv::Mat>(board, "image@in");
    ASSERT_EQ(normalised.type(), CV_32FC3);
    EXPECT_EQ(valuesOf(normalised.reshape(1, 1)), std::vector<float>(6 * 8 * 3, 128.0f));
    // Molding reads "image@in" and stores its result under the same key, so it must run after the
    // normaliser and the matrix has to be fetched again.
    MoldingModifier(cv::Size(16, 16), 128.0f, 33.0f).process(board);
    const cv::Mat molded = get<cv::Mat>(board, "image@in");
    ASSERT_EQ(molded.depth(), CV_32F);
    // The picture area and the padding are both exactly 0 here, so the whole 16 x 16 input can be
    // compared at once.
    EXPECT_EQ(valuesOf(molded.reshape(1, 1)), std::vector<float>(molded.total() * molded.channels(), 0.0f));
}

TEST(MaskRcnnInputStages, MoldingFitsPadsAndRecordsTheWindow) {
    struct Case {
        cv::Size target;  // width x height
        int rows, cols;
        cv::Rect_<float> window;
    };
    // The window is x, y, width, height. For 480 rows by 640 columns into 1024 x 1024 the scale is
    // min(1024 / 480, 1024 / 640) = 1.6, giving 1024 x 768 and (1024 - 768) / 2 = 128 rows of
    // padding above. An odd remainder rounds down: 5 rows in 10 leave 2 above and 3 below.
    const Case cases[] = {
        {{1024, 1024}, 480, 640, {0, 128, 1024, 768}},
        {{64, 48}, 48, 64, {0, 0, 64, 48}},
        {{10, 10}, 5, 10, {0, 2, 10, 5}},
        {{10, 10}, 10, 5, {2, 0, 5, 10}},
        {{320, 320}, 200, 320, {0, 60, 320, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        cv::Mat picture(c.rows, c.cols, CV_32FC3);
        // Values from 140 up stay clearly positive after normalisation, so a picture pixel cannot
        // be mistaken for the zero padding.
        cv::randu(picture, 140.0, 200.0);
        Blackboard board;
        put(board, "image@in", picture);
        MoldingModifier(c.target, 128.0f, 33.0f).process(board);
        EXPECT_EQ(get<cv::Rect_<float>>(board, "window"), c.window);
        const cv::Mat molded = get<cv::Mat>(board, "image@in");
        ASSERT_EQ(molded.type(), CV_32FC3);
        ASSERT_EQ(molded.size(), c.target);
        // cv::Rect::contains includes the left and top edges and excludes the right and bottom
        // ones, so the loop below checks the window border to the exact pixel.
        const cv::Rect inside(c.window);
        for (int y = 0; y < molded.rows; ++y)
            for (int x = 0; x < molded.cols; ++x) {
                const cv::Vec3f v = molded.at<cv::Vec3f>(y, x);
                if (inside.contains({x, y}))
                    ASSERT_GT(v[0], 0.3f) << y << ", " << x;  // (140 - 128) / 33 or more
                else
                    ASSERT_EQ(v, cv::Vec3f(0, 0, 0)) << y << ", " << x;
            }
        // When the window has the size of the picture, nothing is resampled and a pixel can be
        // followed from source to target. Comparing channel 2 on both sides also shows that the
        // channel order is kept.
        if (c.window.width == static_cast<float>(c.cols) && c.window.height == static_cast<float>(c.rows)) {
            const cv::Vec3f source = picture.at<cv::Vec3f>(1, 1), moved = molded.at<cv::Vec3f>(inside.y + 1, inside.x + 1);
            EXPECT_NEAR(moved[2], (source[2] - 128.0f) / 33.0f, 1e-6f);
        }
    }
}

TEST(MaskRcnnInputStages, BlackboardErrorsNameTheKeyOrTheCast) {
    Blackboard board;
    try {
        // The board is still empty, so the stage fails on its first lookup and the message has to
        // name the absent key.
        MoldingModifier(cv::Size(4, 4), 128.0f, 33.0f).process(board);
        FAIL() << "no error";
    } catch (const boost::property_tree::ptree_bad_path& e) {
        EXPECT_STREQ(e.what(), "No such node (image@in)");
    }
    put(board, "image@in", cv::Mat(2, 2, CV_32FC3, cv::Scalar::all(1)));
    MoldingModifier(cv::Size(4, 4), 128.0f, 33.0f).process(board);
    // The window is stored as cv::Rect_<float>, and a value comes out only under its exact type.
    // Even the closely related integer cv::Rect is refused rather than converted.
    EXPECT_THROW(get<cv::Rect>(board, "window"), boost::bad_any_cast);
    EXPECT_THROW(get<cv::Mat>(board, "window"), boost::bad_any_cast);
    // The two entries are "image@in" and "window". Neither the failed run nor the failed reads may
    // have added another.
    EXPECT_EQ(board.size(), 2u);
}

}  // namespace
