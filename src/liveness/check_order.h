#pragma once
// The gestures of active liveness and the draw of one sequence's order. Pure functions over a
// caller's generator, and the system random source that seeds production draws.
#include <cstdint>
#include <random>
#include <vector>

namespace murn::vultex {

enum LivenessChecks : std::int32_t {
    SMILE = 1,
    BLINK = 2,
    TURN_UP = 3,
    TURN_DOWN = 4,
    TURN_RIGHT = 5,
    TURN_LEFT = 6,
    PERSPECTIVE = 7,
};

// `count` checks drawn uniformly from `checks` (not empty, count >= 1): all different when
// count <= checks.size(); else with repeats but never the same twice in a row, unless only one
// check is selected.
std::vector<std::int32_t> drawCheckOrder(const std::vector<std::int32_t>& checks, std::int32_t count,
                                         std::mt19937& generator);

// 32 bits of the system random source (getrandom); its failure is an engine error.
std::uint32_t systemRandomSeed();
// How many seeds systemRandomSeed has read in this process.
std::uint64_t systemRandomSeedsRead();

}  // namespace murn::vultex
