/*
 * Reads, writes and looks up the check values of the fitter networks. findFitterHash goes through
 * one process-wide cached table, whose path setFitterHashesPath replaces; the read and write
 * functions work on a given path and leave that cache alone.
 */
#include "models/fitter_hashes.h"

#include <ostream>

#include "models/models_directory.h"
#include "models/table_file.h"
#include "utils/binaryio/binaryio.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::models {
namespace {

constexpr std::int32_t kFitterHashesLabel = 0x4b8f2e02;

bool validId(int fitter_id) { return fitter_id >= 0 && fitter_id <= kMaxFitterId; }

std::string defaultFitterHashesPath() { return modelsDirectory() + "/fitter_hashes"; }

CachedTable<std::map<int, std::int32_t>>& fitterHashes() {
    // Built on first use and never destroyed, so lookups made while the program exits still find
    // it.
    static const qel::utils::NeverDestroyed<CachedTable<std::map<int, std::int32_t>>> instance(
        &defaultFitterHashesPath, &readFitterHashes);
    return *instance;
}

}  // namespace

std::map<int, std::int32_t> readFitterHashes(const std::string& path) {
    std::map<int, std::int32_t> values;
    // The limit is 16 entries, one for each id from 0 to 15.
    readTableFile(path, kFitterHashesLabel, kMaxFitterId + 1, [&](utils::binaryio::bifstream& file) {
        const std::int32_t fitter_id = utils::binaryio::loadIntBin(file);
        QEL_ASSERT(validId(fitter_id), 0x6d0d1f70);
        const std::int32_t value = utils::binaryio::loadIntBin(file);
        // emplace reports false for an id already read, so a duplicate is an error and does not
        // silently lose a value.
        QEL_ASSERT(values.emplace(fitter_id, value).second, 0x6d0d1f71);
    });
    return values;
}

void writeFitterHashes(const std::string& path, const std::map<int, std::int32_t>& values) {
    // Ids are checked before writing begins, so a refused map leaves the file as it was. The count
    // needs no check: unique valid ids cannot exceed 16.
    for (const auto& [fitter_id, value] : values) QEL_ASSERT(validId(fitter_id), 0x6d0d1f72);
    writeTableFile(path, kFitterHashesLabel, static_cast<std::int32_t>(values.size()), [&](std::ostream& file) {
        for (const auto& [fitter_id, value] : values) {
            utils::binaryio::saveIntBin(fitter_id, file);
            utils::binaryio::saveIntBin(value, file);
        }
    });
}

std::optional<std::int32_t> findFitterHash(int fitter_id) {
    return fitterHashes().use([&](const std::map<int, std::int32_t>& values) -> std::optional<std::int32_t> {
        const auto found = values.find(fitter_id);
        if (found == values.end()) return std::nullopt;
        return found->second;
    });
}

void setFitterHashesPath(const std::string& path) { fitterHashes().setPath(path); }

}  // namespace qel::models
