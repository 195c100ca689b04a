#pragma once
// The thread-safe resizable template index: adds go to a small copy (`incoming`), a background
// merge moves them through `staging` into the large copy that readers use (`consolidated`).
// Removals are recorded at once and applied at the next merge; searchers skip them meanwhile.
// Lock order: incoming before staging; consolidated before staging before removals.
#include <functional>
#include <future>
#include <mutex>

#include "modules/recognition/sync_resizable_template_index.h"

namespace qel::modules {

class AsyncResizableTemplateIndex : public ResizableTemplateIndex {
public:
    // The templates stay in `incoming` until the first add starts a merge.
    AsyncResizableTemplateIndex(const data::Template* const* templates, const char* const* uuids, std::int64_t count);
    AsyncResizableTemplateIndex(std::int64_t capacity, const std::string& methodName);
    // Waits for a running merge.
    ~AsyncResizableTemplateIndex() override;

    // Adds to `incoming` (a uuid held by any copy is refused as held) and starts a merge unless one
    // runs or nothing waits; returns the count added. A merge that failed is retried by the next
    // add, which then raises that merge's error: its templates stay in `staging` meanwhile.
    std::int64_t add(const std::vector<data::Template>& templates, const std::vector<std::string>& uuids) override;
    std::int64_t add(const data::Template* const* templates, const char* const* uuids, std::int64_t count) override;
    using ResizableTemplateIndex::add;
    using ResizableTemplateIndex::remove;
    // Records the uuids for removal; true when every one is held by some copy.
    bool remove(const std::unordered_set<std::string>& uuids, std::unordered_set<std::string>* not_found) override;
    std::int64_t size() const override;
    // Into `incoming`; starts no merge. The index itself is refused (0xf53d94ca).
    void concatenate(const ResizableTemplateIndex& other) override;
    std::string at(std::int64_t position) const override;
    // Found in any copy, also during a merge.
    std::unique_ptr<data::Template> at(const char* uuid) const override;
    std::unique_ptr<data::Template> get(std::int64_t position) const override;
    std::int64_t capacity() const override;
    std::string getMethodName() const override;
    std::vector<unsigned char*> getFeaturePointers() const override;
    std::vector<unsigned char*> getSmallFeaturePointers() const override;
    std::int32_t getMethodIndex() const override;
    std::vector<IndexPart> getParts() override;
    std::unordered_set<std::string> getRemovedUuids() const override;
    data::Template getTemplate(std::int64_t position) const override;

    // Waits until no merge runs (the last one's error, if any, stays for the next add).
    void waitForMerge() const;

protected:
    // Called by the merge before it reads `staging`; tests hold a merge there.
    std::function<void()> mergeGate;

private:
    template <typename AddCall>
    std::int64_t addThenMerge(const std::vector<std::string>& uuids, std::uint32_t heldCode, AddCall call);
    bool heldOutsideIncoming(const std::string& uuid) const;
    void startRebuild();
    void rebuild();
    void applyPendingRemovals();

    SyncResizableTemplateIndex incoming;
    SyncResizableTemplateIndex staging;
    SyncResizableTemplateIndex consolidated;
    std::unordered_set<std::string> pendingRemovals;
    std::shared_future<void> rebuildFuture;
    mutable std::mutex incomingMutex;
    mutable std::mutex stagingMutex;
    mutable std::mutex consolidatedMutex;
    mutable std::mutex removalsMutex;
};

}  // namespace qel::modules
