#pragma once
// The face-attributes estimator: one yes-or-no attribute of a face sample, chosen by its
// configuration (a mask, each eye open, a uniform background), with a score. It is also a
// processing block: `process` reads a sample from a Context, runs the attribute model and
// writes the verdicts and scores back; the object-interface operations run it on a fresh
// Context. A busy mark lets one call run at a time: a second call while one runs is refused at
// once (0x5c1f3a72 for the operations, thrown by `process` as 0x5c1f3a73). Errors of a run of
// `process` are kept as the running thread's (ORVKProcessingBlock), never thrown; the
// operations throw theirs.
#include <cstdint>
#include <memory>
#include <string>

#include "estimators/face_attributes_estimator.h"
#include "processing_block/processing_block.h"
#include "utils/busy_mark.h"
#include "vultex/vultex.h"

namespace qel::faceattributes {
class FaceAttribute;
}
namespace qel::data::context::v2 {
class Context;
}

namespace murn::vultex {

class ConfigWithOverrides;
class RawSampleImpl;

class FaceAttributesEstimator : public FaceAttributesEstimatorImpl, public qel::ORVKProcessingBlock {
public:
    // From an opened configuration and the installation root; errors reach the caller.
    FaceAttributesEstimator(const ConfigWithOverrides& config, const std::string& root);
    // From a Context whose "config" is the configuration file's path; never throws: a failure
    // leaves the estimator without a model and the error in the slot.
    explicit FaceAttributesEstimator(const qel::data::context::v2::Context& config);
    ~FaceAttributesEstimator() override;

    virtual void getTaskName(void* stream, vultex_write_func write_func, void** out_exception);
    virtual void estimateMaskedFace(const RawSampleImpl* sample, std::int32_t* verdict, float* score,
                                    void** out_exception);
    virtual void estimateEyesOpenness(const RawSampleImpl* sample, std::int32_t* left_verdict,
                                      std::int32_t* right_verdict, float* left_score, float* right_score,
                                      void** out_exception);
    virtual void estimateBackgroundUniform(const RawSampleImpl* sample, std::int32_t* verdict, float* score,
                                           void** out_exception);

    // Inputs: "raw_sample" (a sample leaf), "raw_sample_ptr_str" (a live sample's address as
    // decimal text) or "raw_sample_ptr" (its address as a long long or long), the first present.
    void process(qel::data::context::v2::Context& context) override;

    const std::string& taskName() const { return _name; }
    const qel::faceattributes::FaceAttribute* attribute() const { return _attribute.get(); }

private:
    void build(const ConfigWithOverrides& config, const std::string& root);
    void run(qel::data::context::v2::Context& context);
    // Runs the model on a Context holding a copy of the sample, under the busy mark.
    void runOnSample(const RawSampleImpl* sample, qel::data::context::v2::Context& context);

    std::string _name;
    std::shared_ptr<qel::faceattributes::FaceAttribute> _attribute;
    float _threshold = 0;
    BusyMark busy_;
};

}  // namespace murn::vultex
