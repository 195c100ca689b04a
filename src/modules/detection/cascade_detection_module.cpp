/*
 * Tries a configured list of face detectors in order and stops at the first one that finds
 * something. The constructor builds the blocks in configuration order, which is therefore their
 * priority, and process passes the same run to each in turn.
 */
#include "modules/detection/cascade_detection_module.h"

#include <string>

#include "modules/detection/blf_detection_module.h"
#include "modules/detection/face_detection_module.h"
#include "modules/detection/uld_detection_module.h"
#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

CascadeDetectionModule::CascadeDetectionModule(const Context& config) {
    const Context& entries = requiredEntry(config, "face_detectors", "the cascade's configuration");
    QEL_ASSERT_EXPLAINED_NOEXPR(entries.isArray(), kCascadeEntriesCode,
                                "\"face_detectors\" must be an array of detector configurations", "");
    detectors.reserve(entries.size());
    for (const Context& entry : entries) {
        const std::string modification = requiredEntry(entry, "modification", "a cascade entry").get<std::string>();
        // The order of the tests matters: "cascade" must match exactly and nests another cascade,
        // while the others match anywhere in the name, so one holding both "blf" and "uld" builds
        // the BLF block.
        if (modification == "cascade")
            detectors.push_back(std::make_unique<CascadeDetectionModule>(entry));
        else if (modification.find("blf") != std::string::npos)
            detectors.push_back(std::make_unique<BLFDetectionModule>(entry));
        else if (modification.find("uld") != std::string::npos)
            detectors.push_back(std::make_unique<UldCNNDetectorModule>(Context(entry)));
        else
            detectors.push_back(std::make_unique<FaceDetectionModule>(entry, nullptr));
    }
}

CascadeDetectionModule::~CascadeDetectionModule() = default;

void CascadeDetectionModule::process(Context& caller) {
    keepOnFailure(caller, [&](Context& run) {
        // Objects left from an earlier block would otherwise look like a find if the first
        // detector wrote nothing.
        if (run.contains("objects")) run.at("objects").clear();
        for (const std::unique_ptr<ProcessingBlock>& detector : detectors) {
            detector->process(run);
            // This return leaves only the lambda and skips the remaining detectors.
            if (run["objects"].size() != 0) return;
        }
    });
}

}  // namespace qel::modules
