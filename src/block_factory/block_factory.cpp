/*
 * Turns a configuration into a block in three steps: it picks a registry row and version,
 * completes a copy of the configuration with model paths and the row's keys, and lets the row's
 * make function build the block from that copy. Nested entries go through the same choice and
 * completion, recursively, before their parent's keys are written. process then runs the block
 * with what the row says it reads, under a flag that admits one run at a time.
 */
#include "block_factory/block_factory.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "block_factory/block_registry.h"
#include "block_factory/block_runner.h"
#include "utils/rassert/error.h"

namespace murn::vultex::zqu {
namespace {

using qel::data::context::v2::Context;

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so the character goes through
    // unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string textOf(const Context& config, const std::string& key) {
    // An absent key reads as empty text, so a missing "modification" and an empty one are treated
    // alike.
    return config.contains(key) ? config.at(key).get<std::string>() : std::string();
}

// One pass keeps the unit's first row as the default and the last row whose modification matches
// exactly. Keeping both apart lets an unknown unit and an unknown modification fail with different
// codes.
const BlockRow& findRow(const Context& config, long long& version) {
    const std::string unit = textOf(config, "unit_type");
    const std::string modification = textOf(config, "modification");
    const BlockRow* unit_row = nullptr;
    const BlockRow* row = nullptr;
    for (const BlockRow& candidate : blockRows()) {
        if (candidate.unit_type != unit) continue;
        if (!unit_row) unit_row = &candidate;
        if (candidate.modification == modification) row = &candidate;
    }
    QEL_ASSERT_EXPLAINED_NOEXPR(unit_row, kUnknownUnitCode, "unknown unit type '" + unit + "'", "");
    if (modification.empty() && !row) row = unit_row;
    QEL_ASSERT_EXPLAINED_NOEXPR(row, kUnknownModificationCode,
                                "unknown modification '" + modification + "' of " + unit, "");
    if (!config.contains("version")) {
        version = row->versions.at(0);
        return *row;
    }
    const double given = config.getRetypedOrDefault<double>("version", 0);
    // Versions are compared as doubles: 2 and 2.0 both pick version 2, while 1.5 matches nothing
    // and is refused instead of being cut to 1.
    bool known = false;
    for (const long long v : row->versions) known = known || double(v) == given;
    QEL_ASSERT_EXPLAINED_NOEXPR(known, kUnknownVersionCode,
                                "unknown version " + Context::toJsonString(config.at("version")) +
                                    " of " + unit + " " + row->modification,
                                "");
    version = static_cast<long long>(given);
    return *row;
}

// A missing model is named by its absolute, normalised path.
void requireModel(const std::string& path, bool directory) {
    // With an error_code the checks don't throw on a file system error; a path that can't be
    // examined counts as missing.
    std::error_code error;
    const bool found = directory ? std::filesystem::is_directory(path, error)
                                 : std::filesystem::is_regular_file(path, error);
    if (found) return;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    QEL_ERROR(kMissingModelCode, std::string(directory ? "the model folder is missing: " : "the model file is missing: ") +
                                     absolute.lexically_normal().string());
}

// The unit's model folder: its unit type in lower case, but for the face quality estimation.
std::string unitDirectory(const BlockRow& row) {
    if (row.unit_type == "QUALITY_ASSESSMENT_ESTIMATOR" && row.modification == "estimation") return "quality_face_estimation";
    return lowerCase(row.unit_type);
}

// Completes `config` in place, its entries first, each as its own row; `level` is the number of
// lists of entries it lies in.
void completeInPlace(Context& config, const std::string& root_given, const BlockRow& row, long long version,
                     int level) {
    // An entry's own "@sdk_path" replaces the root handed down, for itself and for the entries
    // inside it.
    const std::string root = config.contains("@sdk_path") ? config.at("@sdk_path").get<std::string>() : root_given;
    // Entries that are no array are left to the block, which refuses them by name.
    if (!row.entries.empty() && config.contains(row.entries) && config.at(row.entries).isArray()) {
        // The outermost block is at level 0, so lists may stand at levels 0 to 7, and one at level
        // 8 is refused before the recursion goes further.
        QEL_ASSERT_EXPLAINED_NOEXPR(level < kMaxNestedBlocks, kNestedTooDeepCode,
                                    "the configuration nests more than " + std::to_string(kMaxNestedBlocks) + " " +
                                        row.modification + " blocks, one inside another",
                                    "");
        for (Context& entry : config.at(row.entries)) {
            // Entries take the parent's unit type, whatever they named, and this must be set
            // before findRow reads it. Their modification and version remain their own.
            entry["unit_type"] = row.unit_type;
            long long entry_version = 0;
            const BlockRow& entry_row = findRow(entry, entry_version);
            completeInPlace(entry, root, entry_row, entry_version, level + 1);
        }
    }
    // With FACE_DETECTOR, "uld" and version 1, the three parts are
    // root/share/processing_block/face_detector/uld/1/part1.enc to part3.enc.
    const std::string dir = root + "/share/processing_block/" + unitDirectory(row) + "/" + row.modification + "/";
    const std::string v = std::to_string(version);
    switch (row.layout) {
    case ModelLayout::None:
        break;
    case ModelLayout::File:
        config["model_path"] = dir + v + ".enc";
        requireModel(dir + v + ".enc", false);
        break;
    case ModelLayout::Directory:
        config["model_path"] = dir + v + "/";
        requireModel(dir + v, true);
        break;
    case ModelLayout::Parts:
        for (int n = 1; n <= row.parts; ++n) {
            const std::string part = dir + v + "/part" + std::to_string(n) + ".enc";
            config["model_path_part_" + std::to_string(n)] = part;
            requireModel(part, false);
        }
        break;
    }
    // These keys are written before the row's complete function runs, since such functions read
    // "version" and "@sdk_path" and may replace "model_version".
    config["unit_type"] = row.unit_type;
    config["modification"] = row.modification;
    config["version"] = version;
    config["model_version"] = version;
    if (!config.contains("template_extractor_method")) config["template_extractor_method"] = row.modification + "_" + v;
    if (row.needs_root && !config.contains("@sdk_path")) config["@sdk_path"] = root;
    if (row.complete) row.complete(config);
    // Comes after complete, because a row can build its file list from paths that complete has
    // just written.
    if (row.own_model_files)
        for (const std::string& file : row.own_model_files(config)) requireModel(file, false);
}

Context complete(const Context& given, const std::string& root, const BlockRow& row, long long version) {
    Context config = given;
    completeInPlace(config, root, row, version, 0);
    return config;
}

}  // namespace

ProcessingBlock::ProcessingBlock(const Context& config, const std::string& root) {
    long long version = 0;
    const BlockRow& row = findRow(config, version);
    _unit_type = row.unit_type;
    _reads = row.reads;
    _reads_image = row.reads_image;
    _config = complete(config, root, row, version);
    // _config is declared before _block and so is destroyed after it; the configuration given to
    // make outlives the block.
    _block = row.make(_config);
    QEL_ASSERT_EXPLAINED_NOEXPR(_block != nullptr, kUnknownUnitCode, "no block made for " + _unit_type, "");
}

ProcessingBlock::~ProcessingBlock() = default;

void ProcessingBlock::process(Context& context) {
    // test_and_set returns the former value, so false means this call took the flag. The check
    // stands before Release is set up, so that a refused run doesn't clear the flag of the run in
    // progress.
    const bool success = !_busy.test_and_set(std::memory_order_acquire);
    QEL_ASSERT_EXPLAINED(success, kBlockBusyCode,
                         "ProcessingBlock " + _unit_type +
                             " can't be run in two threads by the same object in the same time.",
                         "");
    // Clears the flag on a normal return and on an exception alike, so a failed run doesn't leave
    // the block busy.
    struct Release {
        std::atomic_flag& flag;
        ~Release() { flag.clear(std::memory_order_release); }
    } release{_busy};
    try {
        runBlock(*_block, _reads, _reads_image, context);
    } catch (const qel::utils::rassert::Error&) {
        // This handler must come first, or an engine error that is also a std::exception would be
        // reduced to its text below.
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
}

}  // namespace murn::vultex::zqu
