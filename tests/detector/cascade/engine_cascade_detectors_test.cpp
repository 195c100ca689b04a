/*
 * Checks that the detector adapter hands on what its engine finds and passes its caller's settings
 * to the search. The fixture writes a synthetic detector file for each test, and drawn faces give
 * the engine known targets. The adapter's records are compared with a direct call to its own
 * engine, so the test judges the conversion between the two.
 */
#include "detector/cascade/engine_cascade_detectors.h"
#include "support/temp_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "detector/lbf/lbf_scene.h"
#include "image/image_builders.h"
#include "support/engine_error.h"

namespace qel {
namespace {

class CascadeClassifierFaceDetector4Test : public ::testing::Test {
protected:
    void SetUp() override { vultex_test::lbf::writeFile(path, lbf_scene::DetectorFile().bytes()); }
    void TearDown() override { std::remove(path.c_str()); }

    static detector::DetectionParams options() {
        detector::DetectionParams p;
        p.scale_factor = 1.1f;
        return p;
    }

    // gtest builds one fixture object per test, so SetUp, the test body and TearDown work on the
    // same path, and another test gets its own.
    const std::string path = test_support::uniqueTempPath("cascade4_detector.bin");
};

TEST_F(CascadeClassifierFaceDetector4Test, PassesTheEnginesFacesWithTheirEyes) {
    cv::Mat scene = lbf_scene::blankScene();
    lbf_scene::drawFace(scene, {60, 80}, 90, 0);
    lbf_scene::drawFace(scene, {330, 150}, 150, 0);
    const auto image = imaget::fromMat(scene, false, false);

    CascadeClassifierFaceDetector4 detector(path, options());
    EXPECT_FALSE(detector.empty());
    std::vector<DetectedRect> records(1);
    ASSERT_TRUE(detector.detect(image, records, false));
    // The engine gets the same image and options as the adapter, so both lists must agree in order
    // and can be compared index by index.
    const std::vector<detector::DetectedFace> faces = detector.engine()->detect(image, options(), cv::Mat());
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(faces.size(), 2u);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(records[i].rect, faces[i].rect);
        EXPECT_TRUE(records[i].eyes_flag);
        EXPECT_EQ(records[i].points[0], faces[i].left_eye);
        EXPECT_EQ(records[i].points[1], faces[i].right_eye);
        // The engine's score is not passed on: the record carries a fixed 1, while the engine's
        // own value lies below 1.
        EXPECT_EQ(records[i].score, 1.0f);
        EXPECT_LT(faces[i].score, 1.0f);
        EXPECT_EQ(records[i].id, -1);
    }

    // Each setter reaches the stored options: set alone, it makes the search find nothing.
    const std::function<void(CascadeClassifierFaceDetector4&)> setters[] = {
        [](auto& d) { d.setThreshold(1.0); },      [](auto& d) { d.setMinSize(400.7); },
        [](auto& d) { d.setMaxSize(40); },         [](auto& d) { d.setMinNeighbors(1000); },
        [](auto& d) { d.setScaleFactor(1e300); },
    };
    // A new adapter for each setter keeps one change from hiding another. The drawn sides are 90
    // and 150, so a minimum of 400.7 or a maximum of 40 shuts out both faces, and detect still
    // reports that it ran.
    for (const auto& set : setters) {
        CascadeClassifierFaceDetector4 changed(path, options());
        set(changed);
        ASSERT_TRUE(changed.detect(image, records, false));
        EXPECT_TRUE(records.empty());
    }
}

TEST_F(CascadeClassifierFaceDetector4Test, RefusesAnEmptyPathAndPassesLoadErrorsOn) {
    EXPECT_EQ(vultex_test::errorOf([] { CascadeClassifierFaceDetector4("", detector::DetectionParams()); }),
              (vultex_test::EngineError{0, "Assertion '!lbf_detector_file.empty()' failed, error code: 0x00000000."}));
    EXPECT_EQ(vultex_test::errorOf([] {
                  CascadeClassifierFaceDetector4(test_support::uniqueTempPath("no_lbf_detector.bin"), detector::DetectionParams());
              }).code,
              0x8a5a6372u);
}

}  // namespace
}  // namespace qel
