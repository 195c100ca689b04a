#pragma once
// The ULD engine: two prior-box networks on one input size (the second a masked-face
// detector), run on a letterboxed copy of the image, decoded against the priors of the first
// network's input width and merged by weighted suppression. Loaded from an enciphered model
// file holding the two networks, shared by every handle of an equal key. Detections may run
// at once: each takes a runner (the two networks with their workspace and scratch) of its own,
// and the engine makes another runner from the file's deciphered bytes when every one is busy,
// so adapters of several threads (the trackers of several streams) never wait for each other;
// every runner gives the same boxes. The input is prepared on the settings' thread count.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "config/runtime_settings.h"
#include "cnn/workspace.h"
#include "detector/box_suppression.h"
#include "detector/engine_cache.h"

namespace imaget {
class ImageT;
}

namespace qel::tflite {
class WorkerPool;
}

namespace qel::detector {

// Letterboxing into width x height (pad value 0): the padded image, the left and top offsets
// and the scaled width and height. Empty when a scaled side would be 0 pixels.
struct Letterbox {
    cv::Mat image;
    float left = 0, top = 0, width = 0, height = 0;
};
Letterbox letterbox(const cv::Mat& image, int width, int height);

class UldCNNDetector {
public:
    struct Prior {
        float cx, cy, width, height;  // normalised
    };

    // Reads both networks from the deciphered stream and generates the priors.
    UldCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings);
    ~UldCNNDetector();

    // Runs the first network when gate_first < 1 and the second when gate_second < 1; boxes
    // in image pixels. `threads` above 0 caps the threads of this detection below the settings'.
    std::vector<ScoredBox> detect(const std::shared_ptr<imaget::ImageT>& image, float score_threshold,
                                  float nms_threshold, float gate_first, float gate_second, int threads = 0);

    const std::vector<Prior>& priors() const { return priors_; }
    cv::Size inputSize() const { return {width_, height_}; }
    // Runners made so far: the most detections that ran at once (1 before any).
    std::size_t runnersCount() const;

private:
    struct Runner;

    // Reads both networks of the deciphered bytes into a new runner.
    std::unique_ptr<Runner> makeRunner() const;
    // An idle runner, or a new one when every runner is busy.
    std::unique_ptr<Runner> takeRunner();
    void giveBack(std::unique_ptr<Runner> runner);
    // Appends the boxes of one network run on the prepared input (the letterboxed image's
    // values), in pixels of `image`.
    void detectWithNetwork(cnn::Module& network, const cnn::Tensor& input, cnn::Workspace& workspace,
                           const Letterbox& box, const cv::Size& image, float score_threshold,
                           std::vector<ScoredBox>& boxes) const;
    void generatePriors();
    // The networks' input: the image scaled by `scale` (as cv::resize scales it) into the
    // `placed` rectangle, the padding's value around it; blocks of rows scaled and written on
    // the runner's threads.
    void writeInput(Runner& runner, const cv::Mat& image, float scale, const cv::Rect& placed, float* values) const;

    std::string bytes_;  // the file's deciphered bytes: both networks, for more runners
    cnn::RuntimeSettings settings_;
    int threads_ = 1;  // of the input rows, at most the machine's cores
    std::int32_t width_ = 0, height_ = 0;
    std::vector<Prior> priors_;
    mutable std::mutex runners_lock_;
    std::vector<std::unique_ptr<Runner>> idle_runners_;
    std::size_t runners_count_ = 0;
};

cv::Ptr<UldCNNDetector> loadUldCNNDetector(const EngineKey& key);

using UldEngineHandle = EngineHandle<UldCNNDetector, EngineKey, &loadUldCNNDetector>;

}  // namespace qel::detector
