#include "modules/recognition/resizable_template_index.h"

#include <stdexcept>
#include <thread>

#include "utils/rassert/error.h"

namespace qel::modules {

ResizableTemplateIndex::~ResizableTemplateIndex() = default;

void failNotHeld() { throw std::out_of_range("unordered_map::at: key not found"); }

ResizableTemplateIndex::Visit ResizableTemplateIndex::visit() { return {this, nullptr}; }

std::vector<IndexPart> ResizableTemplateIndex::getParts() { return {IndexPart{this, nullptr}}; }

std::vector<std::int64_t> ResizableTemplateIndex::removedPositions(const ResizableTemplateIndex&) const { return {}; }

std::int64_t ResizableTemplateIndex::add(const data::Template& one, const std::string& uuid) {
    return add(std::vector<data::Template>{one}, std::vector<std::string>{uuid});
}

bool ResizableTemplateIndex::remove(const std::string& uuid) { return remove(std::unordered_set<std::string>{uuid}); }

LockedIndexParts::LockedIndexParts(ResizableTemplateIndex& index)
    : visited(index.visit()), parts(visited.index->getParts()) {
    for (const IndexPart& part : parts) {
        if (part.second != nullptr) mutexes.push_back(part.second);
    }
    if (mutexes.empty()) return;
    if (mutexes.size() != parts.size()) {
        utils::rassert::failAssertion("internalError", 0xc53c9fc7);
    }
    // Waits for one mutex with none held, then tries the others; a busy one is waited for next.
    std::size_t first = 0;
    for (;;) {
        mutexes[first]->lock();
        std::size_t busy = 0;
        while (busy < mutexes.size() && (busy == first || mutexes[busy]->try_lock())) ++busy;
        if (busy == mutexes.size()) return;
        for (std::size_t k = 0; k < busy; ++k) mutexes[k]->unlock();
        if (first > busy) mutexes[first]->unlock();
        first = busy;
        std::this_thread::yield();
    }
}

LockedIndexParts::~LockedIndexParts() {
    for (std::mutex* mutex : mutexes) mutex->unlock();
}

}  // namespace qel::modules
