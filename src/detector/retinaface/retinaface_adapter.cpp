/*
 * Turns the engine's detections into DetectedRect records and passes the DetectedFace form of the
 * call to a bridge, along with this adapter. The engine filters by the coarse score; the final
 * threshold is applied here, so setThreshold takes effect without a reload. The records are
 * cleared after the engine returns, so an exception from it leaves the caller's list as it was.
 */
#include "detector/retinaface/retinaface_adapter.h"

#include <cmath>

#include "detector/detector_bridge.h"
#include "detector/model_file.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel {

RetinafaceAdapter::RetinafaceAdapter(const std::string& path, const std::string& key_id,
                                     const cnn::RuntimeSettings& settings, float min_size, float max_size,
                                     float coarse_score_threshold, float nms_iou_threshold, float score_threshold,
                                     float memory_limit)
    : engine_(detector::UniqueEngineKey({path, key_id, settings})),
      min_size_(min_size),
      max_size_(max_size),
      coarse_score_threshold_(coarse_score_threshold),
      nms_iou_threshold_(nms_iou_threshold),
      score_threshold_(score_threshold),
      memory_limit_(memory_limit) {}

bool RetinafaceAdapter::detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool) {
    QEL_ASSERT_BARE(engine_.engine(), 0x2af73ec5);
    const auto detections = engine_.engine()->detect(image, min_size_, max_size_, coarse_score_threshold_,
                                                     nms_iou_threshold_, memory_limit_);
    records.clear();
    for (const auto& d : detections) {
        if (d.score < score_threshold_) continue;
        DetectedRect record;
        record.score = d.score;
        record.eyes_flag = record.points_flag = true;
        record.points[0] = d.points[0];
        record.points[1] = d.points[1];
        record.points[2] = d.points[2];
        // The mouth corners change places: the engine's fifth point goes to slot 6 and its fourth
        // to slot 7.
        record.points[6] = d.points[4];
        record.points[7] = d.points[3];
        const cv::Point2f* p = d.points.data();
        // Direction from mouth to eyes: 0 degrees when the eyes are straight above, 90 when they
        // lie level to the right. Sums serve as well as means, since atan2 depends on the ratio.
        const float roll = static_cast<float>(
            std::atan2((p[0].x + p[1].x) - (p[3].x + p[4].x), (p[3].y + p[4].y) - (p[0].y + p[1].y)) * 57.29577951308232);
        record.angle_flag = true;
        record.angle = roll;
        // Blends the sides by the roll: at 45 degrees c is 0.75, so 100 x 140 becomes 110 x 130.
        // The top left corner stays.
        const float c = (180 - std::abs(roll)) / 180;
        const float w = static_cast<float>(d.width), h = static_cast<float>(d.height);
        record.rect = {d.x, d.y, qel::utils::truncateToInt32(w * c + h * (1 - c)), qel::utils::truncateToInt32(h * c + w * (1 - c))};
        records.push_back(record);
    }
    return true;
}

std::vector<detector::DetectedFace> RetinafaceAdapter::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                              const detector::DetectionParams& params, const cv::Mat&) {
    return detector::detectThroughBridge(*this, image, params, {0x30091fd7});
}

}  // namespace qel
