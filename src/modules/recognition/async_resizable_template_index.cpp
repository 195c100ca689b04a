#include "modules/recognition/async_resizable_template_index.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "utils/rassert/error.h"

namespace qel::modules {

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(const data::Template* const* templates,
                                                         const char* const* uuids, std::int64_t count)
    : incoming(templates, uuids, count),
      staging(0, incoming.getMethodName()),
      consolidated(0, incoming.getMethodName()) {}

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(std::int64_t capacity_, const std::string& methodName)
    : incoming(capacity_, methodName), staging(0, methodName), consolidated(0, methodName) {}

AsyncResizableTemplateIndex::~AsyncResizableTemplateIndex() { waitForMerge(); }

void AsyncResizableTemplateIndex::waitForMerge() const {
    std::shared_future<void> running;
    {
        std::lock_guard<std::mutex> lock(stagingMutex);
        running = rebuildFuture;
    }
    if (running.valid()) {
        running.wait();
    }
}

bool AsyncResizableTemplateIndex::heldOutsideIncoming(const std::string& uuid) const {
    {
        std::lock_guard<std::mutex> lock(stagingMutex);
        if (staging.holds(uuid)) return true;
    }
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.holds(uuid);
}

template <typename AddCall>
std::int64_t AsyncResizableTemplateIndex::addThenMerge(const std::vector<std::string>& uuids,
                                                       std::uint32_t heldCode, AddCall call) {
    std::lock_guard<std::mutex> lock(incomingMutex);
    for (const std::string& uuid : uuids) {
        if (heldOutsideIncoming(uuid)) {
            utils::rassert::failWithText("TemplateIndex already has a UUID: " + uuid, heldCode);
        }
    }
    const std::int64_t added = call();
    startRebuild();
    return added;
}

std::int64_t AsyncResizableTemplateIndex::add(const std::vector<data::Template>& templates,
                                              const std::vector<std::string>& uuids) {
    return addThenMerge(uuids, 0xa3851fcf, [&] { return incoming.add(templates, uuids); });
}

std::int64_t AsyncResizableTemplateIndex::add(const data::Template* const* templates, const char* const* uuids,
                                              std::int64_t count) {
    std::vector<std::string> names;
    for (std::int64_t i = 0; uuids != nullptr && i < count; ++i) {
        if (uuids[i] != nullptr) names.emplace_back(uuids[i]);
    }
    return addThenMerge(names, 0xa3851fdf, [&] { return incoming.add(templates, uuids, count); });
}

void AsyncResizableTemplateIndex::startRebuild() {
    std::exception_ptr failed;
    {
        std::lock_guard<std::mutex> lock(stagingMutex);
        if (rebuildFuture.valid()) {
            if (rebuildFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return;  // one merge at a time; the new templates wait for a later add
            }
            try {
                rebuildFuture.get();
            } catch (...) {
                failed = std::current_exception();
            }
            rebuildFuture = {};
        }
        if (staging.size() == 0) {
            if (incoming.size() == 0) {
                return;
            }
            staging = incoming;
            incoming = SyncResizableTemplateIndex(2, incoming.getMethodName());
        }
        // A non-empty staging here is a merge that failed: it is tried again.
        rebuildFuture = std::async(std::launch::async, [this] { rebuild(); }).share();
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

void AsyncResizableTemplateIndex::rebuild() {
    if (mergeGate) {
        mergeGate();
    }
    SyncResizableTemplateIndex merged(consolidated, staging);
    std::lock_guard<std::mutex> consolidatedLock(consolidatedMutex);
    std::lock_guard<std::mutex> stagingLock(stagingMutex);
    consolidated = merged;
    staging = SyncResizableTemplateIndex(0, consolidated.getMethodName());
    applyPendingRemovals();
}

void AsyncResizableTemplateIndex::applyPendingRemovals() {
    std::lock_guard<std::mutex> lock(removalsMutex);
    std::unordered_set<std::string> notFound;
    consolidated.remove(pendingRemovals, &notFound);
    pendingRemovals = std::move(notFound);
}

bool AsyncResizableTemplateIndex::remove(const std::unordered_set<std::string>& uuids,
                                         std::unordered_set<std::string>* not_found) {
    bool all = true;
    for (const std::string& uuid : uuids) {
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(incomingMutex);
            held = incoming.holds(uuid);
        }
        if (!held && !heldOutsideIncoming(uuid)) {
            all = false;
            if (not_found != nullptr) not_found->insert(uuid);
        }
    }
    std::lock_guard<std::mutex> lock(removalsMutex);
    pendingRemovals.insert(uuids.begin(), uuids.end());
    return all;
}

std::int64_t AsyncResizableTemplateIndex::size() const {
    // All three at once: a merge moves templates from `staging` into `consolidated` under two of them.
    std::scoped_lock lock(incomingMutex, stagingMutex, consolidatedMutex);
    return incoming.size() + staging.size() + consolidated.size();
}

void AsyncResizableTemplateIndex::concatenate(const ResizableTemplateIndex& other) {
    if (&other == this) {
        utils::rassert::failWithText("an index cannot be concatenated with itself", 0xf53d94ca);
    }
    // Taken out of the other first, so that no lock of the other is held with one of this index.
    SyncResizableTemplateIndex taken(0, getMethodName());
    taken.concatenate(other);
    std::lock_guard<std::mutex> lock(incomingMutex);
    for (std::int64_t i = 0; i < taken.size(); ++i) {
        const std::string uuid = taken.at(i);
        if (heldOutsideIncoming(uuid)) {
            utils::rassert::failWithText("both indexes hold the UUID: " + uuid, 0xf53d94c9);
        }
    }
    incoming.concatenate(taken);
}

std::string AsyncResizableTemplateIndex::at(std::int64_t position) const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.at(position);
}

std::unique_ptr<data::Template> AsyncResizableTemplateIndex::at(const char* uuid) const {
    {
        std::lock_guard<std::mutex> lock(consolidatedMutex);
        if (uuid != nullptr && consolidated.holds(uuid)) return consolidated.at(uuid);
    }
    {
        std::lock_guard<std::mutex> lock(incomingMutex);
        if (uuid != nullptr && incoming.holds(uuid)) return incoming.at(uuid);
    }
    std::lock_guard<std::mutex> lock(stagingMutex);
    return staging.at(uuid);
}

std::unique_ptr<data::Template> AsyncResizableTemplateIndex::get(std::int64_t position) const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.get(position);
}

std::int64_t AsyncResizableTemplateIndex::capacity() const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.capacity();
}

std::string AsyncResizableTemplateIndex::getMethodName() const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.getMethodName();
}

std::vector<unsigned char*> AsyncResizableTemplateIndex::getFeaturePointers() const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.getFeaturePointers();
}

std::vector<unsigned char*> AsyncResizableTemplateIndex::getSmallFeaturePointers() const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.getSmallFeaturePointers();
}

std::int32_t AsyncResizableTemplateIndex::getMethodIndex() const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.getMethodIndex();
}

std::vector<IndexPart> AsyncResizableTemplateIndex::getParts() {
    return {{&incoming, &incomingMutex}, {&staging, &stagingMutex}, {&consolidated, &consolidatedMutex}};
}

std::unordered_set<std::string> AsyncResizableTemplateIndex::getRemovedUuids() const {
    std::lock_guard<std::mutex> lock(removalsMutex);
    return pendingRemovals;
}

data::Template AsyncResizableTemplateIndex::getTemplate(std::int64_t position) const {
    std::lock_guard<std::mutex> lock(consolidatedMutex);
    return consolidated.getTemplate(position);
}

}  // namespace qel::modules
