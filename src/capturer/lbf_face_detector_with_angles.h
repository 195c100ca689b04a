#pragma once
// Faces of the LBF detector engine with landmarks fitted from their eyes: detections on the
// frame shrunk to a size limit, merged by coinciding eyes, then fitted on the full frame.
// One thread at a time; the engine is shared per file.
#include <cstdint>
#include <string>
#include <vector>

#include "detector/face_detector.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "fitter/fitter.h"

namespace qel {

class LBFFaceDetectorWithAngles : public FaceAndLandmarksDetector {
public:
    // At least one fitter, none empty. The limit is compared with the frame's width + height.
    LBFFaceDetectorWithAngles(std::int32_t points_source, const std::vector<cv::Ptr<fitter::IFitter>>& fitters,
                              const detector::DetectionParams& params, const std::string& lbf_detector_file,
                              int max_width, int max_height);

    std::vector<FaceWithLandmarks> detect(const std::shared_ptr<imaget::ImageT>& image) override;
    void resetHistory() override {}
    void setMinNeighbors(int min_neighbors) override;
    void setMinSize(double min_size) override;
    void setMaxSize(int max_size) override;
    void setScaleFactor(double scale_factor) override;
    void setThreshold(double threshold) override;

private:
    std::int32_t points_source;
    detector::LbfDetectorShare detector_loader;
    detector::DetectionParams params;
    std::vector<cv::Ptr<fitter::IFitter>> _fitters;
    cv::Size max_image4detector_size;
};

// Detections whose left and right eyes each lie within 0.3 eye distances of a group's running
// means join the earlier detection's group; each group of at least `min_group` members gives
// the earlier detection with the mean eyes. Fewer than two detections come back unchanged.
std::vector<detector::DetectedFace> mergeByEyes(const std::vector<detector::DetectedFace>& objects, int min_group);

}  // namespace qel
