#pragma once
// The landmark-based LBPH descriptor of a face: around the landmarks of four facial areas it
// cuts square cells at several scales and concatenates their local binary pattern histograms
// (area, then scale pass, landmark, cell row, cell column, bin).
//
// A preprocessor changes only in `load`; `preprocess` only reads it, so any number of threads
// may run `preprocess` on one preprocessor while nothing loads into it.
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "image/image_t.h"
#include "keypoints/qel_keypoints.h"
#include "preprocessors/lbph_extractor.h"

namespace qel::preprocessors {

class IPreprocessor {
public:
    virtual cv::Mat preprocess(const std::shared_ptr<imaget::ImageT>& image, const cv::Point2f& a,
                               const cv::Point2f& b) const = 0;
    virtual cv::Mat preprocess(const std::shared_ptr<imaget::ImageT>& image,
                               const qel::fitter::QelKeyPoints& landmarks) const = 0;
    virtual ~IPreprocessor();
    virtual void save(std::ofstream& file) const = 0;
    virtual void load(std::ifstream& file) = 0;
};

class PreprocessorLandmarkBased {
public:
    virtual ~PreprocessorLandmarkBased();
};

// Landmark sets of 47, 31, 21 and 470 points are known (by their count); any other count fails
// with code 0xcd304289 in every operation that needs the set's areas.
class PreprocessorLBPH : public IPreprocessor, public PreprocessorLandmarkBased {
public:
    // Where one cell's histogram lies in the descriptor (range {first column, 0, length, 1}),
    // its area, scale pass and normalised centre.
    struct CellDescription {
        cv::Rect range;
        std::int32_t area = 0;
        std::int32_t scale = 0;
        float x = 0;
        float y = 0;
    };

    PreprocessorLBPH(bool uniform, bool sqrt);
    ~PreprocessorLBPH() override;

    // Throws std::runtime_error: this descriptor needs landmarks.
    cv::Mat preprocess(const std::shared_ptr<imaget::ImageT>& image, const cv::Point2f& a,
                       const cv::Point2f& b) const override;
    cv::Mat preprocess(const std::shared_ptr<imaget::ImageT>& image,
                       const qel::fitter::QelKeyPoints& landmarks) const override;
    // The 1 x D descriptor (CV_32FC1 square roots of the counts with `sqrt`, else CV_8UC1
    // counts). `descriptions`, when given, is cleared and gets one record per cell.
    cv::Mat preprocess(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& landmarks,
                       std::vector<CellDescription>* descriptions) const;

    void save(std::ofstream& file) const override;
    // Reads the full record or the short one (flags only, defaults for the geometry). The
    // geometry is checked before anything changes: a refused or broken record leaves the
    // preprocessor as it was.
    void load(std::ifstream& file) override;

    // Scale passes and cells.
    struct Geometry {
        float scale = 1.0f;         // scale of the first pass
        float scale_factor = 0.8f;  // from one pass's scale to the next
        std::int32_t scales_count = 5;
        std::int32_t cell_size = 10;  // cell step in pixels of the normalised image
        std::int32_t cell_begin = -2;  // cell offsets from a landmark, in cells: begin..end - 1
        std::int32_t cell_end = 2;
    };

    bool uniform() const { return _uniform; }
    bool sqrt() const { return _sqrt; }
    const Geometry& geometry() const { return _geometry; }

private:
    cv::Ptr<LBPHExtractor> _extractor;
    bool _sqrt;
    bool _uniform;
    Geometry _geometry;
};

// Helpers on a landmark set's areas.
std::int32_t getAreasCount(const qel::fitter::QelKeyPoints& landmarks);
// M: the number of landmarks around which cells are cut, over all areas.
std::int32_t getLandmarksCount(const qel::fitter::QelKeyPoints& landmarks);
// 2 x 3 CV_32FC1 similarity taking the area's anchors to (-w/2, 0) and (w/2, 0), w = its
// base size times `scale`.
cv::Mat getAreaTransform(const qel::fitter::QelKeyPoints& landmarks, std::int32_t area_index, float scale);
std::vector<cv::Point2f> getAreaPoints(const qel::fitter::QelKeyPoints& landmarks, std::int32_t area_index);

}  // namespace qel::preprocessors
