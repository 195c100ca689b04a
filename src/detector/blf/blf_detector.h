#pragma once
// The BLF engine: one network scores a fixed list of anchors and regresses a face box and six
// key points for each; candidates are suppressed online while decoding, and each face box is
// derived from the key points. Loaded from an enciphered model file (options, anchors, then
// the network), shared by every adapter of an equal key. One detection at a time (own lock).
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

class BlfCNNDetector {
public:
    // The options record of the file; only the input size and `scores_first` are used.
    struct Options {
        float option_2, option_3;
        std::int32_t input_size_height, input_size_width;
        float option_6, option_7;
        std::int32_t option_8, option_9, option_10, option_11;
        float option_12;
        bool option_13;
        float option_14;
        bool option_15;
        bool scores_first;  // the scores block comes before the regressions block
    };

    struct Anchor {
        float cx, cy, width, height;  // in units of the network input
    };

    struct Detection {
        float score;
        std::int32_t x, y, width, height;
        std::array<cv::Point2f, 6> points;  // key points k0 to k5 in image pixels
    };

    // Reads the options, the anchors and the network from the deciphered stream.
    BlfCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings);

    // A nms_threshold below 0 keeps every candidate above score_threshold, in anchor order.
    std::vector<Detection> detect(const std::shared_ptr<imaget::ImageT>& image, float score_threshold, float nms_threshold);

    const Options& options() const { return options_; }
    const std::vector<Anchor>& anchors() const { return anchors_; }

private:
    struct Candidate {
        float score;
        CornerBox box;                      // normalised to [0, 1]
        std::array<cv::Point2f, 6> points;  // normalised, not clamped
    };

    void readOptions(utils::binaryio::bifstream& stream);
    void decode(const float* scores, const float* regressions, float score_threshold, float nms_threshold,
                std::vector<Candidate>& kept) const;
    Detection faceFromKeyPoints(const Candidate& c, float fx, float fy) const;

    std::mutex run_lock_;
    Options options_;
    float score_clip_ = 100.0f;
    std::vector<Anchor> anchors_;
    cnn::Workspace workspace_;
    cv::Ptr<cnn::Module> network_;
};

cv::Ptr<BlfCNNDetector> loadBlfCNNDetector(const EngineKey& key);

using BlfEngineHandle = EngineHandle<BlfCNNDetector, EngineKey, &loadBlfCNNDetector>;

}  // namespace qel::detector
