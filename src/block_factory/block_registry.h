#pragma once
// The block factory's registry: one row per unit type and modification, with the versions it
// knows, where its model lies and how the block is made. Each kind of block adds its rows to
// the table in block_registry.cpp; tests add theirs through addBlockRowForTesting. The C contract
// suite (tests/c_client/contract_blocks.h) has a row for each row and version, written from this
// table at build time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::modules {
class ProcessingBlock;
}
namespace qel::data::context::v2 {
class Context;
}

namespace murn::vultex::zqu {

// Where a version's model lies under "<root>/share/processing_block/<unit, lower case>/<modification>/".
enum class ModelLayout {
    None,       // no model file: nothing set
    File,       // "model_path" = dir + "<version>.enc"
    Directory,  // "model_path" = dir + "<version>/"
    Parts,      // "model_path_part_N" = dir + "<version>/partN.enc", N = 1..parts
};

// Which objects of the caller's "objects" a row's blocks answer (block_runner.h applies it).
enum class ObjectsRead {
    Undeclared,  // a row that says nothing: the contract suite refuses it
    Faces,       // objects of "class" "face" or of none
    Bodies,      // objects of "class" "body" or of none
    Written,     // none: the block writes "objects" anew (a detector's answer)
    None,        // none: the block reads other keys ("templates", "video_frames", ...)
};

struct BlockRow {
    std::string unit_type;
    std::string modification;
    std::vector<long long> versions;  // the first is taken when the configuration names none
    ModelLayout layout = ModelLayout::File;
    int parts = 0;  // Parts layout: how many
    // Sets the row's own keys on the completed configuration (defaults only where absent).
    std::function<void(qel::data::context::v2::Context& config)> complete;
    std::function<std::unique_ptr<qel::modules::ProcessingBlock>(const qel::data::context::v2::Context& config)> make;
    // When set, each entry of the array under this key is completed as the configuration of a
    // block of the row's unit type and the entry's own modification and version.
    std::string entries = {};
    // The block reads files of the installation beside its model: "@sdk_path" is set to the
    // installation root when the configuration names none.
    bool needs_root = false;
    // The model files a row names itself (in `complete`), from its completed configuration: the
    // factory checks each as it checks those of the layouts.
    std::function<std::vector<std::string>(const qel::data::context::v2::Context& config)> own_model_files = {};
    ObjectsRead reads = ObjectsRead::Undeclared;
    // The blocks read the caller's "image": a Context without one is refused before the run.
    bool reads_image = false;
};

// The rows of the build and those added for tests.
const std::vector<BlockRow>& blockRows();

// Internal (tests): adds a row; the registry keeps it for the life of the process.
void addBlockRowForTesting(BlockRow row);

}  // namespace murn::vultex::zqu
