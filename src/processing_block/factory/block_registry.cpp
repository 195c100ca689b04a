/*
 * Holds the table of processing blocks that can be built, one row per unit type and modification.
 * A row pairs model layout data with up to two callables: one that fills in config entries and one
 * that constructs the block from the config. The table is created on first use and lives until the
 * process ends; later additions go through the same instance.
 */
#include "processing_block/factory/block_registry.h"

#include <mutex>

#include "data/context/v2/context.h"
#include "modules/fitter/fitter_module.h"
#include "modules/detection/body_detection_module.h"
#include "modules/detection/face_detection_module.h"
#include "modules/detection/object_detection_module.h"
#include "modules/detection/uld_detection_module.h"

namespace murn::vultex::zqu {
namespace {

using qel::data::context::v2::Context;

std::unique_ptr<qel::modules::ProcessingBlock> makeFaceDetection(const Context& config) {
    return std::make_unique<qel::modules::FaceDetectionModule>(config, nullptr);
}

std::unique_ptr<qel::modules::ProcessingBlock> makeBodyDetection(const Context& config) {
    return std::make_unique<qel::modules::BodyDetectionModule>(config, nullptr);
}

std::unique_ptr<qel::modules::ProcessingBlock> makeObjectDetection(const Context& config) {
    return std::make_unique<qel::modules::ObjectDetectionYOLOXLModule>(config, nullptr, nullptr);
}

// A config without precision_level gets 1. The value is written back as long long in either case,
// so the entry has one type afterwards.
void completeUld(Context& config) {
    config["precision_level"] = static_cast<long long>(config.getRetypedOrDefault<int>("precision_level", 1));
}

std::unique_ptr<qel::modules::ProcessingBlock> makeUld(const Context& config) {
    return std::make_unique<qel::modules::UldCNNDetectorModule>(config);
}

// The rows of the build: a row per unit type and modification.
std::vector<BlockRow> builtRows() {
    using qel::data::context::v2::Context;
    // Builds a fitter row whose completion step overwrites model_version. The version is captured
    // by value because the callable outlives this call.
    const auto fitter = [](const char* modification, long long version) {
        BlockRow row{"FACE_FITTER", modification, {1}, ModelLayout::File, 0, nullptr, nullptr};
        row.complete = [version](Context& config) { config["model_version"] = version; };
        row.make = [](const Context& config) { return std::make_unique<qel::modules::FitterModule>(config); };
        return row;
    };
    // The vector copies its rows from this list, so BlockRow must stay copyable. The two ssyv face
    // rows share one maker, which therefore cannot tell them apart by itself.
    return {
        fitter("mesh", 1),
        {"FACE_DETECTOR", "ssyv", {1}, ModelLayout::File, 0, nullptr, makeFaceDetection},
        {"FACE_DETECTOR", "ssyv_light", {1}, ModelLayout::File, 0, nullptr, makeFaceDetection},
        {"FACE_DETECTOR", "uld", {1}, ModelLayout::Parts, 3, completeUld, makeUld},
        {"HUMAN_BODY_DETECTOR", "ssyv", {1}, ModelLayout::File, 0, nullptr, makeBodyDetection},
        {"OBJECT_DETECTOR", "ssyv", {1}, ModelLayout::File, 0, nullptr, makeObjectDetection},
    };
}

struct Registry {
    std::mutex lock;
    std::vector<BlockRow> rows = builtRows();
};

Registry& registry() {
    static Registry* const made = new Registry();  // rows outlive static destruction
    return *made;
}

}  // namespace

const std::vector<BlockRow>& blockRows() { return registry().rows; }

// Appending may move the rows to new storage, so references and iterators to single rows must be
// taken again afterwards.
void addBlockRowForTesting(BlockRow row) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.rows.push_back(std::move(row));
}

}  // namespace murn::vultex::zqu
