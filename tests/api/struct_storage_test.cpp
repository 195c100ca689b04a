/*
 * Writes and reads the numbered slots of a StructStorage, first directly and then through the C
 * exports. Direct calls report a bad field id by throwing, which errorOf turns into a comparable
 * value; the exports turn the same failure into an error object and return a zero. A slot keeps
 * bits without a type, so what is written by one setter can be read by another getter.
 */
#include "api_base/struct_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api_base/frame.h"
#include "support/engine_error.h"
#include "vultex/vultex.h"
#include "utils/rassert/error.h"

using murn::vultex::StructStorage;
using vultex_test::EngineError;
using vultex_test::errorOf;

TEST(StructStorage, LastFieldReadsAndOutOfRangeFailsPerGetter) {
    StructStorage record;
    // The highest valid id, as the limit is 47 fields counted from 0.
    record.set_int64(46, -5);
    EXPECT_EQ(record.get_int64(46), -5);
    // The first id past the end, the first below 0 and both ends of the int32 range, so each side
    // of the check is tried close by and far away.
    for (const std::int32_t id : {47, -1, INT32_MIN, INT32_MAX}) {
        // Each getter has a code of its own, so the error tells which one was called with the bad
        // id.
        EXPECT_EQ(errorOf([&] { record.get_int64(id); }), (EngineError{0x9fd23aa9, ""})) << id;
        EXPECT_EQ(errorOf([&] { record.get_double(id); }), (EngineError{0xd56d796e, ""})) << id;
        EXPECT_EQ(errorOf([&] { record.get_pointer(id); }), (EngineError{0x3a8aee5f, ""})) << id;
    }
    EXPECT_EQ(errorOf([&] { record.get_int64(47); }),
              (EngineError{0x9fd23aa9,
                           "Assertion 'field_id >= 0 && field_id < murn::StructStorageFields::max_fields_count' "
                           "failed, error code: 0x9fd23aa9."}));
}

// Through the exports an out-of-range field id becomes an error object with the getter's code,
// the wrap code in its message, and the zero of the result.
TEST(StructStorage, OutOfRangeFieldThroughTheExports) {
    StructStorage record;
    void* handle = murn::vultex::toHandle(&record);
    const std::string expression =
        "Assertion 'field_id >= 0 && field_id < murn::StructStorageFields::max_fields_count' failed, error code: ";
    struct Case {
        const char* getter;
        // The getters return three different types, so each lambda compares its own result with
        // zero and the loop needs only a bool.
        std::function<bool(void**)> call;  // true when the result is the zero of its type
        std::uint32_t code, wrap;
    };
    const Case cases[] = {
        {"int64", [&](void** out) { return VULTEX_FN(StructStorage_get_int64)(handle, 47, out) == 0; }, 0x9fd23aa9,
         0xb2143eeb},
        {"double", [&](void** out) { return VULTEX_FN(StructStorage_get_double)(handle, -1, out) == 0.0; },
         0xd56d796e, 0xd356626d},
        {"pointer", [&](void** out) { return VULTEX_FN(StructStorage_get_pointer)(handle, 47, out) == nullptr; },
         0x3a8aee5f, 0x29298058},
    };
    for (const Case& c : cases) {
        void* out = nullptr;
        EXPECT_TRUE(c.call(&out)) << c.getter;
        ASSERT_NE(out, nullptr) << c.getter;
        // The test owns the error object and frees it at the end of each round. As the handle is
        // an apiObject address, the cast goes through that base.
        const std::unique_ptr<murn::vultex::apiException> error(
            static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(out)));
        EXPECT_EQ(error->code, static_cast<std::int32_t>(c.code)) << c.getter;
        // Two codes meet in the message: the getter's, which is also the error's code, and that of
        // the export around it.
        EXPECT_EQ(error->message, expression + qel::utils::rassert::formatCode(c.code) + ". wrap code: " +
                                      qel::utils::rassert::formatCode(c.wrap) + ". sdk version: 3.25.0.")
            << c.getter;
    }
}

TEST(StructStorage, SlotsAreUntypedBits) {
    StructStorage record;
    record.set_double(3, 1.5);
    std::int64_t bits;
    const double value = 1.5;
    // Copying the bytes is the defined way to see a double's bits; reading it through an int64
    // pointer would break the aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    EXPECT_EQ(record.get_int64(3), bits);
    int target = 0;
    record.set_pointer(4, &target);
    EXPECT_EQ(record.get_pointer(4), &target);
    record.clear();
    EXPECT_EQ(record.get_int64(3), 0);
    // Slot 4 held a pointer before the clear. All bits are zero now, which reads as 0.0 for a
    // double.
    EXPECT_EQ(record.get_double(4), 0.0);
    EXPECT_EQ(record.get_pointer(46), nullptr);
}
