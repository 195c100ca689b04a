#pragma once
// Test hook of the FDA tracker's detector thread.

namespace qel::fdatracker::fda_testing {

// The next detector thread to start ends at once on a fatal error.
void failNextWorkerStart();

}  // namespace qel::fdatracker::fda_testing
