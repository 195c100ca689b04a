#pragma once
// The 2D liveness estimators of the object interface: one face sample's own image in, a verdict
// and a score out. Callers use the guarded public operation: one call at a time per object (a
// concurrent second call is refused with 0xdd858aff), every failure reported through the error
// handle. The video worker and the cascade call the variant's estimate directly; it is not
// guarded. Objects are made by createLiveness2DEstimator (liveness_factories.h).
#include <cstdint>
#include <string>

#include "api_base/api_object.h"
#include "utils/busy_mark.h"

namespace qel::cnn {
struct RuntimeSettings;
}

namespace murn::vultex {

class ConfigWithOverrides;
class RawSample;
class RawSampleImpl;

// Every object made by createLiveness2DEstimator: the guarded public operation over the
// variant's estimate.
class Liveness2DEstimatorImpl : public apiObject {
public:
    enum Verdict : std::int32_t {
        REAL = 1,
        FAKE = 2,
        NOT_COMPUTED = 3,
        FACE_NOT_FULLY_FRAMED = 4,
        MULTIPLE_FACE_FRAMED = 5,
        FACE_TURNED_RIGHT = 6,
        FACE_TURNED_LEFT = 7,
        FACE_TURNED_UP = 8,
        FACE_TURNED_DOWN = 9,
        BAD_IMAGE_LIGHTING = 10,
        BAD_IMAGE_NOISE = 11,
        BAD_IMAGE_BLUR = 12,
        BAD_IMAGE_FLARE = 13,
    };

    struct Result {
        Verdict verdict;
        float score;
    };

    ~Liveness2DEstimatorImpl() override;

    // Writes the verdict and the score (0 to the verdict first unless `keepsOutputsOnFailure`;
    // nothing else on failure). Null output addresses are refused.
    void estimateLiveness(const RawSampleImpl* sample, std::int32_t* verdict, float* score, void** out_exception);

    // The variant's estimate; not guarded.
    virtual Result estimateLiveness(const RawSample& sample) const = 0;

protected:
    // True for a variant whose failed call leaves the verdict output as it was.
    virtual bool keepsOutputsOnFailure() const { return false; }

private:
    BusyMark busy_;
};

// The network and detector variants: their configuration checks share one wording.
class Liveness2DEstimator : public Liveness2DEstimatorImpl {
public:
    ~Liveness2DEstimator() override;

protected:
    // The networks' runtime settings: liveness_2d_num_threads, when not 0, wins over every
    // num_threads (a deprecation warning goes to the standard output).
    static qel::cnn::RuntimeSettings runtimeSettings(const ConfigWithOverrides& config);

    struct ModelSource {
        std::string filepath;  // `root` followed by liveness_2d_data
        std::string impl;      // liveness_2d_impl
    };
    // Both required non-empty: `data_code`, then `impl_code`.
    static ModelSource modelSource(const ConfigWithOverrides& config, const std::string& root, std::uint32_t data_code,
                                   std::uint32_t impl_code);
    // The value of `key` narrowed to float, which must be greater than 0 (`low_code`; also when
    // it is not a number) and less than 1 (`high_code`); `member` names it in the messages.
    static float openUnitValue(const ConfigWithOverrides& config, const char* key, const char* member,
                               std::uint32_t low_code, std::uint32_t high_code);
};

using Liveness2DVerdict = Liveness2DEstimatorImpl::Verdict;

}  // namespace murn::vultex
