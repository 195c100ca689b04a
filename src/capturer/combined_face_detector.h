#pragma once
// A face detector joined with landmark fitters: detects on the frame shrunk to a maximum size,
// then fits on the full-size frame, from each face's rectangle with one fitter, or from its
// eyes with LBF fitters only. Faces, rectangles and points are in full-size coordinates.
// A fitter that allows concurrent fits fits the faces of a frame on up to `fit_threads`
// threads, the calling thread among them; the results and the error raised (the first failing
// face's) are those of fitting them one by one. One thread at a time; no lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "detector/face_detector.h"
#include "fitter/fitter.h"

namespace qel::tflite {
class WorkerPool;
}

namespace qel {

class CombinedFaceAndLandmarksDetector : public FaceAndLandmarksDetector {
public:
    // `max_image4detector_size`: the largest frame the detector runs on, per side; 0 on either
    // side means no limit. `fitters` may be empty; more than one must all be LBF fitters.
    CombinedFaceAndLandmarksDetector(const cv::Ptr<QelFaceDetector>& face_detector, std::int32_t points_source,
                                     const std::vector<cv::Ptr<fitter::IFitter>>& fitters,
                                     const cv::Size& max_image4detector_size, std::int32_t fit_threads = 1);
    ~CombinedFaceAndLandmarksDetector() override;

    std::vector<FaceWithLandmarks> detect(const std::shared_ptr<imaget::ImageT>& image) override;
    void resetHistory() override;
    void setMinNeighbors(int min_neighbors) override;
    void setMinSize(double min_size) override;
    void setMaxSize(int max_size) override;
    void setScaleFactor(double scale_factor) override;
    void setThreshold(double threshold) override;

private:
    cv::Ptr<QelFaceDetector> face_detector;
    std::int32_t points_source;
    std::vector<cv::Ptr<fitter::IFitter>> _fitters;
    bool all_fitters_lbf = true;
    cv::Size max_image4detector_size;
    std::unique_ptr<tflite::WorkerPool> fit_pool_;  // null: fits on the caller's thread alone
};

}  // namespace qel
