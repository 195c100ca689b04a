#pragma once
// Test hook of the legacy tracker's clock.
#include "tracker/legacy/head_tracker.h"

namespace libkoratracker::legacy_testing {

// Trackers built from now on use `clock` in place of OpenCV's ticks; an empty clock restores them.
void useClock(TrackerClock clock);

}  // namespace libkoratracker::legacy_testing
