// The FLD capturer built from configuration files: the builders' checks, the static face
// detector, profile geometry and run-time parameters.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fld_configs.h"
#include "capturer/fld_capturer.h"
#include "capturer/static_face_detector.h"
#include "detector/lbf/lbf_scene.h"
#include "image/image_builders.h"
#include "support/engine_error.h"
#include "support/portrait_eyes.h"

namespace {

using namespace capturer_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The body turns iris on but appends no iris configuration path, so reading the iris settings for
// a profile would make creation fail here.
TEST(FLDCapturer, ProfileTypesReadNoFitterKeys) {
    CapturerTree tree;
    // No fitter_type: accepted for profiles; iris_enabled reads no iris configuration there.
    for (const char* type : {"left_profile", "right_profile"}) {
        const auto capturer =
            tree.create("p.yml", kProfile + "capturer_type: " + type + "\niris_enabled: 1\n");
        // Converted to std::string so that the text is compared and not the pointers. The type
        // numbers are 1 for left and 2 for right.
        EXPECT_EQ(capturer->getType(), std::string(type) == "left_profile" ? 1 : 2);
    }
}

// For a 100-pixel face at (300, 200) the side becomes 2.1 times as long, the centre rises by a
// quarter of the side, to y = 175, and x moves by 45. The right case is the left result mirrored
// in a 640-pixel-wide image: 639 - 345 = 294.
TEST(FLDCapturer, ProfileRectangles) {
    const cv::RotatedRect detected(cv::Point2f(300, 200), cv::Size2f(100, 100), 0);
    const cv::RotatedRect left = murn::vultex::profileRect(detected, false, 640);
    EXPECT_EQ(left.center, cv::Point2f(345, 175));
    EXPECT_EQ(left.size, cv::Size2f(210, 210));
    const cv::RotatedRect right = murn::vultex::profileRect(detected, true, 640);
    EXPECT_EQ(right.center, cv::Point2f(294, 175));
    EXPECT_EQ(right.size, cv::Size2f(210, 210));
}

// The rectangle comes from the configuration, so there is one sample whatever a detector would
// find, and its rectangle is that configured one, not one refitted to the landmarks.
TEST(FLDCapturer, StaticFaceFitsTheMeshInItsRectangle) {
    CapturerTree tree;
    const auto capturer = tree.create("s.yml", kStaticMesh);
    const Samples samples = captureEncoded(*capturer, photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const auto& sample = *samples[0];
    EXPECT_EQ(sample.keypoints().points.size(), 470u);
    EXPECT_EQ(sample.rrect().center, cv::Point2f(340, 205));
    EXPECT_EQ(sample.rrect().size, cv::Size2f(240, 250));
    // No tracking takes place here, so the sample has no track number and reports -1.
    EXPECT_EQ(sample.id(), -1);
    EXPECT_NEAR(sample.getLeftEye().x, PORTRAIT_LEFT_EYE_X, 8);
    EXPECT_NEAR(sample.getLeftEye().y, PORTRAIT_LEFT_EYE_Y, 8);
    EXPECT_NEAR(sample.getRightEye().x, PORTRAIT_RIGHT_EYE_X, 8);
    EXPECT_NEAR(sample.getRightEye().y, PORTRAIT_RIGHT_EYE_Y, 8);
    // Iris points stay empty unless the configuration enables them, as the next test does.
    EXPECT_TRUE(sample.irisKeypoints().empty());

    // Another size is refused, the rows checked after the columns.
    std::vector<std::uint8_t> gray(445 * 681, 100);
    // Both shapes used below fit the buffer at one byte per pixel: 445 x 681 fills it and 681 x
    // 444 leaves one row unused.
    const auto rotated = [&](int w, int h) {
        Samples none;
        capturer->capture({gray.data(), w, h, 0, false, -1, -1, -1, -1}, &none, collectSamples);
    };
    // Width and height are swapped, so both are wrong, and the error shows that the columns are
    // tested first.
    EXPECT_EQ(errorOf([&] { rotated(445, 681); }),
              (EngineError{0xf7514dfd, "Assertion 'image->cols == _image_size.width' failed, error code: 0xf7514dfd."}));
    // With the right 681 columns the first check passes, and the height of 444 reaches the second
    // one.
    EXPECT_EQ(errorOf([&] { rotated(681, 444); }).code, 0xaf6638fcu);
}

TEST(FLDCapturer, IrisPointsOnRequest) {
    CapturerTree tree;
    // The capturer's configuration names this file as conf/vultex/iris.yml, so both places must
    // change together.
    tree.write("iris.yml", "iris_file: share/vultex/models/fitter_iris.bin\n");
    const auto capturer = tree.create("s.yml", kStaticMesh + "iris_enabled: 1\niris_config_filepath: conf/vultex/iris.yml\n");
    const Samples samples = captureEncoded(*capturer, photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const auto& iris = samples[0]->irisKeypoints();
    // An assertion that stops the test, because the loop below would pass without checking
    // anything on an empty list.
    ASSERT_EQ(iris.points.size(), 40u);
    const cv::Rect box = samples[0]->getRectangle();
    for (const auto& p : iris.points) EXPECT_TRUE(box.contains(cv::Point(p.toPoint2f()))) << p.x << " " << p.y;
}

// The same drawn face goes through two detector types: one gives a profile rectangle, the other
// gives eyes from which the mesh is fitted.
TEST(FLDCapturer, LbfDetectorsOnADrawnFace) {
    CapturerTree tree;
    // Written at the tree's root before any capturer is created, since the configurations name it
    // simply as scene.bin.
    vultex_test::lbf::writeFile((tree.path() / "scene.bin").string(), lbf_scene::DetectorFile().bytes());
    cv::Mat scene = lbf_scene::blankScene();
    lbf_scene::drawFace(scene, {200, 60}, 104, 0);
    std::vector<std::uint8_t> png;
    // PNG is lossless, so the detectors see exactly the pixels that were drawn.
    cv::imencode(".png", scene, png);
    const std::string lbf = kCascadeParams + "lbf_detector_file: scene.bin\nscale_factor: 1.1\n";
    // Profile geometry around the engine's face; the mesh fitted from the eyes of the
    // detector with angles.
    const auto profile = tree.create("cc4.yml", kFld + "capturer_type: left_profile\ndetector_type: cc4\n" + lbf);
    const Samples profiles = captureEncoded(*profile, png);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]->type(), 1);
    // The face's corner is (200, 60) and its side 104, so its middle is (200 + 52, 60 + 52).
    EXPECT_TRUE(profiles[0]->getRectangle().contains({252, 112}));
    const auto with_angles =
        tree.create("angles.yml", kFrontal + "detector_type: cc4_with_angles\n" + lbf +
                                      "lbf_threshold: 0.5\nlbf_original_size: 22\nmax_processed_width: 640\n"
                                      "max_processed_height: 480\nfitter_type: mesh\n"
                                      "mesh_file: share/vultex/models/fitter_mesh.bin\n");
    const Samples fitted = captureEncoded(*with_angles, png);
    ASSERT_EQ(fitted.size(), 1u);
    // Each of the 470 mesh points contributes three numbers, 1410 in all.
    EXPECT_EQ(fitted[0]->getLandmarks().size(), 470u * 3);
    // The eye position is a fraction of the face's side, hence the scaling by 104 and the shift to
    // the corner. The tolerance is 0.2 * 0.4 * 104, about 8.3 pixels.
    EXPECT_LT(cv::norm(fitted[0]->getLeftEye() - (cv::Point2f(200, 60) + lbf_scene::kLeftEye * 104)), 0.2 * 0.4 * 104);
    // The drawn face is only 104 pixels wide, so a minimum of 500 must leave nothing to report.
    // This shows that the value reaches the detector already in use.
    with_angles->setParameter("min_size", 500);  // the detector's own options
    EXPECT_TRUE(captureEncoded(*with_angles, png).empty());
}

// A value passes a check common to capturers first and the detector's own check second. The static
// face accepts nothing at run time, so its code 0x063749b4 marks a value that passed the first
// check.
TEST(FLDCapturer, RuntimeParameters) {
    CapturerTree tree;
    const auto fixed = tree.create("s.yml", kStaticMesh);
    const auto profile = tree.create("p.yml", kProfile + "capturer_type: left_profile\n");
    // Conversions decide several rows: 0.5 becomes 0 as an int and is refused, while 2.9 is
    // accepted as a neighbour count. The common scale check assumes a window of 1 pixel, so 2e8
    // passes it, but the profile cascade's 20-pixel window would grow to 4e9, which no int holds.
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
        {"scale_factor", 1.00000001,  // 1 as a float
         {0x355611c7, "Assertion 'qel::detector::cascade::isUsableScaleFactor(param_value, 1, 0)' failed "
                      "(Capturer::setParameter: scale_factor must be finite and greater than one as a float ), error "
                      "code: 0x355611c7."},
         false},
        {"scale_factor", 1.0000001, {0x063749b4, ""}, false},  // 32 million levels for the profile cascade
        {"scale_factor", INFINITY, {0x355611c7, ""}, false},
        {"scale_factor", 1e300, {0x355611c7, ""}, false},
        {"scale_factor", 1.05, {0x063749b4, ""}, true},
        {"scale_factor", 2e8, {0x063749b4, ""}, false},  // the profile cascade's windows are 20 pixels
        {"score_threshold", 7, {0x063749b4, ""}, false},  // cascades take no threshold
        {"lbf_threshold", NAN, {0xc73da2ac, "Assertion 'param_value > 0 || param_value < 1' failed "
                                            "(Capturer::setParameter: wrong threshold ), error code: 0xc73da2ac."},
         false},
        {"minsize", 30, {0x5bab8758, "Error 'Capturer::setParameter runtime changing parameter 'minsize' is not "
                                     "supported', error code: 0x5bab8758."}, false},
    };
    // The same two capturers serve all rows, so a value the profile capturer accepts in one row
    // can still be in force in the next. Keep that in mind when adding or moving rows.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { fixed->setParameter(c.name, c.value); }), c.fixed_error) << c.name << " " << c.value;
        EXPECT_EQ(!errorOf([&] { profile->setParameter(c.name, c.value); }).raised, c.profile_accepts)
            << c.name << " " << c.value;
    }
    // A null name is refused with its own code before any name is compared.
    EXPECT_EQ(errorOf([&] { fixed->setParameter(nullptr, 1); }).code, 0x145e0734u);
    // A fresh profile cascade: 20-pixel windows, faces up to 1000 pixels.
    const auto fresh = tree.create("p2.yml", kProfile + "capturer_type: left_profile\n");
    const std::string refused =
        "Assertion 'detector::cascade::isUsableScaleFactor(value, windowSide(), max_size)' failed (setScaleFactor: the "
        "factor must be finite and greater than one, with at most 1000 scan levels and a second window within the int "
        "range ), error code: 0xa01db47d.";
    // From 20 to 1000 pixels is a factor of 50. At 1.0039 that takes about 1005 levels, just over
    // the limit of 1000, and 1.1e8 would make the second window 2.2e9 pixels, beyond an int.
    for (const double factor : {1.0000001, 1.0039, 1.1e8})
        EXPECT_EQ(errorOf([&] { fresh->setParameter("scale_factor", factor); }), (EngineError{0xa01db47d, refused}))
            << factor;
    // The accepted side of the same limits: 1.004 needs about 980 levels, and 1e8 gives a second
    // window of 2e9, still below 2147483647.
    for (const double factor : {1.004, 1e8}) EXPECT_NO_THROW(fresh->setParameter("scale_factor", factor)) << factor;
    std::vector<std::uint8_t> frame(681 * 445, 100);
    // Holds only a pointer to the pixels, so `frame` must outlive the calls below.
    const murn::vultex::RawImageArgs image{frame.data(), 681, 445, 0, false, -1, -1, -1, -1};
    const murn::vultex::CapturePoint points[2] = {{300, 170, 0}, {390, 170, 0}};
    EXPECT_EQ(errorOf([&] { fixed->manualCapture(image, 300, 170, 390, 170); }),
              (EngineError{0xf882d67c, "Error 'Capturer::manualCapture not supported for this capturer', error code: "
                                       "0xf882d67c."}));
    EXPECT_EQ(errorOf([&] { fixed->manualCapture(image, points, 2); }).code, 0xa695f6dcu);
    // An empty point list has a code of its own, different from the one two points get.
    EXPECT_EQ(errorOf([&] { fixed->manualCapture(image, points, 0); }).code, 0x6786bebcu);
}

}  // namespace
