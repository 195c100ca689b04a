/*
 * Prepares a face crop as network input, keeps the resulting feature map, and scales the head
 * network's output to a template vector. The two stages hand data on through the Context: the
 * backbone's preprocess appends an item to "objects@input", its postprocess writes "output_ptr",
 * the head's preprocess puts that map in the first input item, and its postprocess writes
 * "output_data". The backbone must therefore have run on a Context before the head does.
 */
#include "modules/recognition/blocks/template_stages.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/functions/image_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

// Floats of a shape without its first (batch) dimension.
std::int64_t valuesAfterBatch(const std::vector<long long>& shape) {
    // An empty shape counts as 0 floats, and a negative dimension is taken as 0, which makes the
    // whole product 0. For [1, 512, 7, 7] the result is 512 * 7 * 7 = 25088.
    std::int64_t count = shape.empty() ? 0 : 1;
    for (std::size_t i = 1; i < shape.size(); ++i) count *= std::max<long long>(shape[i], 0);
    return count;
}

// The crop of the run Context's face: aligned by its key points, else its box, else the image.
cv::Mat faceCrop(const data::context::v2::Context& context, const cv::Mat& image, int width, int height) {
    if (context.contains("keypoints")) {
        // The transform is requested for the longer side, while the warp writes exactly width by
        // height, so a crop from this path needs no resize in preprocess.
        const cv::Mat transform = getFaceAlignmentTransform(context.at("keypoints"), image, std::max(width, height));
        cv::Mat aligned;
        warpAffineAntialiased(image, aligned, transform, cv::Size(width, height));
        return aligned;
    }
    if (context.contains("bbox")) {
        const data::context::v2::Context& box = context.at("bbox");
        // A corner is its pixel truncated toward zero; one that would truncate beyond the image's
        // edges (a NaN too) is refused before it is made an integer.
        const auto corner = [&](std::size_t i, int side) {
            // The box holds fractions of the image side. With a side of 100, 0.257 gives pixel 25;
            // -0.005 gives -0.5, which truncates to 0, and 1.005 gives 100.5, which truncates to
            // 100, so both still pass. A NaN fails both comparisons.
            const double pixel = box[i].retype_as<double>() * side;
            QEL_ASSERT_EXPLAINED_NOEXPR(pixel > -1 && pixel < side + 1.0, 0x3e9a1c07,
                                        "the face's \"bbox\" lies outside the image or is not finite", "");
            return static_cast<int>(pixel);
        };
        const cv::Point a(corner(0, image.cols), corner(1, image.rows));
        const cv::Point b(corner(2, image.cols), corner(3, image.rows));
        // Compared after truncation, so a box narrower than a pixel is refused too when both
        // corners fall on the same column or row.
        QEL_ASSERT_EXPLAINED_NOEXPR(a.x != b.x && a.y != b.y, 0x3e9a1c08, "the face's \"bbox\" is empty", "");
        // cv::Rect sorts the two corners, so their order does not matter, and its far edge is
        // exclusive, so a corner equal to the image side stays inside. The result is a view on the
        // image's pixels, not a copy.
        return image(cv::Rect(a, b));
    }
    return image;
}

}  // namespace

BackBoneModule::BackBoneModule(const Context& config) : LegacyInferenceModule(config) {}

inference::ModelKeyProvider BackBoneModule::modelKeyProvider() {
    return inference::tableKeyProvider("template_backbone");
}

void BackBoneModule::preprocess(Context& context) {
    const cv::Mat image = blockImage(context.at("image"), 0x3e9a1c01, kByteImageRange);  // raw levels go in
    const std::vector<long long>& shape = server->getInputShapes().at(0);
    QEL_ASSERT_EXPLAINED(shape.size() == 4 && shape[1] > 0 && shape[2] > 0 && shape[3] > 0, 0x3e9a1c02,
                         "the backbone's input must be [batch, channels, height, width]", "");
    const int channels = static_cast<int>(shape[1]), height = static_cast<int>(shape[2]);
    const int width = static_cast<int>(shape[3]);
    cv::Mat crop = faceCrop(context, image, width, height);
    // The crop may share pixels with the source image, so the resize and the widening below write
    // to a new Mat and leave that image unchanged.
    if (crop.cols != width || crop.rows != height) {
        cv::Mat resized;
        cv::resize(crop, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        crop = resized;
    }
    if (crop.channels() == 1 && channels == 3) {
        cv::Mat wide;
        cv::merge(std::vector<cv::Mat>{crop, crop, crop}, wide);
        crop = wide;
    }
    // Checked after the widening, and needed by the split below: the input buffer has room for
    // exactly this number of planes.
    QEL_ASSERT_EXPLAINED(crop.channels() == channels, 0x3e9a1c02,
                         "the image must have " + std::to_string(channels) + " channels, or one", "");
    cv::Mat values;
    crop.convertTo(values, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    inference::ByteBuffer input = inference::allocateBytes(plane * static_cast<std::size_t>(channels) * sizeof(float));
    std::vector<cv::Mat> planes;
    // Each plane is a Mat header over its part of the input buffer, giving a channel-first layout:
    // value (x, y) of channel c lies at c * plane + y * width + x.
    for (int c = 0; c < channels; ++c)
        planes.emplace_back(height, width, CV_32F, reinterpret_cast<float*>(input.get()) + plane * std::size_t(c));
    // The planes already have the size and type that split produces, so it writes straight into
    // the input buffer instead of allocating new ones.
    cv::split(values, planes);
    context["objects@input"].push_back(Context());
    Context& item = context["objects@input"][context["objects@input"].size() - 1];
    item["input_ptr"] = std::move(input);
}

void BackBoneModule::postprocess(inference::ByteBuffer output, Context& context) {
    // Without output, features and any earlier "output_ptr" stay as they were.
    if (!output) return;
    const std::shared_ptr<inference::InferenceSession> session = server->inferSession();
    QEL_ASSERT_EXPLAINED(session->outputTypes().at(0) == inference::kFloat32Type, 0x3e9a1c03,
                         "the backbone must give 32-bit floats", "");
    // The batch dimension is left out, so the map kept below is that of the first batch entry
    // alone.
    features = valuesAfterBatch(session->outputShapes().at(0));
    const std::size_t bytes = static_cast<std::size_t>(features) * sizeof(float);
    inference::ByteBuffer map = inference::allocateBytes(bytes);
    std::memcpy(map.get(), output.get(), bytes);
    context["output_ptr"] = std::move(map);
}

HeadBoneModule::HeadBoneModule(const Context& config) : LegacyInferenceModule(config) {}

inference::ModelKeyProvider HeadBoneModule::modelKeyProvider() { return inference::tableKeyProvider("template_head"); }

std::int64_t HeadBoneModule::inputCount() const { return valuesAfterBatch(server->getInputShapes().at(0)); }

void HeadBoneModule::preprocess(Context& context) {
    // Replaces the input pointer of the first item with the feature map; the backbone's
    // postprocess must have written "output_ptr" by then.
    context["objects@input"][0]["input_ptr"] = context["output_ptr"];
}

void HeadBoneModule::postprocess(inference::ByteBuffer output, Context& context) {
    if (!output) return;
    const std::shared_ptr<inference::InferenceSession> session = server->inferSession();
    const std::vector<long long>& shape = session->outputShapes().at(0);
    // An output of fewer than two dimensions gives n = 0 and so an empty template. The check below
    // keeps n within the floats of one batch entry, so the copy cannot run past them.
    const std::int64_t n = shape.size() >= 2 ? shape[1] : 0;
    QEL_ASSERT_EXPLAINED(session->outputTypes().at(0) == inference::kFloat32Type && n >= 0 &&
                             n <= valuesAfterBatch(shape),
                         0x3e9a1c04, "the head must give 32-bit floats, as many as its output's second dimension", "");
    const auto* values = reinterpret_cast<const float*>(output.get());
    std::vector<float> vector(values, values + n);
    float sum = 0.0f;
    for (const float v : vector) sum = std::fma(v, v, sum);
    // Guards the division: a sum of zero, or a NaN, leaves the values unscaled. For (3, 4) the sum
    // is 25 and f is 0.2, giving (0.6, 0.8).
    if (sum > 0.0f) {
        const float f = static_cast<float>(1.0 / static_cast<double>(std::sqrt(sum)));
        for (float& v : vector) v *= f;
    }
    // Starts from a fresh Context, so nothing of an earlier run's "output_data" remains.
    context["output_data"] = Context();
    context["output_data"]["template_size"] = static_cast<long long>(n);
    context["output_data"]["template"] = std::move(vector);
}

}  // namespace qel::modules
