/*
 * Sets up the shared detection base for faces: the constructor passes config and server on, then
 * stores the channel-swap flag, and the model key is looked up as "face_detection".
 */
#include "modules/detection/face_detection_module.h"

namespace qel::modules {

FaceDetectionModule::FaceDetectionModule(const data::context::v2::Context& config,
                                         std::shared_ptr<inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {
    detection.needBgr = config.getRetypedOrDefault<bool>("need_bgr", false);
}

FaceDetectionModule::~FaceDetectionModule() = default;

inference::ModelKeyProvider FaceDetectionModule::modelKeyProvider() {
    return inference::tableKeyProvider("face_detection");
}

}  // namespace qel::modules
