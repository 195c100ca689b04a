#include "modules/recognition/resizable_template_index_wrapper.h"

#include <optional>

#include "modules/recognition/sync_resizable_template_index.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

using qel::data::Template;
using qel::modules::ResizableTemplateIndex;

ResizableTemplateIndexWrapper::ResizableTemplateIndexWrapper(std::unique_ptr<ResizableTemplateIndex> wrapped_)
    : wrapped(std::move(wrapped_)),
      oneTableCallAtATime(dynamic_cast<const qel::modules::SyncResizableTemplateIndex*>(wrapped.get()) != nullptr) {}

namespace {

void checkNotHandedOver(const std::unique_ptr<ResizableTemplateIndex>& wrapped, bool handingOver) {
    QEL_ASSERT_EXPLAINED(wrapped != nullptr, 0x7c6e5a01,
                         "the index was concatenated into another one and may only be destroyed", "");
    QEL_ASSERT_EXPLAINED(!handingOver, 0x7c6e5a03, "the index is being concatenated into another one at the same time",
                         "");
}

}  // namespace

// One call inside the wrapped index. A call waits while a hand-over runs, unless it is the
// concatenation of a hand-over itself (which is refused then: waiting could close a cycle of
// hand-overs).
class ResizableTemplateIndexWrapper::Call {
public:
    explicit Call(const ResizableTemplateIndexWrapper& wrapper_, bool waitForHandOver = true) : wrapper(wrapper_) {
        if (!wrapper.oneTableCallAtATime) wrapper.madeIn.requireHere("the asynchronous template index");
        std::unique_lock<std::mutex> lock(wrapper.gateMutex);
        if (waitForHandOver) {
            wrapper.gateChanged.wait(lock, [&] { return !wrapper.handingOver; });
        }
        checkNotHandedOver(wrapper.wrapped, wrapper.handingOver);
        ++wrapper.callsInside;
    }
    ~Call() {
        std::lock_guard<std::mutex> lock(wrapper.gateMutex);
        if (--wrapper.callsInside == 0) wrapper.gateChanged.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ResizableTemplateIndex& index() const { return *wrapper.wrapped; }

private:
    const ResizableTemplateIndexWrapper& wrapper;
};

// One call inside the wrapped index that reads or changes its tables, taking the busy mark after
// entering when the index takes such calls one at a time: a hand-over waits for the mark's holder
// as for any call inside.
class ResizableTemplateIndexWrapper::TableCall {
public:
    explicit TableCall(const ResizableTemplateIndexWrapper& wrapper, bool waitForHandOver = true)
        : call(wrapper, waitForHandOver) {
        if (wrapper.oneTableCallAtATime) held.emplace(wrapper.tablesBusy);
    }

    ResizableTemplateIndex& index() const { return call.index(); }

private:
    struct Held {
        explicit Held(BusyMark& mark)
            : hold(mark.take(0x92a4d244,
                             "a synchronous DynamicTemplateIndex serves one call at a time: another call on it is in "
                             "progress")) {}
        BusyMark::Hold hold;
    };

    Call call;
    std::optional<Held> held;
};

// The giving side of a concatenation: from construction on no call enters the giver, and the
// calls inside it have ended; at destruction the giver opens again, emptied or not.
class ResizableTemplateIndexWrapper::HandOver {
public:
    explicit HandOver(ResizableTemplateIndexWrapper& giver_) : giver(giver_) {
        std::unique_lock<std::mutex> lock(giver.gateMutex);
        checkNotHandedOver(giver.wrapped, giver.handingOver);
        giver.handingOver = true;
        giver.gateChanged.wait(lock, [&] { return giver.callsInside == 0; });
    }
    ~HandOver() {
        std::lock_guard<std::mutex> lock(giver.gateMutex);
        giver.handingOver = false;
        giver.gateChanged.notify_all();
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    // No call is inside the giver's index while the hand-over lasts.
    const ResizableTemplateIndex& index() const { return *giver.wrapped; }
    std::unique_ptr<ResizableTemplateIndex> take() {
        std::lock_guard<std::mutex> lock(giver.gateMutex);
        return std::move(giver.wrapped);
    }

private:
    ResizableTemplateIndexWrapper& giver;
};

std::int64_t ResizableTemplateIndexWrapper::add(const std::vector<Template>& templates,
                                                const std::vector<std::string>& uuids) {
    return TableCall(*this).index().add(templates, uuids);
}

std::int64_t ResizableTemplateIndexWrapper::add(const Template* const* templates, const char* const* uuids,
                                                std::int64_t count) {
    return TableCall(*this).index().add(templates, uuids, count);
}

bool ResizableTemplateIndexWrapper::remove(const std::unordered_set<std::string>& uuids,
                                           std::unordered_set<std::string>* not_found) {
    std::unordered_set<std::string> missing;
    missing.max_load_factor(1.0f);
    const bool all = TableCall(*this).index().remove(uuids, &missing);
    if (not_found) *not_found = std::move(missing);
    return all;
}

std::int64_t ResizableTemplateIndexWrapper::size() const { return Call(*this).index().size(); }

void ResizableTemplateIndexWrapper::concatenate(const ResizableTemplateIndex& other) {
    QEL_ASSERT_EXPLAINED(&other != this, 0x7c6e5a02, "an index cannot be concatenated with itself", "");
    const auto* otherWrapper = dynamic_cast<const ResizableTemplateIndexWrapper*>(&other);
    if (!otherWrapper) {
        TableCall(*this).index().concatenate(other);
        return;
    }
    // The other's templates live on here only; its handle may only be destroyed. Its index is
    // freed last, outside both gates (an asynchronous index waits for its merge).
    std::unique_ptr<ResizableTemplateIndex> taken;
    HandOver handOver(const_cast<ResizableTemplateIndexWrapper&>(*otherWrapper));
    const TableCall call(*this, false);
    QEL_ASSERT_EXPLAINED(&handOver.index() != &call.index(), 0x7c6e5a02, "an index cannot be concatenated with itself",
                         "");
    call.index().concatenate(handOver.index());
    taken = handOver.take();
}

std::string ResizableTemplateIndexWrapper::at(std::int64_t position) const {
    return TableCall(*this).index().at(position);
}

std::unique_ptr<Template> ResizableTemplateIndexWrapper::at(const char* uuid) const {
    return TableCall(*this).index().at(uuid);
}

std::unique_ptr<Template> ResizableTemplateIndexWrapper::get(std::int64_t position) const {
    return TableCall(*this).index().get(position);
}

std::int64_t ResizableTemplateIndexWrapper::capacity() const { return TableCall(*this).index().capacity(); }

std::string ResizableTemplateIndexWrapper::getMethodName() const { return Call(*this).index().getMethodName(); }

std::vector<unsigned char*> ResizableTemplateIndexWrapper::getFeaturePointers() const {
    return TableCall(*this).index().getFeaturePointers();
}

std::vector<unsigned char*> ResizableTemplateIndexWrapper::getSmallFeaturePointers() const {
    return TableCall(*this).index().getSmallFeaturePointers();
}

std::int32_t ResizableTemplateIndexWrapper::getMethodIndex() const { return Call(*this).index().getMethodIndex(); }

ResizableTemplateIndex::Visit ResizableTemplateIndexWrapper::visit() {
    auto call = std::make_shared<const Call>(*this);
    return {&call->index(), call};
}

Template ResizableTemplateIndexWrapper::getTemplate(std::int64_t position) const {
    return TableCall(*this).index().getTemplate(position);
}

}  // namespace murn::vultex
