/*
 * Forwards construction to the shared detection base, which carries out the whole run, and
 * supplies the "body_detection" key provider that the base asks for.
 */
#include "modules/detection/body_detection_module.h"

namespace qel::modules {

BodyDetectionModule::BodyDetectionModule(const data::context::v2::Context& config,
                                         std::shared_ptr<inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {}

BodyDetectionModule::~BodyDetectionModule() = default;

inference::ModelKeyProvider BodyDetectionModule::modelKeyProvider() {
    return inference::tableKeyProvider("body_detection");
}

}  // namespace qel::modules
