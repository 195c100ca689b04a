#pragma once
// The human body detection block: the detection module base with the class label "body". The
// model input keeps the channel order of the caller's image ("need_bgr" is not read).
#include <memory>

#include "modules/detection/base_detection_module.h"

namespace qel::modules {

class BodyDetectionModule : public BaseDetection::BaseDetectionModule<BodyDetectionModule> {
public:
    static constexpr const char* kClassLabel = "body";

    BodyDetectionModule(const data::context::v2::Context& config, std::shared_ptr<inference::ProcessingServer> server);
    ~BodyDetectionModule() override;

    static inference::ModelKeyProvider modelKeyProvider();
};

}  // namespace qel::modules
