#pragma once
// The LBF face detector engine: a soft cascade of small binary trees whose split tests compare
// the normalised difference of two pixels placed by a mean face shape, then a verification
// network that scores each grouped face and places its eye points.
//
// Built only by the loader (lbf_detector_loader.h) and shared through the process-wide cache:
// a loaded detector is never modified, so any number of threads may detect with one at once.
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "detector/face_detector.h"
#include "fitter/lbf/lbf_params.h"
#include "fitter/lbf/npd_table.h"
#include "fitter/lbf/random_tree.h"

namespace qel::detector {

class LBFDetector : public FaceDetector {
public:
    // The verification network (one N x N input channel; 6 or 12 outputs: two class values,
    // then two or five points in crop pixels).
    struct Verifier {
        cv::Ptr<cnn::Module> net;
        std::int32_t input_side = 0;

        // Face-class probability of an N x N 8-bit crop; `points` gets the crop's points.
        float run(const cv::Mat& crop, std::vector<cv::Point2f>& points) const;
        // The crop of `rect` turned by `angle` (radians), scored; points in image coordinates.
        float scoreRect(const cv::Mat& gray, const cv::Rect& rect, float angle, std::vector<cv::Point2f>& points) const;
    };

    // Search angles (radians) around a base angle: 20 degrees apart from `start` to `end`.
    struct AngleSet {
        AngleSet(float base_angle, int start_degrees, int end_degrees);

        float base_angle;
        std::vector<float> angles;
        std::vector<float> sins;
        std::vector<float> coss;
    };

    LBFDetector();

    // Reads the detector file; see lbf_detector.cpp for the layout. Fails with an engine error
    // on any fault of the file.
    void load(const std::string& path);

    std::vector<DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image, const DetectionParams& params,
                                     const cv::Mat& mask) override;
    bool checkFace(const std::shared_ptr<imaget::ImageT>& image, const cv::Point2f& left_eye,
                   const cv::Point2f& right_eye, const DetectionParams& params) override;

    const lbf::Params& parameters() const { return params; }
    const std::vector<lbf::RandomTree>& trees() const { return rtrees; }
    const lbf::NpdTable& npdTable() const { return npd_table; }
    const Verifier& verification() const { return verifier; }

private:
    struct CascadeResult {
        bool accepted = false;
        std::int32_t passed = 0;
        float score = 0;
    };

    void loadTrees(std::ifstream& in_rtree);
    void loadVerifier(std::istream& in);
    CascadeResult runCascade(const cv::Mat& gray, float x, float y, float w, float h, float s, float c) const;

    lbf::Params params;
    std::vector<lbf::RandomTree> rtrees;
    const lbf::NpdTable& npd_table;
    Verifier verifier;
};

}  // namespace qel::detector
