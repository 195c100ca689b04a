// The first ORL photo of each of the 40 people, read as gray images: the BLF front model and
// the ULD models (first engine only) each find at least 36 of the faces with at most two
// false boxes. The face box of a 92 x 112 ORL photo is its central 80 %.
#include <gtest/gtest.h>

#include <iostream>

#include "detector/blf/blf_adapter.h"
#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "detector/uld/uld_adapter.h"

namespace qel {
namespace {

using namespace detector_test;

const cv::Rect kOrlFace(9, 11, 74, 90);  // x 9-82, y 11-100

Matches orlMatches(QelFaceDetector& detector) {
    Matches total;
    for (int person = 1; person <= 40; ++person) {
        const cv::Mat gray =
            cv::imread(sharedPath("data/orl-faces/s" + std::to_string(person) + "/1.pgm"), cv::IMREAD_GRAYSCALE);
        EXPECT_FALSE(gray.empty());
        std::vector<cv::Rect> found;
        detector.detect(imageOf(gray), found, false);
        const Matches m = matchFaces({kOrlFace}, found);
        total.found += m.found;
        total.false_boxes += m.false_boxes;
    }
    return total;
}

TEST(DetectorOrlFaces, BlfFrontAndUldFindNearlyEveryFace) {
    useInstalledKeyTable();
    const cnn::RuntimeSettings settings;
    BlfAdapter blf(modelPath("blf_front.bin"), "blf-front", settings, 0.5f, 0.3f, 0.5f);
    UldAdapter uld(modelPath("uld_part1.bin"), modelPath("uld_part2.bin"), modelPath("uld_part3.bin"), "uld-part1",
                   "uld-part2", "uld-part3", settings, 0, 0.7f, 0.3f, 0.7f, 0.7f, 130);
    const std::pair<const char*, QelFaceDetector*> detectors[] = {{"BLF front", &blf}, {"ULD", &uld}};
    for (const auto& [name, detector] : detectors) {
        SCOPED_TRACE(name);
        const Matches m = orlMatches(*detector);
        EXPECT_GE(m.found, 36);
        EXPECT_LE(m.false_boxes, 2);
        std::cout << name << ": " << m.found << " of 40 found, " << m.false_boxes << " false boxes\n";
    }
}

}  // namespace
}  // namespace qel
