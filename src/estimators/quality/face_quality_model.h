#pragma once
// How typical a face's local texture is: around the landmarks the LBPH descriptor gives one
// histogram per cell; each modelled cell has a Gaussian (mean and inverse covariance) learnt
// from good faces, and the score is the sum over cells of the negated squared Mahalanobis
// distance (0 best, more negative less typical). A sparse model keeps every k-th cell.
//
// Loading replaces the model; `score` only reads it, so loaded models may score on several
// threads at once.
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "image/image_t.h"
#include "keypoints/qel_keypoints.h"
#include "preprocessors/preprocessor_lbph.h"

namespace qel {

class FaceQualityModel {
public:
    struct AreaGaussian {
        AreaGaussian() = default;
        // From a 1 x n CV_32F mean and an n x n CV_32F inverse covariance, of which only the
        // lower triangle is read.
        AreaGaussian(const cv::Mat& mean, const cv::Mat& inv_cov);

        cv::Mat _mean;  // 1 x n, CV_32F
        // The inverse covariance's lower triangle, row after row: row i holds m_i0 .. m_ii.
        // Half the full matrix, read as one stream.
        std::vector<float> _lower;

        // -(x - mean)^T M (x - mean) for a 1 x n float row x.
        float score(const cv::Mat& data) const;
        // The scores of `count` rows of n floats at once, each equal to score() of the row alone:
        // every matrix row is read once for all of them.
        void scoreRows(const float* const* rows, std::size_t count, float* scores) const;
    };

    // Reads a model file (dense or sparse). The sparse step must be at least 1, matrices
    // must be 32-bit float with a 1 x n mean and an n x n inverse covariance, and the area
    // count must fit in what the stream holds; a refused file leaves the model as it was.
    void load(std::ifstream& file);

    bool empty() const { return !_lbph || _distributions.empty(); }

    float score(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& landmarks) const;
    // The scores of several faces, each equal to score() of the face alone; the Gaussians, the
    // bulk of the work, are read once for all faces.
    std::vector<float> score(const std::vector<std::shared_ptr<imaget::ImageT>>& images,
                             const std::vector<qel::fitter::QelKeyPoints>& landmarks) const;

    std::int32_t sparseK() const { return _sparse_k; }
    const std::vector<AreaGaussian>& distributions() const { return _distributions; }

    // The landmark set a sample's set is scored with, and which layout's model scores it:
    // 21, 31 and 47 points as they are; 101 points by their last 31; 470 points by 21 of them.
    // Any other count fails with 0x39994f86.
    enum class Layout { kFda, kEsr, kLbf };
    static Layout layoutOf(const qel::fitter::QelKeyPoints& landmarks, qel::fitter::QelKeyPoints& scored);

private:
    cv::Ptr<qel::preprocessors::PreprocessorLBPH> _lbph;
    std::vector<AreaGaussian> _distributions;
    std::int32_t _sparse_k = 1;
};

}  // namespace qel
