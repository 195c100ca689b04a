/*
 * Keeps templates in three copies, each with its own mutex, plus flags for templates removed but
 * still stored. An add or concatenation fills `incoming`; startRebuild moves that into `staging`
 * and starts one thread, which calls rebuild until no template or marked removal waits. holderOf,
 * run under all four mutexes, finds the one copy where a uuid still counts, and adds, removals and
 * lookups by uuid go by its answer. Calls that add or remove hold `incomingMutex` from their check
 * through startRebuild, while reads by position lock only `consolidated` and the removal flags.
 */
#include "modules/recognition/async_resizable_template_index.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/rassert/error.h"

namespace qel::modules {

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(const data::Template* const* templates,
                                                         const char* const* uuids, std::int64_t count)
    : incoming(templates, uuids, count),
      staging(0, incoming.getMethodName()),
      consolidated(0, incoming.getMethodName()) {
    // startRebuild expects this mutex held. It is called in the body, not in an initializer,
    // because the merge thread uses the mutexes and flags, which are declared after the copies.
    std::lock_guard<std::mutex> lock(incomingMutex);
    startRebuild();
}

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(std::int64_t capacity_, const std::string& methodName)
    : incoming(capacity_, methodName), staging(0, methodName), consolidated(0, methodName) {}

AsyncResizableTemplateIndex::~AsyncResizableTemplateIndex() {
    {
        // Locked without lockHere, whose process check would refuse the destruction in a forked
        // child. Both mutexes are taken because startRebuild and the merge loop read `closed`
        // under them.
        std::scoped_lock lock(incomingMutex, stagingMutex);
        closed = true;
    }
    // A running merge ends its current rebuild, sees `closed` and stops. The wait must come before
    // the members go: the mutexes are destroyed before `rebuildFuture`, so the thread could
    // otherwise lock one that no longer exists.
    waitForMerge();
}

void AsyncResizableTemplateIndex::waitForMerge() const {
    std::shared_future<void> running;
    {
        std::lock_guard<std::mutex> lock(stagingMutex);
        // The future is copied so that the wait happens without the mutex: the merge needs
        // `stagingMutex` to finish, and waiting with it held would never end.
        running = rebuildFuture;
    }
    if (running.valid()) {
        running.wait();
    }
}

bool AsyncResizableTemplateIndex::RemovalMarks::at(std::int64_t position) const {
    // The flags reach only as far as the highest position marked, so a position past them is
    // simply not removed; -1, for a uuid not found, gives false too.
    return position >= 0 && position < static_cast<std::int64_t>(flags.size()) && flags[static_cast<std::size_t>(position)];
}

// The position must be 0 or more and not marked yet, or `marked` would count it twice; `remove`
// ensures this by asking holderOf first. Marking 5 in an empty set makes 6 flags and a count of 1.
void AsyncResizableTemplateIndex::RemovalMarks::mark(std::int64_t position) {
    if (position >= static_cast<std::int64_t>(flags.size())) flags.resize(static_cast<std::size_t>(position) + 1);
    flags[static_cast<std::size_t>(position)] = true;
    ++marked;
}

std::vector<std::int64_t> AsyncResizableTemplateIndex::RemovalMarks::positions() const {
    std::vector<std::int64_t> list;
    if (marked == 0) return list;
    list.reserve(static_cast<std::size_t>(marked));
    for (std::size_t p = 0; p < flags.size(); ++p) {
        if (flags[p]) list.push_back(static_cast<std::int64_t>(p));
    }
    return list;
}

// A uuid can be stored in several copies at once, for example removed from `consolidated`, added
// again and now in `staging`. The marks leave at most one of them valid, so a marked copy is
// passed over and the search goes on.
AsyncResizableTemplateIndex::Holder AsyncResizableTemplateIndex::holderOf(const std::string& uuid) const {
    if (incoming.holds(uuid)) return Holder::Incoming;
    const std::int64_t staged = staging.positionOf(uuid);
    if (staged >= 0 && !removedFromStaging.at(staged)) return Holder::Staging;
    const std::int64_t merged = consolidated.positionOf(uuid);
    if (merged >= 0 && !removedFromConsolidated.at(merged)) return Holder::Consolidated;
    return Holder::None;
}

void AsyncResizableTemplateIndex::refuseHeldOutsideIncoming(const std::vector<std::string>& uuids,
                                                            const std::string& what, std::uint32_t code) const {
    const auto lock = lockHere(stagingMutex, consolidatedMutex);
    const auto removals = lockHere(removalsMutex);
    for (const std::string& uuid : uuids) {
        // A uuid held by `incoming` is not refused here. The caller keeps `incomingMutex` locked,
        // so that holderOf may read `incoming` and no other add comes in after the check.
        const Holder holder = holderOf(uuid);
        if (holder == Holder::Staging || holder == Holder::Consolidated) {
            utils::rassert::failWithText(what + uuid, code);
        }
    }
}

namespace {

// The merge's own error (an engine error keeps its code), told apart from the add's.
[[noreturn]] void failWithMergeError(const std::exception_ptr& failed) {
    const std::string said = "the index's last merge failed, so this add adds nothing and starts that merge again: ";
    try {
        // Rethrowing is the way to learn the stored error's type. One that fits neither handler
        // goes on unchanged.
        std::rethrow_exception(failed);
    } catch (const utils::rassert::Error& e) {
        utils::rassert::failWithText(said + e.what(), static_cast<std::uint32_t>(e.code));
    } catch (const std::exception& e) {
        utils::rassert::failWithText(said + e.what(), kMergeFailedCode);
    }
}

}  // namespace

template <typename AddCall>
std::int64_t AsyncResizableTemplateIndex::addThenMerge(const AddBatch& batch, AddCall call) {
    // Held until the merge is started, so that two adds of the same uuid cannot both pass the
    // check before either stores it.
    const auto lock = lockHere(incomingMutex);
    raiseFailedMerge();
    {
        // Every copy's uuids are checked, not only `incoming`'s; a removed one may come again.
        const auto stored = lockHere(stagingMutex, consolidatedMutex);
        const auto removals = lockHere(removalsMutex);
        batch.check(incoming.getMethodIndex(),
                    [this](const std::string& uuid) { return holderOf(uuid) != Holder::None; });
    }
    // The other mutexes are free again by now, so readers and the merge go on while templates are
    // stored. The check still holds: a merge only moves templates between copies, and another add
    // or removal needs `incomingMutex`. If the add throws, no merge is started.
    const std::int64_t added = call();
    startRebuild();
    return added;
}

void AsyncResizableTemplateIndex::raiseFailedMerge() {
    std::exception_ptr failed;
    {
        const auto lock = lockHere(stagingMutex);
        // Taking the error out makes it raised once, and startRebuild would do nothing while it is
        // still set. The lock ends with this block because startRebuild takes the same mutex.
        failed = std::exchange(failedMerge, nullptr);
    }
    if (failed) {
        // Started before the throw. If the thread cannot start this time either, the new error is
        // stored for the following add.
        startRebuild();
        failWithMergeError(failed);
    }
}

std::int64_t AsyncResizableTemplateIndex::add(const std::vector<data::Template>& templates,
                                              const std::vector<std::string>& uuids) {
    return addThenMerge(AddBatch(templates, uuids), [&] { return incoming.add(templates, uuids); });
}

std::int64_t AsyncResizableTemplateIndex::add(const data::Template* const* templates, const char* const* uuids,
                                              std::int64_t count) {
    return addThenMerge(AddBatch(templates, uuids, count), [&] { return incoming.add(templates, uuids, count); });
}

void AsyncResizableTemplateIndex::moveIncomingToStaging() {
    staging.swap(incoming);  // `incoming` has no removed template: its removals are immediate
    // The first swap left the old empty `staging` in `incoming`; the second replaces it with a new
    // index of the same method and capacity 2, and the old one is freed with `fresh`.
    SyncResizableTemplateIndex fresh(2, staging.getMethodName());
    incoming.swap(fresh);
}

bool AsyncResizableTemplateIndex::somethingWaits() const {
    const auto removals = lockHere(removalsMutex);
    // Marks in `staging` need no test: callers ask only when `staging` is empty or a rebuild has
    // just succeeded, which clears them.
    return incoming.size() != 0 || removedFromConsolidated.count() != 0;
}

void AsyncResizableTemplateIndex::startRebuild() {
    const auto lock = lockHere(stagingMutex);
    if (merging || closed) {
        return;  // one merge at a time: the running one takes what waits when it ends
    }
    if (failedMerge) {
        return;  // the next add raises it and starts that merge again
    }
    // Only an empty `staging` may take `incoming`. After a failure it still holds the old
    // templates, so they are merged alone first and the thread's loop takes `incoming` afterwards.
    if (staging.size() == 0) {
        if (!somethingWaits()) {
            return;
        }
        if (incoming.size() != 0) moveIncomingToStaging();
    }
    // A non-empty staging here is a merge that failed or could not start: it is tried again.
    merging = true;
    try {
        // The assignment may wait for the previous thread to end. That cannot block for good: that
        // thread cleared `merging` under `stagingMutex` as its last step and needs no further
        // lock.
        rebuildFuture = std::async(std::launch::async, [this] { mergeUntilNothingWaits(); }).share();
    } catch (...) {
        merging = false;
        // Stored, not thrown: the add or removal that led here has already taken effect, and its
        // templates stay in `staging` or `incoming`.
        failedMerge = std::current_exception();
    }
}

void AsyncResizableTemplateIndex::mergeUntilNothingWaits() {
    for (;;) {
        try {
            rebuild();
        } catch (...) {
            const auto lock = lockHere(stagingMutex);
            // Error and `merging` change under one lock, so startRebuild never sees the merge
            // ended without its error. The thread does not retry by itself, which could repeat a
            // lasting error without end.
            failedMerge = std::current_exception();
            merging = false;
            return;
        }
        // Under both mutexes, so that a call either leaves its templates or removals for this
        // thread or, once it has ended, starts the next merge itself.
        const auto lock = lockHere(incomingMutex, stagingMutex);
        if (closed || !somethingWaits()) {
            merging = false;
            return;
        }
        // When only removals wait, `staging` stays empty and the next rebuild takes its short way.
        if (incoming.size() != 0) moveIncomingToStaging();
    }
}

// Runs on the merge's own thread. `staging` and `consolidated` change only here while it runs, so
// it reads them without their mutexes; readers share them meanwhile.
void AsyncResizableTemplateIndex::rebuild() {
    if (mergeGate) {
        mergeGate();
    }
    if (staging.size() == 0) {
        // Removals only: applied in place, which moves a template for each, under the locks.
        const auto lock = lockHere(consolidatedMutex, stagingMutex);
        const auto removals = lockHere(removalsMutex);
        consolidated.remove(markedUuids({}), nullptr);
        // The marks are positions, and the removal has just changed those, so both must change
        // under the same locks.
        removedFromConsolidated = RemovalMarks();
        return;
    }
    // Templates removed from `consolidated` whose uuid was added again (and is now staged) leave
    // the copy before the staged ones join it, so that each uuid keeps one position. Their blocks
    // may take staged bytes at once: no reader visits a removed position.
    std::unordered_set<std::string> replaced;
    {
        const auto lock = lockHere(removalsMutex);
        for (const std::int64_t position : removedFromConsolidated.positions()) {
            std::string uuid = consolidated.at(position);
            // Example: "a" is marked at position 3 of `consolidated` and staged again. It enters
            // `replaced`, the old one leaves `merged`, and the staged one takes its place. The set
            // stays complete during the build, since a uuid can be staged only after its older
            // copy was marked.
            if (staging.holds(uuid)) replaced.insert(std::move(uuid));
        }
    }
    // The long work is done on a copy, so searches keep reading `consolidated` meanwhile.
    SyncResizableTemplateIndex merged(consolidated);
    merged.remove(replaced, nullptr);
    merged.concatenate(staging);
    SyncResizableTemplateIndex emptied(0, merged.getMethodName());
    {
        const auto lock = lockHere(consolidatedMutex, stagingMutex);
        const auto removals = lockHere(removalsMutex);
        // Read before the swaps, because the marks are positions in the old copies. It also
        // catches templates removed while `merged` was being built, which would otherwise come
        // back.
        const std::unordered_set<std::string> removed = markedUuids(replaced);
        consolidated.swap(merged);
        staging.swap(emptied);
        consolidated.remove(removed, nullptr);
        removedFromStaging = RemovalMarks();
        removedFromConsolidated = RemovalMarks();
    }
    // The previous copies are freed here, outside the locks.
}

std::unordered_set<std::string> AsyncResizableTemplateIndex::markedUuids(
    const std::unordered_set<std::string>& replaced) const {
    std::unordered_set<std::string> removed;
    for (const std::int64_t position : removedFromStaging.positions()) removed.insert(staging.at(position));
    for (const std::int64_t position : removedFromConsolidated.positions()) {
        std::string uuid = consolidated.at(position);
        // A replaced uuid now names the newly staged template, so its old mark must not remove
        // that one. If the staged one was removed as well, its own mark has already put the uuid
        // in the set.
        if (replaced.count(uuid) == 0) removed.insert(std::move(uuid));
    }
    return removed;
}

bool AsyncResizableTemplateIndex::remove(const std::unordered_set<std::string>& uuids,
                                         std::unordered_set<std::string>* not_found) {
    // Held to the end, so that no add can bring a uuid back between its removal and the start of
    // the merge.
    const auto lock = lockHere(incomingMutex);
    bool all = true;
    {
        const auto stored = lockHere(stagingMutex, consolidatedMutex);
        const auto removals = lockHere(removalsMutex);
        for (const std::string& uuid : uuids) {
            switch (holderOf(uuid)) {
                case Holder::Incoming:
                    incoming.remove(uuid);
                    break;
                case Holder::Staging:
                    // Only a mark is set, since a running merge may be reading `staging` without
                    // its mutex. That merge drops the template when it swaps its result in.
                    removedFromStaging.mark(staging.positionOf(uuid));
                    break;
                case Holder::Consolidated:
                    removedFromConsolidated.mark(consolidated.positionOf(uuid));
                    break;
                case Holder::None:
                    all = false;
                    if (not_found != nullptr) not_found->insert(uuid);
                    break;
            }
        }
    }
    startRebuild();  // the marked templates leave their positions
    return all;
}

std::int64_t AsyncResizableTemplateIndex::size() const {
    // All at once: a merge moves templates from `staging` into `consolidated` under the locks.
    const auto lock = lockHere(incomingMutex, stagingMutex, consolidatedMutex);
    const auto removals = lockHere(removalsMutex);
    // With 2 in `incoming`, 3 in `staging` of which 1 is marked, and 10 in `consolidated` of which
    // 2 are marked, the size is 2 + 3 + 10 - 1 - 2 = 12.
    return incoming.size() + staging.size() + consolidated.size() - removedFromStaging.count() -
           removedFromConsolidated.count();
}

void AsyncResizableTemplateIndex::concatenate(const ResizableTemplateIndex& other) {
    if (&other == this) {
        utils::rassert::failWithText("an index cannot be concatenated with itself", 0xf53d94ca);
    }
    // Taken out of the other first, so that no lock of the other is held with one of this index.
    SyncResizableTemplateIndex taken(0, getMethodName());
    // With locks of both indexes held at once, two indexes concatenating each other from two
    // threads could block each other for good.
    taken.concatenate(other);
    std::vector<std::string> uuids;
    for (std::int64_t i = 0; i < taken.size(); ++i) uuids.push_back(taken.at(i));
    const auto lock = lockHere(incomingMutex);
    refuseHeldOutsideIncoming(uuids, "both indexes hold the UUID: ", 0xf53d94c9);
    incoming.concatenate(taken);
    // A stored merge error is not raised here, unlike in an add; the templates then wait in
    // `incoming` until the next add raises it.
    startRebuild();
}

void AsyncResizableTemplateIndex::checkMerged(std::int64_t position) const {
    const auto removals = lockHere(removalsMutex);
    // Tests only the mark: a position out of range is not marked and passes on to the caller's own
    // read of `consolidated`.
    if (removedFromConsolidated.at(position)) {
        utils::rassert::failWithText("the template at position " + std::to_string(position) + " is removed",
                                     0xa3851f6f);
    }
}

std::string AsyncResizableTemplateIndex::at(std::int64_t position) const {
    const auto lock = lockHere(consolidatedMutex);
    checkMerged(position);
    return consolidated.at(position);
}

std::unique_ptr<data::Template> AsyncResizableTemplateIndex::at(const char* uuid) const {
    if (uuid == nullptr) failNoUuid(uuid);
    // All copies stay locked from the lookup to the read, so that a merge cannot move the template
    // to another copy in between.
    const auto lock = lockHere(incomingMutex, stagingMutex, consolidatedMutex);
    const auto removals = lockHere(removalsMutex);
    switch (holderOf(uuid)) {
        case Holder::Incoming:
            return incoming.at(uuid);
        case Holder::Staging:
            return staging.at(uuid);
        case Holder::Consolidated:
            return consolidated.at(uuid);
        case Holder::None:
            break;
    }
    failNoUuid(uuid);
}

std::unique_ptr<data::Template> AsyncResizableTemplateIndex::get(std::int64_t position) const {
    const auto lock = lockHere(consolidatedMutex);
    checkMerged(position);
    return consolidated.get(position);
}

std::int64_t AsyncResizableTemplateIndex::capacity() const {
    const auto lock = lockHere(consolidatedMutex);
    return consolidated.capacity();
}

std::string AsyncResizableTemplateIndex::getMethodName() const {
    const auto lock = lockHere(consolidatedMutex);
    return consolidated.getMethodName();
}

std::vector<unsigned char*> AsyncResizableTemplateIndex::getFeaturePointers() const {
    const auto lock = lockHere(consolidatedMutex);
    return consolidated.getFeaturePointers();
}

std::vector<unsigned char*> AsyncResizableTemplateIndex::getSmallFeaturePointers() const {
    const auto lock = lockHere(consolidatedMutex);
    return consolidated.getSmallFeaturePointers();
}

std::int32_t AsyncResizableTemplateIndex::getMethodIndex() const {
    const auto lock = lockHere(consolidatedMutex);
    return consolidated.getMethodIndex();
}

std::vector<IndexPart> AsyncResizableTemplateIndex::getParts() {
    // No mutex is taken here, so the process check that lockHere would make is made directly. The
    // caller gets each part's mutex to lock by itself.
    process.requireHere(kOwner);
    return {{&incoming, &incomingMutex}, {&staging, &stagingMutex}, {&consolidated, &consolidatedMutex}};
}

std::vector<std::int64_t> AsyncResizableTemplateIndex::removedPositions(const ResizableTemplateIndex& part) const {
    const auto lock = lockHere(removalsMutex);
    // Parts are told apart by address. `incoming` gives an empty list, as its removals take effect
    // at once. The positions fit the part only while its mutex is held, since a merge swaps the
    // copies and clears the marks.
    if (&part == &staging) return removedFromStaging.positions();
    if (&part == &consolidated) return removedFromConsolidated.positions();
    return {};
}

data::Template AsyncResizableTemplateIndex::getTemplate(std::int64_t position) const {
    const auto lock = lockHere(consolidatedMutex);
    checkMerged(position);
    return consolidated.getTemplate(position);
}

}  // namespace qel::modules
