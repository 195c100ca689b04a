#pragma once
// How a handle of each kind of the object interface fails when it holds no object of that kind
// (fromHandle, api_base/frame.h). Samples, capturers, templates, indexes, recognizers, the service,
// calibrators and video workers fail with the errors of their own checks; the other kinds with
// kWrongHandleCode.
#include "api_base/frame.h"

namespace murn::vultex {

inline constexpr HandleKind kSampleHandle{"ptr2", "wrong sample", 0x6001ae69};
inline constexpr HandleKind kCapturerHandle{"capturer", "wrong capturer", 0x1fb41270};
inline constexpr HandleKind kTemplateHandle{"template", "not a Template object", 0x2b086de7};
inline constexpr HandleKind kIndexHandle{"templates_index_ptr", "cast error: got wrong TemplatesIndex", 0x610f8926};
inline constexpr HandleKind kRecognizerHandle{"recognizer", "not a Recognizer object", 0x3b9e6d16};
inline constexpr HandleKind kServiceHandle{"service", "not a VultexService object", 0x9fe2b567};
inline constexpr HandleKind kCalibratorHandle{"calibrator", "not a CameraCalibrator object", 0xa7f5e603};
inline constexpr HandleKind kVideoWorkerHandle{"worker", "wrong video worker", 0x3f5a9c61};
inline constexpr HandleKind kContextTemplateHandle{"templ", "not a ContextTemplate object", kWrongHandleCode};
inline constexpr HandleKind kAgeGenderHandle{"estimator", "not an AgeGenderEstimator object", kWrongHandleCode};
inline constexpr HandleKind kEmotionsHandle{"estimator", "not an EmotionsEstimator object", kWrongHandleCode};
inline constexpr HandleKind kQualityHandle{"estimator", "not a QualityEstimator object", kWrongHandleCode};
inline constexpr HandleKind kFaceQualityHandle{"estimator", "not a FaceQualityEstimator object", kWrongHandleCode};
inline constexpr HandleKind kFaceAttributesHandle{"estimator", "not a FaceAttributesEstimator object",
                                                  kWrongHandleCode};
inline constexpr HandleKind kDepthLivenessHandle{"estimator", "not a DepthLivenessEstimator object", kWrongHandleCode};
inline constexpr HandleKind kIRLivenessHandle{"estimator", "not an IRLivenessEstimator object", kWrongHandleCode};
inline constexpr HandleKind kLiveness2DHandle{"estimator", "not a Liveness2DEstimator object", kWrongHandleCode};
inline constexpr HandleKind kLivenessHandle{"estimator", "not a LivenessEstimator object", kWrongHandleCode};

}  // namespace murn::vultex
