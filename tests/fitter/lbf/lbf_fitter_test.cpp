/*
 * Tests the landmark fitter end to end: model sections are built in memory, written to temporary
 * files, loaded by the fitter and run on a portrait photo. Most fitting tests set the regression
 * weights by hand, so that the landmark positions can be computed independently and compared
 * within a small tolerance. A depth-1 tree has a single leaf, which makes its step independent of
 * the image; deeper trees bring the pixels in. Other tests cover damaged files, refused arguments,
 * pixel formats and the key points derived from a finished shape. A fitter is loaded from its
 * file, so a model must be fully edited before it is written.
 */
#include "fitter/lbf/lbf_fitter.h"
#include "support/temp_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "fitter/lbf/lbf_geometry.h"
#include "fitter/lbf/lbf_test_shapes.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/engine_error.h"
#include "support/lbf_model_writer.h"

using qel::fitter::IShape;
using qel::fitter::LbfFitter;
using vultex_test::EngineError;
using vultex_test::errorOf;
namespace writer = vultex_test::lbf;

namespace {

using Shape = std::vector<cv::Point2f>;

std::string writeFitter(const writer::FitterFile& file) {
    // The counter lasts for the whole run, so each call asks for a different file name and an
    // earlier model isn't overwritten.
    static int counter = 0;
    const std::string path = test_support::uniqueTempPath("lbf_fitter_" + std::to_string(++counter) + ".bin");
    writer::writeFile(path, writer::bytesOf(file));
    return path;
}

// A 68-point model over face68() with the given counts, its pose block of 29 points.
writer::ModelSection model68(std::int32_t trees, std::int32_t depth, std::int32_t stages) {
    // The caller's counts go to the 68-point block alone; the pose block stays at one tree, depth
    // 1 and one stage.
    return writer::consistentModel(writer::paramsBlock(68, lbf_test::face68(), trees, depth, stages),
                                   writer::paramsBlock(29, lbf_test::face68(), 1, 1, 1),
                                   {{-30, 20, 0}, {-10, 20, 0}, {10, 20, 0}, {30, 20, 0},
                                    {0, 15, 10}, {-10, -15, 8}, {10, -15, 8}, {0, -18, 14}});
}

writer::FitterFile fitterFile68(const writer::ModelSection& model) {
    // The tracker's mean shape is stored three times as large as the model's face, so handing out
    // the wrong one of the two would be noticed.
    Shape tracker = lbf_test::face68();
    for (cv::Point2f& p : tracker) p *= 3;
    return writer::fitterFile(model, tracker);
}

std::shared_ptr<imaget::ImageT> portrait(cv::Mat* keep = nullptr) {
    cv::Mat bgr = image_test::loadPhoto("portrait.jpg");
    // Assigning a cv::Mat shares its pixels, so the caller's copy refers to the same buffer as
    // bgr.
    if (keep) *keep = bgr;
    return imaget::fromMat(bgr, false, true);
}

TEST(LbfFitter, ReadsItsFileAndHandsOutTheStoredMeanShape) {
    const writer::FitterFile file = fitterFile68(model68(1, 1, 1));
    const LbfFitter fitter(writeFitter(file));
    EXPECT_EQ(fitter.getFitterId(), -1);
    const cv::Ptr<IShape> mean = fitter.getMeanShape();
    EXPECT_EQ(mean->getPoints(), file.tracker_mean_shape);
    // The mean shape comes with an upright unit square as its rectangle, whatever the scale of its
    // stored points.
    EXPECT_EQ(mean->getRect().center, cv::Point2f(0.5f, 0.5f));
    EXPECT_EQ(mean->getRect().size, cv::Size2f(1, 1));
    EXPECT_EQ(mean->getRect().angle, 0);
    EXPECT_EQ(mean->getPose().yaw, 0);
}

TEST(LbfFitter, MalformedFilesAreRefused) {
    // Each case damages one aspect of a file that is otherwise valid. The 67-point case shortens
    // the count and the data together, so the file still reads through and only the comparison
    // with the model's 68 points fails. The -1 and 1 << 30 cases leave the data alone, so the
    // count itself has to be refused.
    const struct {
        const char* name;
        std::function<void(writer::FitterFile&)> breakIt;
        EngineError expected;
    } cases[] = {
        {"start label", [](auto& f) { f.start_label = 0xf7878b11; },
         {0, "Assertion 'start_label == fitter_start_label' failed, error code: 0x00000000."}},
        {"end label", [](auto& f) { f.end_label = 0xf7878b10; },
         {0, "Assertion 'end_label == fitter_end_label' failed, error code: 0x00000000."}},
        {"tracker shape length", [](auto& f) { f.tracker_count = 67, f.tracker_mean_shape.resize(67); },
         {0, "Assertion '(int) meanShapeForTracker.size() == lbffitter.getParams().num_points' failed, error code: 0x00000000."}},
        {"negative tracker shape length", [](auto& f) { f.tracker_count = -1; }, {0x1040546f, ""}},
        {"absurd tracker shape length", [](auto& f) { f.tracker_count = 1 << 30; }, {0xe0be8a4b, ""}},
        {"point count", [](auto& f) { f.num_points = 29; },
         {0, "Assertion 'num_points == lbffitter.getParams().num_points' failed, error code: 0x00000000."}},
        {"4 x 3 matrix", [](auto& f) { f.cols = 3; }, {0, "Assertion 'rows == 4 && cols == 4' failed, error code: 0x00000000."}},
        {"model section", [](auto& f) { f.model.forest_trees = 2; }, {0x87b7f186, ""}},
    };
    for (const auto& c : cases) {
        writer::FitterFile file = fitterFile68(model68(1, 1, 1));
        c.breakIt(file);
        const std::string path = writeFitter(file);
        EXPECT_EQ(errorOf([&] { LbfFitter fitter(path); }), c.expected) << c.name;
    }
    // Nothing was written to this path, so opening it fails.
    EXPECT_EQ(errorOf([] { LbfFitter fitter(test_support::uniqueTempPath("no such model")); }),
              (EngineError{0, "Assertion 'in.is_open() && in.good()' failed, error code: 0x00000000."}));

    // The model section's own cuts are the model reader's; here the label and the fields after
    // it, on a small 19-point model.
    Shape face19 = lbf_test::face68();
    face19.resize(19);
    const writer::ParamsBlock block19 = writer::paramsBlock(19, face19, 1, 1, 1);
    const writer::FitterFile file = writer::fitterFile(writer::consistentModel(block19, block19, {{1, 2, 3}}), face19);
    const std::string bytes = writer::bytesOf(file);
    // The 4 bytes in front of the model section are the start label.
    const std::size_t model_end = 4 + writer::bytesOf(file.model).size();
    const std::string path = test_support::uniqueTempPath("lbf_fitter_cut.bin");
    // Cuts at 0 to 8 bytes, then jumps to the end of the model section and goes on byte by byte up
    // to one byte short of the whole file. Each cut has to raise an error.
    for (std::size_t length = 0; length < bytes.size(); length = length == 8 ? model_end : length + 1) {
        writer::writeFile(path, bytes.substr(0, length));
        ASSERT_TRUE(errorOf([&] { LbfFitter fitter(path); }).raised) << "cut at " << length;
    }
}

// Weights of a depth-1 model (one leaf per tree, global leaf g at 2g) that move point p by
// `step(p)` in the face frame, split over the trees.
void setSteps(writer::ModelSection& m, const std::function<cv::Point2f(int)>& step) {
    const int trees = m.forest_trees;
    for (int p = 0; p < m.dim_y; ++p) {
        for (int k = 0; k < trees; ++k) {
            // Each point has its own run of trees: with 2 trees, point 3 owns leaves 6 and 7,
            // whose x and y weights sit at 12 to 15. Each leaf carries half the step, and as a
            // single leaf is always reached, the halves add up to the full step whatever the image
            // holds.
            const int g = p * trees + k;
            m.weights[m.weightIndex(0, p, 2 * g)] = step(p).x / trees;
            m.weights[m.weightIndex(0, p, 2 * g + 1)] = step(p).y / trees;
        }
    }
}

// The placed mean shape turned as the fit turns it, plus each step mapped into the image.
Shape expectedStep(const Shape& mean_shape, const cv::Rect2f& box, const cv::Point2f& centre, float degrees,
                   const std::function<cv::Point2f(int)>& step) {
    // The sign makes positive degrees turn clockwise on screen, where y points down. At 90 degrees
    // s is -1 and k is 0, so a point 10 px right of the centre lands 10 px below it.
    const double turn = -degrees * CV_PI / 180;
    const double s = std::sin(turn);
    const double k = std::cos(turn);
    Shape expected;
    for (const cv::Point2f& p : qel::lbf::placeShapeInRect(box, mean_shape)) {
        const double dx = p.x - centre.x;
        const double dy = p.y - centre.y;
        // The number of points already stored is the index of the current one, so this must come
        // before the append.
        const cv::Point2f d = step(static_cast<int>(expected.size()));
        // The step is turned first and then scaled by the upright box's sides. At 90 degrees in a
        // 180 x 200 box, a step of (0.1, 0) moves a point 20 px down, by the height, not 18 px by
        // the width.
        expected.emplace_back(static_cast<float>(centre.x + k * dx + s * dy + box.width * (k * d.x + s * d.y)),
                              static_cast<float>(centre.y + k * dy - s * dx + box.height * (-s * d.x + k * d.y)));
    }
    return expected;
}

TEST(LbfFitter, ImageIndependentStepMovesThePlacedMeanShape) {
    writer::ModelSection model = model68(2, 1, 1);
    // The periods 7 and 5 give 35 different steps before one repeats, so weights landing on a
    // neighbouring point would be caught.
    const auto step = [](int p) { return cv::Point2f(0.01f * (p % 7) - 0.03f, 0.02f - 0.005f * (p % 5)); };
    setSteps(model, step);
    LbfFitter fitter(writeFitter(fitterFile68(model)));
    const auto image = portrait();
    const Shape mean_shape = qel::lbf::normalizeShape(lbf_test::face68());
    for (float degrees : {0.0f, 30.0f}) {
        SCOPED_TRACE(degrees);
        const cv::RotatedRect rect({300, 280}, {180, 200}, degrees);
        // This is the upright box before turning, starting at (210, 180); the angle is handed to
        // expectedStep separately.
        const cv::Rect2f box(rect.center.x - 90, rect.center.y - 100, 180, 200);
        lbf_test::expectPoints(fitter.fit(image, rect, 0)->getPoints(), expectedStep(mean_shape, box, rect.center, degrees, step), 1e-3f);

        const double a = degrees * CV_PI / 180;
        const cv::Point2f left(260, 250);
        // The second eye lies 70 px from the first along the wanted angle, so the line between the
        // eyes has exactly the tilt the fit should report.
        const cv::Point2f right(left.x + static_cast<float>(70 * std::cos(a)), left.y + static_cast<float>(70 * std::sin(a)));
        qel::lbf::Params params;
        params.mean_shape = mean_shape;
        // The geometry helper supplies the expected region, so this part checks that fitByEyes
        // fits in that same region.
        const cv::RotatedRect region = qel::lbf::rectFromEyes(params, left, right, image->cols, image->rows);
        const cv::Rect2f eye_box(region.center.x - region.size.width / 2, region.center.y - region.size.height / 2,
                                 region.size.width, region.size.height);
        const cv::Ptr<IShape> by_eyes = fitter.fitByEyes(image, left, right, 0);
        EXPECT_NEAR(by_eyes->getRect().angle, degrees, 1e-4);
        lbf_test::expectPoints(by_eyes->getPoints(), expectedStep(mean_shape, eye_box, region.center, region.angle, step), 1e-3f);
    }
}

TEST(LbfFitter, LaterStagesStepInTheFrameOfTheMovedShape) {
    // Stage 1 widens the shape by 10 % about its centre, so stage 2's step is 10 % longer.
    writer::ModelSection model = model68(1, 1, 2);
    const Shape mean_shape = qel::lbf::normalizeShape(lbf_test::face68());
    cv::Point2f centre(0, 0);
    for (const cv::Point2f& p : mean_shape) centre += p / 68.0f;
    // With one tree per point, leaf p belongs to point p. The first stage moves each point outward
    // by a tenth of its offset from the centre; the second gives all points the same step.
    for (int p = 0; p < 68; ++p) {
        model.weights[model.weightIndex(0, p, 2 * p)] = 0.1f * (mean_shape[p].x - centre.x);
        model.weights[model.weightIndex(0, p, 2 * p + 1)] = 0.1f * (mean_shape[p].y - centre.y);
        model.weights[model.weightIndex(1, p, 2 * p)] = 0.05f;
        model.weights[model.weightIndex(1, p, 2 * p + 1)] = -0.02f;
    }
    LbfFitter fitter(writeFitter(fitterFile68(model)));
    const cv::Rect2f box(210, 180, 180, 200);
    const Shape placed = qel::lbf::placeShapeInRect(box, mean_shape);
    const cv::Point2f placed_centre(box.x + centre.x * box.width, box.y + centre.y * box.height);
    Shape expected;
    // In the 180 x 200 box the second step (0.05, -0.02) is (9, -4) px. It is applied in the frame
    // of the shape already enlarged by 1.1, which makes it (9.9, -4.4).
    for (const cv::Point2f& p : placed) expected.push_back(p + 0.1f * (p - placed_centre) + 1.1f * cv::Point2f(9, -4));
    lbf_test::expectPoints(fitter.fit(portrait(), cv::RotatedRect({300, 280}, {180, 200}, 0), 0)->getPoints(), expected, 1e-3f);
}

TEST(LbfFitter, TwoPixelNodeChoosesTheLeafByThosePixels) {
    // One tree of depth 2 per landmark; landmark 0's node compares pixels p1 and p2 at
    // threshold 0.5: leaf 3 (weights at 2) moves point 0 right, leaf 2 (weights at 0) left.
    // Positions outside the image read its nearest edge pixel.
    cv::Mat bgr;
    portrait(&bgr);
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const cv::RotatedRect rect({300, 280}, {180, 200}, 0);
    const cv::Rect2f box(210, 180, 180, 200);
    const Shape placed = qel::lbf::placeShapeInRect(box, qel::lbf::normalizeShape(lbf_test::face68()));
    const struct {
        cv::Point2f p1, p2;  // sampled
        cv::Point read1, read2;
    } pairs[] = {{{250, 260}, {320, 300}, {250, 260}, {320, 300}},
                 {{-3, 260}, {gray.cols + 5.0f, 300}, {0, 260}, {gray.cols - 1, 300}}};
    for (const auto& pair : pairs) {
        writer::ModelSection model = model68(1, 2, 1);
        const std::size_t node = model.nodeIndex(0, 0, 1);
        // Offsets are measured from landmark 0 in units of the box sides, so dividing by width and
        // height makes the node sample exactly p1 and p2. A node takes four consecutive values: x
        // and y of the first pixel, then of the second.
        model.stages[0].offsets[4 * node + 0] = (pair.p1.x - placed[0].x) / box.width;
        model.stages[0].offsets[4 * node + 1] = (pair.p1.y - placed[0].y) / box.height;
        model.stages[0].offsets[4 * node + 2] = (pair.p2.x - placed[0].x) / box.width;
        model.stages[0].offsets[4 * node + 3] = (pair.p2.y - placed[0].y) / box.height;
        for (float& t : model.stages[0].thresholds) t = 0.5f;
        model.weights[model.weightIndex(0, 0, 0)] = -0.1f;
        model.weights[model.weightIndex(0, 0, 2)] = 0.1f;
        LbfFitter fitter(writeFitter(fitterFile68(model)));

        // The outcomes fit (g1 - g2) / (g1 + g2) compared with 0.5. 30 and 10 give exactly 0.5 and
        // go right, while 120 and 100, also 20 apart, give about 0.09 and go left. Two black
        // pixels, where the sum is zero, go left as well. The move is 0.1 of the 180 px width,
        // hence 18.
        const struct {
            std::uint8_t g1, g2;
            float moved;
        } cases[] = {{200, 50, 18}, {30, 10, 18}, {120, 100, -18}, {50, 200, -18}, {0, 0, -18}, {255, 0, 18}};
        for (const auto& c : cases) {
            gray.at<std::uint8_t>(pair.read1) = c.g1;
            gray.at<std::uint8_t>(pair.read2) = c.g2;
            const Shape points = fitter.fit(imaget::fromMat(gray, false, true), rect, 0)->getPoints();
            EXPECT_NEAR(points[0].x - placed[0].x, c.moved, 1e-3) << pair.p1 << " " << int(c.g1) << " " << int(c.g2);
            // Landmark 1 was given no weights, so it must stay put whichever leaf landmark 0
            // reaches.
            EXPECT_NEAR(points[1].x, placed[1].x, 1e-3);
        }
    }
}

TEST(LbfFitter, ColourOrderAndTheLumaPlaneGiveTheSameFit) {
    writer::ModelSection model = model68(3, 4, 3);
    writer::randomise(model, 7);
    LbfFitter fitter(writeFitter(fitterFile68(model)));
    cv::Mat bgr;
    portrait(&bgr);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const std::vector<std::uint8_t> nv21 = image_test::toSemiPlanar(bgr, false);
    // The first rows x cols bytes of the semi-planar buffer are its Y plane. This header only
    // borrows them, and the clone below gives the gray image its own storage.
    const cv::Mat luma(bgr.rows, bgr.cols, CV_8UC1, const_cast<std::uint8_t*>(nv21.data()));
    const cv::Mat gray = luma.clone();

    const auto fitOf = [&](const void* data, std::int32_t format) {
        const auto image = imaget::fromIRawImage(data, bgr.cols, bgr.rows, format, true, "test");
        const cv::RotatedRect rect({300, 280}, {180, 200}, 12);
        return fitter.fit(image, rect, 0)->getPoints();
    };
    const Shape from_bgr = fitOf(bgr.data, irawimage::FORMAT_BGR);
    EXPECT_NE(from_bgr, qel::lbf::placeShapeInRect({210, 180, 180, 200}, qel::lbf::normalizeShape(lbf_test::face68())));
    EXPECT_EQ(fitOf(rgb.data, irawimage::FORMAT_RGB), from_bgr);
    const Shape from_gray = fitOf(gray.data, irawimage::FORMAT_GRAY);
    EXPECT_NE(from_gray, from_bgr);
    // NV21 and NV12 differ in the order of the chroma bytes, so both must match the fit on the
    // plain Y plane. The temporary buffer in the NV12 call lives until its statement ends, long
    // enough for the fit.
    EXPECT_EQ(fitOf(nv21.data(), irawimage::FORMAT_YUV_NV21), from_gray);
    EXPECT_EQ(fitOf(image_test::toSemiPlanar(bgr, true).data(), irawimage::FORMAT_YUV_NV12), from_gray);
}

TEST(LbfFitter, BadCallsAreRefused) {
    LbfFitter fitter(writeFitter(fitterFile68(model68(1, 1, 1))));
    const auto image = portrait();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(errorOf([&] { fitter.fit(nullptr, cv::RotatedRect({50, 50}, {40, 40}, 0), 0); }),
              (EngineError{0x51769feb, "Assertion 'image' failed, error code: 0x51769feb."}));
    EXPECT_EQ(errorOf([&] { fitter.fitByEyes(nullptr, {40, 50}, {60, 50}, 0); }),
              (EngineError{0x8e9a74f2, "Assertion 'image' failed, error code: 0x8e9a74f2."}));
    // A zero side, a NaN side and a NaN centre are refused with one and the same code.
    for (const cv::RotatedRect& r : {cv::RotatedRect({50, 50}, {0, 40}, 0), cv::RotatedRect({50, 50}, {40, nan}, 0),
                                     cv::RotatedRect({nan, 50}, {40, 40}, 0)}) {
        EXPECT_EQ(errorOf([&] { fitter.fit(image, r, 0); }).code, 0x42cb3025u);
    }
    // Coincident eyes define neither a direction nor a scale, so no region can be derived from
    // them.
    EXPECT_EQ(errorOf([&] { fitter.fitByEyes(image, {40, 50}, {40, 50}, 0); }).code, 0x3153906cu);
    // Eyes far outside the image leave no square inside it.
    EXPECT_EQ(errorOf([&] { fitter.fitByEyes(image, {-5000, -5000}, {-4900, -5000}, 0); }).code, 0x42cb3025u);
}

TEST(LbfShape, LandmarkSetAndEyesOf68And29Points) {
    const cv::RotatedRect region({1, 2}, {3, 4}, 5);
    const Shape face = lbf_test::face68();
    const LbfFitter::Shape shape68(face, region);
    cv::Point2f left;
    cv::Point2f right;
    shape68.getEyes(left, right);
    EXPECT_NEAR(left.x, 47, 1e-4);
    EXPECT_NEAR(right.x, 93, 1e-4);
    const qel::fitter::QelKeyPoints set68 = shape68.getKeyPoints();
    EXPECT_EQ(set68.points_source, qel::fitter::QelKeyPoints::PS_LBF68);
    const std::vector<cv::Point2d> points68 = set68.getPoints2d();
    // The set is the 68 landmarks in their own order, followed by the two eye centres at 68 and
    // 69.
    ASSERT_EQ(points68.size(), 70u);
    EXPECT_EQ(points68[5], cv::Point2d(face[5]));
    EXPECT_EQ(points68[68], cv::Point2d(left));
    EXPECT_EQ(points68[69], cv::Point2d(right));
    EXPECT_EQ(shape68.getPoints3d()[3], cv::Point3f(face[3].x, face[3].y, 0));
    EXPECT_EQ(shape68.getRect().angle, 5);

    Shape face29;
    // Picks the 29-point subset out of the full face. Its first eye centre must equal the one from
    // 68 points, now at index 29 of 31.
    for (std::int32_t i : qel::lbf::pointIndexTable(29).point_indices) face29.push_back(face[i]);
    const qel::fitter::QelKeyPoints set29 = LbfFitter::Shape(face29, region).getKeyPoints();
    EXPECT_EQ(set29.points_source, qel::fitter::QelKeyPoints::PS_LBF29);
    EXPECT_EQ(set29.getPoints2d().size(), 31u);
    EXPECT_EQ(set29.getPoints2d()[29], cv::Point2d(left));

    // A 19-point shape can be constructed; only asking it for key points or eyes is refused.
    const LbfFitter::Shape shape19(Shape(19), region);
    EXPECT_EQ(errorOf([&] { shape19.getKeyPoints(); }),
              (EngineError{0, "Assertion 'size == 68 || size == 29' failed, error code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { shape19.getEyes(left, right); }),
              (EngineError{0, "Assertion '_points.size() == 68 || _points.size() == 29' failed, error code: 0x00000000."}));
}

}  // namespace
