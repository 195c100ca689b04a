// The table of the 32 recognition methods, pinned row by row to the values their saved templates
// carry: a wrong label, size or scale in any row would make that method's stored templates
// unreadable or its new ones unreadable elsewhere. Each row's saved form is also checked byte for
// byte at its two labels, which are written little-endian.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer_test_support.h"

namespace {

using namespace murn::vultex;
using test_support::Bytes;

// One-letter aliases keep each table row on one line. Float32 rows take four bytes a value (128
// features, 512 bytes); Int4 rows pack two values in a byte (1024 features, 512 bytes).
constexpr ElementType F = ElementType::Float32;
constexpr ElementType Q = ElementType::Int4;

// Expected values of one method, filled by position from kRows, whose order must match that of
// methodTable().
struct Row {
    const char* impl;
    const char* name;
    ElementType element;
    // All twelve numbers share one type and are set by position, so two swapped columns would
    // still compile and show up just as failed comparisons. savedBytes is both vectors plus two
    // four-byte labels: for method6v5, 4096 + 128 + 8 = 4232; for method12v50, 256 + 24 + 8 = 288.
    std::uint32_t features, featureScale, small, smallScale, beginLabel, endLabel, savedBytes, featureBytes,
        smallBytes, preselectDivisor, preselectPerResult;
};

// impl, name, element, feature size / scale, small size / scale, begin and end labels, saved
// bytes, feature bytes, small bytes, preselection divisor and candidates per result.
const Row kRows[] = {
        {"method6", "Method_6", F, 128, 1, 0, 1, 0x01578e81, 0x7a654908, 520, 512, 0, 0, 0},
        {"method6.2", "Method_6.2", F, 128, 1, 0, 1, 0x9d59e93a, 0xa05740cd, 520, 512, 0, 0, 0},
        {"method6.3", "Method_6.3", F, 128, 1, 0, 1, 0xb31aa2f6, 0x71a6a82e, 520, 512, 0, 0, 0},
        {"method6.4", "Method_6.4", F, 128, 1, 0, 1, 0xaccf47ac, 0xdb98ad47, 520, 512, 0, 0, 0},
        {"method6v5", "Method_6.5", F, 1024, 1, 32, 1, 0x1610d82b, 0xf9f94b05, 4232, 4096, 128, 200, 1000},
        {"method6v6", "Method_6.6", Q, 1024, 88, 32, 20, 0xcc63cd5d, 0xb05544b8, 536, 512, 16, 200, 1000},
        {"method6v7", "Method_6.7", Q, 1024, 92, 32, 20, 0x938bb467, 0x5ddf4f96, 536, 512, 16, 200, 1000},
        {"method7", "Method_7", F, 128, 1, 0, 1, 0x02dceb43, 0xfd894573, 520, 512, 0, 0, 0},
        {"method7v2", "Method_7.2", F, 128, 1, 0, 1, 0x10ebf3bb, 0x07034f07, 520, 512, 0, 0, 0},
        {"method7v3", "Method_7.3", F, 1024, 1, 32, 1, 0xa91efa51, 0x0f8b637b, 4232, 4096, 128, 200, 1000},
        {"method7v6", "Method_7.6", Q, 1024, 88, 32, 20, 0x6d204977, 0xd2574e79, 536, 512, 16, 200, 1000},
        {"method7v7", "Method_7.7", Q, 1024, 99, 32, 20, 0x3a074558, 0xbe2738da, 536, 512, 16, 200, 1000},
        {"method8v6", "Method_8.6", Q, 1024, 94, 32, 20, 0x45a542f8, 0xa76f4fbe, 536, 512, 16, 200, 1000},
        {"method8v7", "Method_8.7", Q, 1024, 100, 32, 20, 0xaea8dc21, 0xf268deed, 536, 512, 16, 200, 1000},
        {"method9v30", "Method_9.30", Q, 512, 89, 32, 19, 0x192bedc7, 0x39ee4e4b, 280, 256, 16, 200, 1000},
        {"method9v300", "Method_9.300", Q, 512, 79, 32, 24, 0xb579dcac, 0x8c52d179, 280, 256, 16, 200, 1000},
        {"method9v1000", "Method_9.1000", Q, 512, 100, 32, 20, 0xb1af0a13, 0xd83a469f, 280, 256, 16, 200, 1000},
        {"method9v30mask", "Method_9.30mask", Q, 512, 70, 32, 19, 0x9ecd3ea8, 0x062b5750, 280, 256, 16, 200, 1000},
        {"method9v300mask", "Method_9.300mask", Q, 512, 68, 32, 21, 0x5a67924f, 0xd29b1731, 280, 256, 16, 200, 1000},
        {"method9v1000mask", "Method_9.1000mask", Q, 512, 76, 32, 18, 0x346891ec, 0x537f2f05, 280, 256, 16, 200, 1000},
        {"method10v30", "Method_10.30", Q, 512, 89, 32, 19, 0x9ecd3ea7, 0x062b574f, 280, 256, 16, 200, 1000},
        {"method10v100", "Method_10.100", Q, 512, 81, 32, 20, 0x5a67924e, 0xd29b1730, 280, 256, 16, 200, 1000},
        {"method10v1000", "Method_10.1000", Q, 512, 83, 32, 18, 0x346891eb, 0x537f2f04, 280, 256, 16, 200, 1000},
        {"method11v1000", "Method_11.1000", Q, 512, 113, 64, 24, 0x75f9889a, 0xf8a419d3, 296, 256, 32, 200, 1000},
        {"method12v30", "Method_12.30", Q, 512, 84, 32, 13, 0xac188a67, 0xdcdc2d95, 280, 256, 16, 200, 1000},
        {"method12v50", "Method_12.50", Q, 512, 120, 48, 27, 0xdfad2449, 0x0419295a, 288, 256, 24, 200, 1000},
        {"method12v100", "Method_12.100", Q, 512, 88, 32, 30, 0x2a7ef13e, 0x2f1aba12, 280, 256, 16, 200, 1000},
        {"method12v1000", "Method_12.1000", Q, 512, 88, 64, 10, 0xd96937aa, 0x93c9d41b, 296, 256, 32, 200, 1000},
        {"method12v30m", "Method_12.30", Q, 512, 84, 32, 13, 0x343c0a38, 0x6f2ff8a1, 280, 256, 16, 200, 1000},
        {"method12v50m", "Method_12.50", Q, 512, 120, 48, 27, 0xb08ab08a, 0x48e9090e, 288, 256, 24, 200, 1000},
        {"method12v100m", "Method_12.100", Q, 512, 88, 32, 30, 0xf6582fac, 0x51736bf6, 280, 256, 16, 200, 1000},
        {"method12v1000m", "Method_12.1000", Q, 512, 88, 64, 10, 0x2c0ef60f, 0xc47a0d7a, 296, 256, 32, 200, 1000},
};

// Each cast keeps the low eight bits of the shifted value, so the least significant byte comes
// first whatever the byte order of the machine: 0x01578e81 gives 81 8e 57 01.
Bytes littleEndian(std::uint32_t value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// Walks the engine's table and kRows side by side by index, so a method added, removed or moved in
// one must be changed in the other. Each pass first compares the fields and the sizes computed
// from them, then saves a real template and looks at its bytes.
TEST(MethodParams, EveryRowAsItsTemplatesAreSaved) {
    const auto& table = methodTable();
    // Stops the test on a length mismatch, because the loop runs to table.size() and would
    // otherwise index past the end of kRows.
    ASSERT_EQ(table.size(), std::size(kRows));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const MethodParams& m = table[i];
        const Row& r = kRows[i];
        // Adds the method's name to any failure below, which would otherwise show the same source
        // line for every row.
        SCOPED_TRACE(r.impl);
        EXPECT_EQ(std::string(m.impl_name), r.impl);
        // Compares addresses, so the lookup must return this very table entry and not an equal
        // copy. It also proves that no two rows share an impl_name, since one lookup cannot return
        // two addresses.
        EXPECT_EQ(findMethod(r.impl), &m);
        EXPECT_EQ(std::string(m.method_name), r.name);
        EXPECT_EQ(m.element, r.element);
        EXPECT_EQ(m.feature_size, r.features);
        EXPECT_EQ(static_cast<std::uint32_t>(m.feature_scale), r.featureScale);
        EXPECT_EQ(m.small_feature_size, r.small);
        EXPECT_EQ(static_cast<std::uint32_t>(m.small_feature_scale), r.smallScale);
        // Labels tell apart methods whose sizes and even names agree: method12v30 and method12v30m
        // are both "Method_12.30" with 280 saved bytes. Some differ by just one, such as
        // method9v30mask (0x9ecd3ea8) and method10v30 (0x9ecd3ea7), so a small slip here matters.
        EXPECT_EQ(m.begin_label, r.beginLabel);
        EXPECT_EQ(m.end_label, r.endLabel);
        EXPECT_EQ(m.featureBytes(), r.featureBytes);
        EXPECT_EQ(m.smallFeatureBytes(), r.smallBytes);
        EXPECT_EQ(m.savedBytes(), r.savedBytes);
        // Both preselection values are 0 in the rows that have no small vector, and 200 and 1000
        // in the others.
        EXPECT_EQ(m.preselect_divisor, r.preselectDivisor);
        EXPECT_EQ(m.preselect_per_result, r.preselectPerResult);

        // Made anew for each row because the allocator is built for one method's parameters.
        TemplateChunkAllocator allocator(m);
        // One buffer serves as both the feature and the small vector. Its length is the sum of the
        // two sizes (1024 + 32 = 1056 for method6v5), so it is long enough for either pointer,
        // including when the small size is 0.
        const std::vector<float> zeros(m.feature_size + m.small_feature_size, 0.0f);
        const Bytes form = recognizer_test::saved(BufferedTemplate(m, zeros.data(), zeros.data(), allocator));
        // Must stop on a wrong length, since the next two checks take iterators four bytes in from
        // both ends of the form.
        ASSERT_EQ(form.size(), r.savedBytes);
        EXPECT_EQ(Bytes(form.begin(), form.begin() + 4), littleEndian(r.beginLabel));
        EXPECT_EQ(Bytes(form.end() - 4, form.end()), littleEndian(r.endLabel));
    }
}

}  // namespace
