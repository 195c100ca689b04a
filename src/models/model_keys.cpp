/*
 * Reads, writes and searches the table of model keys. Lookups share one cached table, while
 * readModelKeyTable and writeModelKeyTable work directly on a path. The reader and writer must
 * keep the same field order and the same limits, or written tables could not be read back.
 */
#include "models/model_keys.h"

#include <cstdint>
#include <ostream>
#include <set>

#include "models/model_key_table.h"
#include "models/models_directory.h"
#include "models/table_file.h"
#include "utils/binaryio/binaryio.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::models {
namespace {

constexpr std::int32_t kModelKeyTableLabel = 0x4b8f2e01;

std::string defaultTablePath() { return modelsDirectory() + "/keys"; }

CachedTable<std::vector<ModelKey>>& table() {
    // Built on first use and never destroyed, so it outlives other static objects that may still
    // look up keys.
    static const qel::utils::NeverDestroyed<CachedTable<std::vector<ModelKey>>> instance(
        &defaultTablePath, &readModelKeyTable);
    return *instance;
}

}  // namespace

std::vector<ModelKey> readModelKeyTable(const std::string& path) {
    std::vector<ModelKey> keys;
    std::set<std::string> names;
    readTableFile(path, kModelKeyTableLabel, kMaxModelKeys, [&](utils::binaryio::bifstream& file) {
        ModelKey entry;
        entry.name = utils::binaryio::loadStringBin(file);
        QEL_ASSERT(validModelKeyName(entry.name), 0x6d0d1f60);
        // The set serves only to find duplicates; the vector keeps the entries in file order.
        QEL_ASSERT(names.insert(entry.name).second, 0x6d0d1f61);
        // Sized first because read fills existing bytes; the key has no length field, so exactly
        // 128 bytes are taken. A file that ends early fails the check below.
        entry.key.resize(kModelKeyBytes);
        file.read(entry.key.data(), entry.key.size());
        QEL_ASSERT(file.good(), 0x6d0d1f62);
        keys.push_back(std::move(entry));
    });
    return keys;
}

void writeModelKeyTable(const std::string& path, const std::vector<ModelKey>& keys) {
    QEL_ASSERT(keys.size() <= static_cast<std::size_t>(kMaxModelKeys), 0x6d0d1f63);
    std::set<std::string> names;
    // The whole list is checked before the file is written, so a bad last entry does not leave a
    // partly written table.
    for (const ModelKey& entry : keys) {
        QEL_ASSERT(validModelKeyName(entry.name), 0x6d0d1f64);
        QEL_ASSERT(names.insert(entry.name).second, 0x6d0d1f65);
        QEL_ASSERT(entry.key.size() == kModelKeyBytes, 0x6d0d1f66);
    }
    writeTableFile(path, kModelKeyTableLabel, static_cast<std::int32_t>(keys.size()), [&](std::ostream& file) {
        for (const ModelKey& entry : keys) {
            utils::binaryio::saveIntBin(static_cast<std::int32_t>(entry.name.size()), file);
            file.write(entry.name.data(), static_cast<std::streamsize>(entry.name.size()));
            file.write(entry.key.data(), static_cast<std::streamsize>(entry.key.size()));
        }
    });
}

std::optional<std::string> findModelKey(const std::string& name) {
    // Returns a copy of the key, so nothing refers to the cached table after use() ends.
    return table().use([&](const std::vector<ModelKey>& keys) -> std::optional<std::string> {
        for (const ModelKey& entry : keys) {
            if (entry.name == name) return entry.key;
        }
        return std::nullopt;
    });
}

void setModelKeyTablePath(const std::string& path) { table().setPath(path); }

}  // namespace qel::models
