#pragma once
// What the fuzz targets share: the input as a standard stream, and a call that lets the
// engine's refusals (its error class and standard exceptions, which the C interface's frame
// turns into error objects) end an input quietly while anything else still crashes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

namespace vultex_fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Runs `work`; an exception derived from the standard one is a refusal of the input.
template <class Work>
void refusalsAllowed(Work&& work) {
    try {
        work();
    } catch (const std::exception&) {
    }
}

}  // namespace vultex_fuzz

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace vultex_fuzz {

// Seed inputs a target writes for its corpus: with VULTEX_FUZZ_WRITE_SEEDS set to a folder,
// the target writes them there (one file each) and the process ends before fuzzing.
inline void writeSeedsIfAsked(const std::vector<std::pair<std::string, std::string>>& seeds) {
    const char* folder = std::getenv("VULTEX_FUZZ_WRITE_SEEDS");
    if (!folder) return;
    for (const auto& [name, bytes] : seeds) std::ofstream(std::string(folder) + "/" + name, std::ios::binary) << bytes;
    std::printf("%zu seeds written to %s\n", seeds.size(), folder);
    std::exit(0);
}

}  // namespace vultex_fuzz
