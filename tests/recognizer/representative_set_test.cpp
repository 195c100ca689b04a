// Representative template sets: the worked examples, the argument checks, the cached selection
// against the full-cost one, and ORL people's sets that no single exchange improves.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/representative_set.h"
#include "support/engine_error.h"
#include "support/orl_templates.h"

using namespace murn::vultex;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Templates of `method` whose first feature takes each value in turn, every other feature 0.
struct OneFeatureSet {
    // The order of the members matters: they are destroyed in reverse, so the templates go before
    // the allocator they came from. `templates` borrows from `owned`, and both keep the order of
    // the given values, so a chosen index is also an index into the values.
    const MethodParams& method;
    TemplateChunkAllocator allocator;
    std::vector<std::unique_ptr<BufferedTemplate>> owned;
    std::vector<const apiObject*> templates;

    OneFeatureSet(const char* impl_name, std::vector<float> values)
        : method(*findMethod(impl_name)), allocator(method) {
        // Int4 values are quantised with the method's scale: v / scale gives v.
        const float scale = method.element == ElementType::Int4 ? static_cast<float>(method.feature_scale) : 1.0f;
        for (float v : values) {
            // With a single feature that varies, the distance between two templates depends on
            // their two values alone and can be worked out by hand.
            std::vector<float> f(method.feature_size + method.small_feature_size, 0.0f);
            f[0] = v / scale;
            owned.push_back(std::make_unique<BufferedTemplate>(method, f.data(), f.data() + method.feature_size, allocator));
            templates.push_back(owned.back().get());
        }
    }
};

// The output starts as -1, which is no valid index, so an entry left unwritten shows up in the
// comparison.
std::vector<std::int32_t> choose(const OneFeatureSet& set, std::vector<unsigned char> flags, std::int32_t size) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(size), -1);
    chooseRepresentativeTemplates(set.method, set.templates.data(), flags.data(),
                                  static_cast<std::int32_t>(set.templates.size()), out.data(), size);
    return out;
}

// Sums, over the templates outside the set, the distance to their nearest chosen one; members add
// nothing. The order of `chosen` does not matter, and an empty set gives infinity.
double cost(const std::vector<std::vector<double>>& d, const std::vector<std::int32_t>& chosen) {
    double total = 0;
    for (std::size_t c = 0; c < d.size(); ++c) {
        double best = std::numeric_limits<double>::infinity();
        bool in = false;
        for (std::int32_t g : chosen) {
            in = in || static_cast<std::size_t>(g) == c;
            best = std::min(best, d[c][static_cast<std::size_t>(g)]);
        }
        if (!in) total += best;
    }
    return total;
}

}  // namespace

TEST(RepresentativeSet, WorkedExamples) {
    struct Case {
        const char* what;
        const char* impl_name;
        std::vector<float> values;
        // A nonzero flag makes a template inviolable, meaning it must be in the set; the cases use
        // 1, 2, 7 and 9 to show that the value itself does not count.
        std::vector<unsigned char> flags;
        std::int32_t size;
        std::vector<std::int32_t> expected;
    };
    // method6 costs are sums of squared differences. For values 0, 1, 2, 10 the first template
    // costs 1 + 4 + 100 = 105 and the third 4 + 1 + 64 = 69, the lowest, so index 2 is chosen.
    const std::vector<Case> cases = {
        {"costs 105, 83, 69, 245", "method6", {0, 1, 2, 10}, {0, 0, 0, 0}, 1, {2}},
        {"growth 2 then 3, one exchange", "method6", {0, 1, 2, 6}, {0, 0, 0, 0}, 2, {1, 3}},
        {"3 inviolable", "method6", {0, 1, 2, 6}, {0, 0, 0, 1}, 2, {1, 3}},
        {"int4, no exchange", "method12v30", {0, 1, 2, 3}, {0, 0, 0, 0}, 2, {1, 2}},
        {"int4, 3 inviolable", "method12v30", {0, 1, 2, 3}, {0, 0, 0, 7}, 2, {0, 3}},
        {"two equal costs", "method6v6", {0, 5}, {0, 0}, 1, {0}},
        {"all identical", "method6v5", {3, 3, 3, 3, 3}, {0, 0, 9, 0, 0}, 3, {0, 1, 2}},
        {"set of all", "method6", {0, 1, 2}, {1, 1, 1}, 3, {0, 1, 2}},
        {"inviolable only", "method6", {0, 1, 2, 3}, {0, 2, 0, 1}, 2, {1, 3}},
    };
    // The exchange case, values 0, 1, 2, 6: index 2 is cheapest alone at 4 + 1 + 16 = 21. Adding
    // index 3 leaves 4 + 1 = 5, against 17 for either other choice. Replacing 2 by 1 then lowers
    // the cost to 1 + 1 = 2, giving {1, 3}.
    for (const Case& c : cases) {
        const OneFeatureSet set(c.impl_name, c.values);
        // Ties go to the lower index. For int4 values 0 to 3, indexes 1 and 2 both cost 6 alone
        // and 1 is taken; adding 2 or 3 then leaves 2 either way and 2 is taken. No exchange gets
        // below 2, so {1, 2} stays.
        EXPECT_EQ(choose(set, c.flags, c.size), c.expected) << c.what;
    }
}

TEST(RepresentativeSet, ArgumentChecksWriteNothing) {
    const OneFeatureSet set("method6", {0, 1, 2, 3});
    const OneFeatureSet other("method6v5", {0});
    std::vector<const apiObject*> with_null = set.templates;
    with_null[2] = nullptr;
    std::vector<const apiObject*> foreign = set.templates;
    foreign[3] = other.templates[0];
    // Every entry points to the same template, so the length can be tested without building that
    // many. The long flag list also serves the shorter cases, which read it up to their count.
    const std::vector<const apiObject*> many(16385, set.templates[0]);
    const std::vector<unsigned char> flags(16385, 0), three_inviolable = {1, 1, 1, 0};
    std::int32_t out[4] = {-1, -1, -1, -1};
    struct Case {
        const char* what;
        const apiObject* const* templates;
        const unsigned char* flags;
        std::int32_t count;
        std::int32_t* out;
        std::int32_t size;
        EngineError error;
    };
    // Each case breaks one rule and keeps the other arguments valid. The null entry is tried with
    // a set of all four, which shows that entries are checked even when there is nothing to
    // select.
    const std::vector<Case> cases = {
        {"null templates", nullptr, flags.data(), 4, out, 1, {0xc88918e3, "Assertion 'templates' failed, error code: 0xc88918e3."}},
        {"null flags", set.templates.data(), nullptr, 4, out, 1,
         {0x940c452f, "Assertion 'templates_inviolable_flags' failed, error code: 0x940c452f."}},
        {"count 0", set.templates.data(), flags.data(), 0, out, 1,
         {0xa363aa3a, "Assertion 'templates_count > 0' failed, error code: 0xa363aa3a."}},
        {"null output", set.templates.data(), flags.data(), 4, nullptr, 1,
         {0x768a8b55, "Assertion 'choosen_set_indexes_out' failed, error code: 0x768a8b55."}},
        {"size 0", set.templates.data(), flags.data(), 4, out, 0, {0x7c36a266, "Assertion 'set_size > 0' failed, error code: 0x7c36a266."}},
        {"size above count", set.templates.data(), flags.data(), 4, out, 5,
         {0xb18c4fdc, "Assertion 'set_size <= templates_count' failed, error code: 0xb18c4fdc."}},
        {"null entry", with_null.data(), flags.data(), 4, out, 4,
         {0x99002bcd, "Assertion 'templates[i]' failed, error code: 0x99002bcd."}},
        {"too many inviolable", set.templates.data(), three_inviolable.data(), 4, out, 2,
         {0xd4a22fd9, "Assertion 'set_size >= inviolable_count' failed, error code: 0xd4a22fd9."}},
        {"another method", foreign.data(), flags.data(), 4, out, 2, {0x2b086de7, ""}},
        {"16,385 templates", many.data(), flags.data(), 16385, out, 1, {0x1f6e3b90, ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { chooseRepresentativeTemplates(set.method, c.templates, c.flags, c.count, c.out, c.size); }),
                  c.error)
            << c.what;
        // `out` is shared by all the cases, so a value written by one of them would also fail the
        // ones after it.
        EXPECT_EQ(std::vector<std::int32_t>(out, out + 4), std::vector<std::int32_t>(4, -1)) << c.what;
    }
    // Another method's templates pass when no distance is needed.
    EXPECT_EQ(choose(OneFeatureSet("method6", {0, 1}), {0, 0}, 2), (std::vector<std::int32_t>{0, 1}));
    std::int32_t all[4];
    // The set takes all four templates, so no distance is computed and the foreign one at index 3
    // goes unnoticed.
    chooseRepresentativeTemplates(set.method, foreign.data(), flags.data(), 4, all, 4);
    const std::vector<unsigned char> last_inviolable = {0, 0, 0, 1};
    // The single inviolable template already fills the set of one, so again nothing has to be
    // compared, although the chosen template is the foreign one.
    chooseRepresentativeTemplates(set.method, foreign.data(), last_inviolable.data(), 4, all, 1);
    EXPECT_EQ(all[0], 3);
}

TEST(RepresentativeSet, CachedSelectionEqualsTheFullCostOne) {
    // The fixed seed makes a failing round repeatable with the same standard library; the values
    // drawn through the distribution may differ between libraries.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        // Gives 2 to 31 templates.
        const std::size_t n = 2 + rng() % 30;
        // Few distinct values, so equal costs and ties are common.
        std::uniform_int_distribution<int> value(0, round % 2 ? 4 : 1000);
        // A symmetric table stored row by row with a zero diagonal. Its entries are multiples of
        // 0.25, which doubles add exactly at this size, so the two selections cannot differ
        // through rounding.
        std::vector<double> table(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) table[i * n + j] = table[j * n + i] = value(rng) * 0.25;
        std::vector<unsigned char> inviolable(n, 0);
        for (auto& v : inviolable) v = rng() % 6 == 0;
        std::size_t count = 0;
        for (unsigned char v : inviolable) count += v;
        // With every template inviolable, the remainder below would be taken by zero.
        if (count >= n) continue;
        // Leaves at least one template to choose: with n = 10 and 2 inviolable the size runs from
        // 3 to 10, and 10 is then skipped because a set of all leaves no choice.
        const std::size_t set_size = count + 1 + rng() % (n - count);
        if (set_size >= n) continue;
        const representative::Problem problem{table, n, inviolable, set_size};
        // Both selections start from the inviolable templates and add to the mask in place.
        std::vector<unsigned char> full = inviolable, cached = inviolable;
        representative::selectFullCost(problem, full);
        representative::selectCached(problem, cached);
        // The whole masks are compared, not their costs, so ties must be broken the same way too.
        EXPECT_EQ(full, cached) << "round " << round;
    }
}

TEST(RepresentativeSet, OrlPeoplesSetsCannotBeImprovedByOneExchange) {
    const test_support::OrlSet orl = test_support::orlFeatures(test_support::orlDirectory(), 1);
    // Stops here when the images are missing; otherwise the loops below would index into
    // incomplete data.
    ASSERT_EQ(orl.gallery.size(), 200u) << "ORL faces missing under " << test_support::orlDirectory();
    const MethodParams& m = *findMethod("method12v30");
    TemplateChunkAllocator allocator(m);
    const auto gallery = test_support::orlTemplates(m, allocator, orl.gallery);
    const auto probes = test_support::orlTemplates(m, allocator, orl.probes);
    for (int person = 0; person < 40; ++person) {
        // Borrows from `gallery` and `probes`; a person's gallery templates come first, then the
        // probes.
        std::vector<const apiObject*> ten;
        for (std::size_t i = 0; i < orl.gallery.size(); ++i)
            if (orl.gallery[i].person == person) ten.push_back(gallery[i].get());
        for (std::size_t i = 0; i < orl.probes.size(); ++i)
            if (orl.probes[i].person == person) ten.push_back(probes[i].get());
        ASSERT_EQ(ten.size(), 10u);
        std::vector<std::vector<double>> d(10, std::vector<double>(10));
        for (std::size_t i = 0; i < 10; ++i)
            for (std::size_t j = 0; j < 10; ++j) d[i][j] = templateDistance(m, ten[i], ten[j]);
        const std::vector<unsigned char> flags(10, 0);
        std::vector<std::int32_t> chosen(3);
        chooseRepresentativeTemplates(m, ten.data(), flags.data(), 10, chosen.data(), 3);
        EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
        const double best = cost(d, chosen);
        // Tries each of the 3 chosen positions with each of the 7 templates outside the set, 21
        // exchanges per person.
        for (std::size_t out = 0; out < 3; ++out) {
            for (std::int32_t in = 0; in < 10; ++in) {
                if (std::find(chosen.begin(), chosen.end(), in) != chosen.end()) continue;
                std::vector<std::int32_t> exchanged = chosen;
                exchanged[out] = in;
                // An equal cost is accepted. This shows that no single exchange helps, not that
                // the set is the best of all sets of three.
                EXPECT_GE(cost(d, exchanged), best) << "person " << person;
            }
        }
    }
}
