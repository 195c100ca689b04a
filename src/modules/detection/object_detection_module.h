#pragma once
// The object detection block: common objects (people, vehicles, animals, household items) of
// the 80-class index order, found by a model that decodes its boxes itself.
//
// Each item's image, padded to a square (the border 127 for 8-bit images, 0.5 for float ones,
// in the first channel only, 0 in the others), is resized to the model's side (the square
// itself never made) and laid out planar without scaling; an item's "normalization_type" 1 or
// 2 maps each plane to (v - sub) * mul / div + add. The model gives rows of x1, y1, x2, y2 (model input pixels),
// score and class index; rows of a named class at or above "confidence_threshold" take part in
// one class-agnostic suppression ("iou_threshold", areas truncated to whole pixels) and become
// "objects" records ("id", "class", "score", "confidence", "bbox" as fractions of the image,
// clamped to [0, 1] as the face detectors' are), best first; nothing found leaves an empty
// array. "raw_output" writes every row to "body_boxes" instead.
//
// The model must have a square first input and a float first output of six values a row
// (refused at construction). A class value that is not finite or lies outside the 80 classes is
// skipped like an unnamed class; a row that would be reported with corners or a score that are
// not finite fails the run. A float image is read as 0 to 255 (blockImage refuses values far
// outside). A failed run leaves the caller's Context as it was.
#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "inference/server/processing_server.h"
#include "modules/inference_provider_module.h"

namespace qel::modules {

// The class names by index; the unnamed classes are empty strings.
const std::array<std::string, 80>& objectClassNames();

class ObjectDetectionYOLOXLModule : public InferenceProviderModule<ObjectDetectionYOLOXLModule> {
public:
    using Rows = std::vector<std::vector<float>>;

    ObjectDetectionYOLOXLModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                std::shared_ptr<inference::StatisticsCollector> statistics);
    ~ObjectDetectionYOLOXLModule() override;

    static inference::ModelKeyProvider modelKeyProvider();

    void start(Context& run) override { standardStart(run); }
    void finish(Context& run) override { standardFinish(run); }
    void preprocessSingle(Context& item, Context& request) override;
    void* getInputData(Context& request) override;
    void postprocessSingle(inference::ByteBuffer output, Context& item, Context& request,
                           std::int64_t batch_index) override;

    // Replaces `image` by the square of its larger side, padded with `pad` in the first channel
    // (0 in the others; the odd extra row or column at the bottom or right), scaled to
    // side x side: resampled straight from the image, the padding a constant beyond it, so that
    // a long thin image costs no more than a square one. Returns the left and top padding and
    // the scale (source pixels a model pixel).
    static std::tuple<int, int, double> squareLetterbox(cv::Mat& image, int side, double pad);
    // The planar 1 x C x rows x cols float blob of an image (gray expanded to three channels,
    // 8-bit values unscaled, channels from C on dropped), normalised by type 1 or 2.
    static cv::Mat makeInputBlob(cv::Mat image, int channels, int normalization, int type);
    // The six-value rows of batch item `batch_index`; an output of other than six values a row
    // fails with code 0x7b64809c.
    static Rows readOutputRows(const inference::Shapes& shapes, const unsigned char* output, std::int64_t batch_index);
    static Context buildObjects(const Rows& rows, const std::tuple<int, int, double>& letterbox, int width, int height,
                                float confidence_threshold, float iou_threshold);

private:
    double iouThreshold = 0.5;
    double confidenceThreshold = 0.5;
    bool rawOutput = false;
};

}  // namespace qel::modules
