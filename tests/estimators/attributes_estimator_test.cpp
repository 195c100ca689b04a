// The face-attributes estimator: construction by file and by Context, the run's inputs and
// outputs in a Context, the error slot, the object-interface operations and the block exports.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api_base/api_object.h"
#include "data/context/v2/context.h"
#include "estimators/attributes_estimator.h"
#include "estimators/attributes_test_support.h"
#include "estimators/estimator_factories.h"
#include "estimators/face_attributes/eye_openness.h"
#include "processing_block/processing_block.h"
#include "support/engine_error.h"
#include "support/reported_error.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;
using vultex_test::errorOf;

// A configuration file under <dir>/conf/vultex/ (root: <dir>/).
struct Conf {
    // Root of the test's files. It is a member so that a test can put further files beside the
    // configuration before building an estimator.
    config_test::TempDir dir;
    // The header and the document mark are added here, so a test body holds keys alone. The path
    // is the same for every body, so one Conf serves several configurations in turn: write, build,
    // then write the next.
    std::string write(const std::string& body) const { return dir.write("conf/vultex/fa.yml", "%YAML:1.0\n---\n" + body); }
    std::unique_ptr<FaceAttributesEstimator> create(const std::string& body) const {
        const std::string path = write(body);
        auto made = createFaceAttributesEstimator(path.c_str(), 0, nullptr, nullptr);
        // The factory hands back a pointer to a base type. Ownership is released and taken up
        // again under the concrete type, because the tests call its estimate methods. The cast is
        // unchecked and relies on this factory building a FaceAttributesEstimator.
        return std::unique_ptr<FaceAttributesEstimator>(static_cast<FaceAttributesEstimator*>(made.release()));
    }
};

using vultex_test::Reported;
using vultex_test::take;

// Copies the estimator's error slot without emptying it, so it may be called repeatedly after one
// run. A null exception means that the last run left no error, and gives a default Reported.
Reported slotOf(const FaceAttributesEstimator& estimator) {
    const apiException* e = estimator.exception();
    return e ? Reported{e->code, e->message, true} : Reported{};
}

TEST(FaceAttributesEstimator, ConstructionByName) {
    Conf conf;
    conf.dir.write("mask.bin", "");
    // The path is joined directly to "../.." in the configuration, so it has to begin with a
    // slash.
    const std::string mask = attributes_test::constantNetwork("masked_face", 3, 112, 0.5f);
    struct Case {
        std::string body;
        std::uint32_t code;  // 0: builds
    };
    // The rows after the three that build pin one refusal each. Names compare with case: The_one
    // and Masked_face are refused. version_2.0 is known to masked_face, which gets as far as its
    // onnx_dir errors, but not to eyes_openness_v2. The plain eyes_openness builds even with a
    // made-up implementation and a missing data file. A missing network file gives a different
    // code for masks (0xc9c7df25) and for eyes (0xc9c7df23).
    const Case cases[] = {
        {"face_attribute_name: background_uniformity\n", 0},
        {"face_attribute_name: eyes_openness\nface_attribute_impl: anything\nface_attribute_data: none.bin\n", 0},
        {"face_attribute_name: masked_face\nface_attribute_impl: the_one\nface_attribute_data: ../.." + mask + "\n", 0},
        {"face_attribute_name: masked_face\nface_attribute_impl: The_one\n", 0x9918273e},
        {"face_attribute_name: eyes_openness_v2\nface_attribute_impl: version_2.0\n", 0x9918273e},
        {"face_attribute_name: masked_face\nface_attribute_impl: the_one\nface_attribute_data: none.bin\n", 0xc9c7df25},
        {"face_attribute_name: eyes_openness_v2\nface_attribute_impl: the_one\nface_attribute_data: none.bin\n", 0xc9c7df23},
        {"face_attribute_name: masked_face\nface_attribute_impl: version_2.0\nonnx_dir: lib\n", 0x3c8e61d5},
        {"face_attribute_name: masked_face\nface_attribute_impl: version_2.0\n", 0x3c8e61d6},
        {"face_attribute_name: Masked_face\n", 0x5904b9f2},
        {"face_attribute_name: background_uniformity\nnum_threads: 0\n", 0x4e38771c},
    };
    for (const Case& c : cases) {
        // The estimator built is dropped at once; the case is decided by whether construction
        // raised and with which code.
        const auto error = errorOf([&] { conf.create(c.body); });
        if (c.code == 0) EXPECT_FALSE(error.raised) << c.body << error.message;
        else EXPECT_EQ(error.code, c.code) << c.body << error.message;
    }
    // The whole text is compared here, including the code in lower-case hexadecimal.
    EXPECT_EQ(errorOf([&] { conf.create("face_attribute_name: x\n"); }).message,
              "Error 'You are asking for an unknown face_attribute', error code: 0x5904b9f2.");
}

TEST(FaceAttributesEstimator, RunInputsOutputsAndTheErrorSlot) {
    Conf conf;
    // For this attribute a score below the threshold counts as uniform, so 2.0 makes the verdict
    // true whatever the picture.
    const auto estimator = conf.create("face_attribute_name: background_uniformity\nscore_threshold: 2.0\n");
    const RawSample sample = attributes_test::syntheticSample();
    const RawSample other = attributes_test::syntheticSample(true, 7);
    // The pointer becomes an apiObject pointer before it becomes a number. With base classes the
    // two addresses may differ, and the number has to be that of the apiObject part.
    const auto address = [](const RawSample& s) {
        return static_cast<long long>(reinterpret_cast<std::intptr_t>(static_cast<const apiObject*>(&s)));
    };

    // "raw_sample" wins over the pointers.
    Context both;
    both["raw_sample"] = sample;
    // 12345 is not the address of a sample, so a run that took the pointer key first could not
    // succeed.
    both["raw_sample_ptr"] = 12345LL;
    estimator->process(both);
    EXPECT_FALSE(slotOf(*estimator).raised) << slotOf(*estimator).message;
    EXPECT_EQ(both.at("task_name").get<std::string>(), "background_uniformity");
    EXPECT_TRUE(both.at("background_uniform_verdict").get<bool>());  // any score is below 2
    const float score = both.at("background_uniform_score").get<float>();
    EXPECT_GE(score, 0.0f);
    EXPECT_LE(score, 1.0f);

    // The context is not const because the run writes its results into the same context that
    // carried the input.
    struct Input {
        const char* what;
        Context context;
        std::uint32_t code;  // 0: runs
    };
    std::vector<Input> inputs;
    inputs.push_back({"long long", Context::createObject({{"raw_sample_ptr", address(other)}}), 0});
    inputs.push_back({"long", Context::createObject({{"raw_sample_ptr", static_cast<long>(address(other))}}), 0});
    inputs.push_back({"decimal text", Context::createObject({{"raw_sample_ptr_str", std::to_string(address(other))}}), 0});
    // The numeric key does not convert: text, and even a plain int in the next case, are refused
    // with the same code as an absent input. Text has its own key, raw_sample_ptr_str.
    inputs.push_back({"text under ptr", Context::createObject({{"raw_sample_ptr", std::to_string(address(other))}}), 0xb0bcd339});
    inputs.push_back({"int under ptr", Context::createObject({{"raw_sample_ptr", 5}}), 0xb0bcd339});
    inputs.push_back({"nothing", Context::createObject({{"image", 1}}), 0xb0bcd339});
    inputs.push_back({"not a number", Context::createObject({{"raw_sample_ptr_str", std::string("abc")}}), 0x6001ae69});
    // A number of the right type that is eight bytes off the sample's address. It fails with the
    // same code as text that is no number.
    inputs.push_back({"unregistered", Context::createObject({{"raw_sample_ptr", address(other) + 8}}), 0x6001ae69});
    // The key is present but holds a double. The 0 here does not mean success: this case is
    // recognised by its name and goes to the last branch, where the slot's code is the wrap code
    // itself.
    inputs.push_back({"another leaf", Context::createObject({{"raw_sample", 3.5}}), 0});
    for (Input& input : inputs) {
        estimator->process(input.context);
        const Reported slot = slotOf(*estimator);
        if (input.code == 0 && std::string(input.what) != "another leaf") {
            EXPECT_FALSE(slot.raised) << input.what << slot.message;
            EXPECT_TRUE(input.context.contains("background_uniform_score")) << input.what;
        } else if (input.code != 0) {
            // The slot keeps its code as a signed number, so the unsigned constant is cast first:
            // 0xb0bcd339 compares as -1329802439.
            EXPECT_EQ(slot.code, static_cast<std::int32_t>(input.code)) << input.what << slot.message;
            EXPECT_NE(slot.message.find("wrap code: 0xc6733cfc. sdk version: 3.25.0."), std::string::npos) << slot.message;
            // A refused input leaves no task name behind, so a caller can tell from the context
            // that nothing was estimated.
            EXPECT_FALSE(input.context.contains("task_name")) << input.what;
        } else {
            EXPECT_EQ(slot.code, static_cast<std::int32_t>(0xc6733cfc)) << slot.message;
        }
    }
    // A failed run, then a good one: the slot is empty again.
    Context good;
    good["raw_sample"] = sample;
    estimator->process(good);
    EXPECT_FALSE(slotOf(*estimator).raised);

    // A sample without landmarks.
    Context bare;
    bare["raw_sample"] = RawSample();
    estimator->process(bare);
    EXPECT_TRUE(slotOf(*estimator).raised);
}

TEST(FaceAttributesEstimator, ObjectInterfaceOperations) {
    Conf conf;
    // This network answers 0.5 whatever the picture, which allows exact comparison of the scores
    // below.
    const std::string mask = attributes_test::constantNetwork("masked_face", 3, 112, 0.5f);
    const auto estimator = conf.create("face_attribute_name: masked_face\nface_attribute_impl: the_one\n"
                                       "face_attribute_data: ../.." + mask + "\n");
    const RawSample sample = attributes_test::syntheticSample();
    const RawSample gray = attributes_test::syntheticSample(true);

    std::string name;
    void* exception = nullptr;
    int writes = 0;
    // The writer is a plain function pointer, so the lambda captures nothing and gets its state
    // through the first argument.
    struct Out {
        std::string* text;
        int* writes;
    } out{&name, &writes};
    estimator->getTaskName(&out, [](void* s, const void* buffer, std::uint64_t bytes) {
        auto* o = static_cast<Out*>(s);
        // Appends exactly the count it was given. A terminating zero included in that count would
        // show as a size of 12 instead of the 11 checked below.
        o->text->append(static_cast<const char*>(buffer), bytes);
        ++*o->writes;
    }, &exception);
    EXPECT_FALSE(take(exception).raised);
    EXPECT_EQ(name, "masked_face");
    EXPECT_EQ(name.size(), 11u);
    EXPECT_EQ(writes, 1);

    // Threshold 0 (missing): every score of 0 or more is a mask; gray samples go in as BGR.
    for (const RawSample* s : {&sample, &gray}) {
        // Starting values that a good run does not produce, so the checks below prove that both
        // outputs were written.
        std::int32_t verdict = -1;
        float score = -1;
        estimator->estimateMaskedFace(s, &verdict, &score, &exception);
        EXPECT_FALSE(take(exception).raised);
        EXPECT_EQ(verdict, 1);
        EXPECT_EQ(score, 0.5f);
    }

    // The sevens mark the outputs as untouched; v[0] must still be 7 after the failed call.
    std::int32_t v[2] = {7, 7};
    float s[2] = {7, 7};
    // The estimator computes masks, so its context has no eye items. The error comes from reading
    // the results, and the method's own code appears both as the code and as the wrap code.
    estimator->estimateEyesOpenness(&sample, &v[0], &v[1], &s[0], &s[1], &exception);
    const Reported wrong = take(exception);
    EXPECT_EQ(wrong.code, static_cast<std::int32_t>(0x9bedcc14));
    EXPECT_EQ(wrong.message, "Context has no item eye_openness_left_verdict wrap code: 0x9bedcc14. sdk version: 3.25.0.");
    EXPECT_EQ(v[0], 7);

    // A null sample gives the same code as an unusable address in a context.
    estimator->estimateMaskedFace(nullptr, &v[0], &s[0], &exception);
    EXPECT_EQ(take(exception).code, static_cast<std::int32_t>(0x6001ae69));
    estimator->estimateMaskedFace(&sample, nullptr, &s[0], &exception);
    EXPECT_EQ(take(exception).code, static_cast<std::int32_t>(0x9784237b));
    // The code ends in 15, not 14 as above: the null output is reported ahead of the missing eye
    // items, although both apply to this estimator.
    estimator->estimateEyesOpenness(&sample, &v[0], &v[1], &s[0], nullptr, &exception);
    EXPECT_EQ(take(exception).code, static_cast<std::int32_t>(0x9bedcc15));
    estimator->estimateBackgroundUniform(&sample, &v[0], nullptr, &exception);
    EXPECT_EQ(take(exception).code, static_cast<std::int32_t>(0x8273a1f2));
    estimator->estimateMaskedFace(&sample, &v[0], &s[0], nullptr);  // nothing done without a handle address

    // A run's own error reaches the caller unchanged, with the block's wrap code.
    const RawSample empty;
    // The sample has no landmarks, so the run itself fails. The code is that of the run and not
    // one of estimateMaskedFace's own, unlike the null arguments above.
    estimator->estimateMaskedFace(&empty, &v[0], &s[0], &exception);
    const Reported recorded = take(exception);
    EXPECT_EQ(recorded.code, static_cast<std::int32_t>(0xf0a62746));
    EXPECT_NE(recorded.message.find("wrap code: 0xc6733cfc."), std::string::npos) << recorded.message;
}

}  // namespace
