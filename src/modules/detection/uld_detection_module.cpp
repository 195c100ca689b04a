/*
 * Detects faces by running up to three prior-box networks over one image and merging what they
 * find. In each network, preprocess letterboxes the image and remembers where it was placed, and
 * postprocess decodes the output against the priors, undoes that placement and appends its faces
 * to "objects@data". The placement is a member, so a preprocess must be followed by its own
 * postprocess before the next one starts. The module around the networks clears the shared list,
 * runs the parts in order, merges the list into "objects" and removes it again.
 */
#include "modules/detection/uld_detection_module.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detector/box_suppression.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/rassert/error.h"

namespace qel::modules {
namespace {

using data::context::v2::Context;

// Prior sizes per level, in model input pixels: the first `count` of `sizes`.
struct LevelBoxes {
    int count;
    float sizes[3];
};
constexpr LevelBoxes kMinBoxes[] = {{3, {10, 16, 24}}, {2, {32, 48}}, {2, {64, 96}}, {3, {128, 192, 256}}};

// Cells per level for each supported input, with partial cells rounded up: a height of 240 at 32
// pixels a cell is 7.5, stored as 8. The 320 x 240 input yields 3600 + 600 + 160 + 60 = 4420
// priors.
struct InputGrid {
    long long input_width;
    float width, height;
    std::array<float, 4> map_widths, map_heights;
};

constexpr InputGrid kGrids[] = {
    {320, 320, 240, {40, 20, 10, 5}, {30, 15, 8, 4}},
    {640, 640, 480, {80, 40, 20, 10}, {60, 30, 15, 8}},
    {1280, 1280, 960, {160, 80, 40, 20}, {120, 60, 30, 15}},
};

// Only the width selects the grid; the height isn't compared.
const InputGrid& gridOf(long long width) {
    const auto found = std::find_if(std::begin(kGrids), std::end(kGrids),
                                    [&](const InputGrid& grid) { return grid.input_width == width; });
    QEL_ASSERT_EXPLAINED_NOEXPR(found != std::end(kGrids), kUldInputWidthCode,
                                "the ULD model's input width must be 320, 640 or 1280, not " + std::to_string(width), "");
    return *found;
}

float unitFloat(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

// For 320 x 240, level 0 has scale_x = 320 / (320 / 40) = 40 and scale_y = 30. Its first prior is
// centred at 0.5 / 40 = 0.0125 and 0.5 / 30, about 0.0167, and size 10 makes it 0.03125 wide and
// about 0.0417 high.
std::vector<std::array<float, 4>> uldPriors(long long width, long long height) {
    const InputGrid& grid = gridOf(width);
    std::vector<std::array<float, 4>> priors;
    const auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    for (std::size_t level = 0; level < std::size(kMinBoxes); ++level) {
        const float map_width = grid.map_widths[level], map_height = grid.map_heights[level];
        const double scale_x = double(width) / double(grid.width / map_width);
        const double scale_y = double(height) / double(grid.height / map_height);
        // This nesting is a contract with the model: postprocess pairs output row i with prior i,
        // so another loop order would decode each offset against the wrong box.
        for (int y = 0; y < map_height; ++y)
            for (int x = 0; x < map_width; ++x)
                for (int b = 0; b < kMinBoxes[level].count; ++b) {
                    const float size = kMinBoxes[level].sizes[b];
                    priors.push_back({unit((x + 0.5) / scale_x), unit((y + 0.5) / scale_y),
                                      unit(double(size) / double(width)), unit(double(size) / double(height))});
                }
    }
    return priors;
}

UldCNNDetectorInference::UldCNNDetectorInference(const Context& config)
    : LegacyInferenceModule<UldCNNDetectorInference>(config) {
    minSize = config.getRetypedOrDefault<double>("min_size", 0);
    maxSize = config.getRetypedOrDefault<double>("max_size", 0);
    coarseConfidenceThreshold = config.getRetypedOrDefault<float>("coarse_confidence_threshold", 0.3f);
    iouThreshold = config.getRetypedOrDefault<float>("iou_threshold", 0.2f);
    const std::vector<long long>& shape = server->getInputShapes().at(0);
    QEL_ASSERT_EXPLAINED(shape.size() == 4, kUldShortOutputCode, "the model input must be [1, H, W, C]", "");
    priors = uldPriors(shape[2], shape[1]);
    priorCount = static_cast<std::int32_t>(priors.size());
}

UldCNNDetectorInference::~UldCNNDetectorInference() = default;

inference::ModelKeyProvider UldCNNDetectorInference::modelKeyProvider() {
    return inference::tableKeyProvider("uld_detection");
}

void UldCNNDetectorInference::preprocess(Context& run) {
    cv::Mat image = blockImage(imageEntry(run), kDetectorImageDepthCode, kByteImageRange);
    const std::vector<long long>& shape = server->getInputShapes().at(0);
    const int height = static_cast<int>(shape[1]), width = static_cast<int>(shape[2]);
    const int channels = static_cast<int>(shape[3]);
    // An empty image skips the conversion, which would throw, and is refused by the check below
    // with its own code.
    if (image.channels() == 1 && channels == 3 && !image.empty()) cv::cvtColor(image, image, cv::COLOR_GRAY2RGB);
    QEL_ASSERT_EXPLAINED(image.channels() == channels && image.cols > 0 && image.rows > 0, kUldImageChannelsCode,
                         "the image must have " + std::to_string(channels) + " channels", "");
    const float scale = std::min(float(width) / float(image.cols), float(height) / float(image.rows));
    // A 1920 x 1080 image in a 640 x 480 input gets scale 1/3 and becomes 640 x 360, with top 60
    // and left 0. The lower clamp keeps a very thin image from rounding to a zero side, which
    // resize rejects; the upper one keeps the rows within the buffer.
    const cv::Size resized_size(std::clamp(cvRound(image.cols * double(scale)), 1, width),
                                std::clamp(cvRound(image.rows * double(scale)), 1, height));
    cv::resize(image, resized, resized_size, 0, 0, cv::INTER_LINEAR);
    const int top = (height - resized.rows) / 2, left = (width - resized.cols) / 2;
    placement = cv::Rect2f(float(left), float(top), float(resized.cols), float(resized.rows));

    // The letterbox is written straight into the input, row by row: the zero margins as their
    // value, the scaled rows converted in place. The buffer of the last run is written again
    // unless someone still holds it.
    const std::size_t row_values = std::size_t(width) * std::size_t(channels);
    const std::size_t bytes = sizeof(float) * row_values * std::size_t(height);
    if (!input || input.use_count() != 1 || inputBytes != bytes) {
        input = inference::allocateBytes(bytes);
        inputBytes = bytes;
    }
    auto* values = reinterpret_cast<float*>(input.get());
    const auto level = [](float v) { return (v - 127.0f) * 0.0078125f; };
    // The margin takes the same mapping as the pixels, so a black border is -0.9921875, not 0.
    const float margin = level(0.0f);
    const std::size_t left_values = std::size_t(left) * std::size_t(channels);
    const std::size_t scaled_values = std::size_t(resized.cols) * std::size_t(channels);
    for (int r = 0; r < height; ++r) {
        float* out = values + std::size_t(r) * row_values;
        if (r < top || r >= top + resized.rows) {
            std::fill(out, out + row_values, margin);
            continue;
        }
        std::fill(out, out + left_values, margin);
        float* scaled = out + left_values;
        // This header wraps the input's own memory. Because reshape gives the row the same size
        // and a single channel, convertTo writes in place; the check after it fails if the data
        // went to a newly allocated buffer instead.
        cv::Mat converted(1, int(scaled_values), CV_32F, scaled);
        resized.row(r - top).reshape(1, 1).convertTo(converted, CV_32F);
        QEL_ASSERT_BARE(converted.data == reinterpret_cast<uchar*>(scaled), 0x4f1c7a03);
        for (std::size_t i = 0; i < scaled_values; ++i) scaled[i] = level(scaled[i]);
        std::fill(scaled + scaled_values, out + row_values, margin);
    }
    run["objects@input"][0]["input_ptr"] = input;
}

void UldCNNDetectorInference::postprocess(inference::ByteBuffer output, Context& run) {
    const std::shared_ptr<inference::InferenceSession> session = server->inferSession();
    const inference::Shapes& shapes = session->outputShapes();
    long long values = shapes.empty() ? 0 : 1;
    // A missing shape or a dimension of zero or less makes the product 0, so the check below
    // refuses the output before a row is read.
    for (const long long d : shapes.empty() ? std::vector<long long>() : shapes[0]) values *= std::max(d, 0ll);
    QEL_ASSERT_EXPLAINED(output && values >= 6ll * priorCount && session->outputTypes().at(0) == inference::kFloat32Type,
                         kUldShortOutputCode,
                         "the model must give six 32-bit float values for each of its " +
                             std::to_string(priorCount) + " priors",
                         "");
    const std::vector<long long>& shape = server->getInputShapes().at(0);
    const float width = float(shape[2]), height = float(shape[1]);
    const cv::Rect2f p(placement.x / width, placement.y / height, placement.width / width, placement.height / height);

    const auto* rows = reinterpret_cast<const float*>(output.get());
    std::vector<detector::ScoredBox> candidates;
    for (std::int32_t i = 0; i < priorCount; ++i) {
        const float* v = rows + std::size_t(i) * 6;
        // The negated comparison also drops a NaN score; a score equal to the threshold is dropped
        // too.
        if (!(v[1] > coarseConfidenceThreshold)) continue;
        const auto& [pcx, pcy, pw, ph] = priors[std::size_t(i)];
        // Offsets are relative to the prior's size: with centre 0.0125 and width 0.03125, v[2] = 1
        // moves the centre to 0.015625. A log size of 0 keeps the prior's own width or height.
        const float cx = v[2] * 0.1f * pw + pcx, cy = v[3] * 0.1f * ph + pcy;
        const float w = std::exp(v[4] * 0.2f) * pw, h = std::exp(v[5] * 0.2f) * ph;
        candidates.push_back({{unitFloat(cx - w / 2), unitFloat(cy - h / 2), unitFloat(cx + w / 2), unitFloat(cy + h / 2)},
                              unitFloat(v[1])});
    }
    std::vector<detector::ScoredBox> merged;
    // Mode 2 averages overlapping candidates, whereas detect() passes 1 to keep the best box of
    // each group.
    detector::nmsBoxes(candidates, merged, 2, iouThreshold);

    // Faces of earlier parts are already in this list, so it is created only when it isn't an
    // array yet.
    Context& data = run["objects@data"];
    if (!data.isArray()) data = Context::createArray();
    for (const auto& [box, score] : merged) {
        Context face;
        face["confidence"] = score;
        Context bbox = Context::createArray();
        // Converts fractions of the model input into fractions of the image. With 60 rows of
        // margin above 360 image rows in 480, p.y is 0.125 and p.height 0.75, so 0.2 becomes 0.1.
        bbox.push_back((box.x1 - p.x) / p.width);
        bbox.push_back((box.y1 - p.y) / p.height);
        bbox.push_back((box.x2 - p.x) / p.width);
        bbox.push_back((box.y2 - p.y) / p.height);
        face["bbox"] = std::move(bbox);
        if (checkBoxSize(face, int(width), int(height), minSize, maxSize)) data.push_back(std::move(face));
    }
}

UldCNNDetectorModule::UldCNNDetectorModule(const Context& given) {
    // A copy is needed because "model_path" is rewritten for each part; the other settings reach
    // every part unchanged, so "iou_threshold" serves both the parts and the final merge.
    Context config = given;
    confidenceThreshold = config.getRetypedOrDefault<float>("confidence_threshold", 0.7f);
    iouThreshold = config.getRetypedOrDefault<float>("iou_threshold", 0.2f);
    const int level = config.getRetypedOrDefault<int>("precision_level", 1);
    // Out-of-range levels are pulled in: 0 runs one part, 7 runs three.
    const int count = std::clamp(level, 1, 3);
    for (int part = 1; part <= count; ++part) {
        const std::string key = "model_path_part_" + std::to_string(part);
        config["model_path"] = requiredEntry(config, key, "the ULD detector's configuration").get<std::string>();
        parts.push_back(std::make_unique<UldCNNDetectorInference>(config));
    }
}

UldCNNDetectorModule::~UldCNNDetectorModule() = default;

// detect() empties "objects" before the networks run, so it relies on keepOnFailure to keep a
// failed run from showing in the caller's Context.
void UldCNNDetectorModule::process(Context& caller) {
    keepOnFailure(caller, [&](Context& run) { detect(run); });
}

void UldCNNDetectorModule::detect(Context& caller) {
    caller["objects"].clear();
    caller.erase("objects@data");  // the parts' own: a caller's boxes are no detections
    for (const std::unique_ptr<ProcessingBlock>& part : parts) part->process(caller);
    std::vector<detector::ScoredBox> boxes;
    if (caller.contains("objects@data")) {
        for (const Context& face : caller.at("objects@data")) {
            const Context& bbox = face.at("bbox");
            const auto number = [](const Context& v) { return v.retype_as<float>(); };
            boxes.push_back({{number(bbox[0]), number(bbox[1]), number(bbox[2]), number(bbox[3])},
                             number(face.at("confidence"))});
        }
    }
    std::vector<detector::ScoredBox> merged, faces;
    detector::nmsBoxes(boxes, merged, 1, iouThreshold);
    // The parts let weaker boxes through, so by default a face scoring 0.5 passes their 0.3 and is
    // dropped here at 0.7. This filter comes before dropPartsOfFaces so that a large weak box
    // can't remove a smaller strong one inside it.
    for (const detector::ScoredBox& box : merged)
        if (box.score >= confidenceThreshold) faces.push_back(box);
    detector::dropPartsOfFaces(faces, detector::kPartOfFaceShare);
    Context objects = Context::createArray();
    objects.reserve(faces.size());
    for (const auto& [box, score] : faces) {
        Context face;
        face["id"] = static_cast<long long>(objects.size());
        face["class"] = std::string("face");
        face["confidence"] = double(score);
        face["bbox"] = Context::createArray({Context(double(box.x1)), Context(double(box.y1)), Context(double(box.x2)),
                                             Context(double(box.y2))});
        objects.push_back(std::move(face));
    }
    caller["objects"] = std::move(objects);
    // The list is working data between the parts and this method, so a successful run doesn't
    // leave it with the caller.
    caller.erase("objects@data");
}

}  // namespace qel::modules
