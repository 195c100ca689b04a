#include "api/frame.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <stdexcept>

#include "utils/rassert/error.h"

using namespace murn::vultex;

namespace {

constexpr WrapCode kWrap = 0x5bd201ab;
const std::string kSuffix = " wrap code: 0x5bd201ab. sdk version: 3.25.0.";

struct BoostOnly : virtual boost::exception {};

// Runs `raise` through the frame and returns the error object it made (owned by the test).
std::unique_ptr<apiException> failure(const std::function<void()>& raise) {
    void* out = nullptr;
    runFrame(kWrap, &out, raise);
    return std::unique_ptr<apiException>(static_cast<apiException*>(static_cast<apiObject*>(out)));
}

}  // namespace

TEST(Frame, EngineErrorKeepsItsCodeAndGetsTheSuffix) {
    auto e = failure([] { QEL_ASSERT(false, 0xd3d44e52); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(0xd3d44e52u));
    EXPECT_EQ(e->message, "Assertion 'false' failed, error code: 0xd3d44e52." + kSuffix);
}

TEST(Frame, StandardExceptionTakesTheWrapCode) {
    auto e = failure([] { throw std::out_of_range("Context has no item key"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_EQ(e->message, "Context has no item key" + kSuffix);
}

TEST(Frame, BoostExceptionThatIsAlsoStandardIsHandledAsStandard) {
    auto e = failure([] { boost::throw_exception(std::runtime_error("both kinds")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_EQ(e->message, "both kinds" + kSuffix);
}

TEST(Frame, BoostOnlyExceptionGetsDiagnosticText) {
    auto e = failure([] { throw BoostOnly(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_NE(e->message.find("BoostOnly"), std::string::npos) << e->message;
    EXPECT_EQ(e->message.substr(e->message.size() - kSuffix.size()), kSuffix);
}

TEST(Frame, ApiExceptionPassesThroughUnchanged) {
    auto inner = failure([] { QEL_ERROR(0x11223344, "inner"); });
    ASSERT_TRUE(inner);
    auto outer = failure([&] { throw *inner; });
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->code, inner->code);
    EXPECT_EQ(outer->message, inner->message);
    EXPECT_EQ(outer->message.find(kSuffix), outer->message.rfind(kSuffix)) << "one suffix only";
}

TEST(Frame, AnythingElseBecomesAnUnknownException) {
    auto e = failure([] { throw 42; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kWrap));
    EXPECT_EQ(e->message, "Error: '...' exception, wrap code: 0x5bd201ab. sdk version: 3.25.0.");
}

TEST(Frame, NullHandleAddressDoesNothing) {
    bool ran = false;
    EXPECT_EQ(runFrame<int>(kWrap, nullptr, [&] { ran = true; return 7; }), 0);
    EXPECT_EQ(runFrame<void*>(kWrap, nullptr, [&] { ran = true; return &ran; }), nullptr);
    EXPECT_EQ(runFrame<double>(kWrap, nullptr, [&] { ran = true; return 1.5; }), 0.0);
    EXPECT_FALSE(ran);
}

TEST(Frame, SuccessClearsTheHandleAndReturnsTheResult) {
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

TEST(Frame, NullObjectHandleIsAnError) {
    auto e = failure([] { fromHandle<apiException>(nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, static_cast<std::int32_t>(kNullHandleCode));
    EXPECT_EQ(e->message, "Assertion 'handle' failed, error code: 0x4e554c4c." + kSuffix);
}
