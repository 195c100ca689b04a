/*
 * Runs verification blocks on pairs of small templates and checks the figures written to "result",
 * then the refusals, by code and mostly by full text. Faults in the input show up when process
 * runs, while a missing or damaged ROC table and an unknown method name already stop the block
 * from being made. A refused run must leave no "result" in the caller's Context. The construction
 * tests also cover the matcher, and for method names the template index, as these take the same
 * configuration.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/blocks/verification_module.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::makeBlockTemplate;
using vultex_test::makeRecognitionBlock;
using vultex_test::templateObject;

// The inputs are template objects, each a template with its uuid, and not bare templates, which
// the block refuses.
Context pair(const qel::data::Template& a, const qel::data::Template& b) {
    Context data;
    data["template1"] = templateObject(a, "a");
    data["template2"] = templateObject(b, "b");
    return data;
}

TEST(VerificationModule, DistancesAndFigures) {
    const auto block = makeRecognitionBlock("VERIFICATION_MODULE", "1000");
    struct Case {
        const char* name;
        qel::data::Template a, b;
        // The distance is a sum of squared differences: 512 values at 15 squared, 225, make
        // 115200. As 4-bit signed values 7 and -8 lie as far apart as possible, no pair of these
        // templates can exceed it. The rates at both ends come from the test rows.
        double distance, far, frr, score;
    };
    // 0x77 against 0x88: 15 in every one of 512 values; past the last threshold.
    const Case cases[] = {
        {"a template with itself", makeBlockTemplate("1000_1", 0x11), makeBlockTemplate("1000_1", 0x11), 0, 0,
         static_cast<double>(1.0f - 0.0174188f), 1},
        {"farthest values", makeBlockTemplate("1000_1", 0x77), makeBlockTemplate("1000_1", 0x88), 115200, 1, 0,
         static_cast<double>(1.0f - 0.999949f)},
    };
    for (const Case& c : cases) {
        Context data = pair(c.a, c.b);
        // An entry already in "result" has to survive, so the block must write its figures into
        // the existing object and not replace it.
        data["result"]["kept"] = "yes";
        block->process(data);
        const Context& result = data.at("result");
        EXPECT_EQ(result.at("distance").get<double>(), c.distance) << c.name;
        EXPECT_EQ(result.at("far").get<double>(), c.far) << c.name;
        // This comparison is exact, so the expected frr is computed in float and then widened; the
        // same subtraction in double would differ in the later digits. The score gets a tolerance
        // instead.
        EXPECT_EQ(result.at("frr").get<double>(), c.frr) << c.name;
        EXPECT_NEAR(result.at("score").get<double>(), c.score, 1e-7) << c.name;
        EXPECT_EQ(result.at("kept").get<std::string>(), "yes") << c.name;
    }
    // Each method's block compares its own templates by its own rows: two "100_1" templates in a
    // "100" block.
    const auto hundred = makeRecognitionBlock("VERIFICATION_MODULE", "100");
    // The two fills differ in their lowest bit only, which keeps the distance at 256, far below
    // the 115200 above.
    Context data = pair(makeBlockTemplate("100_1", 0x01), makeBlockTemplate("100_1", 0x00));
    hundred->process(data);
    EXPECT_EQ(data.at("result").at("distance").get<double>(), 256);
}

TEST(VerificationModule, Refusals) {
    const auto block = makeRecognitionBlock("VERIFICATION_MODULE", "1000");
    Context none;
    Context onlyFirst;
    onlyFirst["template1"] = templateObject(makeBlockTemplate("1000_1", 1), "a");
    // Neither method is the block's, yet the expected error is the one about two differing
    // methods. So the two templates are compared with each other before either is compared with
    // the block's method.
    Context methods = pair(makeBlockTemplate("50_1", 1), makeBlockTemplate("30_1", 1));
    // Another method than the block's, of other sizes and of the same sizes.
    Context hundreds = pair(makeBlockTemplate("100_1", 1), makeBlockTemplate("100_1", 1));
    // These have the sizes of "1000_1" templates, so a check of sizes alone would let them
    // through; the method name has to be compared.
    Context masked = pair(makeBlockTemplate("1000m_1", 1), makeBlockTemplate("1000m_1", 2));
    // Forms other than a template object: the old one ("<method>" / "blob"), as given beside its
    // object's "template" or as that object, a bare template and a text.
    Context oldForm;
    oldForm["1000_1"]["blob"] = std::string("bytes");
    oldForm["1000_1"]["format"] = std::string("NDARRAY");
    Context oldObject;
    oldObject["template"] = oldForm;
    const Context object = templateObject(makeBlockTemplate("1000_1", 1), "b");
    Context oldFirst, oldObjectFirst, bareSecond, textFirst;
    // All four start as valid pairs and get one bad side each below, so the error can only come
    // from that side.
    for (Context* data : {&oldFirst, &oldObjectFirst, &bareSecond, &textFirst}) {
        (*data)["template1"] = object;
        (*data)["template2"] = object;
    }
    oldFirst["template1"] = oldForm;
    oldObjectFirst["template1"] = oldObject;
    // The template itself is valid but lies directly under "template2" instead of under a
    // "template" key inside it. As the only case with a bad second side, it shows that the message
    // names the right key.
    bareSecond["template2"] = std::make_shared<qel::data::Template>(makeBlockTemplate("1000_1", 1));
    textFirst["template1"] = std::string("a");
    // The code appears twice, as the constant and as hex digits in the text, so a change of the
    // constant has to be made in the text too.
    const auto noTemplate = [](const std::string& key) {
        return EngineError{qel::modules::VerificationModule::kNoTemplateCode,
                           "Assertion failed (\"" + key +
                               "\" is no template object: one holds \"template\", a template as the template "
                               "extractor puts it into an object's \"face_template\" (the old form, \"template\" / "
                               "\"<method>\" / \"blob\", is not read)), error code: 0x4c0d78ce."};
    };
    // One method name is enough in this message, because the two templates are known to agree by
    // the time it is raised.
    const auto otherMethod = [](const std::string& method) {
        return EngineError{qel::modules::VerificationModule::kOtherMethodCode,
                           "Assertion failed (the templates are of method \"" + method +
                               "\" and the block compares those of \"1000_1\"), error code: 0x6b1c30a2."};
    };
    struct Case {
        const char* name;
        // A pointer, because process changes the Context it is given and the loop must look at
        // that same object afterwards.
        Context* data;
        EngineError expected;
    };
    const Case cases[] = {
        {"both missing", &none,
         {0x4c0d78cd, "Assertion 'data.contains(\"template1\")' failed, error code: 0x4c0d78cd."}},
        {"second missing", &onlyFirst,
         {0x12ed8ef6, "Assertion 'data.contains(\"template2\")' failed, error code: 0x12ed8ef6."}},
        {"different methods", &methods,
         {0xd09df48f,
          "Assertion failed (templates are generated by different recognition algorithms: \"template1\" by 50_1, "
          "\"template2\" by 30_1), error code: 0xd09df48f."}},
        {"100_1 templates", &hundreds, otherMethod("100_1")},
        {"1000m_1 templates", &masked, otherMethod("1000m_1")},
        {"the old form", &oldFirst, noTemplate("template1")},
        {"an object of the old form", &oldObjectFirst, noTemplate("template1")},
        {"a bare template", &bareSecond, noTemplate("template2")},
        {"a text", &textFirst, noTemplate("template1")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { block->process(*c.data); }), c.expected) << c.name;
        // This catches a block that creates "result" before it has finished checking its input.
        EXPECT_FALSE(c.data->contains("result")) << c.name;
    }
}

TEST(VerificationModule, MethodWithoutRocTableIsRefused) {
    // The installation holds rows for "100_1" only.
    const std::string root = vultex_test::rocInstallation({{"100_1", vultex_test::table1000()}});
    const auto noRows = [](const std::string& method) {
        return EngineError{0xa67072e8, "Assertion failed (recognition method \"" + method +
                                           "\" has no ROC rows in this installation (conf/vultex/block_roc_tables.xml): "
                                           "check if conf/vultex directory is updated), error code: 0xa67072e8."};
    };
    // The error already comes from making the block, so an installation without the rows fails
    // before any templates are compared.
    EXPECT_EQ(errorOf([&] { makeRecognitionBlock("VERIFICATION_MODULE", "1000", root); }), noRows("1000_1"));
    // The modification "50m" stands for the method "50m_1", and the message gives the full method
    // name.
    EXPECT_EQ(errorOf([&] { makeRecognitionBlock("MATCHER_MODULE", "50m", root); }), noRows("50m_1"));
    // A file without any rows gives the same message as one that lacks just this method.
    const std::string empty = vultex_test::rocInstallation({});
    EXPECT_EQ(errorOf([&] { makeRecognitionBlock("MATCHER_MODULE", "30", empty); }), noRows("30_1"));
    // The code is the same as for missing rows, so only the text tells a damaged table from an
    // absent one.
    const EngineError noTable{0xa67072e8,
                              "Assertion failed (check if conf/vultex directory is updated), error code: 0xa67072e8."};
    // Rows are needed for the block's own method only; the other methods missing from this root do
    // no harm.
    EXPECT_NO_THROW(makeRecognitionBlock("VERIFICATION_MODULE", "100", root));
    // Rows that are no numbers are refused as a damaged table.
    std::vector<float> damaged = vultex_test::table1000();
    // One bad value among the 256 is enough to have the whole table refused.
    damaged[9] = std::numeric_limits<float>::quiet_NaN();
    const std::string bad = vultex_test::rocInstallation({{"1000_1", damaged}});
    EXPECT_EQ(errorOf([&] { makeRecognitionBlock("VERIFICATION_MODULE", "1000", bad); }), noTable);
}

// A method name that is none of the eight is refused when the block is made, by name, in every
// block that takes one (it used to become "1000_1").
TEST(VerificationModule, UnknownMethodNamesAreRefused) {
    for (const char* unit : {"VERIFICATION_MODULE", "MATCHER_MODULE", "TEMPLATE_INDEX"}) {
        // "1000" is a valid modification, as the second argument below shows, but not a method
        // name: the configuration needs the full "1000_1".
        for (const char* name : {"abc", "1000_2", "1000", ""}) {
            SCOPED_TRACE(std::string(unit) + " \"" + name + "\"");
            Context config;
            config["template_extractor_method"] = std::string(name);
            const EngineError error = errorOf([&] {
                makeRecognitionBlock(unit, "1000", vultex_test::rocRootForAllMethods(), config);
            });
            EXPECT_EQ(error.code, qel::modules::kUnknownBlockMethodCode);
            // A search within the message, since the text around this part is not fixed here. The
            // list of methods must match in its order as well.
            EXPECT_NE(error.message.find("unknown recognition method \"" + std::string(name) +
                                         "\": the methods are 1000_1, 100_1, 50_1, 30_1, 1000m_1, 100m_1, 50m_1, 30m_1"),
                      std::string::npos)
                << error.message;
        }
        // The counterpart: the same key with a known method is accepted by each of the three
        // units, so the refusals above are due to the name and not to the key.
        Context known;
        known["template_extractor_method"] = std::string("30m_1");
        EXPECT_NO_THROW(makeRecognitionBlock(unit, "1000", vultex_test::rocRootForAllMethods(), known)) << unit;
    }
}

}  // namespace
