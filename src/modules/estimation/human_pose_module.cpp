/*
 * Finds the named body points of each object: cuts the objects' boxes out of the image, lays them
 * out as one batch and turns each heatmap's peak into image pixels. preprocess leaves the ids and
 * the geometry of the cuts under "objects@input", in batch order, and postprocess reads them back
 * from the same Context. Points return to their objects by id, so ids have to be distinct within a
 * run. The names come from the label map, checked at construction.
 */
#include "modules/estimation/human_pose_module.h"

#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {
// In red, green, blue order, for values in 0 to 1: a full red of 1.0 becomes (1 - 0.485) / 0.229,
// about 2.25.
constexpr double kMean[3] = {0.485, 0.456, 0.406};
constexpr double kDeviation[3] = {0.229, 0.224, 0.225};
// Model input pixels per heatmap cell: 48 columns x 4 = 192 and 64 rows x 4 = 256.
constexpr int kStride = 4;

// The key is tested first, so that a missing list counts like an empty one.
bool hasObjects(const Context& ctx) { return ctx.contains("objects") && ctx.at("objects").size() > 0; }
}  // namespace

HpeResnetV1DModule::HpeResnetV1DModule(const Context& config) : LegacyInferenceModule(config) { readConfig(config); }
HpeResnetV1DModule::HpeResnetV1DModule(std::shared_ptr<inference::ProcessingServer> made, const Context& config)
    : LegacyInferenceModule(std::move(made)) {
    readConfig(config);
}
HpeResnetV1DModule::~HpeResnetV1DModule() = default;

inference::ModelKeyProvider HpeResnetV1DModule::modelKeyProvider() {
    // One key for every model version.
    const inference::ModelKeyProvider table = inference::tableKeyProvider("human_pose");
    return [table](std::uint64_t& length, unsigned char*& key, int) { table(length, key, 1); };
}

void HpeResnetV1DModule::readConfig(const Context& config) {
    labelMap = readLabelMap(config.at("label_map").get<std::string>());
    rawOutput = config.get<bool>("raw_output", false);
    std::set<std::string> names;
    bool complete = labelMap.size() == std::size_t(kPosePoints);
    // The right number of entries is not enough: insert gives false for a name already seen, so
    // two points sharing a name fail the check.
    for (const auto& [index, name] : labelMap)
        complete = complete && index >= 0 && index < kPosePoints && !name.empty() && names.insert(name).second;
    QEL_ASSERT_EXPLAINED_NOEXPR(complete, kPoseLabelsCode,
                                "the label map must name the points 0 to 16, each once, by distinct names", "");
}

void HpeResnetV1DModule::process(Context& ctx) {
    if (!hasObjects(ctx)) return;  // no body, no model run
    LegacyInferenceModule::process(ctx);
}

void HpeResnetV1DModule::preprocess(Context& ctx) {
    cv::Mat image = blockImage(imageEntry(ctx), kPoseImageCode, kUnitImageRange);
    QEL_ASSERT_EXPLAINED_NOEXPR(!image.empty(), kPoseEmptyImageCode, "the pose block's image has no pixels", "");
    if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    QEL_ASSERT_EXPLAINED_NOEXPR(image.channels() == 3, kPoseChannelsCode, "the pose block takes gray or colour images", "");
    const auto& shape = server->getInputShapes().at(0);
    // Height and width size the buffer below, so a model reporting zero or negative ones is
    // refused; the batch size comes from the objects, not from shape[0].
    QEL_ASSERT_EXPLAINED_NOEXPR(shape.size() == 4 && shape[1] == 3 && shape[2] > 0 && shape[3] > 0, kPoseChannelsCode,
                                "the pose model must take [N, 3, H, W] planes", "");
    const int height = int(shape[2]), width = int(shape[3]);
    const Context& objects = ctx.at("objects");
    const std::size_t count = objects.size();
    const std::size_t plane = std::size_t(height) * std::size_t(width);
    inference::ByteBuffer buffer = inference::allocateBytes(count * 3 * plane * sizeof(float));
    if (!buffer) throw std::bad_alloc();
    auto* values = reinterpret_cast<float*>(buffer.get());

    Context item;
    item["id"] = Context::createArray();
    item["result_offset"] = Context::createArray();
    for (std::size_t i = 0; i < count; ++i) {
        const Context& object = objects[std::int64_t(i)];
        std::array<double, 4> box = boxOf(object);
        box = {box[0] * image.cols, box[1] * image.rows, box[2] * image.cols, box[3] * image.rows};
        // The adjusted box, not the object's own, is what gets cut, so its corner is the one
        // recorded for the way back.
        box = expandBoxToAspect(box, 192, 256, 1.25);
        cv::Mat cut;
        const std::array<double, 3> pads = letterboxBox(image, box, width, height, cut);
        cv::cvtColor(cut, cut, cv::COLOR_BGR2RGB);
        cv::Mat floats;
        // Bytes are brought to 0 to 1; floats are taken as already there.
        cut.convertTo(floats, CV_32F, cut.depth() == CV_8U ? 1.0 / 255 : 1.0);
        std::vector<cv::Mat> planes;
        // The planes are headers over the batch buffer. split writes into them only while size and
        // type match, so the cut has to be width x height; otherwise it would allocate elsewhere
        // and leave the buffer unfilled.
        for (int c = 0; c < 3; ++c) planes.emplace_back(height, width, CV_32F, values + (i * 3 + std::size_t(c)) * plane);
        cv::split(floats, planes);
        for (int c = 0; c < 3; ++c) {
            const float m = float(kMean[c]), d = float(kDeviation[c]);
            float* p = values + (i * 3 + std::size_t(c)) * plane;
            for (std::size_t k = 0; k < plane; ++k) p[k] = (p[k] - m) / d;
        }
        item["id"].push_back(Context(requiredEntry(object, "id", "the object").retype_as<long long>()));
        item["result_offset"].push_back(Context::createArray(
            {Context(pads[0]), Context(pads[1]), Context(pads[2]), Context(box[0]), Context(box[1])}));
    }
    // The item takes over the buffer only now, after the last write through `values`.
    item["input_ptr"] = std::move(buffer);
    item["batch_size"] = static_cast<unsigned long>(count);
    // A fresh array drops an earlier run's item, as postprocess reads entry 0.
    ctx["objects@input"] = Context::createArray();
    ctx["objects@input"].push_back(std::move(item));
}

void HpeResnetV1DModule::postprocess(inference::ByteBuffer output, Context& ctx) {
    if (!output) return;
    const Context& item = ctx.at("objects@input")[0];
    const Context& ids = item.at("id");
    const std::size_t count = ids.size();
    const auto& shape = server->inferSession()->outputShapes().at(0);
    QEL_ASSERT_EXPLAINED_NOEXPR(shape == (std::vector<long long>{(long long)count, kPosePoints, kHeatmapRows, kHeatmapCols}),
                                kPoseOutputCode, "the pose model must give [N, 17, 64, 48] heatmaps", "");
    const auto* heatmaps = reinterpret_cast<const float*>(output.get());
    std::map<int, std::vector<HeatmapPoint>> found;
    for (std::size_t i = 0; i < count; ++i) {
        const Context& offset = item.at("result_offset")[std::int64_t(i)];
        const double l = offset[0].get<double>(), t = offset[1].get<double>(), r = offset[2].get<double>();
        const double bx = offset[3].get<double>(), by = offset[4].get<double>();
        std::vector<HeatmapPoint> points;
        for (int k = 0; k < kPosePoints; ++k) {
            const float* map = heatmaps + (i * kPosePoints + std::size_t(k)) * kHeatmapRows * kHeatmapCols;
            int best = 0;
            bool finite = true;
            for (int j = 0; j < kHeatmapRows * kHeatmapCols; ++j) {
                // Comparisons with NaN are false, so the peak search alone could pass over one
                // silently; this flag catches it, and infinities too.
                finite = finite && std::isfinite(map[j]);
                if (map[j] > map[best]) best = j;  // the first maximum
            }
            QEL_ASSERT_EXPLAINED_NOEXPR(finite, 0x5e7a0c18, "the model gave a value that is not a finite number", "");
            const int u = best % kHeatmapCols, v = best / kHeatmapCols;
            // Undoes the letterbox: l and t are its padding, r the image pixels per input pixel.
            // With u = 10, l = 8, r = 1.5 and bx = 100, x = (40 - 8) x 1.5 + 100 = 148.
            points.push_back({float((kStride * u - l) * r + bx), float((kStride * v - t) * r + by), map[best]});
        }
        found[int(ids[std::int64_t(i)].get<long long>())] = std::move(points);
    }
    if (rawOutput) return;
    const Context& image_shape = ctx.at("image").at("shape");
    const int height = int(image_shape[0].retype_as<long long>()), width = int(image_shape[1].retype_as<long long>());
    for (Context& object : ctx["objects"]) {
        const auto points = found.find(int(object.at("id").retype_as<long long>()));
        if (points != found.end()) object["keypoints"] = heatmapPointsToContext(points->second, labelMap, height, width);
    }
}

}  // namespace qel::modules
