#include "processing_block/factory/block_registry.h"

#include <mutex>

namespace murn::vultex::zqu {
namespace {

// The rows of the build: a row per unit type and modification.
std::vector<BlockRow> builtRows() { return {}; }

struct Registry {
    std::mutex lock;
    std::vector<BlockRow> rows = builtRows();
};

Registry& registry() {
    static Registry* const made = new Registry();  // rows outlive static destruction
    return *made;
}

}  // namespace

const std::vector<BlockRow>& blockRows() { return registry().rows; }

void addBlockRowForTesting(BlockRow row) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.rows.push_back(std::move(row));
}

}  // namespace murn::vultex::zqu
