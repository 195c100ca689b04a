/*
 * Holds what the resizable template indexes share: checking a batch of templates before it is
 * added, the errors for an unknown position or UUID, the base class's simple answers, and the
 * locking of all parts of an index together. AddBatch brings two input forms to one pair of
 * parallel lists, which check then walks. LockedIndexParts holds its locks from construction to
 * destruction.
 */
#include "modules/recognition/resizable_template_index.h"

#include <thread>
#include <unordered_map>

#include "utils/rassert/error.h"

namespace qel::modules {

ResizableTemplateIndex::~ResizableTemplateIndex() = default;

// Templates are kept by address, so the caller's vector must outlive the batch and stay unchanged;
// the UUIDs are copied.
AddBatch::AddBatch(const std::vector<data::Template>& templates_, const std::vector<std::string>& uuids_)
    : uuids(uuids_), heldCode(0xa3851fcf) {
    if (templates_.size() != uuids_.size()) {
        utils::rassert::failExplained("validSize", "each template must have uuid", "", 0xf53c94c8);
    }
    for (const data::Template& one : templates_) templates.push_back(&one);
}

AddBatch::AddBatch(const data::Template* const* templates_, const char* const* uuids_, std::int64_t count)
    : heldCode(0xa3851fdf) {
    for (std::int64_t i = 0; i < count; ++i) {
        // A null UUID cannot become a std::string, so it is refused here, while a null template is
        // stored as it is and left for check to refuse.
        if (uuids_ == nullptr || uuids_[i] == nullptr) {
            utils::rassert::failWithText("no uuid at position " + std::to_string(i), 0xa3851f8f);
        }
        templates.push_back(templates_ == nullptr ? nullptr : templates_[i]);
        uuids.emplace_back(uuids_[i]);
    }
}

// Changes nothing and stops at the first bad position. The template is tested for null before its
// method is read, and held is asked before the search for repeats within the batch.
void AddBatch::check(std::int32_t methodIndex, const std::function<bool(const std::string&)>& held) const {
    const TemplateMethodIndex& methods = templateMethodIndex();
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        const data::Template* one = templates[i];
        if (one == nullptr || one->getData() == nullptr) {
            utils::rassert::failWithText("empty template at " + std::to_string(i) + " index", 0xa3851f3f);
        }
        if (one->getMethodIndex() != methodIndex) {
            utils::rassert::failWithText("template of method " + methods.nameOfRow(one->getMethodIndex()) +
                                             " at position " + std::to_string(i) + " given to an index of method " +
                                             methods.nameOfRow(methodIndex),
                                         0xa3851f5f);
        }
        if (held(uuids[i])) {
            utils::rassert::failWithText("TemplateIndex already has a UUID: " + uuids[i], heldCode);
        }
        // emplace leaves an existing entry alone, so on a repeat it still gives the earlier
        // position: for a, b, a the failure at i = 2 names 0 and 2.
        const auto first = seen.emplace(uuids[i], i);
        if (!first.second) {
            utils::rassert::failWithText("the UUID " + uuids[i] + " is given twice, at positions " +
                                             std::to_string(first.first->second) + " and " + std::to_string(i),
                                         heldCode);
        }
    }
}

void failNoPosition(std::int64_t position, std::int64_t size) {
    utils::rassert::failWithText("no template at position " + std::to_string(position) + " of " +
                                     std::to_string(size),
                                 0xa3851f6f);
}

void failNoUuid(const char* uuid) {
    // Null gets its own text, because building a std::string from a null pointer is undefined.
    utils::rassert::failWithText(uuid == nullptr ? std::string("no uuid given")
                                                 : "no template under the UUID " + std::string(uuid),
                                 0xa3851f9f);
}

ResizableTemplateIndex::Visit ResizableTemplateIndex::visit() { return {this, nullptr}; }

// The index is its own single part and has no mutex, so LockedIndexParts locks nothing for it.
std::vector<IndexPart> ResizableTemplateIndex::getParts() { return {IndexPart{this, nullptr}}; }

std::vector<std::int64_t> ResizableTemplateIndex::removedPositions(const ResizableTemplateIndex&) const { return {}; }

// Goes through the batch overload, so a single template is handled just as a batch of one.
std::int64_t ResizableTemplateIndex::add(const data::Template& one, const std::string& uuid) {
    return add(std::vector<data::Template>{one}, std::vector<std::string>{uuid});
}

bool ResizableTemplateIndex::remove(const std::string& uuid) { return remove(std::unordered_set<std::string>{uuid}); }

// visited is initialized before parts, which are read from the index it names, and lives as long
// as the locks do.
LockedIndexParts::LockedIndexParts(ResizableTemplateIndex& index)
    : visited(index.visit()), parts(visited.index->getParts()) {
    for (const IndexPart& part : parts) {
        if (part.second != nullptr) mutexes.push_back(part.second);
    }
    if (mutexes.empty()) return;
    // Parts either all have a mutex or all have none; a mix fails before anything is locked.
    if (mutexes.size() != parts.size()) {
        utils::rassert::failAssertion("internalError", 0xc53c9fc7);
    }
    // Waits for one mutex with none held, then tries the others; a busy one is waited for next.
    std::size_t first = 0;
    for (;;) {
        mutexes[first]->lock();
        // The busy == first test skips the mutex already held, since calling try_lock on a
        // std::mutex the thread owns is undefined.
        std::size_t busy = 0;
        while (busy < mutexes.size() && (busy == first || mutexes[busy]->try_lock())) ++busy;
        if (busy == mutexes.size()) return;
        // Everything held is released before the next wait, so two threads locking the same parts
        // cannot deadlock. The loop frees the mutexes before busy, and the line after it frees
        // first when that lies beyond: with first = 2 and mutex 1 busy, the loop frees 0 and the
        // extra line frees 2.
        for (std::size_t k = 0; k < busy; ++k) mutexes[k]->unlock();
        if (first > busy) mutexes[first]->unlock();
        first = busy;
        std::this_thread::yield();
    }
}

LockedIndexParts::~LockedIndexParts() {
    // Runs before the members are destroyed, so the mutexes are unlocked while visited still
    // exists.
    for (std::mutex* mutex : mutexes) mutex->unlock();
}

}  // namespace qel::modules
