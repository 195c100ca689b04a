/*
 * Runs a network that outputs finished boxes and turns its rows into "objects" records. For each
 * item, preprocessSingle letterboxes the image and leaves the blob and the letterbox geometry in
 * the request, getInputData hands out the blob's memory, and postprocessSingle uses the same
 * geometry to map boxes back onto the source image. The request must therefore live from
 * preprocessing to postprocessing. Model shapes are checked once, in the constructor; the static
 * helpers keep no state between calls.
 */
#include "modules/detection/object_detection_module.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detector/box_suppression.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using data::context::v2::Context;

constexpr std::uint32_t kNotSquareCode = 0x0b1e0c01;
constexpr std::uint32_t kOutputCode = 0x0b1e0c02;
constexpr std::uint32_t kNormalizationChannelsCode = 0x0b1e0c03;
constexpr std::uint32_t kImageChannelsCode = 0x0b1e0c04;
constexpr std::uint32_t kNotFiniteRowCode = 0x0b1e0c05;

// Indices not listed below stay empty strings, which classOf() turns into null: a row of class 4
// is dropped, one of class 2 becomes "car".
std::array<std::string, 80> makeClassNames() {
    std::array<std::string, 80> names;
    const std::pair<int, const char*> named[] = {
        {0, "body"},           {1, "bicycle"},       {2, "car"},         {3, "motorcycle"},    {5, "bus"},
        {6, "train"},          {7, "truck"},         {9, "traffic_light"}, {10, "fire_hydrant"}, {11, "stop_sign"},
        {14, "bird"},          {15, "cat"},          {16, "dog"},        {17, "horse"},        {18, "sheep"},
        {19, "cow"},           {21, "bear"},         {24, "backpack"},   {25, "umbrella"},     {26, "handbag"},
        {28, "suitcase"},      {32, "sports_ball"},  {34, "baseball_bat"}, {36, "skateboard"}, {38, "tennis_racket"},
        {39, "bottle"},        {40, "wine_glass"},   {41, "cup"},        {42, "fork"},         {43, "knife"},
        {63, "laptop"},        {67, "phone"},        {73, "book"},       {76, "scissors"},
    };
    for (const auto& [index, name] : named) names[std::size_t(index)] = name;
    return names;
}

const qel::utils::NeverDestroyed<const std::array<std::string, 80>> kClassNames(makeClassNames());

// Per normalisation type and plane: sub, mul, div, add.
constexpr double kNormalization[2][3][4] = {
    {{83.89500000000001, 61.64344815, 29.835, 103.67971527},
     {87.21000000000001, 60.78949902, 32.895, 113.73006226},
     {90.015, 62.03317495, 35.955, 119.69936721}},
    {{125.205, 61.64344815, 51.765, 103.67971527},
     {127.755, 60.78949902, 51.0, 113.73006226},
     {128.775, 62.03317495, 51.510000000000005, 119.69936721}},
};

// The name of a row's class value, or null for a value that names no class.
const std::string* classOf(float value) {
    // The range test must precede the cast, since converting an out-of-range float to int is
    // undefined. The cast truncates toward zero, so -0.4 counts as class 0 and 79.6 as class 79,
    // while -1 and 80 are refused.
    if (!std::isfinite(value) || !(value > -1.0f && value < 80.0f)) return nullptr;
    const std::string& name = (*kClassNames)[std::size_t(int(value))];
    return name.empty() ? nullptr : &name;
}

}  // namespace

const std::array<std::string, 80>& objectClassNames() { return *kClassNames; }

ObjectDetectionYOLOXLModule::ObjectDetectionYOLOXLModule(const Context& config,
                                                         std::shared_ptr<inference::ProcessingServer> server,
                                                         std::shared_ptr<inference::StatisticsCollector> statistics)
    : InferenceProviderModule(config, std::move(server), std::move(statistics), std::make_shared<MultiInputAdapter>()) {
    const inference::Shapes& inputs = getServer()->getInputShapes();
    if (inputs.empty() || inputs[0].size() != 4 || inputs[0][2] != inputs[0][3] || inputs[0][2] < 1 || inputs[0][1] < 1)
        utils::rassert::failWithText("the object detector's model input must be square", kNotSquareCode);
    const auto session = getServer()->inferSession();
    const inference::Shapes& outputs = session->outputShapes();
    // The row count, the middle dimension, is not checked here; readOutputRows() takes it from the
    // output shapes stored in the request.
    if (outputs.empty() || outputs[0].size() != 3 || outputs[0][2] != 6 || session->outputTypes().empty() ||
        session->outputTypes()[0] != inference::kFloat32Type)
        utils::rassert::failWithText("the object detector's model output must be float rows of six values",
                                     kOutputCode);
    iouThreshold = config.get<double>("iou_threshold", 0.5);
    confidenceThreshold = config.get<double>("confidence_threshold", 0.5);
    rawOutput = config.get<bool>("raw_output", false);
}

// The wait belongs in this destructor: after it, the members and overrides of this class are gone
// for any work still running.
ObjectDetectionYOLOXLModule::~ObjectDetectionYOLOXLModule() { waitIdle(); }

inference::ModelKeyProvider ObjectDetectionYOLOXLModule::modelKeyProvider() {
    return inference::tableKeyProvider("object_detection");
}

// A 1920 x 1080 image with side 640 gives a = 1920, left 0, top 420 and scale 3. The source
// rectangle then starts at (0, -420), which centres the image in the square.
std::tuple<int, int, double> ObjectDetectionYOLOXLModule::squareLetterbox(cv::Mat& image, int side, double pad) {
    const int a = std::max(image.cols, image.rows);
    const int top = (a - image.rows) / 2, left = (a - image.cols) / 2;
    image = resizeExtendedArea(image, cv::Rect(-left, -top, a, a), cv::Size(side, side), cv::Scalar(pad, 0, 0, 0));
    return {left, top, double(a) / side};
}

// `image` is a by-value header and each conversion allocates a buffer for the new type, so the
// caller's pixels stay unchanged. Gray is expanded before the channel check, which lets a
// one-channel image feed a three-channel model.
cv::Mat ObjectDetectionYOLOXLModule::makeInputBlob(cv::Mat image, int channels, int normalization, int type) {
    if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    if (image.depth() == CV_8U) image.convertTo(image, CV_32F);
    if (image.channels() < channels)
        utils::rassert::failWithText("the image has fewer channels than the object detector's model", kImageChannelsCode);
    // Any type other than 1 or 2 leaves the values as they are. The table holds three planes, so a
    // fourth channel would index past it.
    const bool normalized = normalization == 1 || normalization == 2;
    if (normalized && channels > 3)
        utils::rassert::failWithText("a normalization type needs a model of at most 3 channels",
                                     kNormalizationChannelsCode);
    const int dims[4] = {1, channels, image.rows, image.cols};
    cv::Mat blob(4, dims, type);
    std::vector<cv::Mat> planes;
    std::vector<int> from_to;
    for (int c = 0; c < channels; ++c) {
        // Each plane is a header over the blob's own memory, so mixChannels below fills the blob
        // directly. It copies without converting, so `type` must match the image's float depth.
        planes.emplace_back(image.rows, image.cols, type, blob.ptr<float>(0, c));
        from_to.insert(from_to.end(), {c, c});
    }
    cv::mixChannels(&image, 1, planes.data(), planes.size(), from_to.data(), std::size_t(channels));
    if (!normalized) return blob;
    for (int c = 0; c < channels; ++c) {
        const double* k = kNormalization[normalization - 1][c];
        // Folds (v - sub) * mul / div + add into one multiply and one add per value. For type 1,
        // plane 0, scale is about 2.066 and shift about -69.66, so 83.895 maps to about 103.68.
        const double scale = k[1] / k[2], shift = k[3] - k[0] * k[1] / k[2];
        float* values = planes[std::size_t(c)].ptr<float>();
        const std::size_t count = planes[std::size_t(c)].total();
        for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(values[i] * scale + shift);
    }
    return blob;
}

void ObjectDetectionYOLOXLModule::preprocessSingle(Context& item, Context& request) {
    const std::vector<long long>& shape = getServer()->getInputShapes().at(0);
    const auto side = static_cast<int>(shape.at(2)), channels = static_cast<int>(shape.at(1));
    cv::Mat image = blockImage(item.at("image"), kDetectorImageDepthCode, kByteImageRange);
    if ((image.channels() == 1 ? 3 : image.channels()) < channels)
        utils::rassert::failWithText("the image has fewer channels than the object detector's model", kImageChannelsCode);
    const std::tuple<int, int, double> offset = squareLetterbox(image, side, image.depth() == CV_8U ? 127.0 : 0.5);
    int normalization = 0;
    // Only the low 32 bits of the number count: 4294967297 is read as 1. An absent entry means 0,
    // no normalization.
    if (item.find("normalization_type") != item.end())
        normalization = static_cast<int>(static_cast<std::uint32_t>(item.at("normalization_type").get<long long>()));
    request["result_offset"] = offset;
    request["img_blob"] = makeInputBlob(image, channels, normalization, CV_32F);
}

// The pointer is valid only while the request keeps its "img_blob".
void* ObjectDetectionYOLOXLModule::getInputData(Context& request) { return request.at("img_blob").get<cv::Mat&>().data; }

ObjectDetectionYOLOXLModule::Rows ObjectDetectionYOLOXLModule::readOutputRows(const inference::Shapes& shapes,
                                                                              const unsigned char* output,
                                                                              std::int64_t batch_index) {
    if (shapes.empty() || shapes[0].size() != 3 || shapes[0][2] != 6 || shapes[0][1] < 0)
        utils::rassert::failWithText("unsupported output shape", 0x7b64809c);
    const long long count = shapes[0][1];
    // Batch items lie back to back: with 100 rows each, item 2 starts 1200 floats in. The rows are
    // copied, so they don't depend on the output buffer afterwards.
    const auto* values = reinterpret_cast<const float*>(output) + batch_index * count * 6;
    Rows rows(static_cast<std::size_t>(count));
    for (long long j = 0; j < count; ++j) rows[std::size_t(j)].assign(values + j * 6, values + (j + 1) * 6);
    return rows;
}

void ObjectDetectionYOLOXLModule::postprocessSingle(inference::ByteBuffer output, Context& item, Context& request,
                                                    std::int64_t batch_index) {
    Rows rows = readOutputRows(request.at("output_shapes").get<const inference::Shapes&>(), output.get(), batch_index);
    // Raw rows skip the thresholds, the suppression and the mapping back, so their corners stay in
    // model input pixels.
    if (rawOutput) {
        item["body_boxes"] = std::move(rows);
        return;
    }
    const Context& shape = item.at("image").at("shape");
    const auto height = static_cast<int>(shape.at(0).get<long long>());
    const auto width = static_cast<int>(shape.at(1).get<long long>());
    item["objects"] = buildObjects(rows, request.at("result_offset").get<const std::tuple<int, int, double>&>(), width,
                                   height, static_cast<float>(confidenceThreshold), static_cast<float>(iouThreshold));
}

// Filters the rows into three parallel lists, lets the suppression pick indices into them, then
// builds a record for each pick. The letterbox must be the one made for this same image, or the
// boxes land in the wrong place.
Context ObjectDetectionYOLOXLModule::buildObjects(const Rows& rows, const std::tuple<int, int, double>& letterbox,
                                                  int width, int height, float confidence_threshold,
                                                  float iou_threshold) {
    Rows boxes;
    std::vector<float> scores;
    std::vector<const std::string*> names;
    for (const std::vector<float>& row : rows) {
        const std::string* name = classOf(row[5]);
        // A NaN score compares false here and so goes on to the finiteness check, which fails the
        // run. Rows dropped at this point may hold non-finite corners without harm.
        if (!name || row[4] < confidence_threshold) continue;
        QEL_ASSERT_EXPLAINED_NOEXPR(std::all_of(row.begin(), row.begin() + 5, [](float v) { return std::isfinite(v); }),
                                    kNotFiniteRowCode,
                                    "the object detector's network gave a box or score that is not a finite number", "");
        boxes.push_back({row[0], row[1], row[2], row[3]});
        scores.push_back(row[4]);
        names.push_back(name);
    }
    std::vector<int> kept;
    detector::greedyNms(boxes, scores, kept, 0, 0, iou_threshold, 1, detector::AreaRule::kWhole);

    const auto& [left, top, scale] = letterbox;
    Context objects = Context::createArray();
    objects.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const auto c = static_cast<std::size_t>(kept[k]);
        Context object;
        // The id is the place in the kept order, not the row number in the model output.
        object["id"] = static_cast<long long>(k);
        object["class"] = *names[c];
        object["score"] = double(scores[c]);
        object["confidence"] = double(scores[c]);
        const double sides[4] = {double(width), double(height), double(width), double(height)};
        const double padding[4] = {double(left), double(top), double(left), double(top)};
        Context bbox = Context::createArray();
        // Corners are cut to whole model pixels, scaled to source pixels, freed of the padding and
        // divided by the image side. With scale 3, top 420 and height 1080, y = 200.7 becomes 200
        // * 3 - 420 = 180, then 180 / 1080, about 0.167.
        for (std::size_t i = 0; i < 4; ++i)
            bbox.push_back(edgeWithinImage(std::fma(std::trunc(double(boxes[c][i])), scale, -padding[i]) / sides[i]));
        object["bbox"] = std::move(bbox);
        objects.push_back(std::move(object));
    }
    return objects;
}

}  // namespace qel::modules
