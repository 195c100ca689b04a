#pragma once
// The face detection block: the detection module base with the class label "face" and
// "need_bgr" (a bool or any number, non-zero true; false when absent), which exchanges the
// first and third channels of the model input.
#include <memory>

#include "modules/detection/base_detection_module.h"

namespace qel::modules {

class FaceDetectionModule : public BaseDetection::BaseDetectionModule<FaceDetectionModule> {
public:
    static constexpr const char* kClassLabel = "face";

    FaceDetectionModule(const data::context::v2::Context& config, std::shared_ptr<inference::ProcessingServer> server);
    ~FaceDetectionModule() override;

    static inference::ModelKeyProvider modelKeyProvider();
};

}  // namespace qel::modules
