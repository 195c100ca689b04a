/*
 * Checks how numeric overrides, given as parallel arrays of keys and doubles, are laid over a
 * parsed cv::FileStorage. The parameterised cases write one table of entries as XML or YAML, open
 * it in the fixture and build a view on the open storage, so both formats must give the same
 * answers. The plain cases need little or no file: they fix the order of the argument checks, the
 * copying of keys and the selection of overrides by prefix. That selection is in turn passed to a
 * second view, the way a nested component receives its share.
 */
#include "config/config_with_overrides.h"

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <limits>

#include "config/config_files.h"
#include "support/engine_error.h"

using murn::vultex::ConfigWithOverrides;
using vultex_test::EngineError;
using vultex_test::errorOf;
using namespace config_test;

namespace {

constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Both spellings of an entry have to parse to the same kind of node, since one table of expected
// values serves the two formats. The file's num_threads of 7 differs from the overrides used
// below, so a value taken from the wrong source shows up.
const std::vector<Entry> kEntries = {
    {"int_key", "3", "3"},
    {"real_key", "2.9", "2.9"},
    {"negative_key", "-2.9", "-2.9"},
    {"above_int_range", "3e9", "3e9"},
    {"below_int_range", "-3e9", "-3e9"},
    {"text_key", "abc", "abc"},
    {"number_as_text", "\"5\"", "\"5\""},
    {"empty_text", "\"\"", "\"\""},
    {"sequence_key", "1 2", "[1, 2]"},
    {"mapping_key", "<nested>4</nested>", "{nested: 4}"},
    {"num_threads", "7", "7"},
    {"empty_node", "", "[]"},
};

// XML and YAML forms of the same file, both read through one table.
class ConfigView : public ::testing::TestWithParam<bool> {
protected:
    // The parameter is true for XML and false for YAML. A fatal failure here makes GoogleTest skip
    // the test body, so no case runs on a storage that did not open.
    void SetUp() override {
        const bool xml = GetParam();
        path = dir.write(xml ? "c.xml" : "c.yml", xml ? xmlDocument(kEntries) : yamlDocument(kEntries));
        ASSERT_TRUE(storage.open(path, cv::FileStorage::READ));
    }
    // Declared before the storage, hence destroyed after it: the file is released before its
    // directory is removed.
    TempDir dir;
    std::string path;
    cv::FileStorage storage;
};

TEST_P(ConfigView, LooksUpOverridesThenFileTopLevel) {
    const char* keys[] = {"num_threads", "num_threads", "text_key", "override_only", "nan_override"};
    // Parallel to the keys: num_threads is listed twice, as 2 and then 4, and 4 must win. The -1.5
    // shows that the conversion to an integer truncates towards zero, giving -1 and not -2.
    const double values[] = {2.0, 4.0, 9.0, -1.5, std::nan("")};
    const ConfigWithOverrides view(&storage, 5, keys, values);

    struct Case {
        const char* key;
        double as_double;
        std::int32_t as_int;
        const char* as_string;
        bool empty;
    };
    // A key that is present but holds no number gives 1e300 as a double, which getInt saturates to
    // kIntMax, while an absent key gives 0 from both. Values outside the 32-bit range saturate as
    // well: 3e9 becomes kIntMax and -3e9 becomes kIntMin.
    const Case cases[] = {
        {"num_threads", 4.0, 4, "", false},  // the last override wins over the earlier one and the file
        {"text_key", 9.0, 9, "abc", false},  // numbers see the override, texts only the file
        {"override_only", -1.5, -1, "", false},
        {"int_key", 3.0, 3, "", false},
        {"real_key", 2.9, 2, "", false},  // truncated, not rounded
        {"negative_key", -2.9, -2, "", false},
        {"above_int_range", 3e9, kIntMax, "", false},
        {"below_int_range", -3e9, kIntMin, "", false},
        {"number_as_text", 1e300, kIntMax, "5", false},
        {"empty_text", 1e300, kIntMax, "", false},
        {"sequence_key", 1e300, kIntMax, "", false},
        {"mapping_key", 1e300, kIntMax, "", false},
        {"empty_node", 1e300, kIntMax, "", false},  // present though it holds nothing
        {"nested", 0.0, 0, "", true},    // nested mappings are not searched
        {"missing_key", 0.0, 0, "", true},
        {"NUM_THREADS", 0.0, 0, "", true},  // case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(view.getDouble(c.key), c.as_double);
        EXPECT_EQ(view.getInt(c.key), c.as_int);
        EXPECT_EQ(view.getString(c.key), c.as_string);
        EXPECT_EQ(view.isEmpty(c.key), c.empty);
    }
    EXPECT_EQ(view.getString("text_key"), "abc");
    // NaN compares unequal even to itself, so it cannot be a row of the table above. Its integer
    // form is 0, not a saturated bound.
    EXPECT_TRUE(std::isnan(view.getDouble("nan_override")));
    EXPECT_EQ(view.getInt("nan_override"), 0);
}

// Both overridden keys also exist in the file with other content. If getNode looked at the
// overrides, int_key would give 8 instead of the file's 3.
TEST_P(ConfigView, NodesComeFromTheFileOnly) {
    const char* keys[] = {"mapping_key", "int_key"};
    const double values[] = {1.0, 8.0};
    const ConfigWithOverrides view(&storage, 2, keys, values);
    EXPECT_EQ(static_cast<int>(view.getNode("mapping_key")["nested"]), 4);
    EXPECT_EQ(static_cast<int>(view.getNode("int_key")), 3);
    EXPECT_EQ(view.getNode("sequence_key").size(), 2u);
    EXPECT_TRUE(view.getNode("missing_key").empty());
}

TEST_P(ConfigView, AddedOverrideWinsOverEarlierOnes) {
    const char* keys[] = {"int_key"};
    const double values[] = {5.0};
    ConfigWithOverrides view(&storage, 1, keys, values);
    // The added value is placed after the constructor's 5.0 and wins as the later one; 6.5 then
    // truncates to 6. An override alone is enough to make a key that the file lacks count as
    // present.
    view.addOverride("int_key", 6.5);
    view.addOverride("missing_key", 1.0);
    EXPECT_EQ(view.getInt("int_key"), 6);
    EXPECT_FALSE(view.isEmpty("missing_key"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigView, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Xml" : "Yaml"; });

TEST(ConfigWithOverrides, DotIsAnOrdinaryKeyCharacter) {
    TempDir dir;
    // The file holds both a key spelled dot.key and a mapping dot with a member key. Splitting at
    // the dot would lead to 6, the literal lookup gives 5.
    cv::FileStorage storage(dir.write("c.yml", "%YAML:1.0\n---\ndot.key: 5\ndot: {key: 6}\n"), cv::FileStorage::READ);
    const ConfigWithOverrides view(&storage, 0, nullptr, nullptr);
    EXPECT_EQ(view.getInt("dot.key"), 5);
    EXPECT_FALSE(view.isEmpty("dot"));
}

TEST(ConfigWithOverrides, ChecksArgumentsInOrder) {
    const char* one_key[] = {"a"};
    const char* null_second[] = {"a", nullptr};
    const double values[] = {1.0, 2.0};
    struct Case {
        std::int32_t count;
        const char* const* keys;
        const double* values;
        EngineError expected;
    };
    // Each row passes the checks before its own and may break later ones, which fixes the order:
    // count, key array, value array, then the single keys. The first row has null arrays too, yet
    // the negative count is what gets reported.
    const Case cases[] = {
        {-1, nullptr, nullptr, {0x83bb2e68, "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68."}},
        {1, nullptr, nullptr, {0x0ab6f60e,
         "Assertion 'overridden_keys || overridden_count == 0' failed, error code: 0x0ab6f60e."}},
        {1, one_key, nullptr, {0xae3dfb2f,
         "Assertion 'overridden_values || overridden_count == 0' failed, error code: 0xae3dfb2f."}},
        {2, null_second, values, {0xa0514d3c, "Assertion 'overridden_keys[i]' failed, error code: 0xa0514d3c."}},
    };
    cv::FileStorage storage;
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { ConfigWithOverrides(&storage, c.count, c.keys, c.values); }), c.expected);
    EXPECT_NO_THROW(ConfigWithOverrides(&storage, 0, nullptr, nullptr));
}

TEST(ConfigWithOverrides, KeysAreCopied) {
    cv::FileStorage storage;
    std::string key = "num_threads";
    const char* keys[] = {key.c_str()};
    const double values[] = {3.0};
    const ConfigWithOverrides view(&storage, 1, keys, values);
    // The new text is as long as the old one, 11 characters, so it normally lands in the same
    // buffer that keys[0] points to. A view that kept the pointer would no longer find
    // num_threads.
    key = "overwritten";
    EXPECT_EQ(view.getInt("num_threads"), 3);
}

TEST(ConfigWithOverrides, SelectsOverridesByPrefixInListOrder) {
    cv::FileStorage storage;
    const char* keys[] = {"liveness_2d.num_threads", "num_threads", "liveness_2d.x"};
    const double values[] = {3.0, 1.0, 5.0};
    const ConfigWithOverrides view(&storage, 3, keys, values);

    // Matching keys lose the prefix and keep their order: liveness_2d.num_threads becomes
    // num_threads and liveness_2d.x becomes x, while the plain num_threads in between is left out.
    const auto nested = view.getOverrides("liveness_2d.");
    // The count is asserted fatally because the lines below index into the selection.
    ASSERT_EQ(nested.count(), 2);
    EXPECT_STREQ(nested.keys[0], "num_threads");
    EXPECT_EQ(nested.values[0], 3.0);
    EXPECT_STREQ(nested.keys[1], "x");
    EXPECT_EQ(nested.values[1], 5.0);

    const auto all = view.getOverrides("");
    ASSERT_EQ(all.count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(all.keys[i], keys[i]);
        EXPECT_EQ(all.values[i], values[i]);
    }
    EXPECT_EQ(view.getOverrides("liveness_2d.num_threads.longer").count(), 0);

    // The selection feeds the nested component's own view.
    const ConfigWithOverrides nested_view(&storage, nested.count(), nested.keys.data(), nested.values.data());
    // Gives the 3 that was listed under the prefix, not the outer component's own 1.
    EXPECT_EQ(nested_view.getInt("num_threads"), 3);
}

}  // namespace
