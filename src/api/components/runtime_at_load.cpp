// The engine's ONNX runtime is opened as the library loads (inference/ort_library.h): the statics
// its libraries build at first use are built before any making begins. The exit's step
// (video_worker/open_workers.h) is scheduled right after, so that their destruction at exit comes
// after it, whichever thread exits: a making under way is waited for while they stand, and one
// begun once the exit has reached them is refused.
#include "inference/ort_library.h"
#include "video_worker/open_workers.h"

namespace {

[[maybe_unused]] const bool kRuntimeOpenedAtLoad =
    (qel::inference::OrtLibrary::openAtLoad(), murn::vultex::open_workers::scheduleExitStop(), true);

}  // namespace
