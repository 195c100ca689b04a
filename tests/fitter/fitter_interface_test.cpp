/*
 * Checks how a fitter interface turns an upright rectangle into a rotated one, and how 2D points
 * gain a depth. A recording fitter stores the arguments that reach its rotated-rectangle override
 * and hands back a known shape. The test calls the upright overload inherited from the interface,
 * then compares the stored arguments and the returned pointer with what went in.
 */
#include "fitter/fitter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qel::fitter;

namespace {

// Its getters return empty values; the test needs just a non-null shape whose pointer can be
// compared.
class RecordingShape : public IShape {
public:
    QelKeyPoints getKeyPoints() const override { return {}; }
    std::vector<cv::Point3f> getPoints3d() const override { return {}; }
    std::vector<cv::Point2f> getPoints() const override { return {}; }
    void getEyes(cv::Point2f&, cv::Point2f&) const override {}
    ShapePose getPose() const override { return {}; }
    cv::RotatedRect getRect() const override { return {}; }
};

// Records what reaches the rotated-rectangle fits.
class RecordingFitter : public IFitter {
public:
    using IFitter::fit;

    // The using-declaration above matters: these overrides would otherwise hide the inherited
    // overload for an upright rectangle.
    cv::Ptr<IShape> fit(const ImagePtr&, const cv::RotatedRect&, float) override {
        // ADD_FAILURE marks the test as failed but carries on, so the empty pointer returned next
        // also fails the comparison with result.
        ADD_FAILURE() << "the rectangle fit goes through the fit with key points";
        return {};
    }
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, const QelKeyPoints& keypoints,
                        float focal_length) override {
        seen_image = image;
        seen_rrect = rrect;
        seen_keypoints = keypoints;
        seen_focal_length = focal_length;
        return result;
    }
    cv::Ptr<IShape> fitByEyes(const ImagePtr&, const cv::Point2f&, const cv::Point2f&, float) override { return {}; }
    cv::Ptr<IShape> getMeanShape() const override { return {}; }
    std::int32_t getFitterId() const override { return FITTER_ID_LBF; }

    cv::Ptr<IShape> result = cv::makePtr<RecordingShape>();
    ImagePtr seen_image;
    cv::RotatedRect seen_rrect;
    QelKeyPoints seen_keypoints;
    float seen_focal_length = 0;
};

TEST(FitterInterface, RectangleFitGoesThroughTheRotatedRectangleWithKeyPoints) {
    struct Case {
        cv::Rect rect;
        cv::Point2f centre;
    };
    // The centre is the corner plus half the side: 10 + 30 / 2 = 25 and 20 + 40 / 2 = 40. With a
    // negative corner, -4 + 0.5 gives -3.5.
    const Case cases[] = {
        {{10, 20, 30, 40}, {25.f, 40.f}},
        {{0, 0, 7, 5}, {3.5f, 2.5f}},       // odd sides: centre on a half pixel
        {{-4, 3, 1, 1}, {-3.5f, 3.5f}},
    };
    const QelKeyPoints eyes = QelKeyPoints::fromEyes({1.f, 2.f}, {3.f, 4.f});
    for (const Case& c : cases) {
        RecordingFitter fitter;
        // A null image will do, because the recorder stores it without reading it.
        const ImagePtr image;
        const cv::Ptr<IShape> shape = fitter.fit(image, c.rect, eyes, 812.5f);
        EXPECT_EQ(shape, fitter.result);
        EXPECT_EQ(fitter.seen_rrect.center, c.centre) << "rect at " << c.rect.x << "," << c.rect.y;
        EXPECT_EQ(fitter.seen_rrect.size, cv::Size2f(c.rect.size()));
        EXPECT_EQ(fitter.seen_rrect.angle, 0.f);
        EXPECT_EQ(fitter.seen_focal_length, 812.5f);
        // Stops here on a wrong count, before a point is looked up in the set.
        ASSERT_EQ(fitter.seen_keypoints.points.size(), 2u);
        EXPECT_EQ(fitter.seen_keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE), cv::Point2d(3, 4));
    }
}

TEST(FitterInterface, PointsWidenWithZeroDepthInOrder) {
    EXPECT_TRUE(toPoints3d({}).empty());
    const std::vector<cv::Point3f> widened = toPoints3d({{1.5f, -2.f}, {0.f, 7.25f}});
    EXPECT_EQ(widened, (std::vector<cv::Point3f>{{1.5f, -2.f, 0.f}, {0.f, 7.25f, 0.f}}));
}

}  // namespace
