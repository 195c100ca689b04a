// The estimators' common frame: the five factories' path, file and key checks, and the public
// operations' error conversion, null addresses and outputs, on test variants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/exception/exception.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_base/api_object.h"
#include "config/config_files.h"
#include "estimators/estimator_factories.h"
#include "estimators/estimator_test_variants.h"
#include "raw_sample/raw_sample.h"
#include "support/engine_error.h"
#include "support/reported_error.h"

namespace {

using namespace murn::vultex;
using estimators_test::TestAgeGender;
using estimators_test::TestEmotions;
using vultex_test::EngineError;
using vultex_test::errorOf;

// What one factory must do at each check, in the order in which the test provokes them: null path,
// file that cannot be opened, wrong key value.
struct FactoryCase {
    const char* component;
    // Calls the factory and drops its result, so that factories with different parameters fit one
    // table.
    std::function<void(const char*)> create;
    EngineError null_path;
    std::uint32_t not_opened_code;
    // Whether the message for an unopened file also carries the system's text for the error.
    bool system_text;
    const char* key;  // null: no implementation key
    std::uint32_t wrong_key_code;
    std::vector<const char*> variants;  // accepted values
};

// The null-path texts contain `__null`, which is what NULL expands to under GCC and Clang, so they
// match builds with those compilers. The attributes factory is called with no overrides, for which
// null arrays are allowed, and it has neither the system text nor an implementation key.
std::vector<FactoryCase> factories() {
    return {
        {"AgeGenderEstimator", [](const char* p) { createAgeGenderEstimator(p); },
         {0x91fac723, "Assertion 'ini_file != __null' failed (error creating AgeGenderEstimator: got NULL instead of "
                      "the path to the configuration file ), error code: 0x91fac723."},
         0xddb81683, true, "age_gender_impl_name", 0x2557cb75, {}},
        {"EmotionsEstimator", [](const char* p) { createEmotionsEstimator(p); },
         {0xbfdf28a7, "Assertion 'ini_file != __null' failed (error creating EmotionsEstimator: got NULL instead of "
                      "file path ), error code: 0xbfdf28a7."},
         0x56e14ccd, true, "emotion_impl_name", 0x85fedeb4, {}},
        {"QualityEstimator", [](const char* p) { createQualityEstimator(p); },
         {0x9629a81b, "Assertion 'ini_file != __null' failed (error creating QualityEstimator: got NULL instead of "
                      "file path ), error code: 0x9629a81b."},
         0x19e44b65, true, "quality_impl_name", 0xa2d8b9fb, {}},
        {"FaceQualityEstimator", [](const char* p) { createFaceQualityEstimator(p); },
         {0x55c4de62, "Assertion 'ini_file != __null' failed (error creating FaceQualityEstimator: got NULL instead "
                      "of file path ), error code: 0x55c4de62."},
         0xb0c1475c, true, "face_quality_impl_name", 0x906320af, {}},
        {"FaceAttributesEstimator", [](const char* p) { createFaceAttributesEstimator(p, 0, nullptr, nullptr); },
         {0x7431d6f6, "Assertion 'ini_file != __null' failed (error creating FaceAttributesEstimator: got NULL "
                      "instead of file path ), error code: 0x7431d6f6."},
         0x78256dde, false, nullptr, 0, {}},
    };
}

// Pads to eight digits as the engine's messages do: 0x0ab6f60e keeps its leading zero. The ten
// characters and the terminator fit the buffer.
std::string hex8(std::uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return hex;
}

// Builds the expected message from the path exactly as it was passed in. The system part is taken
// from strerror and not written out, because its wording belongs to the C library.
std::string notOpened(const FactoryCase& f, const std::string& path) {
    std::string text = std::string("Assertion 'file_storage.isOpened()' failed (error creating ") + f.component +
                       ": ini file '" + path + "' not opened";
    if (f.system_text) text += std::string(". System error description: ") + std::strerror(ENOENT);
    return text + " ), error code: " + hex8(f.not_opened_code) + ".";
}

TEST(EstimatorFactories, PathFileAndKeyChecks) {
    config_test::TempDir dir;
    for (const auto& f : factories()) {
        // The checks are the same for all the factories, so a failure needs the component's name
        // to be traced to its row.
        SCOPED_TRACE(f.component);
        EXPECT_EQ(errorOf([&] { f.create(nullptr); }), f.null_path);
        // Lies in the fresh temporary directory and is not created, so opening it fails with
        // ENOENT, the error notOpened expects.
        const std::string missing = (dir.path() / "conf/vultex/none.xml").string();
        EXPECT_EQ(errorOf([&] { f.create(missing.c_str()); }),
                  (EngineError{f.not_opened_code, notOpened(f, missing)}));
        // A bare file name has no root, even when the file is there.
        const std::string bare = std::string(f.component) + ".yml";
        dir.write(bare, "%YAML:1.0\n---\nx: 1\n");
        // The bare name can be opened only from its own directory. The working directory belongs
        // to the whole process, so it is put back straight after the check; otherwise later
        // factories and tests would run from the temporary directory.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        EXPECT_EQ(errorOf([&] { f.create(bare.c_str()); }).code, 0x9a9b427fu);
        std::filesystem::current_path(cwd);
        // A factory without an implementation key has nothing left to check here.
        if (!f.key) continue;
        const EngineError wrong{f.wrong_key_code, std::string("Error 'error creating ") + f.component + ": wrong " +
                                                      f.key + "', error code: " + hex8(f.wrong_key_code) + "."};
        // The value must match exactly. A missing key, a change of case, a blank before or after
        // the name and an unknown version all end in the same error, so nothing is trimmed or
        // folded.
        for (const std::string& body : {std::string("other: the_one\n"), std::string(f.key) + ": \"\"\n",
                                       std::string(f.key) + ": The_one\n", std::string(f.key) + ": \" the_one\"\n",
                                       std::string(f.key) + ": \"the_one \"\n", std::string(f.key) + ": version_3\n"}) {
            const std::string path = dir.write("conf/vultex/e.yml", "%YAML:1.0\n---\n" + body);
            EXPECT_EQ(errorOf([&] { f.create(path.c_str()); }), wrong) << body;
        }
        for (const char* variant : f.variants) {
            const std::string path =
                dir.write("conf/vultex/e.yml", "%YAML:1.0\n---\n" + std::string(f.key) + ": " + variant + "\n");
            EXPECT_EQ(errorOf([&] { f.create(path.c_str()); }),
                      (EngineError{kVariantNotBuiltCode, std::string("Error 'error creating ") + f.component + ": " +
                                                             variant + " is not available in this build', error "
                                                                       "code: 0x5d3b8e27."}));
        }
    }
}

// The same file is used for both calls. The first reports the overrides, although the second shows
// that this configuration leads to an error of its own, which proves that the overrides are looked
// at first.
TEST(EstimatorFactories, FaceAttributesChecksTheOverridesBeforeTheEstimator) {
    config_test::TempDir dir;
    const std::string path = dir.write("conf/vultex/fa.yml", "%YAML:1.0\n---\nface_attribute_name: masked_face\n");
    const double value = 1;
    // One override is announced and its value is given, but the array of keys is null.
    EXPECT_EQ(errorOf([&] { createFaceAttributesEstimator(path.c_str(), 1, nullptr, &value); }),
              (EngineError{0x0ab6f60e, "Assertion 'overridden_keys || overridden_count == 0' failed, error code: "
                                       "0x0ab6f60e."}));
    // With key and value both present the override check passes, and creation goes on to fail at a
    // later step with a different code.
    const char* key = "score_threshold";
    EXPECT_EQ(errorOf([&] { createFaceAttributesEstimator(path.c_str(), 1, &key, &value); }).code, 0x9918273eu);
}

using vultex_test::Reported;
using vultex_test::take;

// Does not derive from std::exception, so a handler for standard exceptions cannot catch it and
// the conversion has to deal with it separately.
struct BoostOnly : boost::exception {};

TEST(EstimatorOperations, ErrorKindsReachTheCallerWithTheWrapCode) {
    // The wrap code names the public operation that caught the error: this one belongs to
    // estimateAgeGender, and estimateEmotions has another.
    const std::string suffix = " wrap code: 0xf598f521. sdk version: 3.25.0.";
    // An engine error keeps its own code and gains the suffix. Standard, Boost and unknown
    // exceptions have no code, so they get the wrap code. An apiException passes through
    // untouched, code 77 and text "as is" without the suffix. The casts are there because the
    // reported code is signed and 0xf598f521 is beyond its range.
    const struct {
        std::function<void()> fail;
        Reported expected;
    } cases[] = {
        {[] { throw qel::utils::rassert::Error(0x12345678, "engine"); }, {0x12345678, "engine" + suffix, true}},
        {[] { throw std::runtime_error("standard"); },
         {static_cast<std::int32_t>(0xf598f521), "standard" + suffix, true}},
        {[] { throw BoostOnly(); }, {static_cast<std::int32_t>(0xf598f521), "", true}},
        {[] { throw apiException(77, "as is"); }, {77, "as is", true}},
        {[] { throw 5; }, {static_cast<std::int32_t>(0xf598f521), "Error: '...' exception," + suffix, true}},
    };
    RawSample sample;
    for (const auto& c : cases) {
        TestAgeGender estimator;
        estimator.action = c.fail;
        // Values that no result has, to show that a failed call leaves the outputs alone.
        std::int32_t age = -5, gender = -5;
        float years = -5;
        void* exception = nullptr;
        estimator.estimateAgeGender(&sample, &age, &gender, &years, &exception);
        const Reported r = take(exception);
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.code, c.expected.code);
        // Boost's diagnostic text is not fixed, so the row with an empty message checks only that
        // some text comes before the suffix.
        if (!c.expected.message.empty()) EXPECT_EQ(r.message, c.expected.message);
        else EXPECT_TRUE(r.message.size() > suffix.size() &&
                         r.message.compare(r.message.size() - suffix.size(), suffix.size(), suffix) == 0)
            << r.message;
        EXPECT_EQ(age, -5);
        EXPECT_EQ(gender, -5);
        EXPECT_EQ(years, -5.0f);
        // The mark is clear again.
        estimator.action = nullptr;
        // The error address still has the value of the failed call, so this also shows that a
        // successful call resets it. The age is the variant's default result.
        estimator.estimateAgeGender(&sample, &age, &gender, &years, &exception);
        EXPECT_FALSE(take(exception).raised);
        EXPECT_EQ(age, AgeGenderEstimator::AGE_18_TO_37);
    }
}

TEST(EstimatorOperations, AgeGenderOutputsAndRefusals) {
    RawSample sample;
    TestAgeGender estimator;
    // The result holds group, years and gender in this order, while the operation's outputs are
    // group, gender and years; three different values would show a mix-up.
    estimator.result = {AgeGenderEstimator::AGE_37_TO_55, 40.5f, AgeGenderEstimator::GENDER_FEMALE};
    std::int32_t age = -1, gender = -1;
    float years = -1;
    void* exception = nullptr;
    estimator.estimateAgeGender(&sample, &age, &gender, &years, &exception);
    EXPECT_FALSE(take(exception).raised);
    // Compared as plain numbers because callers of the public interface receive integers, so the
    // enumerators' values must not change.
    EXPECT_EQ(age, 2);
    EXPECT_EQ(gender, 0);
    EXPECT_EQ(years, 40.5f);
    EXPECT_EQ(estimator.calls, 1);

    // A null error address: no work at all.
    age = gender = -1;
    // Without a place to report an error the operation returns at once: the variant is not called
    // and the outputs keep their values.
    estimator.estimateAgeGender(&sample, &age, &gender, &years, nullptr);
    EXPECT_EQ(estimator.calls, 1);
    EXPECT_EQ(age, -1);

    // Each row withholds one argument; a false flag means that a null address is passed for that
    // output. The codes tell the four refusals apart.
    const struct {
        const RawSampleImpl* sample;
        bool age, gender, years;
        std::uint32_t code;
        const char* message;
    } refusals[] = {
        {nullptr, true, true, true, 0x6001ae69, "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69."},
        {&sample, false, true, true, 0x4a7d2c91, "Assertion 'age' failed, error code: 0x4a7d2c91."},
        {&sample, true, false, true, 0xb3e85f06, "Assertion 'gender' failed, error code: 0xb3e85f06."},
        {&sample, true, true, false, 0x2f61d8ad, "Assertion 'age_years' failed, error code: 0x2f61d8ad."},
    };
    for (const auto& r : refusals) {
        age = gender = -1;
        years = -1;
        // Begins as a pointer to nothing valid, so the call has to overwrite it without reading
        // it.
        exception = reinterpret_cast<void*>(1);
        estimator.estimateAgeGender(r.sample, r.age ? &age : nullptr, r.gender ? &gender : nullptr,
                                    r.years ? &years : nullptr, &exception);
        const Reported e = take(exception);
        EXPECT_EQ(static_cast<std::uint32_t>(e.code), r.code);
        EXPECT_EQ(e.message, std::string(r.message) + " wrap code: 0xf598f521. sdk version: 3.25.0.");
        EXPECT_EQ(age, -1);
        EXPECT_EQ(gender, -1);
        EXPECT_EQ(years, -1.0f);
    }
    // Still the one call from the beginning: the arguments are checked before the estimator's own
    // work starts.
    EXPECT_EQ(estimator.calls, 1);
}

// Keeps each write as a chunk of its own, so that the test can check how the stream is divided and
// not just its bytes. The bytes are copied because the buffer belongs to the caller, and `stream`
// must point to this exact vector type.
void collectChunks(void* stream, const void* buffer, std::uint64_t bytes) {
    auto* out = static_cast<std::vector<std::vector<unsigned char>>*>(stream);
    const auto* b = static_cast<const unsigned char*>(buffer);
    out->emplace_back(b, b + bytes);
}

TEST(EstimatorOperations, EmotionsStreamAndRefusals) {
    RawSample sample;
    TestEmotions estimator;
    estimator.result.count = 2;
    estimator.result.emotion[0] = EmotionsEstimator::EMOTION_SURPRISED;
    estimator.result.confidence[0] = 0.75f;
    estimator.result.emotion[1] = EmotionsEstimator::EMOTION_HAPPY;
    estimator.result.confidence[1] = 0.25f;
    std::vector<std::vector<unsigned char>> writes;
    void* exception = nullptr;
    EXPECT_EQ(estimator.estimateEmotions(&sample, &writes, collectChunks, &exception), 2);
    EXPECT_FALSE(take(exception).raised);
    // Two emotions with two fields each make four writes of 4 bytes: code, confidence, code,
    // confidence. The entries keep the order of the result, SURPRISED (3) before HAPPY (1).
    ASSERT_EQ(writes.size(), 4u);
    // The chunks are byte vectors, so the values are copied out with memcpy instead of being read
    // through a cast pointer.
    const auto int32At = [&](int i) { std::int32_t v; std::memcpy(&v, writes[i].data(), 4); return v; };
    const auto floatAt = [&](int i) { float v; std::memcpy(&v, writes[i].data(), 4); return v; };
    for (const auto& w : writes) EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(int32At(0), 3);
    EXPECT_EQ(floatAt(1), 0.75f);
    EXPECT_EQ(int32At(2), 1);
    EXPECT_EQ(floatAt(3), 0.25f);

    // An empty list: nothing written, no error.
    writes.clear();
    estimator.result.count = 0;
    EXPECT_EQ(estimator.estimateEmotions(&sample, &writes, collectChunks, &exception), 0);
    EXPECT_FALSE(take(exception).raised);
    EXPECT_TRUE(writes.empty());

    // With one emotion ready, a call that did run would return 1 and write two chunks, so the 0
    // below means that it was turned away.
    estimator.result.count = 1;
    const int calls = estimator.calls;
    EXPECT_EQ(estimator.estimateEmotions(&sample, &writes, collectChunks, nullptr), 0);
    EXPECT_EQ(estimator.calls, calls);
    // The first three rows each pass one null argument. In the last the arguments are good and the
    // estimator itself throws, so its own code must come through.
    const struct {
        const RawSampleImpl* sample;
        void* stream;
        vultex_write_func write;
        std::function<void()> action;
        std::uint32_t code;
    } failures[] = {
        {&sample, nullptr, collectChunks, nullptr, 0xd3d44e52},
        {&sample, &writes, nullptr, nullptr, 0x419bd3eb},
        {nullptr, &writes, collectChunks, nullptr, 0x6001ae69},
        {&sample, &writes, collectChunks, [] { throw qel::utils::rassert::Error(0x0badf00d, "x"); }, 0x0badf00d},
    };
    for (const auto& f : failures) {
        // Set anew for each row, and null where the arguments alone should cause the failure.
        estimator.action = f.action;
        // An empty list returns 0 as well, so a caller can tell failure from "no emotions" only by
        // the error address.
        EXPECT_EQ(estimator.estimateEmotions(f.sample, f.stream, f.write, &exception), 0);
        const Reported e = take(exception);
        EXPECT_EQ(static_cast<std::uint32_t>(e.code), f.code) << e.message;
        EXPECT_NE(e.message.find(" wrap code: 0x6e9b43c0. sdk version: 3.25.0."), std::string::npos) << e.message;
        // The vector was empty before the loop and is shared by the rows, so a partial write by
        // any of them would show here.
        EXPECT_TRUE(writes.empty());
    }
}

}  // namespace
