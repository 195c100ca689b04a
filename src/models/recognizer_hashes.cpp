/*
 * Keeps the check values of recognition networks, keyed by implementation name and part index
 * together. Lookups and the path setter share one cached table; the read and write functions take
 * an explicit path and do not change it. Names follow the same length rule as those of the
 * model-key table.
 */
#include "models/recognizer_hashes.h"

#include <ostream>

#include "models/model_key_table.h"
#include "models/models_directory.h"
#include "models/table_file.h"
#include "utils/binaryio/binaryio.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::models {
namespace {

constexpr std::int32_t kRecognizerHashesLabel = 0x4b8f2e03;
// Limits reading and writing alike, so the writer cannot produce a table that the reader refuses
// for its size.
constexpr std::int32_t kMaxEntries = 4096;

bool validPart(int part_index) { return part_index >= 0 && part_index <= kMaxPartIndex; }

std::string defaultRecognizerHashesPath() { return modelsDirectory() + "/recognizer_hashes"; }

CachedTable<RecognizerHashes>& recognizerHashes() {
    // Built on first use and never destroyed, so lookups during program exit still work.
    static const qel::utils::NeverDestroyed<CachedTable<RecognizerHashes>> instance(
        &defaultRecognizerHashesPath, &readRecognizerHashes);
    return *instance;
}

}  // namespace

RecognizerHashes readRecognizerHashes(const std::string& path) {
    RecognizerHashes values;
    readTableFile(path, kRecognizerHashesLabel, kMaxEntries, [&](utils::binaryio::bifstream& file) {
        const std::string name = utils::binaryio::loadStringBin(file);
        QEL_ASSERT(validModelKeyName(name), 0x6d0d1f80);
        const std::int32_t part = utils::binaryio::loadIntBin(file);
        QEL_ASSERT(validPart(part), 0x6d0d1f81);
        const std::int32_t value = utils::binaryio::loadIntBin(file);
        // Only the pair must be unique: one name may come with parts 0 and 1, but a second entry
        // for part 0 is refused.
        QEL_ASSERT(values.emplace(std::make_pair(name, part), value).second, 0x6d0d1f82);
    });
    return values;
}

void writeRecognizerHashes(const std::string& path, const RecognizerHashes& values) {
    QEL_ASSERT(values.size() <= static_cast<std::size_t>(kMaxEntries), 0x6d0d1f83);
    // Runs over all entries before writing starts, so a refused map leaves an existing file
    // unchanged. A bad name and a bad part raise the same code.
    for (const auto& [key, value] : values) QEL_ASSERT(validModelKeyName(key.first) && validPart(key.second), 0x6d0d1f84);
    writeTableFile(path, kRecognizerHashesLabel, static_cast<std::int32_t>(values.size()), [&](std::ostream& file) {
        for (const auto& [key, value] : values) {
            // The length goes before the bytes, as loadStringBin expects; the cast cannot overflow
            // because names were limited above.
            utils::binaryio::saveIntBin(static_cast<std::int32_t>(key.first.size()), file);
            file.write(key.first.data(), static_cast<std::streamsize>(key.first.size()));
            utils::binaryio::saveIntBin(key.second, file);
            utils::binaryio::saveIntBin(value, file);
        }
    });
}

std::optional<std::int32_t> findRecognizerPartHash(const std::string& impl_name, int part_index) {
    // The return type is spelled out because the two returns have different types. The value is
    // copied out, so no iterator leaves use().
    return recognizerHashes().use([&](const RecognizerHashes& values) -> std::optional<std::int32_t> {
        const auto found = values.find(std::make_pair(impl_name, part_index));
        if (found == values.end()) return std::nullopt;
        return found->second;
    });
}

void setRecognizerHashesPath(const std::string& path) { recognizerHashes().setPath(path); }

}  // namespace qel::models
