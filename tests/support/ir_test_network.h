#pragma once
// The infrared network of the infrared liveness tests: fake score b - k x (mean of the centre
// disc - mean of the rim ring) of the crop's first channel (interleaved 112 x 112 x 3 input),
// written with the network writer and enciphered under a key of the test's own.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cnn/labels.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "network_writer/network_writer.h"
#include "utils/binaryio/rc4.h"

namespace vultex_test {

inline std::string irNetwork(float k, float b) {
    namespace nw = qel::tools::network_writer;
    const int n = 3 * 112 * 112;
    std::vector<float> w(static_cast<std::size_t>(n), 0.0f);
    std::vector<int> centre, rim;
    for (int i = 0; i < 112; ++i)
        for (int j = 0; j < 112; ++j) {
            const double r = std::hypot(j - 56.0, i - 66.0);
            if (r <= 8) centre.push_back((i * 112 + j) * 3);
            else if (r >= 28 && r <= 34) rim.push_back((i * 112 + j) * 3);
        }
    for (const int p : centre) w[static_cast<std::size_t>(p)] = -k / static_cast<float>(centre.size());
    for (const int p : rim) w[static_cast<std::size_t>(p)] = k / static_cast<float>(rim.size());
    namespace labels = qel::cnn::labels;
    nw::ModuleRecord view{labels::view, {3, 112, 112}, {n, 1, 1}, {}, {}, {}, {}};
    nw::ModuleRecord linear{labels::linear, {n, 1, 1}, {1, 1, 1}, {n, 1}, {{{1, n}, w}, {{1}, {b}}}, {}, {}};
    return nw::networkBytes({labels::sequential, {3, 112, 112}, {1, 1, 1}, {}, {}, {view, linear}, {}});
}

// Writes `bytes` enciphered under `key` to `path`.
inline void writeEnciphered(const std::string& path, std::string bytes, const std::string& key) {
    qel::utils::binaryio::Rc4Cipher(key.size(), reinterpret_cast<const unsigned char*>(key.data()))
        .apply(reinterpret_cast<const unsigned char*>(bytes.data()), reinterpret_cast<unsigned char*>(bytes.data()),
               bytes.size());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The configuration of an infrared estimator over the network writeInfraredTestModel writes into
// an installation's share/vultex/test/, fitting the installed FDA fitter's 21 landmarks, with wide
// landmark agreement thresholds (a fitter on a render of a scene need not agree with the colour
// face).
inline const char* const kInfraredTestConfiguration =
    "ir_liveness_impl_name: cnn\nmodel_path: share/vultex/test/ir.bin\n"
    "ir_liveness_impl: ir_liveness_model\nfda_file: share/vultex/models/fitter_fda.bin\n"
    "avg_kps_dist_threshold: 100\nmax_kps_dist_threshold: 100\nclass_threshold: 10\n";

// Writes into `test` the network of irNetwork(1, 20) as "ir.bin", enciphered under a key of its
// own, and as "keys" the key table at `installed_keys` with that key as "ir_liveness_model".
inline void writeInfraredTestModel(const std::filesystem::path& test, const std::string& installed_keys) {
    std::mt19937 random(0x1e);
    std::string key(qel::models::kModelKeyBytes, '\0');
    for (char& c : key) c = static_cast<char>(random());
    std::filesystem::create_directories(test);
    auto keys = qel::models::readModelKeyTable(installed_keys);
    bool replaced = false;
    for (auto& entry : keys) {
        if (entry.name == "ir_liveness_model") entry.key = key, replaced = true;
    }
    if (!replaced) keys.push_back({"ir_liveness_model", key});
    qel::models::writeModelKeyTable((test / "keys").string(), keys);
    writeEnciphered((test / "ir.bin").string(), irNetwork(1, 20), key);
}

}  // namespace vultex_test
