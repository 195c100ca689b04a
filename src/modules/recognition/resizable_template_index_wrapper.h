#pragma once
// The dynamic template index handed to callers: a resizable index that owns another one (the
// synchronous or asynchronous kind) and forwards every operation to it. Removal reports exactly
// the uuids this call did not find; concatenating another wrapper takes over its index, after
// which the other may only be destroyed.
// Calls through the wrapper may run on any threads, as far as the wrapped index allows: a hand-over
// waits for the calls already inside the other wrapper and holds new ones until it ends, so an
// index is never freed under a call (a search visiting its parts included), and an add arriving
// meanwhile is refused (0x7c6e5a01) rather than taken into an index being emptied.
// The synchronous kind reads and changes its tables unlocked (only searches and changes exclude
// each other, through its gate): over a wrapper its adds, removals, concatenations into it and reads
// of positions, uuids, templates and capacity are served one at a time, and one made while another
// runs is refused at once (0x92a4d244). Its size and method name, and searches, stay open to any
// number of threads.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api_base/calls_in_progress.h"
#include "utils/busy_mark.h"
#include "utils/threads_process.h"
#include "modules/recognition/resizable_template_index.h"

namespace murn::vultex {

class ResizableTemplateIndexWrapper : public qel::modules::ResizableTemplateIndex {
public:
    explicit ResizableTemplateIndexWrapper(std::unique_ptr<qel::modules::ResizableTemplateIndex> wrapped);

    // Every operation on an emptied wrapper fails with 0x7c6e5a01; concatenating a wrapper with
    // itself fails with 0x7c6e5a02, and concatenating while either wrapper is being handed over to
    // a third fails with 0x7c6e5a03, before anything changes.
    std::int64_t add(const std::vector<qel::data::Template>& templates, const std::vector<std::string>& uuids) override;
    std::int64_t add(const qel::data::Template* const* templates, const char* const* uuids, std::int64_t count) override;
    using ResizableTemplateIndex::add;
    using ResizableTemplateIndex::remove;
    // `not_found`, when given, holds afterwards exactly the uuids of this call that were not held.
    bool remove(const std::unordered_set<std::string>& uuids, std::unordered_set<std::string>* not_found) override;
    std::int64_t size() const override;
    void concatenate(const ResizableTemplateIndex& other) override;
    std::string at(std::int64_t position) const override;
    std::unique_ptr<qel::data::Template> at(const char* uuid) const override;
    std::unique_ptr<qel::data::Template> get(std::int64_t position) const override;
    std::int64_t capacity() const override;
    std::string getMethodName() const override;
    std::vector<unsigned char*> getFeaturePointers() const override;
    std::vector<unsigned char*> getSmallFeaturePointers() const override;
    std::int32_t getMethodIndex() const override;
    // The wrapped index, held as one call: a hand-over of this wrapper waits until the visit ends.
    Visit visit() override;
    qel::data::Template getTemplate(std::int64_t position) const override;

    // The calls on the wrapper's handle (its C functions, a matcher block's search of a Context's
    // address, handed_out_indexes.h): its destroy waits for those in progress.
    CallsInProgress calls;

private:
    class Call;
    class TableCall;
    class HandOver;

    std::unique_ptr<qel::modules::ResizableTemplateIndex> wrapped;
    // Whether the wrapped index takes calls on its tables one at a time (the synchronous kind),
    // under `tablesBusy`.
    const bool oneTableCallAtATime;
    mutable BusyMark tablesBusy;
    // The process the wrapper was made in: the asynchronous kind refuses every call in a child made
    // by fork, and does so before taking the gate, which a thread of the parent inside a call may
    // have held at the fork.
    const util::ThreadsProcess madeIn;
    // Guarded by `gateMutex`: `wrapped`'s replacement, the calls inside the wrapped index, and
    // whether a hand-over waits for them or runs.
    mutable std::mutex gateMutex;
    mutable std::condition_variable gateChanged;
    mutable std::int64_t callsInside = 0;
    bool handingOver = false;
};

}  // namespace murn::vultex
