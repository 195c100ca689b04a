// The FLD capturer built from configuration files: the builders' checks, the static face
// detector, profile geometry and run-time parameters.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fld_capturer.h"
#include "capturer/static_face_detector.h"
#include "image/image_builders.h"
#include "support/engine_error.h"
#include "support/portrait_eyes.h"

namespace {

using namespace capturer_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

const std::string kFld = "capturer_impl_name: fld_capturer\n";
const std::string kFrontal = kFld + "capturer_type: frontal\n";
const std::string kStatic = kFrontal + "detector_type: static_face\nimage_width: 681\nimage_height: 445\n"
                                       "rect_x: 220\nrect_y: 80\nrect_width: 240\nrect_height: 250\n";
const std::string kStaticMesh = kStatic + "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n";
const std::string kCascadeParams = "min_size: 40\nmax_size: 1000\nmin_neighbors: 3\n";
const std::string kProfile = kFld + "detector_type: profile\n" + kCascadeParams +
                             "cascade: share/vultex/cascades/haarcascade_profileface.xml\n";
const std::string kRefa = kFrontal + "detector_type: refa\nrefa_filepath: share/vultex/models/none.bin\n"
                                     "refa_id: refa\n";

const std::string kUld = kFrontal + "detector_type: uld\nnum_threads: 1\n";
const std::string kBlf = kFrontal + "detector_type: blf\nnum_threads: 1\nblf_front_config: conf/front.xml\n"
                                    "blf_back_config: conf/back.xml\n";
const std::string kCc4 = kFrontal + "detector_type: cc4\nlbf_detector_file: none.bin\n" + kCascadeParams;
const std::string kCc4WithAngles = kFld + "capturer_type: left_profile\ndetector_type: cc4_with_angles\n"
                                          "lbf_detector_file: none.bin\n" + kCascadeParams;

std::string valueError(const std::string& expression, const std::string& key, const std::string& requirement,
                       const std::string& code) {
    return "Assertion '" + expression + "' failed (error creating Capturer: wrong value for `" + key + "`. It must be" +
           requirement + " ), error code: " + code + ".";
}

TEST(FLDCapturer, ConstructionErrors) {
    CapturerTree tree;
    const struct {
        std::string body;
        EngineError error;
    } cases[] = {
        {kFld + "detector_type: static_face\n",
         {0x29ca2af4, "Error 'error creating Capturer: wrong value for `capturer_type`. It must be`frontal`, "
                      "`left_profile` or `right_profile`', error code: 0x29ca2af4."}},
        {kFld + "capturer_type: Frontal\n", {0x29ca2af4, ""}},
        {kFrontal, {0x89dd94c8, "Error 'error creating Capturer: wrong detector_type', error code: 0x89dd94c8."}},
        {kFrontal + "detector_type: CC\n", {0x89dd94c8, ""}},
        {kFrontal + "detector_type: qel_tracker\n", {0x89dd94c8, ""}},
        {kFrontal + "detector_type: pb_fd\n", {0x89dd94c8, ""}},
        {kFrontal + "detector_type: cvc\n" + kCascadeParams,
         {0xbaf1458a, "Error 'error creating Capturer: cvc_tracker available only on Linux', error code: 0xbaf1458a."}},
        {kFrontal + "detector_type: cvc_tracker\n", {0xbaf1458a, ""}},
        {kFrontal + "detector_type: blf\n", {0x6e1b3c86, valueError("num_threads > 0", "num_threads", "greater than 0",
                                                                    "0x6e1b3c86")}},
        {kFrontal + "detector_type: uld\nnum_threads: -2\n", {0x85dbe76e, ""}},
        // Cascade parameters, checked before any file is opened.
        {kFrontal + "detector_type: cc\nmin_size: 40\nmax_size: 100\n",
         {0x102c0055, valueError("min_neighbors > 0", "min_neighbors", "greater than 0", "0x102c0055")}},
        {kFrontal + "detector_type: profile\nmin_size: 0\nmax_size: 100\nmin_neighbors: 3\n", {0x602d46c1, ""}},
        {kFrontal + "detector_type: cc2\nmin_size: 40\nmax_size: 40\nmin_neighbors: 3\n",
         {0x86ad08c7, valueError("max_size > min_size", "max_size", "greater than `min_size`", "0x86ad08c7")}},
        {kFrontal + "detector_type: cc\n" + kCascadeParams,
         {0x1d22dfd6, "Assertion '!cascade.empty()' failed (error creating Capturer: cascade not specified ), error "
                      "code: 0x1d22dfd6."}},
        {kFrontal + "detector_type: cc2\n" + kCascadeParams + "cascade: share/vultex/cascades/x.xml\n",
         {0x1d22dfd6, ""}},
        // Static face.
        {kFrontal + "detector_type: static_face\nimage_height: 0\n",
         {0x672a4541, valueError("image_width > 0", "image_width", "greater than 0", "0x672a4541")}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\n", {0x8a6e4e65, ""}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_height: 5\n",
         {0x22ed44c4, ""}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_width: 5\n",
         {0x83f742df, ""}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_x: 640\nrect_width: 10\n"
                    "rect_height: 10\n",
         {0xa577d40a, "Assertion '(image_rect & face_rect).area() > 0' failed (error creating Capturer: face rect out "
                      "of image ), error code: 0xa577d40a."}},
        // x + width beyond 2^31: summed in 64 bits, no overlap.
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_x: 2147483600\n"
                    "rect_width: 2147483600\nrect_height: 10\n",
         {0xa577d40a, ""}},
        // Fitters and the processed size.
        {kStatic, {0x1d22dfd6, "Assertion '!fitter_type.empty()' failed (error creating Capturer: fitter_type not "
                               "specified ), error code: 0x1d22dfd6."}},
        {kStatic + "fitter_type: MESH\n", {0x1334456e, "Error 'error creating Capturer: wrong fitter_type', error "
                                                       "code: 0x1334456e."}},
        {kStatic + "fitter_type: mesh\n", {0x1d22dfd6, ""}},
        {kStatic + "fitter_type: fda\n", {0x1d22dfd6, ""}},
        {kStatic + "fitter_type: singlelbf\n", {0x1d22dfd6, ""}},
        {kStaticMesh + "max_processed_width: -1\n",
         {0xaad95172, valueError("max_processed_size.width >= 0", "max_processed_width", "at least 0", "0xaad95172")}},
        {kStaticMesh + "max_processed_height: -1\n", {0x9173ed8b, ""}},
        {kStaticMesh + "iris_enabled: 1\niris_config_filepath: conf/vultex/none.yml\n",
         {0x8a47181d, "Assertion '!iris_file.empty()' failed, error code: 0x8a47181d."}},
        // Network detector packs.
        {kRefa + "score_threshold: -0.5\n",
         {0x6af90580, valueError("score_threshold >= 0", "score_threshold", "at least 0", "0x6af90580")}},
        {kRefa + "min_size: 0\nmax_size: 100\n",
         {0x9bc911e8, valueError("min_size > 0", "min_size", "greater than 0", "0x9bc911e8")}},
        {kRefa + "min_size: 100\nmax_size: 100\n",
         {0x33e7d0f1, valueError("max_size > min_size", "max_size", "greater than min_size", "0x33e7d0f1")}},
        {kRefa + "min_size: 10\nmax_size: large\n", {0x33e7d0f1, ""}},
        {kRefa + "min_size: small\nmax_size: 100\n", {0x9bc911e8, ""}},
        {kRefa + "coarse_score_threshold: 0.5\n",
         {0x2becbc26, "Assertion 'nms_iou_threshold > 0' failed (error creating Capturer: wrong parameter in config -  "
                      "nms_iou_threshold ), error code: 0x2becbc26."}},
        {kRefa + "nms_iou_threshold: 0.4\n", {0x5861c757, ""}},
        {kUld + "coarse_score_threshold: 0.5\n",
         {0x6a5e143f, "Assertion 'nms_iou_threshold > 0' failed (error creating Capturer: wrong parameter in config -  "
                      "nms_iou_threshold ), error code: 0x6a5e143f."}},
        {kUld + "nms_iou_threshold: 0.3\n", {0x6eefba80, ""}},
        {kUld + "nms_iou_threshold: 0.3\ncoarse_score_threshold: 0.5\n", {0x96ef80ba, ""}},
        {kBlf + "score_threshold: 0.6\n",
         {0xcb6725d1, "Assertion 'results.get<double>(\"coarse_score_threshold\") > 0' failed (error creating Capturer: "
                      "wrong value for `coarse_score_threshold`. It must begreater than 0 ), error code: 0xcb6725d1."}},
        {kBlf + "coarse_score_threshold: 0.5\nscore_threshold: 0.5\n",
         {0xd04ba25f, "Assertion 'results.get<double>(\"score_threshold\") > results.get<double>(\"coarse_score_"
                      "threshold\")' failed (error creating Capturer: wrong value for `score_threshold`. It must "
                      "begreater than coarse_score_threshold ), error code: 0xd04ba25f."}},
        {kBlf + "coarse_score_threshold: 0.5\nscore_threshold: 0.6\n", {0x6bffe83d, ""}},
        // blf_auto: the short-range file only when faces are wider than half the resolution.
        {kBlf + "blf_auto: 1\nresolution_width: 640\nmin_face_size: 320\n",
         {0x6f7885e2, "Assertion 'file_storage.isOpened()' failed (Cannot open blf config 'conf/back.xml'. System error "
                      "description: No such file or directory ), error code: 0x6f7885e2."}},
        {kBlf + "blf_auto: 1\nresolution_width: 640\nmin_face_size: 321\n",
         {0x6f7885e2, "Assertion 'file_storage.isOpened()' failed (Cannot open blf config 'conf/front.xml'. System error "
                      "description: No such file or directory ), error code: 0x6f7885e2."}},
        // LBF detector options.
        {kCc4 + "scale_factor: 1\n",
         {0x7692885e, valueError("scale_factor > 1", "scale_factor", "greater than 1", "0x7692885e")}},
        {kCc4 + "one_face: True\n",
         {0x85c1450a, valueError("one_face == \"true\" || one_face == \"false\"", "one_face", "`true` or `false",
                                 "0x85c1450a")}},
        {kCc4 + "lbf_original_size: 0\n", {0xe300d5cf, ""}},
        {kCc4WithAngles, {0x5658e202, "Assertion '!config.isEmpty(\"scale_factor\")' failed (error creating Capturer: "
                                      "scale_factor not set ), error code: 0x5658e202."}},
        {kCc4WithAngles + "scale_factor: 0.9\n", {0x9927459d, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\none_face: yes\n", {0x3e13defd, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\n",
         {0xad6fd58d, "Assertion '!config.isEmpty(\"lbf_threshold\")' failed, error code: 0xad6fd58d."}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\n", {0x813e31fb, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: -3\n", {0x32944535, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: 22\n",
         {0xb1c4e109, valueError("max_processed_width > 0", "max_processed_width", "greater than 0", "0xb1c4e109")}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: 22\nmax_processed_width: 9\n",
         {0xc7321a76, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: 22\nmax_processed_width: 9\n"
                          "max_processed_height: 9\nfitter_type: esr\n",
         {0x5073501a, "Error 'error creating Capturer: wrong fitter_type', error code: 0x5073501a."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { tree.create("fld.yml", c.body); }), c.error) << c.body;
}

TEST(FLDCapturer, ProfileTypesReadNoFitterKeys) {
    CapturerTree tree;
    // No fitter_type: accepted for profiles; iris_enabled reads no iris configuration there.
    for (const char* type : {"left_profile", "right_profile"}) {
        const auto capturer =
            tree.create("p.yml", kProfile + "capturer_type: " + type + "\niris_enabled: 1\n");
        EXPECT_EQ(capturer->getType(), std::string(type) == "left_profile" ? 1 : 2);
    }
}

TEST(FLDCapturer, ProfileRectangles) {
    const cv::RotatedRect detected(cv::Point2f(300, 200), cv::Size2f(100, 100), 0);
    const cv::RotatedRect left = murn::vultex::profileRect(detected, false, 640);
    EXPECT_EQ(left.center, cv::Point2f(345, 175));
    EXPECT_EQ(left.size, cv::Size2f(210, 210));
    const cv::RotatedRect right = murn::vultex::profileRect(detected, true, 640);
    EXPECT_EQ(right.center, cv::Point2f(294, 175));
    EXPECT_EQ(right.size, cv::Size2f(210, 210));
}

TEST(FLDCapturer, StaticFaceFitsTheMeshInItsRectangle) {
    CapturerTree tree;
    const auto capturer = tree.create("s.yml", kStaticMesh);
    const Samples samples = captureEncoded(*capturer, photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const auto& sample = *samples[0];
    EXPECT_EQ(sample.keypoints().points.size(), 470u);
    EXPECT_EQ(sample.rrect().center, cv::Point2f(340, 205));
    EXPECT_EQ(sample.rrect().size, cv::Size2f(240, 250));
    EXPECT_EQ(sample.id(), -1);
    EXPECT_NEAR(sample.getLeftEye().x, PORTRAIT_LEFT_EYE_X, 8);
    EXPECT_NEAR(sample.getLeftEye().y, PORTRAIT_LEFT_EYE_Y, 8);
    EXPECT_NEAR(sample.getRightEye().x, PORTRAIT_RIGHT_EYE_X, 8);
    EXPECT_NEAR(sample.getRightEye().y, PORTRAIT_RIGHT_EYE_Y, 8);
    EXPECT_TRUE(sample.irisKeypoints().empty());

    // Another size is refused, the rows checked after the columns.
    std::vector<std::uint8_t> gray(445 * 681, 100);
    const auto rotated = [&](int w, int h) {
        Samples none;
        capturer->capture({gray.data(), w, h, 0, false, -1, -1, -1, -1}, &none, collectSamples);
    };
    EXPECT_EQ(errorOf([&] { rotated(445, 681); }),
              (EngineError{0xf7514dfd, "Assertion 'image->cols == _image_size.width' failed, error code: 0xf7514dfd."}));
    EXPECT_EQ(errorOf([&] { rotated(681, 444); }).code, 0xaf6638fcu);
}

TEST(FLDCapturer, IrisPointsOnRequest) {
    CapturerTree tree;
    tree.write("iris.yml", "iris_file: share/vultex/models/fitter_iris.bin\n");
    const auto capturer = tree.create("s.yml", kStaticMesh + "iris_enabled: 1\niris_config_filepath: conf/vultex/iris.yml\n");
    const Samples samples = captureEncoded(*capturer, photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const auto& iris = samples[0]->irisKeypoints();
    ASSERT_EQ(iris.points.size(), 40u);
    const cv::Rect box = samples[0]->getRectangle();
    for (const auto& p : iris.points) EXPECT_TRUE(box.contains(cv::Point(p.toPoint2f()))) << p.x << " " << p.y;
}

TEST(FLDCapturer, RuntimeParameters) {
    CapturerTree tree;
    const auto fixed = tree.create("s.yml", kStaticMesh);
    const auto profile = tree.create("p.yml", kProfile + "capturer_type: left_profile\n");
    const struct {
        const char* name;
        double value;
        EngineError fixed_error;  // the static face refuses what passes the capturer's test
        bool profile_accepts;
    } cases[] = {
        {"min_size", 30, {0x063749b4, "Error 'static capturer has no parameters to set in runtime', error code: "
                                      "0x063749b4."}, true},
        {"min_size", 0, {0xfb1ca83a, "Assertion 'param_value > 0' failed (Capturer::setParameter: min_size must be "
                                     "positive ), error code: 0xfb1ca83a."}, false},
        {"max_size", 0.5, {0x579b4117, "Assertion 'int(param_value) > 0' failed (Capturer::setParameter: max_size must "
                                       "be positive ), error code: 0x579b4117."}, false},
        {"max_size", 1e300, {0x063749b4, ""}, true},
        {"max_size", NAN, {0x579b4117, ""}, false},
        {"min_neighbors", -1e300, {0x9e691eb6, ""}, false},
        {"min_neighbors", 2.9, {0x063749b4, ""}, true},
        {"scale_factor", 1, {0xde68dbd5, ""}, false},
        {"score_threshold", 7, {0x063749b4, ""}, false},  // cascades take no threshold
        {"lbf_threshold", NAN, {0xc73da2ac, "Assertion 'param_value > 0 || param_value < 1' failed "
                                            "(Capturer::setParameter: wrong threshold ), error code: 0xc73da2ac."},
         false},
        {"minsize", 30, {0x5bab8758, "Error 'Capturer::setParameter runtime changing parameter 'minsize' is not "
                                     "supported', error code: 0x5bab8758."}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { fixed->setParameter(c.name, c.value); }), c.fixed_error) << c.name << " " << c.value;
        EXPECT_EQ(!errorOf([&] { profile->setParameter(c.name, c.value); }).raised, c.profile_accepts)
            << c.name << " " << c.value;
    }
    EXPECT_EQ(errorOf([&] { fixed->setParameter(nullptr, 1); }).code, 0x145e0734u);
    std::vector<std::uint8_t> frame(681 * 445, 100);
    const murn::vultex::RawImageArgs image{frame.data(), 681, 445, 0, false, -1, -1, -1, -1};
    const murn::vultex::CapturePoint points[2] = {{300, 170, 0}, {390, 170, 0}};
    EXPECT_EQ(errorOf([&] { fixed->manualCapture(image, 300, 170, 390, 170); }),
              (EngineError{0xf882d67c, "Error 'Capturer::manualCapture not supported for this capturer', error code: "
                                       "0xf882d67c."}));
    EXPECT_EQ(errorOf([&] { fixed->manualCapture(image, points, 2); }).code, 0xa695f6dcu);
    EXPECT_EQ(errorOf([&] { fixed->manualCapture(image, points, 0); }).code, 0x6786bebcu);
}

}  // namespace
