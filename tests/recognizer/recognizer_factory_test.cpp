// The recognizer factory: file and name checks, redirection, and the 32 methods it builds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/extraction.h"
#include "recognizer/method_loaders.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer_test_support.h"

using namespace murn::vultex;
using recognizer_test::ConfTree;
using recognizer_test::reported;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Shared by the cases where the name is absent or not spelled exactly as an impl_name; the factory
// reports both alike.
const std::string kWrongName = "Error 'error creating Recognizer: wrong recognizer_impl_name', error code: 0xd3924289.";

// Creates a recognizer from a configuration file with optional numeric overrides. The count is
// taken from keys, so values must hold at least as many entries. The default flag asks for
// matching alone, which needs no network part files.
std::unique_ptr<Recognizer> createFromFile(const std::string& path, std::uint32_t flags = kMatchingFlag,
                                   std::vector<const char*> keys = {}, std::vector<double> values = {}) {
    return createRecognizer(path.c_str(), static_cast<std::int32_t>(keys.size()), keys.data(), values.data(), flags);
}

// A template with every feature zero still carries its method's labels and sizes, which is enough
// to test whether a recognizer accepts it.
test_support::Bytes zeroTemplate(const MethodParams& m) { return recognizer_test::savedTemplate(m, 0.0f); }

// True only if the load raised nothing and also returned an object. The unique_ptr takes ownership
// of the result at once, so it is freed on either outcome.
bool loads(Recognizer& r, const test_support::Bytes& bytes) {
    test_support::BytesStream in(bytes);
    void* exception = nullptr;
    std::unique_ptr<Template> t(r.loadTemplate(in, &exception));
    return !reported(exception).raised && t;
}

}  // namespace

// Compares code and full text of each refusal, so any rewording of a message in the factory must
// be repeated here.
TEST(RecognizerFactory, FileAndNameChecks) {
    const ConfTree tree;
    const std::string missing = tree.conf + "/missing.yml";
    struct Case {
        const char* what;
        std::string path;
        EngineError error;
    };
    // The first five cases show that a name must match an impl_name exactly: neither other letter
    // case, nor the public name "Method_6", nor "method6v2" for "method6.2" is accepted. The last
    // two fail earlier, on the path.
    const std::vector<Case> cases = {
        {"no name", tree.file("no_name.yml", recognizer_test::kRoc), {0xd3924289, kWrongName}},
        {"letter case", tree.method("case.yml", "Method6"), {0xd3924289, kWrongName}},
        {"upper case", tree.method("upper.yml", "METHOD6"), {0xd3924289, kWrongName}},
        {"method name", tree.method("method_name.yml", "Method_6"), {0xd3924289, kWrongName}},
        {"other spelling", tree.method("v2.yml", "method6v2"), {0xd3924289, kWrongName}},
        {"no slash", "recognizer.yml",
         {0x9a9b427f, "Assertion failed (the configuration file 'recognizer.yml' names no folder: the file is looked up "
                      "as a path, not by name; give it as '<installation>/conf/vultex/recognizer.yml' (or "
                      "'./recognizer.yml' in the current folder) ), error code: 0x9a9b427f."}},
        {"missing file", missing,
         {0x2e5d42a1, "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + missing +
                          "' not opened. System error description: No such file or directory ), error code: 0x2e5d42a1."}},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { createFromFile(c.path); }), c.error) << c.what;
    // A null path has its own code and is caught before any attempt to open a file.
    EXPECT_EQ(errorOf([] { createRecognizer(nullptr, 0, nullptr, nullptr, 0); }),
              (EngineError{0x6aa6b247, "Assertion 'ini_file != __null' failed (error creating Recognizer: got NULL "
                                       "instead of file path ), error code: 0x6aa6b247."}));
    // The accepted spelling from the same folder, which shows that the refusals above come from
    // the names and not from the set-up.
    EXPECT_EQ(recognizer_test::methodName(*createFromFile(tree.method("ok.yml", "method6"))), "Method_6");
}

// Overrides carry doubles, so they cannot supply a method name. The key is tried once where the
// file has no name and once where it has one.
TEST(RecognizerFactory, NameComesFromTheFileNotTheOverrides) {
    const ConfTree tree;
    const std::string path = tree.file("no_name.yml", recognizer_test::kRoc);
    // The override does not count as a name: the error is the same as for a file without one.
    EXPECT_EQ(errorOf([&] { createFromFile(path, kMatchingFlag, {"recognizer_impl_name"}, {1.0}); }).code, 0xd3924289u);
    const std::string named = tree.method("named.yml", "method6v5");
    // Nor does it displace the name in the file, which still gives method6v5.
    EXPECT_EQ(recognizer_test::methodName(*createFromFile(named, kMatchingFlag, {"recognizer_impl_name"}, {1.0})),
              "Method_6.5");
}

// Builds two files called target.yml with different methods, so that the method name of the result
// tells which one a link opened.
TEST(RecognizerFactory, LinksAreReadFromTheLinkingFilesFolderOneLevelDeep) {
    const ConfTree tree;
    tree.method("target.yml", "method6v6");
    ::mkdir((tree.conf + "/elsewhere").c_str(), 0755);
    // The decoy: it lies exactly where the link's text points, but names method7.
    recognizer_test::writeText(tree.conf + "/elsewhere/target.yml",
                               std::string("%YAML:1.0\nrecognizer_impl_name: method7\n") + recognizer_test::kRoc);
    // The target is written with a folder, yet the result below is Method_6.6 from the file beside
    // link.yml. Only the last part of the path is used, joined to the linking file's own folder.
    const std::string link = tree.file("link.yml", "recognizer_impl_name: method_link\nrecognizer_config: "
                                                   "\"elsewhere/target.yml\"\n");
    EXPECT_EQ(recognizer_test::methodName(*createFromFile(link)), "Method_6.6");

    // Flags and overrides reach the linked method: a zero thread count fails in its settings.
    EXPECT_EQ(createFromFile(link, 0x00010100)->flags(), 0x00010100u);
    EXPECT_EQ(errorOf([&] { createFromFile(link, kMatchingFlag, {"num_threads"}, {0.0}); }).code, 0x4e38771cu);

    // A link without recognizer_config gives an empty file name, so the path tried is the folder
    // itself with a trailing slash, and the system error says that it is a directory.
    const std::string no_target = tree.file("no_target.yml", "recognizer_impl_name: method_link\n");
    EXPECT_EQ(errorOf([&] { createFromFile(no_target); }),
              (EngineError{0x2e5d42a1, "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" +
                                           tree.conf + "/' not opened. System error description: Is a directory ), "
                                           "error code: 0x2e5d42a1."}));

    // Makes a chain of two links, twice.yml to second.yml to target.yml. The last file is valid,
    // so the refusal can come only from the depth limit.
    tree.file("second.yml", "recognizer_impl_name: method_link\nrecognizer_config: target.yml\n");
    const std::string twice = tree.file("twice.yml", "recognizer_impl_name: method_link\nrecognizer_config: second.yml\n");
    EXPECT_EQ(errorOf([&] { createFromFile(twice); }),
              (EngineError{0xccb6c76e, "Assertion 'max_depth_config_recursion >= recursion_num' failed (Maximum configs "
                                       "recursion depth reached ), error code: 0xccb6c76e."}));
}

// Each recognizer must load a zero template of its own method and refuse one of the next method in
// the table.
TEST(RecognizerFactory, EveryMethodGivesItsNameAndReadsOnlyItsOwnTemplates) {
    const ConfTree tree;
    const auto& table = methodTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const MethodParams& m = table[i];
        const auto recognizer = createFromFile(tree.method(std::string(m.impl_name) + ".yml", m.impl_name));
        EXPECT_EQ(recognizer_test::methodName(*recognizer), m.method_name) << m.impl_name;
        EXPECT_TRUE(loads(*recognizer, zeroTemplate(m))) << m.impl_name;
        // The remainder wraps the last row round to the first: with 32 rows, index 31 is paired
        // with 0.
        const MethodParams& other = table[(i + 1) % table.size()];
        EXPECT_FALSE(loads(*recognizer, zeroTemplate(other))) << m.impl_name << " read " << other.impl_name;
    }
    // These two are not neighbours in the table, so the loop does not pair them. They share the
    // public name and all sizes; the labels are what differs, and the refusal below must rest on
    // them.
    const auto first = createFromFile(tree.method("a.yml", "method12v30"));
    const auto second = createFromFile(tree.method("b.yml", "method12v30m"));
    EXPECT_EQ(recognizer_test::methodName(*first), recognizer_test::methodName(*second));
    EXPECT_FALSE(loads(*first, zeroTemplate(*findMethod("method12v30m"))));
}

// Replaces the method's extraction loader by one that records its arguments, so the test sees
// which parts and settings the recognizer passes on without any real network file.
TEST(RecognizerConstruction, ProcessingCollectsThePartsAndClearsFullMemoryWithTheLessMemoryFlag) {
    const ConfTree tree;
    const MethodParams& m = *findMethod("method9v30");
    struct Seen {
        std::vector<std::string> parts;
        bool full_memory = true;
        int loads = 0;
    };
    // Shared with the loader, which keeps its own reference for as long as it stays registered.
    auto seen = std::make_shared<Seen>();
    // Stands in for a loaded network; this test runs no extraction, so returning null is enough.
    struct NoExtraction : Extraction {
        std::unique_ptr<BufferedTemplate> extract(const RawSample&, TemplateChunkAllocator&) override { return nullptr; }
    };
    // Registration goes by method and lasts beyond this test, so it has to be put back at the end.
    setExtractionLoader(m, [seen](const MethodParams&, const std::vector<std::string>& parts,
                                  const qel::cnn::RuntimeSettings& settings) -> std::unique_ptr<Extraction> {
        seen->parts = parts;
        seen->full_memory = settings.full_memory;
        ++seen->loads;
        return std::make_unique<NoExtraction>();
    });
    // The numbering has a gap: part2 is absent. Collecting stops there, so the expected list below
    // holds a.bin and b.bin but not d.bin.
    const std::string parts = tree.method("parts.yml", "method9v30", "part0: a.bin\npart1: b.bin\npart3: d.bin\n");
    createFromFile(parts, kProcessingFlag | kLessMemoryFlag);
    // Part paths are taken from two folders above the configuration file, here by adding "/../../"
    // to its folder as plain text, with no tidying of the path.
    EXPECT_EQ(seen->parts, (std::vector<std::string>{tree.conf + "/../../a.bin", tree.conf + "/../../b.bin"}));
    EXPECT_FALSE(seen->full_memory);
    // The same file without the less-memory flag: full_memory must be set again, and the loader is
    // called anew for this second recognizer.
    createFromFile(parts, kProcessingFlag);
    EXPECT_TRUE(seen->full_memory);
    EXPECT_EQ(seen->loads, 2);
    // Without processing no part is read and nothing loads, whatever the other bits.
    createFromFile(parts, kLessMemoryFlag | 0x00ff00fe);
    EXPECT_EQ(seen->loads, 2);

    const std::string no_parts = tree.method("no_parts.yml", "method9v30");
    // Asking for processing with no part listed fails at creation, not at the first extraction.
    EXPECT_EQ(errorOf([&] { createFromFile(no_parts, kProcessingFlag); }),
              (EngineError{0x66ab405c, "Error 'error creating Recognizer: the network of Method_9.30 (method9v30) is "
                                       "not installed: its configuration names no part file', error code: 0x66ab405c."}));
    // The same file is good enough for matching, since parts are looked at only when processing is
    // asked for.
    EXPECT_NO_THROW(createFromFile(no_parts, kMatchingFlag | kLessMemoryFlag));
    // With no loader registered, the same parts file that worked above now gives the error for
    // networks absent from the build, a different code from the one for missing part files.
    setExtractionLoader(m, nullptr);
    EXPECT_EQ(errorOf([&] { createFromFile(parts, kProcessingFlag); }),
              (EngineError{kNetworksNotBuiltCode, "Error 'error creating Recognizer: the networks of Method_9.30 "
                                                  "(method9v30) are not available in this build', error code: 0x4d82e6a7."}));
    setExtractionLoader(m, builtInExtractionLoader(m));  // for the tests that follow in this process
}
