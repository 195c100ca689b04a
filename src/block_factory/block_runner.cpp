/*
 * Runs a block on the working Context that keepOnFailure supplies and, for rows that read one
 * class, narrows "objects" to that class for the run. The objects are split into two arrays with a
 * flag per position; the block sees one array, and the flags then steer the merge of its answer
 * with the rest. The image check comes first, so a refusal there happens before any object is
 * moved.
 */
#include "block_factory/block_runner.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"

namespace murn::vultex::zqu {
namespace {

using qel::data::context::v2::Context;

// Null means no narrowing: runBlock then hands the block the whole Context.
const char* classOf(ObjectsRead reads) {
    switch (reads) {
    case ObjectsRead::Faces: return "face";
    case ObjectsRead::Bodies: return "body";
    default: return nullptr;
    }
}

// Runs `block` on `run` with only the objects of `kind` in "objects", then puts the others back.
void runOnObjectsOf(qel::modules::ProcessingBlock& block, const char* kind, Context& run) {
    Context& given = run.at("objects");
    std::vector<bool> read;
    read.reserve(given.size());
    Context mine = Context::createArray(), others = Context::createArray();
    for (Context& object : given) {
        read.push_back(qel::modules::isObjectOfClass(object, kind));
        (read.back() ? mine : others).push_back(std::move(object));
    }
    // With "objects" empty both sizes are zero, so this return is not taken and the block still
    // runs.
    if (mine.size() == 0 && others.size() > 0) {  // nothing of the block's class to answer
        given = std::move(others);
        return;
    }
    given = std::move(mine);
    block.process(run);
    if (others.size() == 0) return;  // nothing was kept aside
    // Looked up afresh because the block may have removed or replaced "objects"; anything but an
    // array counts as no answer.
    Context answered = run.contains("objects") && run.at("objects").isArray() ? std::move(run.at("objects"))
                                                                              : Context::createArray();
    Context merged = Context::createArray();
    merged.reserve(read.size() + answered.size());
    std::size_t next_mine = 0, next_other = 0;
    const auto take = [](Context& from, std::size_t& next) { return std::move(from.at(std::int64_t(next++))); };
    // For face, body, face and answers A, B, C this gives A, body, B, C; with A alone it gives A,
    // body.
    for (const bool is_mine : read) {
        if (!is_mine) merged.push_back(take(others, next_other));
        else if (next_mine < answered.size()) merged.push_back(take(answered, next_mine));
    }
    while (next_mine < answered.size()) merged.push_back(take(answered, next_mine));
    run["objects"] = std::move(merged);
}

}  // namespace

void runBlock(qel::modules::ProcessingBlock& block, ObjectsRead reads, bool reads_image, Context& caller) {
    if (reads_image) qel::modules::imageEntry(caller);
    qel::modules::keepOnFailure(caller, [&](Context& run) {
        const char* kind = classOf(reads);
        if (kind && run.contains("objects") && run.at("objects").isArray())
            runOnObjectsOf(block, kind, run);
        else
            block.process(run);
    });
}

}  // namespace murn::vultex::zqu
