// The light-and-blur test against the same steps in plain OpenCV, on the portrait's face and on
// the portrait blurred with sigma 2; the installed worker file's blur and light thresholds on the
// faces of the shared and the face-api demo photos against their blurred, dark and flat copies.
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "support/fetched_data.h"
#include "image/image_builders.h"
#include "utils/similarity_transform.h"
#include "video_worker/libkora_video_worker.h"

namespace {

using murn::vultex::libkoravideoworker::isGoodLightAndBlur;

struct Measures {
    int brightness = 0, range = 0;
    float blur = 0;
};

// The crop by the eyes, the 10 % quantiles and the sharpness ratio, written plainly.
Measures plainMeasures(const cv::Mat& bgr, const qel::fitter::QelKeyPoints& keypoints) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const cv::Point2d l = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d r = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    const cv::Mat m = qel::utils::similarityTransformByTwoPoints({8, 12}, {32, 12}, l, r);
    cv::Mat crop;
    cv::warpAffine(gray, crop, m, {40, 44}, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    std::vector<std::uint8_t> v(crop.begin<std::uint8_t>(), crop.end<std::uint8_t>());
    std::sort(v.begin(), v.end());
    const std::size_t k = static_cast<std::size_t>(v.size() * 0.1);
    Measures out;
    out.range = v[v.size() - k] - v[k - 1];
    out.brightness = static_cast<int>(cv::sum(crop)[0]) / static_cast<int>(v.size());
    cv::Mat small, box, fr, fb;
    cv::resize(crop, small, {}, 0.42f, 0.42f, cv::INTER_LINEAR);
    cv::blur(small, box, {7, 7});
    const float e = -1.f / 128, c = 3.f / 128;
    const cv::Mat kernel = (cv::Mat_<float>(4, 4) << e, e, e, e, e, c, c, e, e, c, c, e, e, e, e, e);
    cv::filter2D(small, fr, CV_32F, kernel);
    cv::filter2D(box, fb, CV_32F, kernel);
    out.blur = static_cast<float>(cv::norm(fb) / cv::norm(fr));
    return out;
}

TEST(LightAndBlurPhotos, EqualsPlainOpenCVOnThePortraitAndItsBlur) {
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const cv::Mat portrait = cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg");
    ASSERT_FALSE(portrait.empty());
    cv::Mat blurred;
    cv::GaussianBlur(portrait, blurred, {0, 0}, 2.0);
    std::vector<float> blur_measures;
    for (const cv::Mat& bgr : {portrait, blurred}) {
        std::vector<std::uint8_t> png;
        cv::imencode(".png", bgr, png);
        const capturer_test::Samples samples = capturer_test::captureEncoded(*capturer, png);
        ASSERT_EQ(samples.size(), 1u);
        const auto image = imaget::fromMat(bgr, true, false);
        const qel::fitter::QelKeyPoints keypoints = samples[0]->keypoints();
        std::int32_t brightness = 0, range = 0;
        float blur = 0;
        isGoodLightAndBlur(image, keypoints, 1, 1, true, &brightness, &range, &blur, 1.f);
        const Measures plain = plainMeasures(bgr, keypoints);
        EXPECT_EQ(brightness, plain.brightness);
        EXPECT_EQ(range, plain.range);
        EXPECT_FLOAT_EQ(blur, plain.blur);
        // The thresholds are inclusive for light, exclusive for blur.
        EXPECT_TRUE(isGoodLightAndBlur(image, keypoints, brightness, range, false, nullptr, nullptr, nullptr,
                                       std::nextafter(blur, 2.f)));
        EXPECT_FALSE(isGoodLightAndBlur(image, keypoints, brightness, range, false, nullptr, nullptr, nullptr, blur));
        EXPECT_FALSE(isGoodLightAndBlur(image, keypoints, brightness + 1, range, false, nullptr, nullptr, nullptr, 2.f));
        blur_measures.push_back(blur);
    }
    EXPECT_LT(blur_measures[0], blur_measures[1]);
    std::printf("blur measure: portrait %.3f, sigma 2 %.3f\n", blur_measures[0], blur_measures[1]);
}

// The blur measure is taken on the eyes' crop shrunk to eyes about 10 px apart, so a blur shows
// in it once its sigma is a sizeable share of the eye distance. Every face the default capturer
// finds in the photos, with eyes at least 20 px apart, as it is and blurred with sigma a tenth and
// a fifth of its eye distance: the installed threshold passes the faces as they are and fails
// the copies blurred by a fifth.
// Every face the default capturer finds in the shared photos and the face-api demo photos with
// eyes at least 20 px apart, handed with its photo and eye distance; returns the count.
int forEachPhotoFace(const char* demo, const std::function<void(const cv::Mat& photo,
                                                                const qel::fitter::QelKeyPoints& keypoints, double eyes)>& use) {
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    std::vector<std::string> photos = {VULTEX_SHARED_DIR "/data/photos/portrait.jpg",
                                       VULTEX_SHARED_DIR "/data/photos/group_photo.jpg",
                                       VULTEX_SHARED_DIR "/data/photos/liveness_image_T1.jpg"};
    for (int k = 1; k <= 6; ++k) photos.push_back(std::string(demo) + "/sample" + std::to_string(k) + ".jpg");
    int faces = 0;
    for (const std::string& path : photos) {
        const cv::Mat photo = cv::imread(path);
        EXPECT_FALSE(photo.empty()) << path;
        std::vector<std::uint8_t> png;
        cv::imencode(".png", photo, png);
        for (const auto& sample : capturer_test::captureEncoded(*capturer, png)) {
            const qel::fitter::QelKeyPoints keypoints = sample->keypoints();
            const double eyes = cv::norm(keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE) -
                                         keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE));
            if (eyes < 20) continue;
            ++faces;
            use(photo, keypoints, eyes);
        }
    }
    return faces;
}

Measures measured(const cv::Mat& bgr, const qel::fitter::QelKeyPoints& keypoints) {
    Measures m;
    isGoodLightAndBlur(imaget::fromMat(bgr, true, false), keypoints, 0, 0, true, &m.brightness, &m.range, &m.blur, 2.f);
    return m;
}

// The installed worker file's value of `key`.
double installedValue(const std::string& key) {
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const cv::FileStorage worker_file(tree.confPath("video_worker_uld_mesh.xml"), cv::FileStorage::READ);
    return static_cast<double>(worker_file[key]);
}

TEST(LightAndBlurPhotos, TheInstalledBlurThresholdPassesFacesAndFailsTheirBlurredCopies) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const float threshold = static_cast<float>(installedValue("good_blur_threshold"));
    int sharp_good = 0, tenth_bad = 0, fifth_bad = 0;
    const int faces = forEachPhotoFace(demo, [&](const cv::Mat& photo, const qel::fitter::QelKeyPoints& keypoints,
                                                 double eyes) {
        cv::Mat tenth, fifth;
        cv::GaussianBlur(photo, tenth, {0, 0}, eyes / 10);
        cv::GaussianBlur(photo, fifth, {0, 0}, eyes / 5);
        const float m0 = measured(photo, keypoints).blur, m1 = measured(tenth, keypoints).blur,
                    m2 = measured(fifth, keypoints).blur;
        sharp_good += m0 < threshold;
        tenth_bad += m1 >= threshold;
        fifth_bad += m2 >= threshold;
        std::printf("eyes %5.1f px: blur measure %.3f, sigma eyes/10 %.3f, eyes/5 %.3f\n", eyes, m0, m1, m2);
    });
    std::printf("threshold %.3f: %d faces, good as they are %d, failed blurred by a tenth %d, by a fifth %d\n",
                threshold, faces, sharp_good, tenth_bad, fifth_bad);
    ASSERT_GE(faces, 20);
    EXPECT_GE(sharp_good, faces * 95 / 100);
    EXPECT_GE(fifth_bad, faces * 95 / 100);
}

// The light thresholds on the same faces: as they are, darker (each level a fifth) and with a fifth
// of their contrast around mid-grey (a flat, washed-out face). The installed dark threshold passes
// the faces and fails the dark copies; the range threshold passes the faces and fails the flat
// copies.
TEST(LightAndBlurPhotos, TheInstalledLightThresholdsPassFacesAndFailTheirDarkAndFlatCopies) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const int dark_threshold = static_cast<int>(installedValue("good_light_dark_threshold"));
    const int range_threshold = static_cast<int>(installedValue("good_light_range_threshold"));
    int good = 0, dark_bad = 0, flat_bad = 0;
    Measures low{255, 255, 0}, high{0, 0, 0};
    const int faces = forEachPhotoFace(demo, [&](const cv::Mat& photo, const qel::fitter::QelKeyPoints& keypoints,
                                                 double eyes) {
        cv::Mat dark, flat;
        photo.convertTo(dark, -1, 0.2);
        photo.convertTo(flat, -1, 0.2, 0.8 * 128);
        const Measures m = measured(photo, keypoints), d = measured(dark, keypoints), f = measured(flat, keypoints);
        good += m.brightness >= dark_threshold && m.range >= range_threshold;
        dark_bad += d.brightness < dark_threshold;
        flat_bad += f.range < range_threshold;
        low.brightness = std::min(low.brightness, m.brightness);
        low.range = std::min(low.range, m.range);
        high.brightness = std::max(high.brightness, d.brightness);
        high.range = std::max(high.range, f.range);
        std::printf("eyes %5.1f px: brightness %3d range %3d, dark copy %3d %3d, flat copy %3d %3d\n", eyes,
                    m.brightness, m.range, d.brightness, d.range, f.brightness, f.range);
    });
    std::printf("faces: brightness from %d, range from %d; dark copies' brightness up to %d, flat copies' range up "
                "to %d\n",
                low.brightness, low.range, high.brightness, high.range);
    std::printf("thresholds %d and %d: %d faces, good as they are %d, dark copies failed %d, flat copies failed %d\n",
                dark_threshold, range_threshold, faces, good, dark_bad, flat_bad);
    ASSERT_GE(faces, 20);
    EXPECT_EQ(good, faces);
    EXPECT_EQ(dark_bad, faces);
    EXPECT_EQ(flat_bad, faces);
}

}  // namespace
