/*
 * Runs one to three engines on the same image, depending on the smallest face wanted, and merges
 * what they find. The engines fill separate result lists, which are joined in engine order,
 * suppressed once more across engines, cut by the final score threshold and cleared of parts of
 * faces. That order matters: a box below the threshold cannot pass for a face that swallows a
 * stronger one. The caller's records are replaced only at the end.
 */
#include "detector/uld/uld_adapter.h"

#include <algorithm>
#include <thread>

#include "cnn/tflite/interpreter/worker_pool.h"
#include "detector/detector_bridge.h"
#include "detector/model_file.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel {

// threads_ must stay declared before sides_, whose initialiser reads it. The inner maximum covers
// a hardware_concurrency of 0, which means unknown.
UldAdapter::UldAdapter(const std::string& path1, const std::string& path2, const std::string& path3,
                       const std::string& key_id1, const std::string& key_id2, const std::string& key_id3,
                       const cnn::RuntimeSettings& settings, int use_old_type_nms, float coarse_score_threshold,
                       float nms_iou_threshold, float mask_score_threshold, float score_threshold, float min_size)
    : first_(detector::EngineKey{path1, key_id1, settings}),
      second_(detector::EngineKey{path2, key_id2, settings}),
      third_(detector::EngineKey{path3, key_id3, settings}),
      threads_(std::clamp(settings.num_threads, 1,
                          static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))),
      sides_(threads_ >= 3 ? std::make_unique<tflite::WorkerPool>(2) : nullptr),
      min_size_(min_size),
      nms_iou_threshold_(nms_iou_threshold),
      coarse_score_threshold_(coarse_score_threshold),
      mask_score_threshold_(mask_score_threshold),
      score_threshold_(score_threshold),
      nms_type_(use_old_type_nms ? 2 : 1) {}

// Defined here because the header merely forward-declares WorkerPool, and the unique_ptr needs the
// complete type to delete it.
UldAdapter::~UldAdapter() = default;

bool UldAdapter::detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool) {
    QEL_ASSERT_BARE(image, 0x75ac89a9);
    float smallest = min_size_;
    // A minimum of 0.05 on a 1920 pixel wide image means 96 pixels, which adds the second engine
    // but not the third.
    if (smallest <= 1) smallest *= static_cast<float>(image->cols);
    std::vector<const detector::UldEngineHandle*> engines = {&first_};
    if (smallest <= 120) engines.push_back(&second_);
    if (smallest <= 60) engines.push_back(&third_);
    for (const detector::UldEngineHandle* handle : engines) QEL_ASSERT_BARE(handle->engine(), 0x2af73ec5);
    std::vector<std::vector<detector::ScoredBox>> found(engines.size());
    // Each call writes its own element of the presized list, so both sides can run at once without
    // a lock. The score and mask thresholds serve as the engine's gates: at 1 or above, the
    // matching network is skipped.
    const auto run = [&](std::size_t i, int threads) {
        found[i] = engines[i]->engine()->detect(image, coarse_score_threshold_, nms_iou_threshold_, score_threshold_,
                                                mask_score_threshold_, threads);
    };
    if (sides_ && engines.size() > 1) {
        std::size_t largest = 0;
        for (std::size_t i = 1; i < engines.size(); ++i)
            if (engines[i]->engine()->inputSize().area() >= engines[largest]->engine()->inputSize().area()) largest = i;
        // Eight threads split into 6 and 2, three into 2 and 1.
        const int side_threads = std::max(1, threads_ / 4);
        tflite::runEach(sides_.get(), 2, [&](int side) {
            if (side == 0) return run(largest, threads_ - side_threads);
            for (std::size_t i = 0; i < engines.size(); ++i)
                if (i != largest) run(i, side_threads);
        });
    } else {
        // A thread count of 0 lets the engine use its pool's full capacity.
        for (std::size_t i = 0; i < engines.size(); ++i) run(i, 0);
    }
    std::vector<detector::ScoredBox> boxes;
    for (const auto& boxes_of_engine : found) boxes.insert(boxes.end(), boxes_of_engine.begin(), boxes_of_engine.end());
    std::vector<detector::ScoredBox> merged;
    // Each engine has already merged its own boxes; this pass joins the same face found by several
    // engines.
    detector::nmsBoxes(boxes, merged, nms_type_, nms_iou_threshold_);
    std::vector<detector::ScoredBox> faces;
    for (const detector::ScoredBox& b : merged)
        if (b.score >= score_threshold_) faces.push_back(b);
    detector::dropPartsOfFaces(faces, detector::kPartOfFaceShare);
    records.clear();
    for (const detector::ScoredBox& b : faces) {
        DetectedRect record;
        // Unlike RetinafaceAdapter's inclusive corners, these sides are plain differences.
        record.rect = {qel::utils::truncateToInt32(b.box.x1), qel::utils::truncateToInt32(b.box.y1),
                       qel::utils::truncateToInt32(b.box.x2 - b.box.x1), qel::utils::truncateToInt32(b.box.y2 - b.box.y1)};
        record.score = b.score;
        records.push_back(record);
    }
    return true;
}

std::vector<detector::DetectedFace> UldAdapter::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                       const detector::DetectionParams& params, const cv::Mat&) {
    return detector::detectThroughBridge(*this, image, params, {0x5f84a541});
}

}  // namespace qel
