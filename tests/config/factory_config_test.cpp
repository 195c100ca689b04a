/*
 * Opens configuration files on behalf of named factories and compares each failure, code and full
 * text, with what that factory is expected to report. A FactoryErrors row carries a factory's
 * name, codes and wording, and errorOf turns the raised error into a value that can be compared.
 * Further cases cover files that need care around OpenCV's parser: YAML layouts refused before
 * parsing, and integers too wide for 32 bits. The rest derive the root folder from the file's path
 * and read the file together with overrides. The files live in temporary directories; one case
 * also changes the current folder of the whole process and has to put it back.
 */
#include "config/factory_config.h"

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "config/config_files.h"
#include "support/deadline.h"
#include "support/engine_error.h"

using namespace murn::vultex;
using vultex_test::EngineError;
using vultex_test::errorOf;
using namespace config_test;

namespace {

// The three codes stand in the order null path, file not opened, wrong implementation; then come
// the key that names the implementation and the wording for a null path.
const FactoryErrors kCapturer{"Capturer", 0x9281c888, 0x6b1ae8c5, 0xe69124c7, "capturer_impl_name",
                              kNullConfigurationPath};
// Leaves out the null-path wording and so gets the default one, "got NULL instead of file path",
// as the second row of the case table shows.
const FactoryErrors kRecognizer{"Recognizer", 0x6aa6b247, 0x2e5d42a1, 0xd3924289, "recognizer_impl_name"};
// The closing false drops the system error description from the message for a file that does not
// open. The wording before it has to be written out because the fields are filled by position.
const FactoryErrors kFaceAttributes{"FaceAttributesEstimator", 0x7431d6f6, 0x78256dde, 0, "", kNullFilePath, false};
// A file named without a folder is refused by its name, with the form to give it in.
const std::string kNoFolder =
    "Assertion failed (the configuration file 'capturer.xml' names no folder: the file is looked up as a path, not by "
    "name; give it as '<installation>/conf/vultex/capturer.xml' (or './capturer.xml' in the current folder) ), error "
    "code: 0x9a9b427f.";

// The call is stored rather than made, so that it runs inside errorOf in the loop and not while
// the table is being built.
struct Case {
    std::string name;
    std::function<void()> raise;
    EngineError expected;
};

TEST(FactoryConfig, EachFactoryKeepsItsWordingAndCodes) {
    TempDir dir;
    // Nothing is ever written under this name, so opening it fails with ENOENT.
    const std::string missing = (dir.path() / "conf" / "none.xml").string();
    const std::string broken = dir.write("conf/broken.yml", "%YAML:1.0\nx: [1,\n");
    const std::string empty = dir.write("conf/empty.xml", "");
    // Zero bytes in the declaration: the parser crashed on the first from memory (it has a wide
    // integer to correct), on the second by path.
    const std::string zero_byte = dir.write(
        "conf/zero.xml", std::string("<?xml vion=\0\0\0\"1.0\"?>\n<opencv_storage>\n<a>3000000000</a>\n</opencv_storage>\n", 75));
    // The pieces are built with explicit lengths, because a plain literal would end at its first
    // zero byte. The literal is also split after \xbe: otherwise the following 1 would be read as
    // one more hexadecimal digit of the escape.
    const std::string zero_bytes = dir.write(
        "conf/zeros.xml", std::string("<?xml vserion=") + std::string(14, '\0') + std::string("\"0.0?>") +
                              std::string(70, '\0') + std::string("\n<opeb>\n:<01\xbe""1</e></d>x-- wid><1>1<\n"));
    // A readable file, so that the negative override count is the only thing left to fail in the
    // "bad overrides" case.
    const std::string valid = dir.write("conf/valid.xml", xmlDocument({{"capturer_impl_name", "fda", "fda"}}));
    // Taken from the C library instead of being spelled out, since the wording of system errors
    // differs between platforms.
    const std::string no_such = std::strerror(ENOENT);
    const std::string is_folder = std::strerror(EISDIR);
    // The expected texts contain the temporary paths, so the table can be built only after the
    // files above are written. The lambdas refer to those local strings and have to run before the
    // test returns. The codes for a path without a folder and for a negative override count are
    // not part of the factory's row; the second is the one ConfigWithOverrides reports by itself.
    const Case cases[] = {
        {"null path, configuration-file wording", [] { FactoryConfig(nullptr, kCapturer); }, {0x9281c888,
         "Assertion 'ini_file != __null' failed (error creating Capturer: got NULL instead of the path to the "
         "configuration file ), error code: 0x9281c888."}},
        {"null path, file-path wording", [] { FactoryConfig(nullptr, kRecognizer); }, {0x6aa6b247,
         "Assertion 'ini_file != __null' failed (error creating Recognizer: got NULL instead of file path ), error "
         "code: 0x6aa6b247."}},
        {"missing file", [&] { FactoryConfig(missing.c_str(), kCapturer); }, {0x6b1ae8c5,
         "Assertion 'file_storage.isOpened()' failed (error creating Capturer: ini file '" + missing +
             "' not opened. System error description: " + no_such + " ), error code: 0x6b1ae8c5."}},
        {"missing file, no system description", [&] { FactoryConfig(missing.c_str(), kFaceAttributes); },
         {0x78256dde,
         "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: ini file '" + missing +
             "' not opened ), error code: 0x78256dde."}},
        {"malformed document", [&] { FactoryConfig(broken.c_str(), kRecognizer); }, {0x2e5d42a1,
         "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + broken +
             "' not opened. The parser's reason: " + broken + "(2): Missing , between the elements ), "
             "error code: 0x2e5d42a1."}},
        {"empty file", [&] { FactoryConfig(empty.c_str(), kRecognizer); }, {0x2e5d42a1,
         "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + empty +
             "' not opened. The file is empty ), error code: 0x2e5d42a1."}},
        {"zero byte", [&] { FactoryConfig(zero_byte.c_str(), kRecognizer); }, {0x2e5d42a1,
         "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + zero_byte +
             "' not opened. The file holds a zero byte: it is no configuration text ), error code: 0x2e5d42a1."}},
        {"zero bytes", [&] { FactoryConfig(zero_bytes.c_str(), kRecognizer); }, {0x2e5d42a1,
         "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + zero_bytes +
             "' not opened. The file holds a zero byte: it is no configuration text ), error code: 0x2e5d42a1."}},
        {"a directory", [&] { FactoryConfig(dir.path().c_str(), kRecognizer); }, {0x2e5d42a1,
         "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + dir.path().string() +
             "' not opened. System error description: " + is_folder + " ), error code: 0x2e5d42a1."}},
        {"no slash", [] { FactoryConfig("capturer.xml", kCapturer); }, {0x9a9b427f, kNoFolder}},
        {"bad overrides", [&] { FactoryConfig(valid.c_str(), kCapturer, -1); }, {0x83bb2e68,
         "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68."}},
        {"wrong implementation", [] { failWrongImplementation(kCapturer, "fda"); }, {0xe69124c7,
         "Error 'error creating Capturer: wrong capturer_impl_name \"fda\"', error code: 0xe69124c7."}},
        {"recognizer path of the video worker",
         [] {
             // Runs the path check alone, with a row made up on the spot. A null path uses just
             // the name, the first code and the wording, so the other codes can stay 0.
             checkConfigPath(nullptr, {"VideoWorker", 0x6c894785, 0, 0, "", ": got NULL instead of recognizer file path"});
         },
         {0x6c894785,
         "Assertion 'ini_file != __null' failed (error creating VideoWorker: got NULL instead of recognizer file path "
         "), error code: 0x6c894785."}},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.raise), c.expected) << c.name;
}

// YAML layouts on which OpenCV's parser never returns (it steps three characters past the end of
// a top-level collection and then spins on a lone '-') are refused before it; the same keys laid
// out as the configuration files are still read.
TEST(FactoryConfigThreaded, YamlLayoutsThatWouldNeverParseAreRefused) {
    const struct {
        const char* name;
        std::string text;
        std::string fault;
    } refused[] = {
        {"text after the start marker", "%YAML:1.\n---Y:0\n-\xfe--\n", "line 2: text after the marker \"---\""},
        {"indented first key", "%YAML:1.0\n---\n  Y: 0\n-a--\n", "line 3: the document's first key is indented"},
        {"a line that cannot hold a key", "%YAML:1.0\nY: 0\n[ab--\n", "line 3: a top-level key cannot begin with '['"},
        {"text after the end marker", "%YAML:1.0\n---\nY: 0\n...\n-\n", "line 5: text after the end marker \"...\""},
    };
    TempDir dir;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Path and result are shared with the lambda by copy of the pointers. If the call overruns
        // its deadline, the loop's locals go away while the call may still be using them, and
        // references would dangle.
        const auto path = std::make_shared<std::string>(dir.write("conf/loop.yml", c.text));
        auto error = std::make_shared<EngineError>();
        // Fatal on purpose: after a timeout the error must not be read, as the call still running
        // could be writing it.
        ASSERT_TRUE(vultex_test::returnsWithin(std::chrono::seconds(5), [path, error] {
            *error = errorOf([&] { FactoryConfig(path->c_str(), kRecognizer); });
        })) << "the parser did not return";
        EXPECT_EQ(*error, (EngineError{0x2e5d42a1, "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: "
                                                  "ini file '" + *path + "' not opened. The YAML layout is not one the "
                                                  "parser can read (" + c.fault + ") ), error code: 0x2e5d42a1."}));
    }
    // Gathers what the layout check has to let through: a comment before the document, a comment
    // after the start marker, a flow sequence continued on a second line, an indented comment, and
    // a further document after the end marker. Compare the refused row in which a lone '-' follows
    // that marker.
    const std::string readable = dir.write(
        "conf/readable.yml", "%YAML:1.0\n# a comment\n--- # the document\nY: 0\nb_2: 2\n_n:\n  a: [1,\n    2]\n"
                             "  # indented comment\n...\n---\nZ: 3\n");
    FactoryConfig config(readable.c_str(), kRecognizer);
    EXPECT_EQ(config.config().getInt("Y"), 0);
    EXPECT_EQ(config.config().getInt("b_2"), 2);
}

TEST(FactoryConfig, BareFileNameFailsEvenWhenItExistsHere) {
    TempDir dir;
    // The file is valid and the current folder is moved to it, so the bare name would open if it
    // were tried. The refusal therefore depends on the name alone.
    dir.write("capturer.xml", xmlDocument({{"capturer_impl_name", "fda", "fda"}}));
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // A non-fatal check, so that the line restoring the current folder runs even when the
    // comparison fails. The folder has to be restored before the TempDir removes the directory.
    EXPECT_EQ(errorOf([] { FactoryConfig("capturer.xml", kCapturer); }), (EngineError{0x9a9b427f, kNoFolder}));
    std::filesystem::current_path(previous);
}

TEST(FactoryConfig, RootIsTheDirectoryFollowedByTwoLevelsUp) {
    // The root is made as text: everything up to and including the last slash, then "../../".
    // Nothing is normalised, so a//c.yml keeps its double slash, and
    // /opt/vultex/conf/vultex/capturer.xml gives a path that resolves to /opt/vultex. A path
    // ending in a slash, such as conf/, is accepted as well.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.xml", "a/b/../../"},
        {"/opt/vultex/conf/vultex/capturer.xml", "/opt/vultex/conf/vultex/../../"},
        {"/c.xml", "/../../"},
        {"a//c.yml", "a//../../"},
        {"conf/", "conf/../../"},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(sdkPathFromIniFile(path), root) << path;
    EXPECT_EQ(errorOf([] { sdkPathFromIniFile(""); }), (EngineError{0x9a9b427f, ""}));
}

TEST(FactoryConfig, ViewsTheFileWithOverridesAndResolvesFilesUnderTheRoot) {
    for (const bool xml : {true, false}) {
        SCOPED_TRACE(xml ? "xml" : "yaml");
        TempDir dir;
        // Lies in share/ beside conf/. The configuration is written to conf/vultex/, so two levels
        // up from its folder is the temporary directory, and share/model.bin is found from there.
        dir.write("share/model.bin", "weights");
        const std::vector<Entry> entries = {
            {"capturer_impl_name", "fda", "fda"}, {"model", "share/model.bin", "\"share/model.bin\""},
            {"num_threads", "2", "2"}};
        const std::string path = dir.write(xml ? "conf/vultex/c.xml" : "conf/vultex/c.yml",
                                           xml ? xmlDocument(entries) : yamlDocument(entries));
        // Both keys exist in the file as well. The number is replaced, 2 by 6, but the override of
        // capturer_impl_name must not affect its text, which getString takes from the file.
        const char* keys[] = {"num_threads", "capturer_impl_name"};
        const double values[] = {6.0, 1.0};

        FactoryConfig factory(path.c_str(), kCapturer, 2, keys, values);
        // Compared as text, with the two steps up still in it, because the root is not resolved.
        EXPECT_EQ(factory.root(), (dir.path() / "conf" / "vultex").string() + "/../../");
        EXPECT_EQ(factory.config().getString("capturer_impl_name"), "fda") << "implementation key from the file";
        EXPECT_EQ(factory.config().getInt("num_threads"), 6);
        EXPECT_TRUE(factory.storage().isOpened());
        // The operating system resolves the steps up when the file is opened, so the root can
        // simply be put in front of a relative name from the configuration.
        std::ifstream model(factory.root() + factory.config().getString("model"));
        std::string content;
        model >> content;
        EXPECT_EQ(content, "weights");
    }
}

// OpenCV's parser wraps integers beyond 32 bits and reads a YAML key left without a value at the end
// of the document as "...": the file reads with the integers' own values, saturated by getInt,
// and with the empty text.
TEST(FactoryConfig, WideIntegersAndATrailingKeyWithoutValueReadAsWritten) {
    struct Case {
        const char* key;
        const char* xml;
        const char* yaml;
        double as_double;
        std::int32_t as_int;
    };
    // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits; 0x100000001 is the same number. The
    // in_range row is the largest value that fits and must stay as it is, while -2147483649 lies
    // one below the smallest. That smallest value is written as -2147483647 - 1 because 2147483648
    // does not fit an int literal. The last rows put the number on a line of its own or next to
    // comments.
    const Case cases[] = {
        {"above", "3000000000", "3000000000", 3e9, 2147483647},
        {"wraps_to_one", "4294967297", "4294967297", 4294967297.0, 2147483647},
        {"below", "-2147483649", "-2147483649", -2147483649.0, -2147483647 - 1},
        {"hexadecimal", "0x100000001", "0x100000001", 4294967297.0, 2147483647},
        {"in_range", "2147483647", "2147483647", 2147483647.0, 2147483647},
        {"own_line", "\n  3000000000\n", "3000000000 # wide", 3e9, 2147483647},
        {"commented", "<!-- wide -->\n4294967297<!-- still wide -->\n", "4294967297#wide", 4294967297.0, 2147483647},
        {"next_line", "\n4294967297\n", "\n  # wide\n  4294967297 # wide\n", 4294967297.0, 2147483647},
    };
    std::vector<Entry> entries;
    for (const Case& c : cases) entries.push_back({c.key, c.xml, c.yaml});
    // Puts a wide integer inside a mapping too, under a key that also exists at top level. The
    // checks below read the top-level one.
    entries.push_back({"nested", "<above>3000000000</above>", "{above: 3000000000}"});
    // The YAML documents end in a key without value, then nothing or comment lines.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"xml", xmlDocument(entries)},
        {"yaml", yamlDocument(entries) + "last:\n"},
        {"yaml, comments after the last key", yamlDocument(entries) + "last:\n# closing comment\n\n  # another\n"},
    };
    for (const auto& [name, text] : documents) {
        SCOPED_TRACE(name);
        // Both YAML documents have longer names or a different one, so an exact match on the name
        // picks the format.
        const bool xml = name == "xml";
        TempDir dir;
        const std::string path = dir.write(xml ? "conf/c.xml" : "conf/c.yml", text);
        FactoryConfig factory(path.c_str(), kRecognizer);
        for (const Case& c : cases) {
            EXPECT_EQ(factory.config().getDouble(c.key), c.as_double) << c.key;
            EXPECT_EQ(factory.config().getInt(c.key), c.as_int) << c.key;
        }
        // The key without a value is appended to the YAML documents alone.
        if (xml) continue;
        EXPECT_EQ(factory.config().getString("last"), "");
        // The key counts as present although it holds no text, unlike a key that the file lacks.
        EXPECT_FALSE(factory.config().isEmpty("last"));
    }
}

}  // namespace
