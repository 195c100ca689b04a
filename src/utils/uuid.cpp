/*
 * Makes random UUID text from one process-wide Mersenne Twister engine. The lock, the engine, the
 * id of the process that seeded it and the generator live on between calls; the generator holds
 * the engine's address, so seeding again in place needs no new generator.
 */
#include "utils/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::utils {

namespace {

using Engine = boost::random::mt19937;

// The engine's whole state (624 words) from the system's random source.
void seedFromSystem(Engine& engine) {
    std::array<std::uint32_t, Engine::state_size> state;
    auto* bytes = reinterpret_cast<unsigned char*>(state.data());
    std::size_t filled = 0;
    while (filled < sizeof state) {
        // A call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
        // on from `filled` until all 2496 bytes (624 words of 4) are there.
        const ssize_t got = getrandom(bytes + filled, sizeof state - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        QEL_ASSERT_EXPLAINED(got > 0, 0x58d1c2a7, "generateUuid:", "the system random source is unavailable");
        filled += static_cast<std::size_t>(got);
    }
    auto first = state.begin();
    engine.seed(first, state.end());
}

}  // namespace

std::string generateUuid() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    static Engine engine;
    // getpid() does not return 0, so the first call seeds.
    static pid_t seeded_in = 0;
    // A child made by fork() inherits the parent's state: each process seeds its own.
    if (seeded_in != getpid()) {
        seedFromSystem(engine);
        seeded_in = getpid();
    }
    static const NeverDestroyed<boost::uuids::basic_random_generator<Engine>> generator(&engine);
    return boost::uuids::to_string((*generator)());
}

}  // namespace qel::utils
