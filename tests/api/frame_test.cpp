/*
 * Runs callables that throw different kinds of exception through runFrame and checks the error
 * object it leaves behind the handle address. The `failure` helper hands that object to the test,
 * which then compares its code and message. The executable's operator new is replaced by one with
 * a shared size limit; one test lowers the limit and has to raise it again before anything else
 * needs memory. The last tests send the errors of fromHandle through the same frame.
 */
#include "api_base/frame.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "utils/rassert/error.h"

using namespace murn::vultex;

namespace {

// Allocations above this many bytes fail, for the tests of the frame under memory pressure.
std::atomic<std::size_t> allocation_limit{SIZE_MAX};

// Shared by the throwing and the nothrow forms, so it reports failure as null. A zero size becomes
// 1, because malloc(0) may return null while operator new must give a real address even for zero
// bytes.
void* allocate(std::size_t size) noexcept {
    return size <= allocation_limit.load() ? std::malloc(size ? size : 1) : nullptr;
}
// A throwing operator new may not return null, so the null from `allocate` becomes std::bad_alloc
// here.
void* allocateOrThrow(std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

// The test executable's allocator (every plain form, so that each pair matches), so that a test
// can make allocations fail.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// The limit plays no part in freeing, so memory can be given back even while the limit is 0.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

constexpr WrapCode kWrap = 0x5bd201ab;
// Spells out kWrap, so the two constants have to change together. The leading space separates it
// from the message it is appended to.
const std::string kWrapAndVersionSuffix = " wrap code: 0x5bd201ab. sdk version: 3.25.0.";

// Has no std::exception base, so a handler for standard exceptions does not match it.
struct BoostOnly : virtual boost::exception {};

// Runs `raise` through the frame and returns the error object it made (owned by the test).
std::unique_ptr<apiException> failure(const std::function<void()>& raise) {
    void* out = nullptr;
    runFrame(kWrap, &out, raise);
    // The handle holds the address of the apiObject base, so the void pointer goes back to that
    // type first and only then down to apiException. If `raise` did not throw, the result is null,
    // which is why the tests assert it before reading it.
    return std::unique_ptr<apiException>(static_cast<apiException*>(static_cast<apiObject*>(out)));
}

}  // namespace

TEST(Frame, EngineErrorKeepsItsCodeAndGetsTheSuffix) {
    auto e = failure([] { QEL_ASSERT(false, 0xd3d44e52); });
    ASSERT_TRUE(e);
    // The code field is signed: 0xd3d44e52 is above INT32_MAX and is stored as -741061038, hence
    // the cast.
    EXPECT_EQ(e->code, static_cast<std::int32_t>(0xd3d44e52u));
    EXPECT_EQ(e->message, "Assertion 'false' failed, error code: 0xd3d44e52." + kWrapAndVersionSuffix);
}

TEST(Frame, StandardExceptionTakesTheWrapCode) {
    auto e = failure([] { throw std::out_of_range("Context has no item key"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_EQ(e->message, "Context has no item key" + kWrapAndVersionSuffix);
}

TEST(Frame, BoostExceptionThatIsAlsoStandardIsHandledAsStandard) {
    // boost::throw_exception throws a type derived from both std::runtime_error and
    // boost::exception, so either handler would match and their order decides. The plain what()
    // text below shows that the standard one comes first.
    auto e = failure([] { boost::throw_exception(std::runtime_error("both kinds")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_EQ(e->message, "both kinds" + kWrapAndVersionSuffix);
}

TEST(Frame, BoostOnlyExceptionGetsDiagnosticText) {
    auto e = failure([] { throw BoostOnly(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    // The rest of the diagnostic text depends on Boost and the compiler, so only the type name is
    // looked for.
    EXPECT_NE(e->message.find("BoostOnly"), std::string::npos) << e->message;
    EXPECT_EQ(e->message.substr(e->message.size() - kWrapAndVersionSuffix.size()), kWrapAndVersionSuffix);
}

TEST(Frame, ApiExceptionPassesThroughUnchanged) {
    auto inner = failure([] { QEL_ERROR(0x11223344, "inner"); });
    ASSERT_TRUE(inner);
    // Throws a copy, so `inner` stays intact for the comparisons.
    auto outer = failure([&] { throw *inner; });
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->code, inner->code);
    EXPECT_EQ(outer->message, inner->message);
    EXPECT_EQ(outer->message.find(kWrapAndVersionSuffix), outer->message.rfind(kWrapAndVersionSuffix)) << "one suffix only";
}

TEST(Frame, AnythingElseBecomesAnUnknownException) {
    auto e = failure([] { throw 42; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_EQ(e->message, "Error: '...' exception, wrap code: 0x5bd201ab. sdk version: 3.25.0.");
}

// Building the error object itself fails: the frame falls back to a small one, or to none.
TEST(Frame, ErrorObjectThatCannotBeBuiltNeverLeavesTheFrame) {
    struct Case {
        const char* name;
        std::size_t limit;
        bool fallback_made;
    };
    // Static because a local class cannot use automatic variables of its function. It is also
    // built before the limit drops, so the throw itself needs no large allocation.
    static const std::string huge(1 << 20, 'x');
    struct HugeText : std::exception {
        const char* what() const noexcept override { return huge.c_str(); }
    };
    for (const Case& c : {Case{"huge message", 1 << 19, true}, Case{"no memory at all", 0, false}}) {
        void* out = nullptr;
        // With 1 << 19 a copy of the 1 << 20 byte text fails while a small error object still
        // fits; with 0 no object fits. The exception object itself does not come from operator
        // new, so the throw works in both cases.
        allocation_limit = c.limit;
        EXPECT_NO_THROW(runFrame(kWrap, &out, [] { throw HugeText(); })) << c.name;
        // Raised again right after the call, since the checks below and their failure messages
        // allocate.
        allocation_limit = SIZE_MAX;
        std::unique_ptr<apiException> e(static_cast<apiException*>(static_cast<apiObject*>(out)));
        ASSERT_EQ(e != nullptr, c.fallback_made) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap)) << c.name;
        // The fallback text has no wrap code or version suffix; the wrap code is found only in the
        // code field.
        EXPECT_EQ(e->message, "out of memory") << c.name;
    }
}

TEST(Frame, NullHandleAddressDoesNothing) {
    bool ran = false;
    EXPECT_EQ(runFrame<int>(kWrap, nullptr, [&] { ran = true; return 7; }), 0);
    EXPECT_EQ(runFrame<void*>(kWrap, nullptr, [&] { ran = true; return &ran; }), nullptr);
    EXPECT_EQ(runFrame<double>(kWrap, nullptr, [&] { ran = true; return 1.5; }), 0.0);
    // One flag serves the three calls above, so it shows that none of the callables ran.
    EXPECT_FALSE(ran);
}

TEST(Frame, SuccessClearsTheHandleAndReturnsTheResult) {
    // Lives on the stack, so the frame has to overwrite the old address without deleting what it
    // points to.
    apiException stale(1, "old");
    void* out = static_cast<apiObject*>(&stale);
    EXPECT_EQ(runFrame<int>(kWrap, &out, [] { return 7; }), 7);
    EXPECT_EQ(out, nullptr);
}

TEST(Frame, FailureReturnsZeroAndStopsAtTheFailingStep) {
    void* out = nullptr;
    bool after = false;
    EXPECT_EQ(runFrame<int>(kWrap, &out, [&]() -> int { QEL_ASSERT_BARE(false, 1); after = true; return 5; }), 0);
    EXPECT_FALSE(after);
    delete static_cast<apiObject*>(out);
}

// The first two texts appear in the assertion message, as the quoted expression and as the
// explanation in parentheses; the code closes it.
constexpr HandleKind kErrorKind{"exception", "not an error object", kWrongHandleCode};

TEST(Frame, NullObjectHandleIsAnError) {
    auto e = failure([] { fromHandle<apiException>(nullptr, kErrorKind); });
    ASSERT_TRUE(e);
    // Null is refused before the kind is looked at, so the error has its own code and none of the
    // texts of kErrorKind.
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kNullHandleCode));
    EXPECT_EQ(e->message, "Assertion 'handle' failed, error code: 0x4e554c4c." + kWrapAndVersionSuffix);
}

// Another kind of object, a destroyed one and an address that never held one all fail as the
// kind says; the live object of the kind is found.
TEST(Frame, HandleOfAnotherKindIsAnError) {
    apiObject other;
    auto* destroyed = new apiException(1, "gone");
    delete destroyed;
    int plain = 0;
    const std::string message = "Assertion 'exception' failed (not an error object ), error code: 0x4b494e44.";
    // The second address is freed memory and the third is an int, so the answer has to come from
    // the address alone, without reading an object there.
    for (void* handle : {static_cast<void*>(&other), static_cast<void*>(destroyed), static_cast<void*>(&plain)}) {
        auto e = failure([&] { fromHandle<apiException>(handle, kErrorKind); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, message + kWrapAndVersionSuffix);
    }
    apiException live(2, "here");
    EXPECT_EQ(&fromHandle<apiException>(toHandle(&live), kErrorKind), &live);
}
