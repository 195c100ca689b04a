#pragma once
// The 2D liveness variant "the_one": the face, turned upright, is set small in the middle of an
// attack-object detector's input; FAKE as soon as one detection of enough score covers enough
// of the box spanned by the warped landmarks.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "liveness/liveness_2d_estimator.h"

namespace imaget {
class ImageT;
}
namespace qel::detector {
struct MRCNNBox;
}

namespace murn::vultex {

// What the variant needs of its detector: the Mask R-CNN detector of the model file in use.
class AttackObjectDetector {
public:
    virtual ~AttackObjectDetector() = default;
    virtual cv::Size inputSize() const = 0;
    // Boxes in input pixels; class 1 is the attack object.
    virtual std::vector<qel::detector::MRCNNBox> run(const std::shared_ptr<imaget::ImageT>& image) const = 0;
};

class Liveness2DEstimatorV1 : public Liveness2DEstimator {
public:
    // Keys: liveness_2d_data (model file under `root`), liveness_2d_impl (its key name),
    // liveness_2d_iou_threshold and liveness_2d_score_threshold in (0, 1), the runtime keys;
    // liveness_2d_num_threads, when not 0, is taken as num_threads with a warning.
    Liveness2DEstimatorV1(const ConfigWithOverrides& config, const std::string& root);
    ~Liveness2DEstimatorV1() override;

    // REAL with 1 when no attack object is found, else FAKE with 0.
    Result estimateLiveness(const RawSample& sample) const override;

    struct Detections {
        bool attack_found;
        float score;
    };
    // The share of the landmark box a detection covers is compared with `iou_threshold`, its
    // score with `score_threshold` (both inclusive); detections are examined in order and the
    // first qualifying one ends the search. A detection of another class examined fails.
    static Detections estimateByDetections(const RawSample& sample, const AttackObjectDetector& detector,
                                           float iou_threshold, float score_threshold);

private:
    float _iou_threshold = 0;
    float _score_threshold = 0;
    std::shared_ptr<AttackObjectDetector> _detector;
};

}  // namespace murn::vultex
