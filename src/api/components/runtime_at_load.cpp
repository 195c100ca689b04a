// The engine's ONNX runtime is opened as the library loads (inference/ort_library.h): the statics
// its libraries build at first use are built before any making begins, so their destruction at
// exit comes after the exit's first step, which waits for the makings under way
// (video_worker/open_workers.h), whichever thread exits.
#include "inference/ort_library.h"

namespace {

[[maybe_unused]] const bool kRuntimeOpenedAtLoad = (qel::inference::OrtLibrary::openAtLoad(), true);

}  // namespace
