#pragma once
// Test hooks of the legacy tracker: its clock, and waiting for each detection.
#include "tracker/legacy/head_tracker.h"

namespace libkoratracker::legacy_testing {

// Trackers built from now on use `clock` in place of OpenCV's ticks; an empty clock restores them.
void useClock(TrackerClock clock);

// While true, every update waits for the detection launched before it to end, so that each
// detection is merged on the frame after its launch however slow the machine is.
void awaitEachDetection(bool await);

}  // namespace libkoratracker::legacy_testing
