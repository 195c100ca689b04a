#include "data/context/v2/context_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using qel::data::context::v2::heldInWords;
using qel::data::context::v2::optionalInput;
using qel::data::context::v2::requiredInput;
using vultex_test::EngineError;
using vultex_test::errorOf;

struct LibraryObject {
    int n = 0;
};

// What a key holds, in the words a refusal gives: a leaf of a type the Context does not name is
// never called by its C++ name.
TEST(ContextInput, HeldValuesInWords) {
    int anything = 0;
    const struct {
        Context value;
        const char* words;
    } cases[] = {
        {Context(), "nothing"},
        {Context::createObject({{"a", 1}}), "an object"},
        {Context::createArray({1}), "an array"},
        {Context("text"), "a text"},
        {Context(3LL), "a 64-bit integer"},
        {Context(2.5), "a 64-bit real"},
        {Context(true), "a boolean"},
        {Context(&anything), "an address"},
        {Context(std::make_shared<LibraryObject>()), "an object of the library"},
    };
    for (const auto& c : cases) EXPECT_EQ(heldInWords(c.value), c.words) << c.words;
}

// A refusal names the key, what is wanted and what the key holds, with the site's code, and adds
// no key to the caller's Context; a value of the wanted type is read as it is.
TEST(ContextInput, RefusalsNameTheKeyAndWhatItWants) {
    const std::string wanted = "an integer from 1 to 10";
    Context data = Context::createObject({{"knn", "3"}, {"count", 4LL}});
    const Context before = data;
    const struct {
        std::string key;
        std::string message;
    } cases[] = {
        {"knn", "\"knn\" must be an integer from 1 to 10; it holds a text"},
        {"absent", "\"absent\" must be an integer from 1 to 10; the Context has no such key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { requiredInput<long long>(data, c.key, wanted, 0x1234abcd); }),
                  (EngineError{0x1234abcd, "Assertion failed (" + c.message + "), error code: 0x1234abcd."}))
            << c.key;
    }
    EXPECT_EQ(errorOf([&] { optionalInput<long long>(data, "knn", 1, wanted, 0x1234abcd); }).code, 0x1234abcdu);
    EXPECT_EQ(errorOf([&] { requiredInput<long long>(Context(5LL), "knn", wanted, 7); }),
              (EngineError{7, "Assertion failed (\"knn\" must be an integer from 1 to 10; the Context has no such "
                              "key), error code: 0x00000007."}));
    EXPECT_TRUE(data.compare(before));
    EXPECT_EQ(requiredInput<long long>(data, "count", wanted, 7), 4);
    EXPECT_EQ(optionalInput<long long>(data, "absent", 9, wanted, 7), 9);
    EXPECT_EQ(optionalInput<long long>(data, "count", 9, wanted, 7), 4);
    EXPECT_TRUE(data.compare(before));
}

}  // namespace
