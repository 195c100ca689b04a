/*
 * Runs the shared engine with the coarse score and overlap thresholds, then applies the adapter's
 * own score threshold and rewrites the remaining detections as DetectedRect records.
 */
#include "detector/blf/blf_adapter.h"

#include "detector/detector_bridge.h"
#include "detector/model_file.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel {

BlfAdapter::BlfAdapter(const std::string& path, const std::string& key_id, const cnn::RuntimeSettings& settings,
                       float coarse_score_threshold, float nms_iou_threshold, float score_threshold)
    : engine_(detector::EngineKey{path, key_id, settings}),
      coarse_score_threshold_(coarse_score_threshold),
      nms_iou_threshold_(nms_iou_threshold),
      score_threshold_(score_threshold) {}

void BlfAdapter::setMinSize(double min_size) { min_size_ = qel::utils::truncateToInt32(min_size); }

bool BlfAdapter::detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool) {
    QEL_ASSERT_BARE(engine_.engine(), 0x2af73ec5);
    const auto detections = engine_.engine()->detect(image, coarse_score_threshold_, nms_iou_threshold_);
    // Cleared only after the engine has returned, so an exception from it leaves the caller's
    // records as they were.
    records.clear();
    for (const auto& d : detections) {
        // A score equal to this threshold stays, while the engine drops one equal to the coarse
        // threshold. Setting this one below the coarse one brings no more faces.
        if (d.score < score_threshold_) continue;
        DetectedRect record;
        record.rect = {d.x, d.y, d.width, d.height};
        record.score = d.score;
        for (std::size_t slot = 0; slot < 4; ++slot) record.points[slot] = d.points[slot];
        // The last two key points change places: slot 4 takes the engine's point 5 and slot 5 its
        // point 4.
        record.points[4] = d.points[5];
        record.points[5] = d.points[4];
        records.push_back(record);
    }
    return true;
}

std::vector<detector::DetectedFace> BlfAdapter::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                       const detector::DetectionParams& params, const cv::Mat&) {
    return detector::detectThroughBridge(*this, image, params, {0xdd59282d, true, true});
}

}  // namespace qel
