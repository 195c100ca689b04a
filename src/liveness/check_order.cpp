/*
 * Draws a sequence of checks by rejection and reads seeds from the system. The draw changes no
 * state but the generator it is given; the seed reader and its counter share one atomic.
 */
#include "liveness/check_order.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

std::atomic<std::uint64_t> seeds_read{0};

}  // namespace

std::vector<std::int32_t> drawCheckOrder(const std::vector<std::int32_t>& checks, std::int32_t count,
                                         std::mt19937& generator) {
    // The entries of `checks` must also differ from each other: the loop below redraws until it
    // finds an acceptable one.
    QEL_ASSERT(!checks.empty() && count >= 1, 0x1f6e22c4);
    const std::size_t n = checks.size(), k = static_cast<std::size_t>(count);
    std::uniform_int_distribution<int> index(0, static_cast<int>(n) - 1);
    std::vector<std::int32_t> order;
    order.reserve(k);
    while (order.size() < k) {
        const std::int32_t c = checks[static_cast<std::size_t>(index(generator))];
        if (k > n) {
            // From {1, 2, 3} with count 5, a 2 after a 2 is redrawn. A single check has to repeat,
            // or the loop would not end.
            if (!order.empty() && order.back() == c && n != 1) continue;
        } else if (std::find(order.begin(), order.end(), c) != order.end()) {
            continue;
        }
        order.push_back(c);
    }
    return order;
}

std::uint32_t systemRandomSeed() {
    std::uint32_t seed = 0;
    ssize_t got = -1;
    // A signal can interrupt the call before it delivers bytes; only that case is retried.
    do {
        got = getrandom(&seed, sizeof seed, 0);
    } while (got < 0 && errno == EINTR);
    QEL_ASSERT_EXPLAINED(got == static_cast<ssize_t>(sizeof seed), 0x6b1d93e5,
                         std::string("the system random source failed: ") + (got < 0 ? std::strerror(errno) : "short read"),
                         "");
    seeds_read.fetch_add(1, std::memory_order_relaxed);
    return seed;
}

std::uint64_t systemRandomSeedsRead() { return seeds_read.load(std::memory_order_relaxed); }

}  // namespace murn::vultex
