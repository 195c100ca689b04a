/*
 * Prepares images for a detector and turns its output rows back into labelled objects.
 * prepareInput fits the image to the network and records in the request how it was fitted and how
 * large it was; parseOutput copies one image's rows out of the batch; buildObjects filters those
 * rows and uses the recorded values to map boxes to fractions of the original image. The request
 * must therefore be kept from the first step to the last.
 */
#include "modules/detection/base_detection_module.h"

#include <algorithm>

#include "detector/box_suppression.h"

namespace qel::modules::BaseDetection {

using data::context::v2::Context;

Rows parseOutput(const inference::Shapes& shapes, const std::vector<std::int32_t>& types, const unsigned char* output,
                 std::int64_t batch_index) {
    const bool shaped = !shapes.empty() && shapes[0].size() == 3 && shapes[0][1] >= 0;
    // Zeros stand in for a bad shape, so the length test below rejects it without reading missing
    // extents.
    const long long rows = shaped ? shapes[0][1] : 0, length = shaped ? shapes[0][2] : 0;
    if (!shaped || (length != 6 && length != 21)) utils::rassert::failWithText("unsupported output shape", 0x7b64809c);
    if (types.empty() || types[0] != inference::kFloat32Type) throw utils::rassert::Error(0xed26ca12, "unsupported output type");
    // Rows of one image are contiguous: with 100 rows of 6 values, image 2 starts at float 1200.
    // The caller must keep `batch_index` within the batch.
    const auto* values = reinterpret_cast<const float*>(output) + rows * length * batch_index;
    Rows result(static_cast<std::size_t>(rows));
    for (long long i = 0; i < rows; ++i)
        result[static_cast<std::size_t>(i)].assign(values + i * length, values + (i + 1) * length);
    return result;
}

DetectionSettings readDetectionSettings(const Context& config) {
    DetectionSettings read;
    read.iouThreshold = config.get<double>("iou_threshold", 0.5);
    read.confidenceThreshold = config.get<double>("confidence_threshold", 0.5);
    read.rawOutput = config.get<bool>("raw_output", false);
    read.minSize = config.getRetypedOrDefault<double>("min_size", 0);
    read.maxSize = config.getRetypedOrDefault<double>("max_size", 0);
    return read;
}

void prepareInput(const inference::Shapes& input_shapes, bool need_bgr, Context& item, Context& request) {
    const Context& image_form = imageEntry(item);
    cv::Mat image = blockImage(image_form, kDetectorImageDepthCode, kUnitImageRange);
    const std::vector<long long>& shape = input_shapes.at(0);
    const auto channels = static_cast<int>(shape.at(1));
    const auto height = static_cast<int>(shape.at(2)), width = static_cast<int>(shape.at(3));
    // The shape lists height before width, while letterbox takes width first.
    const std::tuple<int, int, double> offset = letterbox(image, width, height);
    request["img_blob"] = blobFromImage(image, channels, need_bgr, CV_32F);
    request["resize_offset"] = offset;
    // Taken from the stored entry, not from the fitted `image`, because boxes are mapped back to
    // the original size.
    request["image_shape"] = image_form.at("shape");
}

Context buildObjects(const DetectionSettings& settings, const std::string& label, Rows rows, const Context& request) {
    Rows boxes;
    std::vector<float> scores;
    for (const std::vector<float>& row : rows) {
        // The negated test also drops a row whose confidence is NaN.
        if (!(double(row[4]) >= settings.confidenceThreshold)) continue;
        const float cx = row[0], cy = row[1], w = row[2], h = row[3];
        // Centre and size become corners: 100, 80, 40, 20 gives 80, 70, 120, 90. `boxes` and
        // `scores` grow together, so one index serves both.
        boxes.push_back({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2});
        scores.push_back(row[4]);
    }
    std::vector<int> kept;
    detector::greedyNms(boxes, scores, kept, 0, 0, static_cast<float>(settings.iouThreshold), 1);

    const auto& [x_offset, y_offset, scale] = request.at("resize_offset").get<const std::tuple<int, int, double>&>();
    const Context& image_shape = request.at("image_shape");
    const auto height = static_cast<int>(image_shape.at(0).get<long long>());
    const auto width = static_cast<int>(image_shape.at(1).get<long long>());
    Context objects = Context::createArray();
    objects.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const auto c = static_cast<std::size_t>(kept[k]);
        Context object;
        // Numbered before the size check, so a dropped box leaves a gap in the ids.
        object["id"] = static_cast<long long>(k);
        object["class"] = label;
        object["confidence"] = double(scores[c]);
        object["score"] = double(scores[c]);
        const std::vector<float>& box = boxes[c];
        const double sides[4] = {double(width), double(height), double(width), double(height)};
        const int offsets[4] = {x_offset, y_offset, x_offset, y_offset};
        Context bbox = Context::createArray();
        for (int i = 0; i < 4; ++i) {
            // The offset is subtracted after scaling, so it is in original pixels. With scale 2, y
            // offset 280 and height 720, a y of 320 maps to (640 - 280) / 720 = 0.5.
            const auto mapped = static_cast<float>((box[std::size_t(i)] * scale - offsets[i]) / sides[i]);
            bbox.push_back(edgeWithinImage(double(mapped)));
        }
        object["bbox"] = std::move(bbox);
        if (checkBoxSize(object, width, height, settings.minSize, settings.maxSize)) objects.push_back(std::move(object));
    }
    return objects;
}

}  // namespace qel::modules::BaseDetection
