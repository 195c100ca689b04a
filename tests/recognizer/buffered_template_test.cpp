/*
 * Checks recognizer templates mainly through the bytes they save. Templates are built from chosen
 * or seeded random features, written to memory streams and compared byte by byte, then read back
 * under every method of the table. A saved form is a begin label, the main features, the small
 * features if the method has them, and an end label; several tests index or patch the bytes by
 * that layout. A template belongs to one method, and the allocator it is built with must be made
 * for the same one. Casting, copying and measuring distance check that method first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "support/engine_error.h"
#include "support/template_streams.h"
#include "utils/host_endianness.h"
#include "recognizer_test_support.h"

using namespace murn::vultex;
using test_support::Bytes;
using test_support::BytesStream;
using test_support::RecordingStream;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

using recognizer_test::method;
using recognizer_test::saved;

// One generator fills the main features and then the small ones, so a seed fixes the whole
// template. Tests pass different seeds where they need templates that differ.
std::unique_ptr<BufferedTemplate> makeTemplate(const MethodParams& m, TemplateChunkAllocator& allocator,
                                               unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> features(m.feature_size), small(m.small_feature_size);
    for (float& v : features) v = normal(rng);
    // The small features spread four times as wide, with a standard deviation of 0.2 against 0.05.
    for (float& v : small) v = normal(rng) * 4.0f;
    return std::make_unique<BufferedTemplate>(m, features.data(), small.data(), allocator);
}

// Reads the bytes as a template of method m from a fresh stream on each call. Errors of
// readTemplate pass through for errorOf to catch, and the compatibility switch lets some methods
// read the form of another.
std::unique_ptr<BufferedTemplate> loadBuffered(const MethodParams& m, TemplateChunkAllocator& allocator, const Bytes& bytes,
                                       bool compatibility) {
    BytesStream in(bytes);
    qel::utils::HostEndianness endianness;
    return readTemplate(m, in, allocator, compatibility, endianness);
}

}  // namespace

TEST(BufferedTemplate, SavedFormsByteForByte) {
    {
        const MethodParams& m = method("method9v30");
        TemplateChunkAllocator allocator(m);
        const std::vector<float> zeros(512, 0.0f);
        const BufferedTemplate t(m, zeros.data(), zeros.data(), allocator);
        RecordingStream out;
        t.save(out);
        // One write per part: the label, 512 features at two per byte, 32 small features at two
        // per byte, and the end label.
        EXPECT_EQ(out.sizes(), (std::vector<std::size_t>{4, 256, 16, 4}));
        EXPECT_EQ(out.bytes(), test_support::concat({{0xC7, 0xED, 0x2B, 0x19}, Bytes(272, 0), {0x4B, 0x4E, 0xEE, 0x39}}));
    }
    {
        // Main features take FEATURE_SCALE (84), small features SMALL_FEATURE_SCALE (13).
        const MethodParams& m = method("method12v30");
        TemplateChunkAllocator allocator(m);
        std::vector<float> features(512, 0.05f), small(32, 0.05f);
        // Only the second feature is negative, so the first byte shows both the order of its
        // halves and the treatment of a sign.
        features[1] = -0.05f;
        const BufferedTemplate t(m, features.data(), small.data(), allocator);
        const Bytes b = saved(t);
        // Byte 4 is the first after the label and holds features 0 and 1. 0.05 x 84 = 4.2 is
        // stored as 4, but -4.2 as -3, which fits adding 0.5 and dropping the fraction: -3.7
        // becomes -3. In four bits -3 is d.
        EXPECT_EQ(b[4], 0xd4);   // 4 low, -3 high
        EXPECT_EQ(b[5], 0x44);
        // Small features start at 4 + 256 = 260. 0.05 x 13 = 0.65 is stored as 1, where the main
        // scale would give 4.
        EXPECT_EQ(b[260], 0x11);
    }
    struct Float {
        const char* method;
        std::vector<std::size_t> writes;
    } floats[] = {{"method6", {4, 512, 4}}, {"method6v5", {4, 4096, 128, 4}}, {"method7v3", {4, 4096, 128, 4}}};
    // These methods store plain floats: 512 bytes are 128 features, 4096 are 1024, and 128 are 32
    // small ones. method6 has no small features and makes no write for them.
    for (const Float& f : floats) {
        const MethodParams& m = method(f.method);
        TemplateChunkAllocator allocator(m);
        std::vector<float> features(m.feature_size), small(m.small_feature_size, -2.5f);
        // Every value is different and exact in a float, so a shifted or reordered feature would
        // show in the comparison.
        for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i) - 0.25f;
        const BufferedTemplate t(m, features.data(), small.data(), allocator);
        RecordingStream out;
        t.save(out);
        EXPECT_EQ(out.sizes(), f.writes) << f.method;
        const Bytes b = out.bytes();
        // Stops the test on a wrong size, since the comparisons below read at fixed offsets.
        ASSERT_EQ(b.size(), m.savedBytes());
        EXPECT_EQ(std::memcmp(b.data() + 4, features.data(), features.size() * 4), 0);
        if (!small.empty()) {
            EXPECT_EQ(std::memcmp(b.data() + 4 + 4096, small.data(), 128), 0);
        }
    }
    // The template is a temporary that lives until the end of this statement, long enough for
    // saved to take its bytes. The allocator is static and stays. The size is 4 + 512 + 4 = 520.
    const Bytes method6 = saved(*[] {
        static TemplateChunkAllocator allocator(method("method6"));
        return makeTemplate(method("method6"), allocator, 1);
    }());
    ASSERT_EQ(method6.size(), 520u);
    EXPECT_EQ(Bytes(method6.begin(), method6.begin() + 4), (Bytes{0x81, 0x8e, 0x57, 0x01}));
}

TEST(BufferedTemplate, EachMethodLoadsOnlyItsOwnFormsButForTheCompatibilityPairs) {
    const auto& table = methodTable();
    std::vector<Bytes> forms;
    for (const MethodParams& writer : table) {
        TemplateChunkAllocator allocator(writer);
        forms.push_back(saved(*makeTemplate(writer, allocator, 5)));
        ASSERT_EQ(forms.back().size(), writer.savedBytes());
    }
    // Reader rows (from 0) that read a writer row under the switch.
    const std::vector<std::pair<int, int>> pairs = {{20, 17}, {21, 18}, {22, 19}};
    // Every method tries the form of every other, with the switch off and on. The pairs work one
    // way only: row 20 reads row 17, but row 17 does not read row 20.
    for (std::size_t r = 0; r < table.size(); ++r) {
        TemplateChunkAllocator allocator(table[r]);
        for (std::size_t w = 0; w < table.size(); ++w) {
            for (bool compatibility : {false, true}) {
                const bool pair = std::find(pairs.begin(), pairs.end(), std::pair<int, int>(r, w)) != pairs.end();
                const bool loads = r == w || (compatibility && pair);
                SCOPED_TRACE(std::string(table[r].impl_name) + " reads " + table[w].impl_name +
                             (compatibility ? " with the switch" : ""));
                if (!loads) {
                    EXPECT_EQ(errorOf([&] { loadBuffered(table[r], allocator, forms[w], compatibility); }).code, 0x6b4b4115u);
                    continue;
                }
                const auto t = loadBuffered(table[r], allocator, forms[w], compatibility);
                Bytes expected = forms[w];
                // A template loaded from another method's form belongs to the reader, so saving it
                // writes the reader's labels around unchanged features. Where reader and writer
                // are the same, this patch changes nothing.
                std::memcpy(expected.data(), &table[r].begin_label, 4);
                std::memcpy(expected.data() + expected.size() - 4, &table[r].end_label, 4);
                EXPECT_EQ(saved(*t), expected);
                // The cast hands back the same object, and it accepts the template under the
                // reader's method.
                EXPECT_EQ(&castTemplate(table[r], t.get()), t.get());
            }
        }
    }
}

TEST(BufferedTemplate, CastCopyAndDistanceCheckTheMethod) {
    const MethodParams& m = method("method12v30");
    const MethodParams& other = method("method12v30m");
    TemplateChunkAllocator allocator(m), other_allocator(other);
    const auto a = makeTemplate(m, allocator, 1);
    const auto b = makeTemplate(m, allocator, 2);
    const auto foreign = makeTemplate(other, other_allocator, 1);
    const apiException not_a_template(1, "x");
    const auto cast = [](const std::string& text) {
        return EngineError{0x2b086de7, "Assertion failed (" + text + "), error code: 0x2b086de7."};
    };
    // Three ways to be wrong: a template of another method, an object that is no template, and
    // null. Each has its own text under the same code.
    const struct {
        const apiObject* bad;
        EngineError expected;
    } cases[] = {
        {foreign.get(), cast("the template is of method method12v30m, not of this object's method method12v30")},
        {&not_a_template, cast("the object given is no template: a template of method method12v30 is wanted")},
        {nullptr, cast("no template given: a template of method method12v30 is wanted")},
    };
    for (const auto& c : cases) {
        // All three functions must refuse with the same error; templateDistance gets its bad
        // argument second, after a valid template.
        EXPECT_EQ(errorOf([&] { castTemplate(m, c.bad); }), c.expected);
        EXPECT_EQ(errorOf([&] { copyTemplate(m, c.bad); }), c.expected);
        EXPECT_EQ(errorOf([&] { templateDistance(m, a.get(), c.bad); }), c.expected);
    }
    const auto copy = copyTemplate(m, a.get());
    EXPECT_EQ(saved(*copy), saved(*a));
    EXPECT_EQ(templateDistance(m, copy.get(), a.get()), 0.0f);
    // Compared exactly: swapping the two templates must not change even the last bit.
    EXPECT_EQ(templateDistance(m, a.get(), b.get()), templateDistance(m, b.get(), a.get()));
    EXPECT_GT(templateDistance(m, a.get(), b.get()), 0.0f);
}

TEST(BufferedTemplate, TemplatesOutliveTheirAllocator) {
    const MethodParams& m = method("method6v6");
    std::unique_ptr<BufferedTemplate> t, copy;
    Bytes before;
    {
        TemplateChunkAllocator allocator(m);
        t = makeTemplate(m, allocator, 9);
        before = saved(*t);
        copy = copyTemplate(m, t.get());
    }
    // The allocator is already gone here. Releasing the first template must still work, and the
    // copy must keep its own features.
    t.reset();
    EXPECT_EQ(saved(*copy), before);
}
