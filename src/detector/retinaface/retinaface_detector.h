#pragma once
// The RetinaFace engine: one network run on an image pyramid, three feature levels with two
// anchors per cell decoded into boxes, scores and five points, all scales merged by online
// suppression. Loaded from an enciphered model file (parameter block, then the network);
// each adapter has an engine of its own. One detection at a time (own lock).
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core/types.hpp>

#include "cnn/module.h"
#include "config/runtime_settings.h"
#include "cnn/workspace.h"
#include "detector/box_suppression.h"
#include "detector/engine_cache.h"

namespace imaget {
class ImageT;
}

namespace qel::detector {

class RetinafaceCNNDetector {
public:
    struct Params {
        std::array<std::int32_t, 3> strides;
        std::array<std::array<std::array<std::int32_t, 4>, 2>, 3> anchors;  // level, anchor, x1 y1 x2 y2 in its cell
        std::int32_t min_face_size;
        std::int32_t max_face_size;
        std::int32_t start_face_size;
        float scale_step;
    };

    struct Detection {
        float score;
        std::int32_t x, y, width, height;
        std::array<cv::Point2f, 5> points;  // two eyes (left, right), nose, two mouth corners
    };

    // Reads the parameter block and the network from the deciphered stream.
    RetinafaceCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings);

    // Sizes below 1 are fractions of the image width. A nms_iou_threshold below 0 keeps every
    // candidate; a memory_limit of 0 or less sets no limit on the size of a pyramid step.
    std::vector<Detection> detect(const std::shared_ptr<imaget::ImageT>& image, float min_size, float max_size,
                                  float coarse_score_threshold, float nms_iou_threshold, float memory_limit);

    const Params& params() const { return params_; }

private:
    struct Candidate {
        float score;
        CornerBox box;
        std::array<cv::Point2f, 5> points;
    };

    void detectAtScale(const cv::Mat& bgr, float scale, float coarse_score_threshold, float nms_iou_threshold,
                       float memory_limit, std::vector<Candidate>& results);
    void decodeLevel(int level, const std::vector<int>& shape, const float* scores, const float* boxes, const float* points,
                     float factor, float coarse_score_threshold, float nms_iou_threshold, std::vector<Candidate>& results) const;

    std::mutex run_lock_;
    Params params_;
    std::vector<std::int32_t> output_order_;
    cv::Ptr<cnn::Module> network_;
    cnn::Workspace workspace_;
};

cv::Ptr<RetinafaceCNNDetector> loadRetinafaceCNNDetector(const UniqueEngineKey& key);

using RetinafaceEngineHandle = EngineHandle<RetinafaceCNNDetector, UniqueEngineKey, &loadRetinafaceCNNDetector>;

}  // namespace qel::detector
