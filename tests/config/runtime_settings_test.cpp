/*
 * Fixes the defaults, the equality and the instance numbers of RuntimeSettings, and how
 * readRuntimeSettings fills such a record from a configuration. Each default construction takes
 * the next number from a counter shared by the process, and a copy keeps the number of its source.
 * Equality looks at that number just when advanced multithreading is on in both records; otherwise
 * records with like options are equal. The reading cases go through readBoth, which stores the
 * same entries as XML and as YAML and applies the same overrides to each. The last case builds
 * records on several threads to show that the numbers stay distinct.
 */
#include "config/read_runtime_settings.h"

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "config/config_files.h"
#include "config/config_with_overrides.h"
#include "support/engine_error.h"

using murn::vultex::ConfigWithOverrides;
using murn::vultex::util::readRuntimeSettings;
using qel::cnn::RuntimeSettings;
using vultex_test::EngineError;
using vultex_test::errorOf;
using namespace config_test;

namespace {

TEST(RuntimeSettings, DefaultsAndCopies) {
    const RuntimeSettings s;
    EXPECT_EQ(s.extra_option, "");
    EXPECT_TRUE(s.full_memory);
    EXPECT_EQ(s.num_threads, 1);
    EXPECT_FALSE(s.aux_switch_1);
    EXPECT_FALSE(s.use_cuda);
    EXPECT_FALSE(s.aux_switch_2);
    EXPECT_FALSE(s.use_legacy);
    EXPECT_EQ(s.gpu_index, 0);
    EXPECT_EQ(s.arena_extend_strategy, 0);
    EXPECT_EQ(s.cudnn_conv_algo_search, 0);
    EXPECT_EQ(s.do_copy_in_default_stream, 1);
    // 2^31, one more than a signed 32-bit integer can hold, hence the unsigned 64-bit literal.
    EXPECT_EQ(s.gpu_mem_limit, 2147483648ull);
    EXPECT_TRUE(s.tflite_option);
    EXPECT_FALSE(s.aux_switch_3);
    EXPECT_EQ(s.aux_text, "gl");
    EXPECT_EQ(s.path_to_lib_dir, "");
    EXPECT_EQ(s.execution_mode, 0);
    EXPECT_EQ(s.inter_op_num_threads, 1);
    EXPECT_FALSE(s.no_advanced_multithreading);

    // The numbers are compared relative to s, because earlier tests in the same process may have
    // moved the counter. If s has number n, next has n + 1, the copy has n again and after_copy
    // has n + 2. Another default construction between these lines would break the checks.
    const RuntimeSettings next;
    EXPECT_EQ(next.instance_number, s.instance_number + 1);
    const RuntimeSettings copy = s;
    EXPECT_EQ(copy.instance_number, s.instance_number);
    EXPECT_EQ(copy, s);
    const RuntimeSettings after_copy;
    EXPECT_EQ(after_copy.instance_number, next.instance_number + 1) << "copies do not advance the counter";
}

TEST(RuntimeSettings, EqualityDecidesModelSharing) {
    struct Case {
        const char* name;
        std::function<void(RuntimeSettings&, RuntimeSettings&)> change;
        bool equal;
    };
    // Each change is applied to a pair that starts out equal, number included. Assigning a fresh
    // RuntimeSettings to a gives it another number, which makes the pair differ while advanced
    // multithreading is on in both; switching it off in one of them is enough to make them equal
    // again.
    const Case cases[] = {
        {"copies", [](auto&, auto&) {}, true},
        {"own instances, advanced multithreading on", [](auto& a, auto&) { a = RuntimeSettings(); }, false},
        {"own instances, off in one", [](auto& a, auto&) { a = RuntimeSettings(); a.no_advanced_multithreading = true; }, true},
        {"off in both, options differ", [](auto& a, auto& b) {
             // Takes the instance number out of the comparison on both sides; num_threads, 2
             // against 1, still keeps the records apart.
             a.no_advanced_multithreading = b.no_advanced_multithreading = true;
             a.num_threads = 2;
         }, false},
        {"extra_option", [](auto& a, auto&) { a.extra_option = "x"; }, false},
        {"full_memory", [](auto& a, auto&) { a.full_memory = false; }, false},
        {"aux_switch_1", [](auto& a, auto&) { a.aux_switch_1 = true; }, false},
        {"use_cuda", [](auto& a, auto&) { a.use_cuda = true; }, false},
        {"aux_switch_2", [](auto& a, auto&) { a.aux_switch_2 = true; }, false},
        {"gpu_index", [](auto& a, auto&) { a.gpu_index = 1; }, false},
        {"tflite_option", [](auto& a, auto&) { a.tflite_option = false; }, false},
        {"aux_text", [](auto& a, auto&) { a.aux_text = "cl"; }, false},
        {"aux_switch_3", [](auto& a, auto&) { a.aux_switch_3 = true; }, false},
        {"path_to_lib_dir", [](auto& a, auto&) { a.path_to_lib_dir = "lib"; }, false},
        {"execution_mode", [](auto& a, auto&) { a.execution_mode = 1; }, false},
        {"inter_op_num_threads", [](auto& a, auto&) { a.inter_op_num_threads = 3; }, false},
        {"ignored: use_legacy and CUDA provider options", [](auto& a, auto&) {
             // Changed together: since the pair remains equal, none of these members takes part in
             // the comparison.
             a.use_legacy = true;
             a.arena_extend_strategy = a.cudnn_conv_algo_search = 1;
             a.do_copy_in_default_stream = 0;
             a.gpu_mem_limit = 1;
         }, true},
    };
    for (const auto& c : cases) {
        RuntimeSettings a;
        // A copy and not a second default construction, which would bring its own instance number
        // and make most pairs unequal from the start.
        RuntimeSettings b = a;
        c.change(a, b);
        // Checked in both directions and through != as well, so that equality stays symmetric and
        // the two operators agree.
        EXPECT_EQ(a == b, c.equal) << c.name;
        EXPECT_EQ(b == a, c.equal) << c.name;
        EXPECT_EQ(a != b, !c.equal) << c.name;
    }
}

// The settings read from a generated file in both forms, with the given overrides.
std::vector<RuntimeSettings> readBoth(const std::vector<Entry>& entries,
                                      const std::vector<std::pair<const char*, double>>& overrides = {}) {
    // Splits the pairs into the parallel arrays that the view takes. The order is kept, because
    // among overrides of the same key the last one wins.
    std::vector<const char*> keys;
    std::vector<double> values;
    for (const auto& [key, value] : overrides) {
        keys.push_back(key);
        values.push_back(value);
    }
    TempDir dir;
    std::vector<RuntimeSettings> read;
    // The XML form is read first, then the YAML form. An error raised while reading leaves through
    // this function, and the TempDir still removes its files.
    for (const auto& path : {dir.write("r.xml", xmlDocument(entries)), dir.write("r.yml", yamlDocument(entries))}) {
        cv::FileStorage storage(path, cv::FileStorage::READ);
        read.push_back(readRuntimeSettings(
            ConfigWithOverrides(&storage, static_cast<int>(keys.size()), keys.data(), values.data())));
    }
    return read;
}

TEST(ReadRuntimeSettings, KeysAndTheirRules) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::pair<const char*, double>> overrides;
        std::function<void(const RuntimeSettings&)> check;
    };
    // The values go through the view's conversions before the rules apply: an override of 4.9
    // gives 4 threads, and the text "many" saturates to 2147483647, which passes as a positive
    // count. gpu_index is taken over just when use_cuda is on, so 3 is dropped beside a use_cuda
    // of 0. A non-zero use_legacy counts as true, and an execution_mode of 7 is stored as 1.
    const Case cases[] = {
        {"no keys", {{"other", "1", "1"}}, {}, [](const RuntimeSettings& s) {
             EXPECT_EQ(s.num_threads, 1);
             // Reading differs from plain construction here: a default record has this flag false,
             // a record read without the key has it true.
             EXPECT_TRUE(s.no_advanced_multithreading) << "advanced multithreading off without the key";
             EXPECT_FALSE(s.use_cuda);
             EXPECT_FALSE(s.use_legacy);
             EXPECT_EQ(s.gpu_index, 0);
             EXPECT_EQ(s.path_to_lib_dir, "");
             EXPECT_EQ(s.execution_mode, 0);
             EXPECT_EQ(s.inter_op_num_threads, 1);
             RuntimeSettings defaults;
             // Needed for the comparison below: with the flag set the instance numbers are
             // ignored, and the two records certainly have different ones.
             defaults.no_advanced_multithreading = true;
             EXPECT_EQ(s, defaults) << "every other member at its default";
             // Equality passes over these members, so each is compared by itself.
             EXPECT_EQ(s.arena_extend_strategy, defaults.arena_extend_strategy);
             EXPECT_EQ(s.cudnn_conv_algo_search, defaults.cudnn_conv_algo_search);
             EXPECT_EQ(s.do_copy_in_default_stream, defaults.do_copy_in_default_stream);
             EXPECT_EQ(s.gpu_mem_limit, defaults.gpu_mem_limit);
         }},
        {"num_threads from the file", {{"num_threads", "3", "3"}}, {}, [](auto& s) { EXPECT_EQ(s.num_threads, 3); }},
        {"num_threads overridden", {{"num_threads", "3", "3"}}, {{"num_threads", 2.0}, {"num_threads", 4.9}},
         [](auto& s) { EXPECT_EQ(s.num_threads, 4); }},
        {"num_threads text", {{"num_threads", "many", "many"}}, {},
         [](auto& s) { EXPECT_EQ(s.num_threads, 2147483647); }},
        {"use_cuda 0 with gpu_index", {{"use_cuda", "0", "0"}, {"gpu_index", "3", "3"}}, {},
         [](auto& s) { EXPECT_FALSE(s.use_cuda); EXPECT_EQ(s.gpu_index, 0); }},
        {"use_cuda without gpu_index", {{"use_cuda", "1", "1"}}, {},
         [](auto& s) { EXPECT_TRUE(s.use_cuda); EXPECT_EQ(s.gpu_index, 0); }},
        {"use_cuda overridden with gpu_index", {{"gpu_index", "3", "3"}}, {{"use_cuda", 1.0}},
         [](auto& s) { EXPECT_TRUE(s.use_cuda); EXPECT_EQ(s.gpu_index, 3); }},
        {"use_legacy", {{"use_legacy", "2", "2"}}, {}, [](auto& s) { EXPECT_TRUE(s.use_legacy); }},
        {"execution_mode stored as 1", {{"execution_mode", "7", "7"}}, {},
         [](auto& s) { EXPECT_EQ(s.execution_mode, 1); }},
        {"inter_op_num_threads unchecked", {{"inter_op_num_threads", "-5", "-5"}}, {},
         [](auto& s) { EXPECT_EQ(s.inter_op_num_threads, -5); }},
        {"inter_op_num_threads present as 0", {{"inter_op_num_threads", "0", "0"}}, {},
         [](auto& s) { EXPECT_EQ(s.inter_op_num_threads, 0); }},
        {"advanced multithreading on", {{"use_advanced_multithreading", "1", "1"}}, {},
         [](auto& s) { EXPECT_FALSE(s.no_advanced_multithreading); }},
        {"path from the file only", {{"path_to_lib_dir", "libs/ort", "libs/ort"}}, {{"path_to_lib_dir", 1.0}},
         [](auto& s) { EXPECT_EQ(s.path_to_lib_dir, "libs/ort"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Either format has to satisfy the same check.
        for (const auto& settings : readBoth(c.entries, c.overrides)) c.check(settings);
    }
}

TEST(ReadRuntimeSettings, NonPositiveThreadCountFails) {
    const EngineError expected{
        0x4e38771c, "Assertion 'num_threads > 0' failed (num_threads must be a greater than 0 ), error code: 0x4e38771c."};
    // The check applies to the value after overrides and truncation: the override -1 beats the
    // file's valid 4, and 0.5 becomes 0.
    const std::vector<std::pair<std::vector<Entry>, std::vector<std::pair<const char*, double>>>> cases = {
        {{{"num_threads", "0", "0"}}, {}},
        {{{"num_threads", "4", "4"}}, {{"num_threads", -1.0}}},
        {{}, {{"num_threads", 0.5}}},
    };
    // The structured bindings are captured through named references because C++17 does not let a
    // lambda capture them directly. The error leaves readBoth at its first read, the XML one.
    for (const auto& [entries, overrides] : cases)
        EXPECT_EQ(errorOf([&, &entries = entries, &overrides = overrides] { readBoth(entries, overrides); }), expected);
}

TEST(ReadRuntimeSettings, EachReadIsANewInstance) {
    TempDir dir;
    cv::FileStorage storage(dir.write("r.xml", xmlDocument({{"num_threads", "2", "2"}})), cv::FileStorage::READ);
    // The storage is passed without a view of overrides around it.
    const RuntimeSettings first = readRuntimeSettings(storage);
    const RuntimeSettings second = readRuntimeSettings(storage);
    EXPECT_EQ(first.num_threads, 2);
    EXPECT_NE(first.instance_number, second.instance_number);
    // The numbers differ, yet the records are equal: the file lacks the key for advanced
    // multithreading, so it is off and the numbers do not count.
    EXPECT_EQ(first, second) << "advanced multithreading off without the key: alike records share";
}

TEST(RuntimeSettingsThreaded, ConcurrentConstructionsTakeDistinctNumbers) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    // One list for each thread, created before the threads start. A thread appends to its own list
    // alone, so the lists need no lock and the shared counter is the one thing contended for.
    std::vector<std::vector<std::int32_t>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&numbers, t] {
            for (int i = 0; i < kPerThread; ++i) numbers[t].push_back(RuntimeSettings().instance_number);
        });
    // The lists may be read only once their threads have finished.
    for (auto& thread : threads) thread.join();
    std::set<std::int32_t> distinct;
    for (const auto& list : numbers) distinct.insert(list.begin(), list.end());
    // A set drops duplicates, so a number handed out twice would leave fewer than 8 * 2000 = 16000
    // entries.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
