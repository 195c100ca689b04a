#include "api/struct_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/engine_error.h"
#include "utils/rassert/error.h"

using murn::vultex::StructStorage;
using vultex_test::EngineError;
using vultex_test::errorOf;

TEST(StructStorage, LastFieldReadsAndOutOfRangeFailsPerGetter) {
    StructStorage record;
    record.set_int64(46, -5);
    EXPECT_EQ(record.get_int64(46), -5);
    for (const std::int32_t id : {47, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(errorOf([&] { record.get_int64(id); }), (EngineError{0x9fd23aa9, ""})) << id;
        EXPECT_EQ(errorOf([&] { record.get_double(id); }), (EngineError{0xd56d796e, ""})) << id;
        EXPECT_EQ(errorOf([&] { record.get_pointer(id); }), (EngineError{0x3a8aee5f, ""})) << id;
    }
    EXPECT_EQ(errorOf([&] { record.get_int64(47); }),
              (EngineError{0x9fd23aa9,
                           "Assertion 'field_id >= 0 && field_id < murn::StructStorageFields::max_fields_count' "
                           "failed, error code: 0x9fd23aa9."}));
}

TEST(StructStorage, SlotsAreUntypedBits) {
    StructStorage record;
    record.set_double(3, 1.5);
    std::int64_t bits;
    const double value = 1.5;
    std::memcpy(&bits, &value, sizeof bits);
    EXPECT_EQ(record.get_int64(3), bits);
    int target = 0;
    record.set_pointer(4, &target);
    EXPECT_EQ(record.get_pointer(4), &target);
    record.clear();
    EXPECT_EQ(record.get_int64(3), 0);
    EXPECT_EQ(record.get_double(4), 0.0);
    EXPECT_EQ(record.get_pointer(46), nullptr);
}
