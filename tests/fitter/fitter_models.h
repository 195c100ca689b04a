#pragma once
// Fitter model files for the tests: networks made with the network writer (or around the
// public mesh and iris models), enciphered under the tests' own key table, and the expected
// check values written beside them. Tests point the engine at these tables; the destructor
// points it back at the installation tree's.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <opencv2/core/mat.hpp>

#include "network_writer/network_writer.h"

namespace fitter_test {

// Pi as the fitter tests write their angles.
constexpr float kPi = 3.14159265f;

std::string sharedPath(const std::string& relative);
cv::Mat loadPhoto(const std::string& name);

// Plain network files: the public mesh ({3,192,192} -> {1405,1,1}) and iris model (adapter
// {3,64,64} -> {230,1,1}, then a Linear 230 -> 228 that keeps the header's 211 contour values).
std::string meshNetwork();
std::string irisNetwork();
// A Sequential root of `children`.
std::string networkOf(const std::vector<std::int32_t>& input, const std::vector<std::int32_t>& output,
                      const std::vector<qel::tools::network_writer::ModuleRecord>& children);

// A network of `input` size whose output o is bias[o], plus value picks[o] of the window
// [offset, offset + length) of its flattened input when picks[o] >= 0 (View, Narrow, then a
// one-hot Linear). Offset and length are multiples of 4.
std::string probeNetwork(const std::vector<std::int32_t>& input, int offset, int length, const std::vector<int>& picks,
                         const std::vector<float>& bias);

// The check value the engine computes for a plain network file.
std::int32_t networkHash(const std::string& plain_network);

class ModelFolder {
public:
    ModelFolder();
    ~ModelFolder();
    ModelFolder(const ModelFolder&) = delete;
    ModelFolder& operator=(const ModelFolder&) = delete;

    // Enciphers `plain_network` under the key of `fitter_id`, writes it as `name` and makes
    // its check value the expected one of the id. Returns the path.
    std::string install(int fitter_id, const std::string& plain_network, const std::string& name);
    // Expected check value of an id (replaces the installed one).
    void setExpectedHash(int fitter_id, std::int32_t hash);
    std::string key(int fitter_id) const;
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

private:
    std::filesystem::path folder_;
    std::map<int, std::int32_t> hashes_;
    int hash_files_ = 0;
};

}  // namespace fitter_test
