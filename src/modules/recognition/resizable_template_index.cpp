#include "modules/recognition/resizable_template_index.h"

#include "utils/rassert/error.h"

namespace qel::modules {
namespace {

struct LiveIndexes {
    std::mutex lock;
    std::unordered_set<const void*> addresses;
};

LiveIndexes& liveIndexes() {
    static auto* const live = new LiveIndexes();  // indexes may outlive static destruction
    return *live;
}

void join(const void* address) {
    LiveIndexes& live = liveIndexes();
    std::lock_guard<std::mutex> guard(live.lock);
    live.addresses.insert(address);
}

}  // namespace

ResizableTemplateIndex::ResizableTemplateIndex() { join(this); }

ResizableTemplateIndex::ResizableTemplateIndex(const ResizableTemplateIndex&) { join(this); }

ResizableTemplateIndex::~ResizableTemplateIndex() {
    LiveIndexes& live = liveIndexes();
    std::lock_guard<std::mutex> guard(live.lock);
    live.addresses.erase(this);
}

bool ResizableTemplateIndex::isLive(const void* address) {
    LiveIndexes& live = liveIndexes();
    std::lock_guard<std::mutex> guard(live.lock);
    return live.addresses.count(address) != 0;
}

std::vector<IndexPart> ResizableTemplateIndex::getParts() { return {IndexPart{this, nullptr}}; }

std::unordered_set<std::string> ResizableTemplateIndex::getRemovedUuids() const { return {}; }

std::int64_t ResizableTemplateIndex::add(const data::Template& one, const std::string& uuid) {
    return add(std::vector<data::Template>{one}, std::vector<std::string>{uuid});
}

bool ResizableTemplateIndex::remove(const std::string& uuid) { return remove(std::unordered_set<std::string>{uuid}); }

LockedIndexParts::Iterator::Iterator(std::vector<ResizableTemplateIndex*> parts_, std::vector<std::mutex*> mutexes_)
    : parts(std::move(parts_)), mutexes(std::move(mutexes_)) {
    if (!mutexes.empty() && mutexes.size() != parts.size()) {
        utils::rassert::failAssertion("internalError", 0xc53c9fc7);
    }
    if (!mutexes.empty()) {
        lock = std::unique_lock<std::mutex>(*mutexes.front());
    }
}

LockedIndexParts::Iterator& LockedIndexParts::Iterator::operator++() {
    ++next;
    if (!mutexes.empty()) {
        lock.unlock();
        if (next < mutexes.size()) {
            lock = std::unique_lock<std::mutex>(*mutexes[next]);
        }
    }
    return *this;
}

LockedIndexParts::LockedIndexParts(ResizableTemplateIndex& index) : parts(index.getParts()) {}

LockedIndexParts::Iterator LockedIndexParts::begin() const {
    std::vector<ResizableTemplateIndex*> indexes;
    std::vector<std::mutex*> mutexes;
    for (const IndexPart& part : parts) {
        indexes.push_back(part.first);
        if (part.second != nullptr) {
            mutexes.push_back(part.second);
        }
    }
    return Iterator(std::move(indexes), std::move(mutexes));
}

}  // namespace qel::modules
