/*
 * Keeps run errors in a map keyed by thread id under a mutex, so that each thread reads back its
 * own result.
 */
#include "processing_block/processing_block.h"

#include "data/context/v2/context.h"

namespace qel::modules {

ProcessingBlock::~ProcessingBlock() = default;

data::context::v2::Context ProcessingBlock::getInfo() const { return {}; }

}  // namespace qel::modules

namespace qel {

ORVKProcessingBlock::~ORVKProcessingBlock() = default;

const murn::vultex::apiException* ORVKProcessingBlock::exception() const {
    const std::lock_guard<std::mutex> lock(_run_errors_mutex);
    const auto found = _run_errors.find(std::this_thread::get_id());
    // A null entry means this thread's last run succeeded, and null is returned; the construction
    // error answers only for threads without an entry.
    return found == _run_errors.end() ? _construction_error.get() : found->second.get();
}

void ORVKProcessingBlock::setRunError(std::unique_ptr<murn::vultex::apiException> error) {
    const std::lock_guard<std::mutex> lock(_run_errors_mutex);
    _run_errors[std::this_thread::get_id()] = std::move(error);
}

}  // namespace qel
