#pragma once
// The check of a busy mark: while a first call of an object is held inside (its test variant runs
// `action` and counts its engine calls in `calls`), a second call from another thread is refused
// at once with `code` and `text`; the first then completes, and the object serves a call again.
// `call` makes one call through the public operation, reporting into the handle it is given.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "support/held_call.h"
#include "support/reported_error.h"

namespace test_support {

template <class Object, class Call>
void refusedWhileBusy(Object& object, Call call, std::uint32_t code, const std::string& text) {
    HeldCall gate;
    object.action = gate.action();
    void* first_error = nullptr;
    std::thread first([&] { call(&first_error); });
    gate.entered.get_future().wait();
    void* exception = nullptr;
    call(&exception);
    EXPECT_EQ(vultex_test::takeCodeAndMessage(exception), std::make_pair(code, text));
    gate.release.set_value();
    first.join();
    EXPECT_EQ(vultex_test::takeCodeAndMessage(first_error).first, 0u);
    object.action = nullptr;
    call(&exception);
    EXPECT_EQ(vultex_test::takeCodeAndMessage(exception).first, 0u);
    EXPECT_EQ(object.calls, 2);
}

}  // namespace test_support
