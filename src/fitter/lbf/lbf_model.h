#pragma once
// The LBF regression model: parameter blocks, cascade stages of random forests (node offsets
// and thresholds per landmark and tree), regression weights per stage and the 3-D reference
// points of the head pose. Read once from the model section of a fitter file; every count and
// index the fit relies on is checked at load, so a loaded model is consistent.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "fitter/lbf/lbf_params.h"

namespace qel::utils::binaryio {
class bifstream;
}

namespace qel::lbf {

struct Stage {
    // Per landmark: entry 0 unused, tree k's nodes at k * node_count + 1 ... (k + 1) * node_count,
    // in heap order. Offsets (x1, y1, x2, y2) in the normalised face frame.
    std::vector<std::vector<cv::Vec4f>> features;
    std::vector<std::vector<float>> thresholds;
    std::int32_t num_points = 0;
    std::int32_t tree_count = 0;
    std::int32_t tree_depth = 0;
    std::int32_t node_count = 0;
    std::int32_t leaf_count = 0;
};

// Deepest tree the model reader accepts.
constexpr std::int32_t kMaxTreeDepth = 20;
// Reference points the head pose can pair with landmarks.
constexpr std::size_t kMaxReferencePoints = 8;

class LbfModel {
public:
    // Reads the model section; a failed read leaves a partly filled model to discard.
    void read(std::istream& in);
    void read(utils::binaryio::bifstream& in);
    Params getParams() const { return params; }

    // The cascade on a byte image (one byte per pixel, or three with `bgr` or `rgb`): the mean
    // shape placed in `box` (left, top, width, height) and turned by `angle` radians about
    // `centre` (the box centre when none), moved stage by stage. Returns one point per point
    // of the mean shape, in image coordinates. Reads the model only.
    std::vector<cv::Point2f> fit(const cv::Mat& image, const cv::Rect2f& box, const std::optional<cv::Point2f>& centre,
                                 bool bgr, bool rgb, float angle) const;

    std::vector<Stage> stages;
    // Per stage, per output point: x at 2e and y at 2e + 1 for global leaf e.
    std::vector<std::vector<std::vector<float>>> regression_weights;
    Params params;
    Params pose_params;
    std::vector<cv::Point3f> reference_points;

private:
    // The linear part of the current similarity, scaled by the box width (a, b) and height (c, e).
    struct FrameScale {
        float a, b, c, e;
    };
    void computeLeaves(std::size_t stage, const cv::Mat& image, bool bgr, bool rgb, const std::vector<cv::Point2f>& shape,
                       const FrameScale& scale, std::vector<std::int32_t>& leaves) const;
    void applyStage(std::size_t stage, const std::vector<std::int32_t>& leaves, const FrameScale& scale,
                    std::vector<cv::Point2f>& shape) const;
    void readForest(utils::binaryio::bifstream& in);
    void readRegression(utils::binaryio::bifstream& in);
    void readReferencePoints(utils::binaryio::bifstream& in);
};

}  // namespace qel::lbf
