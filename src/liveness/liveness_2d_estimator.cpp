/*
 * Gives the 2D liveness variants their common entry point and configuration checks. The public
 * call clears the verdict, then inside runFrame checks the outputs, takes the busy mark, runs the
 * variant's virtual estimate and copies its result out. The static helpers serve the variants'
 * constructors: they read settings, refuse bad ones with codes chosen by the caller, and build the
 * runtime settings.
 */
#include "liveness/liveness_2d_estimator.h"

#include <iostream>

#include "api_base/frame.h"
#include "config/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// Fails unless `holds`: "error creating Liveness2DEstimator: wrong value for `<key>`. It must
// be <requirement>" with `expression` and `code`.
void checkConfigValue(bool holds, const char* expression, const char* key, const char* requirement,
                      std::uint32_t code) {
    if (!holds)
        qel::utils::rassert::failExplained(
            expression,
            std::string("error creating Liveness2DEstimator: wrong value for `") + key + "`. It must be " + requirement,
            "", code);
}

}  // namespace

Liveness2DEstimatorImpl::~Liveness2DEstimatorImpl() = default;

void Liveness2DEstimatorImpl::estimateLiveness(const RawSampleImpl* sample, std::int32_t* verdict, float* score,
                                               void** out_exception) {
    // Done outside runFrame, so a call refused for a null score or a busy object also leaves 0
    // here, a value that no Verdict enumerator has.
    if (verdict && !keepsOutputsOnFailure()) *verdict = 0;
    runFrame(0xb9d3bf4c, out_exception, [&] {
        QEL_ASSERT(verdict, 0x3e0c5a97);
        QEL_ASSERT(score, 0x8d21f4b6);
        // hold is a local of the lambda, so the mark covers the estimate and both writes. It is
        // taken after the null checks, which need no exclusive access.
        const auto hold = busy_.take(
            0xdd858aff,
            "Estimation can't be runned in two threads by the same Liveness2DEstimator object in the same time.");
        // The result is complete before either output is touched; an estimate that throws
        // therefore leaves the score as the caller had it.
        const Result result = estimateLiveness(RawSample::fromImpl(sample));
        *verdict = result.verdict;
        *score = result.score;
    });
}

Liveness2DEstimator::~Liveness2DEstimator() = default;


Liveness2DEstimator::ModelSource Liveness2DEstimator::modelSource(const ConfigWithOverrides& config,
                                                                  const std::string& root, std::uint32_t data_code,
                                                                  std::uint32_t impl_code) {
    ModelSource source{root + config.getString("liveness_2d_data"), config.getString("liveness_2d_impl")};
    checkConfigValue(!source.filepath.empty(), "!filepath.empty()", "liveness_2d_data", "non-empty. Check config",
                     data_code);
    // Checked second, so when both settings fail the caller sees data_code.
    checkConfigValue(!source.impl.empty(), "!liveness_2d_impl.empty()", "liveness_2d_impl", "non-empty. Check config",
                     impl_code);
    return source;
}

float Liveness2DEstimator::openUnitValue(const ConfigWithOverrides& config, const char* key, const char* member,
                                         std::uint32_t low_code, std::uint32_t high_code) {
    // The limits apply to the narrowed value: 0.99999999999 rounds to 1.0f and is refused with
    // high_code, although the configured number is below 1.
    const float value = static_cast<float>(config.getDouble(key));
    checkConfigValue(value > 0, (std::string(member) + " > 0").c_str(), key, "greater than 0. Check config", low_code);
    checkConfigValue(value < 1, (std::string(member) + " < 1").c_str(), key, "less than 1. Check config", high_code);
    return value;
}

qel::cnn::RuntimeSettings Liveness2DEstimator::runtimeSettings(const ConfigWithOverrides& config) {
    // Works on a copy, so the override reaches only these runtime settings and the caller's
    // configuration keeps its own num_threads.
    ConfigWithOverrides settings = config;
    if (const std::int32_t n = config.getInt("liveness_2d_num_threads"); n != 0) {
        std::cout << "WARNING: 'liveness_2d_num_threads' field is deprecated, use 'num_threads' instead" << std::endl;
        settings.addOverride("num_threads", n);
    }
    return util::readRuntimeSettings(settings);
}

}  // namespace murn::vultex
