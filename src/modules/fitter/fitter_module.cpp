/*
 * Chooses by "model_version" the one inner block that does the fitting, and settles whether that
 * block runs per object or on the whole Context.
 */
#include "modules/fitter/fitter_module.h"

#include <stdexcept>

#include "inference/server/processing_server.h"
#include "modules/fitter/fda_fitter.h"
#include "modules/fitter/mesh_fitter.h"
#include "modules/fitter/tddfa_fitter.h"

namespace qel::modules {

FitterModule::FitterModule(const Context& config) : BaseEstimationModule(config) {
    const long long version = config.getRetypedOrDefault<long long>("model_version", 1);
    modelVersion = static_cast<std::int32_t>(version);
    // Tests the 64-bit value, not modelVersion: a number that becomes 1, 2 or 3 by narrowing alone
    // is still refused.
    if (version == 1)
        innerBlock = std::make_unique<MeshFitterModule>(config, nullptr, nullptr);
    else if (version == 2)
        innerBlock = std::make_unique<TDDFAFitterInference<FitterModule, TypeCrop(2)>>(config);
    else if (version == 3)
        innerBlock = std::make_unique<FdaFitterModule>(config, nullptr, nullptr);
    else
        throw std::runtime_error("not supported version");
    // A block that is itself a client submits its own per-object requests, so it must get the
    // whole Context.
    if (dynamic_cast<inference::Client*>(innerBlock.get()) != nullptr) perObject = false;
}

inference::ModelKeyProvider FitterModule::modelKeyProvider() { return inference::tableKeyProvider("face_fitter"); }

}  // namespace qel::modules
