/*
 * Derives a repeatable key from each name and writes the detector keys to a table file that the
 * model lookups are pointed at.
 */
#include "detector/test_model_keys.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "models/model_key_table.h"
#include "models/model_keys.h"

namespace detector_test {
namespace {

const char* const kNames[] = {"refa-a", "blf-front", "blf-back", "uld-part1", "uld-part2", "uld-part3"};

struct TableFile {
    TableFile() : path((std::filesystem::temp_directory_path() / ("vultex_detector_keys_" + std::to_string(getpid()))).string()) {
        std::vector<qel::models::ModelKey> keys;
        for (const char* name : kNames) {
            const auto key = testKey(name);
            keys.push_back({name, std::string(key.begin(), key.end())});
        }
        qel::models::writeModelKeyTable(path, keys);
    }
    ~TableFile() { std::remove(path.c_str()); }
    std::string path;
};

}  // namespace

std::vector<unsigned char> testKey(const std::string& name) {
    std::vector<unsigned char> key(qel::models::kModelKeyBytes);
    // Bytes wrap modulo 256: "refa-a" starts at 6 * 7 + 97 = 139, then 170. The name must not be
    // empty, as back() needs a character.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 31 + name.size() * 7 + name.back());
    return key;
}

void useTestKeyTable() {
    static const TableFile table;
    // Set on every call, though the file is written once, because another test may have pointed
    // the lookups elsewhere.
    qel::models::setModelKeyTablePath(table.path);
}

}  // namespace detector_test
