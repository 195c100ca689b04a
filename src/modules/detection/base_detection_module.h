#pragma once
// The single-stage detector over an inference server: each input item's image is letterboxed
// into the model input, the model gives rows (centre x, centre y, width, height in model input
// pixels, score, then values passed through only in raw output), and the rows become "objects":
// records of "id", "class", "confidence", "score" and "bbox" (fractions of the caller's image,
// clamped to [0, 1]), after the score filter, the suppression and the size filter. A float
// image is read as 0 to 1: blockImage refuses values far outside, and other depths (code
// kDetectorImageDepthCode).
//
// Configuration: "iou_threshold" and "confidence_threshold" (doubles, 0.5), "raw_output" (bool:
// the model's rows go to "body_boxes" instead), "min_size" and "max_size" (any number, 0: none).
// T gives its class label (T::kClassLabel) and its model-key provider.
//
// One run at a time (the block factory's wrapper); every item's data travels in its request.
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "inference/server/processing_server.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "modules/inference_provider_module.h"
#include "utils/rassert/error.h"

namespace qel::modules::BaseDetection {

using Rows = std::vector<std::vector<float>>;

// The rows of batch item `batch_index` of the first output ([batch, N, L], L 6 or 21, 32-bit
// float); anything else fails with code 0x7b64809c (shape) or 0xed26ca12 (type).
Rows parseOutput(const inference::Shapes& shapes, const std::vector<std::int32_t>& types, const unsigned char* output,
                 std::int64_t batch_index);

// The settings of a detector of this base; needBgr is false unless the concrete block sets it.
struct DetectionSettings {
    double iouThreshold = 0.5;
    double confidenceThreshold = 0.5;
    bool rawOutput = false;
    bool needBgr = false;
    double minSize = 0;
    double maxSize = 0;
};

DetectionSettings readDetectionSettings(const data::context::v2::Context& config);
// The letterboxed blob of item["image"] into request ("img_blob", "resize_offset", "image_shape").
void prepareInput(const inference::Shapes& input_shapes, bool need_bgr, data::context::v2::Context& item,
                  data::context::v2::Context& request);
data::context::v2::Context buildObjects(const DetectionSettings& settings, const std::string& label, Rows rows,
                                        const data::context::v2::Context& request);

template <class T>
class BaseDetectionModule : public InferenceProviderModule<T> {
public:
    using Context = data::context::v2::Context;

    BaseDetectionModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server)
        : InferenceProviderModule<T>(config, std::move(server), nullptr, std::make_shared<MultiInputAdapter>()),
          detection(readDetectionSettings(config)) {}
    ~BaseDetectionModule() override { this->waitIdle(); }

    void start(Context& run) override { this->standardStart(run); }
    void finish(Context& run) override { this->standardFinish(run); }

    void preprocessSingle(Context& item, Context& request) override {
        prepareInput(this->getServer()->getInputShapes(), detection.needBgr, item, request);
    }

    void* getInputData(Context& request) override { return request.at("img_blob").get<cv::Mat&>().data; }

    void postprocessSingle(inference::ByteBuffer output, Context& item, Context& request,
                           std::int64_t batch_index) override {
        Rows rows = parseOutput(request.at("output_shapes").get<const inference::Shapes&>(),
                                request.at("output_types").get<const std::vector<std::int32_t>&>(), output.get(),
                                batch_index);
        if (detection.rawOutput) {
            item["body_boxes"] = std::move(rows);
            return;
        }
        item["objects"] = buildObjects(detection, T::kClassLabel, std::move(rows), request);
    }

protected:
    DetectionSettings detection;
};

}  // namespace qel::modules::BaseDetection
