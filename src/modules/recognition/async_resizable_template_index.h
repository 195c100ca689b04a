#pragma once
// The thread-safe resizable template index: adds go to a small copy (`incoming`), a background
// merge moves them through `staging` into the large copy that readers use (`consolidated`).
// A removal takes effect at once: a template of `incoming` leaves it, one of `staging` or
// `consolidated` is marked removed there (searchers, `size`, `at` by uuid and concatenation skip
// it, and its uuid may be added again) and leaves the copy at the next merge. The merge builds the
// new large copy outside every lock and swaps it in in constant time; removals alone are applied in
// place. Every add, removal and concatenation (and construction from templates) starts a merge
// unless one runs, and a merge that ends while templates or removals wait takes them next, on the
// same thread: once calls stop, positions 0 to size - 1 of `consolidated` soon name every
// template once, with no further call.
// Lock order: incoming before staging; consolidated before staging; removals after all of them.
// In a child made by fork, the merge thread may have held any lock at the fork: every call there
// but the destruction (and the parts a searcher would lock) is refused as made before a fork
// (0x5f0a4b21).
#include <exception>
#include <functional>
#include <future>
#include <mutex>

#include "modules/recognition/sync_resizable_template_index.h"
#include "utils/threads_process.h"

namespace qel::modules {

// A merge that failed by an error not the engine's own (its thread not started), as the next add
// reports it.
inline constexpr std::uint32_t kMergeFailedCode = 0x7a4e51c3;

class AsyncResizableTemplateIndex : public ResizableTemplateIndex {
public:
    // Starts the merge of the templates.
    AsyncResizableTemplateIndex(const data::Template* const* templates, const char* const* uuids, std::int64_t count);
    AsyncResizableTemplateIndex(std::int64_t capacity, const std::string& methodName);
    // Lets no merge start, then waits for a running one.
    ~AsyncResizableTemplateIndex() override;

    // Adds to `incoming` (a uuid held by any copy and not removed is refused as held; a refused add
    // adds nothing) and starts a merge unless one runs or nothing waits; returns the count added.
    // When the last merge failed
    // (or its thread could not start), the next add raises that error, said to be the merge's (an
    // engine error keeps its code, any other takes kMergeFailedCode), and adds nothing: it starts
    // that merge again, whose templates stayed in `staging` meanwhile, and may be repeated.
    std::int64_t add(const std::vector<data::Template>& templates, const std::vector<std::string>& uuids) override;
    std::int64_t add(const data::Template* const* templates, const char* const* uuids, std::int64_t count) override;
    using ResizableTemplateIndex::add;
    using ResizableTemplateIndex::remove;
    // Removes every held uuid at once; true when every one was held. Uuids held nowhere change
    // nothing. Starts a merge unless one runs, which frees the positions of the removed templates.
    bool remove(const std::unordered_set<std::string>& uuids, std::unordered_set<std::string>* not_found) override;
    // The templates held and not removed, in every copy.
    std::int64_t size() const override;
    // Into `incoming`, then starts a merge unless one runs. The index itself is refused (0xf53d94ca).
    void concatenate(const ResizableTemplateIndex& other) override;
    // Positions of `consolidated`: a template not merged yet has none, and a removed one is
    // refused (0xa3851f6f, as a position not held), until the merge that follows the call.
    std::string at(std::int64_t position) const override;
    // Found in any copy, also during a merge.
    std::unique_ptr<data::Template> at(const char* uuid) const override;
    std::unique_ptr<data::Template> get(std::int64_t position) const override;
    // That of `consolidated`.
    std::int64_t capacity() const override;
    std::string getMethodName() const override;
    std::vector<unsigned char*> getFeaturePointers() const override;
    std::vector<unsigned char*> getSmallFeaturePointers() const override;
    std::int32_t getMethodIndex() const override;
    std::vector<IndexPart> getParts() override;
    std::vector<std::int64_t> removedPositions(const ResizableTemplateIndex& part) const override;
    data::Template getTemplate(std::int64_t position) const override;

    // Waits until no merge runs (the last one's error, if any, stays for the next add): after the
    // last call has returned, positions 0 to size - 1 then name every template.
    void waitForMerge() const;

protected:
    // Called by the merge before it reads `staging`; tests hold a merge there.
    std::function<void()> mergeGate;

private:
    enum class Holder { None, Incoming, Staging, Consolidated };
    // The templates of `staging` or `consolidated` removed but still stored there: a flag for each
    // position, so that a search lists them in one pass over the flags.
    class RemovalMarks {
    public:
        bool at(std::int64_t position) const;
        void mark(std::int64_t position);
        std::int64_t count() const { return marked; }
        std::vector<std::int64_t> positions() const;

    private:
        std::vector<bool> flags;
        std::int64_t marked = 0;
    };

    // Checks the batch against every copy, then runs `call`, the add to `incoming`.
    template <typename AddCall>
    std::int64_t addThenMerge(const AddBatch& batch, AddCall call);
    // The copy holding `uuid` not removed; the caller holds the four mutexes.
    Holder holderOf(const std::string& uuid) const;
    // Refuses a uuid that `staging` or `consolidated` holds not removed; takes their mutexes.
    void refuseHeldOutsideIncoming(const std::vector<std::string>& uuids, const std::string& what,
                                   std::uint32_t code) const;
    // A position of `consolidated` that holds a template not removed; the caller holds its mutex.
    void checkMerged(std::int64_t position) const;
    // Raises, and starts again, a merge that failed; the caller holds `incomingMutex`.
    void raiseFailedMerge();
    // Templates in `incoming` or removals marked in `consolidated`; the caller holds `incomingMutex`.
    bool somethingWaits() const;
    // The uuids marked removed in `staging` and `consolidated`, but for `replaced`; the caller holds
    // `stagingMutex`, `consolidatedMutex` and `removalsMutex`.
    std::unordered_set<std::string> markedUuids(const std::unordered_set<std::string>& replaced) const;
    // The caller holds `incomingMutex` and `stagingMutex`, and `staging` is empty.
    void moveIncomingToStaging();
    // Starts a merge unless one runs, nothing waits or a failed one waits for the next add; the
    // caller holds `incomingMutex`.
    void startRebuild();
    // The merge thread: merges `staging`, then whatever waits, until nothing does.
    void mergeUntilNothingWaits();
    void rebuild();

    SyncResizableTemplateIndex incoming;
    SyncResizableTemplateIndex staging;
    SyncResizableTemplateIndex consolidated;
    RemovalMarks removedFromStaging;
    RemovalMarks removedFromConsolidated;
    // Guarded by `stagingMutex`: the last merge thread, whether it still runs (it clears
    // `merging` under both mutexes, when nothing waits), the error that ended it, and whether the
    // index is being destroyed (then no merge starts).
    std::shared_future<void> rebuildFuture;
    bool merging = false;
    std::exception_ptr failedMerge;
    bool closed = false;
    mutable std::mutex incomingMutex;
    mutable std::mutex stagingMutex;
    mutable std::mutex consolidatedMutex;
    mutable std::mutex removalsMutex;

    static constexpr const char* kOwner = "the asynchronous template index";
    // Every lock a call takes, once the process is found to be the one that made the index.
    template <class... Mutexes>
    std::scoped_lock<Mutexes...> lockHere(Mutexes&... mutexes) const {
        process.requireHere(kOwner);
        return std::scoped_lock<Mutexes...>(mutexes...);
    }
    const murn::vultex::util::ThreadsProcess process;
};

}  // namespace qel::modules
