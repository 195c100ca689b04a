#pragma once
// Switches for tests and benchmarks of the weighted pyramidal flow (process-wide).

namespace facetrackerscommon::flow_testing {

// Every window weight 1: the flow then computes what the unweighted flow does.
void setUnitWindowWeights(bool on);
bool unitWindowWeights();
// Run the scalar reference kernels instead of the vector ones.
void setScalarKernels(bool on);
bool scalarKernels();

}  // namespace facetrackerscommon::flow_testing
