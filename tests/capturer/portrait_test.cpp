// Samples of a real photo captured by its hand-marked eyes: downscaling and cuts against
// OpenCV computations made here from the layouts' formulas, and the mesh fitter's set.
#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api_base/streams.h"
#include "capturer/capturer_factory.h"
#include "capturer/manual_capturer.h"
#include "config/config_files.h"
#include "image/image_t.h"
#include "support/portrait_eyes.h"

namespace {

using murn::vultex::ManualCapturer;
using murn::vultex::RawImageArgs;
using murn::vultex::RawSample;

// The environment variable wins over the path compiled in. Only an unset variable falls back to
// it: one set to the empty string still counts and gives "/" + relative.
std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

struct Portrait {
    cv::Mat bgr;
    cv::Point2f left, right;
};

// The photo at its own size and enlarged twice, with the marked eyes.
std::vector<Portrait> portraits() {
    // An unreadable photo gives an empty matrix here, and the cv::resize below then throws, so a
    // test cannot go on with no pixels.
    const cv::Mat photo = cv::imread(sharedPath("data/photos/portrait.jpg"), cv::IMREAD_COLOR);
    const cv::Point2f left(PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y), right(PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y);
    cv::Mat twice;
    cv::resize(photo, twice, cv::Size(), 2, 2);
    return {{photo, left, right}, {twice, left * 2, right * 2}};
}

// manualCapture returns a raw pointer that the caller owns; the unique_ptr frees it when the
// test's scope ends.
std::unique_ptr<RawSample> capture(ManualCapturer& capturer, const Portrait& p) {
    const RawImageArgs image{p.bgr.data, p.bgr.cols, p.bgr.rows, 2, false, -1, -1, -1, -1};
    return std::unique_ptr<RawSample>(capturer.manualCapture(image, p.left.x, p.left.y, p.right.x, p.right.y));
}

// The similarity with M(c1) = p1, M(c2) = p2, as [a b tx; -b a ty].
cv::Matx23d similarity(cv::Point2d c1, cv::Point2d c2, cv::Point2d p1, cv::Point2d p2) {
    using C = std::complex<double>;
    // Points are taken as complex numbers, so the map is z -> w z + t, where w holds both rotation
    // and scale. With c1 = (0, 0), c2 = (2, 0), p1 = (1, 1), p2 = (1, 5), w = 4i / 2 = 2i and t =
    // 1 + i, which gives [0 -2 1; 2 0 1] and takes c2 to (1, 5). c1 and c2 must differ, or the
    // division has a zero divisor.
    const C w = (C(p2.x, p2.y) - C(p1.x, p1.y)) / (C(c2.x, c2.y) - C(c1.x, c1.y));
    const C t = C(p1.x, p1.y) - w * C(c1.x, c1.y);
    return {w.real(), -w.imag(), t.real(), w.imag(), w.real(), t.imag()};
}

struct Difference {
    double max, mean;
};

Difference compare(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // cv::mean works per channel, so reshape(1) first turns the three channels into one; without
    // it val[0] would cover the first channel alone. absdiff throws when the sizes or types
    // differ.
    return {cv::norm(diff, cv::NORM_INF), cv::mean(diff.reshape(1)).val[0]};
}

// Collects the written bytes in order. Nothing clears them between cuts, so each cut needs its own
// Sink.
struct Sink : murn::stl_wraps::WrapOStream {
    std::vector<std::uint8_t> bytes;
    void write(const void* buffer, std::uint64_t count) override {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + count);
    }
};

TEST(PortraitSamples, DownscaleFollowsThePreferredCrop) {
    ManualCapturer capturer(false, -1, {});
    const std::vector<Portrait> photos = portraits();
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const Portrait& p = photos[i];
        const auto sample = capture(capturer, p);
        const RawSample small = sample->downscaleToPreferredSize();

        const double d = cv::norm(cv::Point2d(p.left) - cv::Point2d(p.right));
        const cv::Point2d mid = (cv::Point2d(p.left) + cv::Point2d(p.right)) * 0.5;
        // The face box is a square of side 3d about the middle of the eyes. The side is rounded to
        // float before halving, and this matters because floor and ceil follow and the offset is
        // compared exactly: a tiny difference could move an edge by a whole pixel.
        const float half = static_cast<float>(3 * d) / 2;
        const double min_x = std::floor(std::min<double>(p.left.x, mid.x - half));
        const double max_x = std::ceil(std::max<double>(p.right.x, mid.x + half));
        const double min_y = std::floor(mid.y - half), max_y = std::ceil(mid.y + half);
        // The box grows by 2.5d on each side and is clipped to the photo. For level eyes at x =
        // 250 and 350, d = 100 and the box spans 150 to 450, so the crop would run from -100 to
        // 700 and starts at 0 after clipping. x1 and y1 are the last pixels inside, hence the + 1
        // in the crop's size.
        const int x0 = std::max(0, static_cast<int>(std::floor(min_x - 2.5 * d)));
        const int y0 = std::max(0, static_cast<int>(std::floor(min_y - 2.5 * d)));
        const int x1 = std::min(p.bgr.cols - 1, static_cast<int>(std::ceil(max_x + 2.5 * d)));
        const int y1 = std::min(p.bgr.rows - 1, static_cast<int>(std::ceil(max_y + 2.5 * d)));
        const cv::Rect crop(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
        // Brings the eyes to 110 pixels apart but never enlarges: d = 220 gives 0.5, while d = 100
        // gives 1.1 and is held at 1.
        const double scale = std::min(110 / d, 1.0);

        EXPECT_EQ(small.imageOffset(), crop.tl());
        EXPECT_DOUBLE_EQ(small.imageScale(), scale);
        EXPECT_EQ(small.frameSize(), cv::Size2f(p.bgr.size()));
        cv::Mat expected;
        cv::resize(p.bgr(crop), expected,
                   cv::Size(static_cast<int>(crop.width * static_cast<float>(scale) + 0.5f),
                            static_cast<int>(crop.height * static_cast<float>(scale) + 0.5f)),
                   0, 0, cv::INTER_AREA);
        // No tolerance: size, rounding and interpolation must all agree with cv::resize. At scale
        // 1 the expected image is simply the crop.
        EXPECT_EQ(compare(small.image()->getBGR(), expected).max, 0);
        const auto frame_points = small.keypointsInOriginalImage().points;
        EXPECT_NEAR(frame_points[0].x, p.left.x, 0.01);
        EXPECT_NEAR(frame_points[1].y, p.right.y, 0.01);
        // Rectangles have whole-pixel edges, so the way through the scaled image and back may move
        // each value by one.
        const cv::Rect before = sample->getRectangle(), after = small.getRectangle();
        EXPECT_LE(std::abs(after.x - before.x), 1);
        EXPECT_LE(std::abs(after.y - before.y), 1);
        EXPECT_LE(std::abs(after.width - before.width), 1);
        EXPECT_LE(std::abs(after.height - before.height), 1);
        // Makes sure that the two photos cover both branches of the scale: the original stays at
        // 1, and the enlarged one, with eyes about 198 pixels apart, gets 110 / 198 = 0.555.
        EXPECT_NEAR(scale, i == 0 ? 1.0 : 0.555, 0.01);
    }
}

TEST(PortraitSamples, BaseAndTokenCutsMatchOpenCvWarps) {
    ManualCapturer capturer(false, -1, {});
    for (const Portrait& p : portraits()) {
        const auto sample = capture(capturer, p);
        const double d = cv::norm(cv::Point2d(p.left) - cv::Point2d(p.right));
        const cv::Point2f centre = (p.left + p.right) * 0.5f;
        const float w = static_cast<float>(3 * d) * 1.5f, h = static_cast<float>(3 * d) * 1.5f;
        // The second layout puts the eyes at 0.375 and 0.625 of a width of 4d, which is 0.25 * 4d
        // = d apart, the same as in the photo. Its similarity therefore only rotates and shifts,
        // with scale 1. For d = 99 the size is 396 x 528.
        const double w0 = 4 * d;
        struct Layout {
            int cut_type;
            cv::Matx23d m;
            cv::Size size;
        } layouts[] = {
            {0, {1, 0, centre.x - w / 2, 0, 1, centre.y - h / 2}, {int(std::floor(w + 0.5)), int(std::floor(h + 0.5))}},
            {2, similarity({0.375 * w0, 0.6 * w0}, {0.625 * w0, 0.6 * w0}, p.left, p.right),
             {int(std::floor(w0 + 0.5)), int(std::floor(w0 / 0.75 + 0.5))}},
        };
        for (Layout& l : layouts) {
            // Odd sizes go up to the next even number, so 445 becomes 446 and 446 stays.
            l.size.width += l.size.width % 2;
            l.size.height += l.size.height % 2;
            cv::Mat expected;
            // The layouts' matrices are single precision.
            cv::warpAffine(p.bgr, expected, cv::Mat(cv::Matx23f(l.m)), l.size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
            Sink out;
            std::int32_t width = 0, height = 0;
            sample->cutFaceImage(out, width, height, 1, 2, l.cut_type);
            ASSERT_EQ(cv::Size(width, height), l.size) << l.cut_type;
            // This matrix borrows the sink's bytes without copying, so out must outlive it. The
            // size assertion above comes first because a wrong size would make the comparison
            // throw.
            const cv::Mat cut(height, width, CV_8UC3, out.bytes.data());
            const Difference diff = compare(cut, expected);
            EXPECT_LE(diff.max, 2) << l.cut_type;
            EXPECT_LE(diff.mean, 0.5) << l.cut_type;

            const RawSample small = sample->downscaleToPreferredSize();
            const auto at_frame = sample->getFaceCutRectangle(l.cut_type);
            const auto downscaled = small.getFaceCutRectangle(l.cut_type);
            // Both rectangles are in photo coordinates, so an error made in the small image grows
            // by 1 / scale: the tolerance is 2 pixels at scale 1 and about 3.6 at 0.555.
            for (int i = 0; i < 8; ++i) EXPECT_NEAR(downscaled[i], at_frame[i], 2 / small.imageScale()) << i;
        }
    }
}

// The mesh configuration as installed, over the build tree's models.
TEST(PortraitSamples, MeshFitterSetAndFullFrontalCut) {
    const std::filesystem::path models = std::filesystem::path(VULTEX_BINARY_DIR) / "share/vultex/models";
    if (!std::filesystem::exists(models / "fitter_mesh.bin")) GTEST_SKIP() << "no mesh model in the build tree";
    config_test::TempDir dir;
    // The temporary tree sets conf/vultex beside share/vultex/models. The parent directory must
    // exist before the link can be made in it.
    std::filesystem::create_directories(dir.path() / "share/vultex");
    std::filesystem::create_directory_symlink(models, dir.path() / "share/vultex/models");
    std::ifstream installed(std::string(VULTEX_SOURCE_DIR) + "/conf/capturer_manual_mesh.yml");
    const std::string ini = dir.write("conf/vultex/capturer_manual_mesh.yml",
                                      {std::istreambuf_iterator<char>(installed), std::istreambuf_iterator<char>()});
    const auto capturer = murn::vultex::createCapturer(ini.c_str(), 0, nullptr, nullptr);
    // The vector is a temporary, but the copied Portrait shares the reference-counted pixels and
    // keeps them alive for the raw data pointer below.
    const Portrait p = portraits()[0];
    const RawImageArgs image{p.bgr.data, p.bgr.cols, p.bgr.rows, 2, false, -1, -1, -1, -1};
    const std::unique_ptr<RawSample> sample(capturer->manualCapture(image, p.left.x, p.left.y, p.right.x, p.right.y));
    const auto& set = sample->keypoints();
    EXPECT_EQ(set.points_source, qel::fitter::QelKeyPoints::PS_MESH);
    EXPECT_EQ(set.points.size(), 470u);
    EXPECT_LT(cv::norm(sample->getLeftEye() - p.left), 10);
    EXPECT_LT(cv::norm(sample->getRightEye() - p.right), 10);
    for (float angle : sample->getAngles()) EXPECT_LT(std::abs(angle), 20);

    const auto cut = sample->computeCutTransform(1);
    EXPECT_GT(cut.height, cut.width);
    EXPECT_NEAR(cut.width, 0.77 * cut.height, 2);
    // The eyes lie level, centred, above half the height.
    const cv::Point2f eyes[2] = {sample->getLeftEye(), sample->getRightEye()};
    cv::Matx23f inverse;
    // cut.m goes from cut to photo, so its inverse is needed to place the photo's eyes in the cut.
    // Only its second row is used below, as just the height is checked; y grows downwards.
    cv::invertAffineTransform(cut.m, inverse);
    for (const cv::Point2f& e : eyes) {
        const float y = inverse(1, 0) * e.x + inverse(1, 1) * e.y + inverse(1, 2);
        EXPECT_LT(y, cut.height / 2.f);
        EXPECT_GT(y, cut.height / 4.f);
    }
}

}  // namespace
