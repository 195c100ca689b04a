#include "api/components/context_handles.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/service.h"
#include "api_base/address_set.h"
#include "api_base/frame.h"
#include "api_base/lent.h"
#include "api_base/live_objects.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::data::context::v2::Context;

// A Context handle: bits 0-44 the Context's address divided by 8 (addresses below 2^48, 8-byte
// aligned), bits 45-62 a serial number (1 to 2^18 - 1, never 0, so that no plain address of a
// Context is its handle), bit 63 the root mark.
constexpr int kSerialShift = 45;
constexpr std::uint64_t kAddressBits = (std::uint64_t{1} << kSerialShift) - 1;
constexpr std::uint32_t kSerials = std::uint32_t{1} << 18;
constexpr std::uint64_t kRootMark = std::uint64_t{1} << 63;
// Threads take serial numbers from the shared count in runs of this many.
constexpr std::uint32_t kSerialRun = 256;
constexpr std::uint32_t kUnalignedContextCode = 0x51c0e401;

// The next serial number; each follows the previous one of the whole process, run by run, so
// that a serial comes back only after 2^18 - 1 others.
std::uint64_t nextSerial() {
    static std::atomic<std::uint32_t> taken{0};
    thread_local std::uint32_t next = 0;
    thread_local std::uint32_t end = 0;
    if (next == end) {
        next = taken.fetch_add(kSerialRun, std::memory_order_relaxed) % kSerials;
        end = next + kSerialRun;
    }
    const std::uint32_t serial = next++;
    return serial == 0 ? nextSerial() : serial;
}

std::uint64_t newHandle(const Context& context, bool root) {
    const auto address = reinterpret_cast<std::uintptr_t>(&context);
    QEL_ASSERT_EXPLAINED((address & 7) == 0 && (address >> 3) <= kAddressBits, kUnalignedContextCode,
                         "a Context lies where no handle can name it", "");
    return (address >> 3) | (nextSerial() << kSerialShift) | (root ? kRootMark : 0);
}

const void* asKey(std::uint64_t handle) { return reinterpret_cast<const void*>(handle); }
Context* contextAt(const void* handle) {
    return reinterpret_cast<Context*>((reinterpret_cast<std::uintptr_t>(handle) & kAddressBits) << 3);
}

// The live Context handles. Never destroyed: a caller may free a handle during static
// destruction, and Contexts withdraw theirs when they end.
AddressSet& liveContexts() {
    static AddressSet* const contexts = [] {
        Context::setHandleWithdrawal([](std::uint64_t handle) noexcept { liveContexts().remove(asKey(handle)); });
        return new AddressSet;
    }();
    return *contexts;
}

// Gives `context` a new handle, live from now on.
void* registerHandle(Context& context, bool root) {
    AddressSet& live = liveContexts();
    const std::uint64_t handle = newHandle(context, root);
    live.add(asKey(handle));
    context.setCallerHandle(handle);
    return const_cast<void*>(asKey(handle));
}

// How the block functions' handles fail when they hold another kind of object.
constexpr HandleKind kBlockServiceHandle{nullptr, "the handle is not a service", kWrongHandleCode};

// A freed block's address is not handed out again before many later releases (address_set.h),
// so a stale block handle is refused instead of naming a new block.
constexpr std::size_t kBlockReuseDelay = 64;


// The object of `owned` handed out under its address, kept in `live` until taken back.
template <class T>
void* handOut(std::unique_ptr<T> owned, AddressSet& live) {
    live.add(owned.get());
    return owned.release();
}

}  // namespace

Context& contextOf(void* handle) {
    if (!handle) failNullHandle();
    if (!liveContexts().contains(handle)) failWrongHandle(kContextHandle);
    return *contextAt(handle);
}

const VultexService& serviceOf(void* handle) { return fromHandle<VultexService>(handle, kBlockServiceHandle); }

void* handOutContext(std::unique_ptr<Context> root) {
    void* const handle = registerHandle(*root, true);
    root.release();
    return handle;
}

void* handOutMember(Context& member) {
    if (member.callerHandle() != 0) return const_cast<void*>(asKey(member.callerHandle()));
    return registerHandle(member, false);
}

std::unique_ptr<Context> takeRootContext(void* handle) {
    const auto value = reinterpret_cast<std::uint64_t>(handle);
    if ((value & kRootMark) == 0 || !liveContexts().remove(handle)) return nullptr;
    std::unique_ptr<Context> root(contextAt(handle));
    root->setCallerHandle(0);  // withdrawn already
    return root;
}

// Never destroyed: a caller may free a handle during static destruction.
AddressSet& liveBlocks() {
    static AddressSet* const blocks = new AddressSet(kBlockReuseDelay);
    return *blocks;
}

void* handOutBlock(std::unique_ptr<qel::ProcessingBlockHandle> handle) {
    return handOut(std::move(handle), liveBlocks());
}

void destroyBlockHandle(void* handle) {
    if (handle) {
        releaseAfterCalls<qel::ProcessingBlockHandle>(liveBlocks(), static_cast<qel::ProcessingBlockHandle*>(handle));
    }
}

char* libraryText(const std::string& text) {
    auto* copy = static_cast<char*>(lent::allocateText(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace murn::vultex
