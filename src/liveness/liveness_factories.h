#pragma once
// The liveness estimators' factories: each opens the configuration file, derives the
// installation root from its path (before the file is opened), views the file with the
// caller's overrides and picks the variant by the file's implementation key (exact,
// case-sensitive; overrides never select it). The caller owns the result. Factories keep no
// state: any number of threads may call them at once. A variant this build does not hold is
// refused with kVariantNotBuiltCode, naming it.
#include <cstdint>
#include <memory>

#include "liveness/depth_ir_estimators.h"
#include "liveness/liveness_2d_estimator.h"

namespace murn::vultex {

// depth_liveness_impl_name: "the_one" (surface fit), "cnn".
std::unique_ptr<DepthLivenessEstimatorImpl> createDepthLivenessEstimator(const char* ini_file,
                                                                         std::int32_t overridden_count,
                                                                         const char* const* overridden_keys,
                                                                         const double* overridden_values);
// ir_liveness_impl_name: "cnn".
std::unique_ptr<IRLivenessEstimatorImpl> createIRLivenessEstimator(const char* ini_file,
                                                                   std::int32_t overridden_count,
                                                                   const char* const* overridden_keys,
                                                                   const double* overridden_values);
// liveness_2d_impl_name: "the_one" (V1), "the_two" (V2), "cascade".
std::unique_ptr<Liveness2DEstimatorImpl> createLiveness2DEstimator(const char* ini_file,
                                                                   std::int32_t overridden_count,
                                                                   const char* const* overridden_keys,
                                                                   const double* overridden_values);

}  // namespace murn::vultex
