// The capturer factory and the manual capturer's configuration.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "capturer/capturer_factory.h"
#include "config/config_files.h"
#include "support/engine_error.h"

namespace {

using config_test::TempDir;
using murn::vultex::createCapturer;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Puts the header line of an OpenCV YAML file and the document mark in front, so that the tests
// spell out just the keys.
std::string yaml(const std::string& body) { return "%YAML:1.0\n---\n" + body; }

// Goes through the factory's checks on its arguments, the file and the capturer's name, and pins
// which error wins when two things are wrong.
TEST(CapturerFactory, FileAndNameChecks) {
    TempDir dir;
    const std::string manual = dir.write("conf/vultex/manual.yml", yaml("capturer_impl_name: manual_capturer\nDONOTHING: 1\n"));
    const std::string upper = dir.write("conf/vultex/upper.yml", yaml("capturer_impl_name: Manual_capturer\n"));
    const std::string unnamed = dir.write("conf/vultex/unnamed.yml", yaml("DONOTHING: 1\n"));
    // This path is not written, but its folder exists thanks to the files above, so the file
    // itself is all that is missing.
    const std::string missing = (dir.path() / "conf/vultex/missing.yml").string();
    EXPECT_EQ(errorOf([&] { createCapturer(nullptr, 0, nullptr, nullptr); }),
              (EngineError{0x9281c888, "Assertion 'ini_file != __null' failed (error creating Capturer: got NULL "
                                       "instead of the path to the configuration file ), error code: 0x9281c888."}));
    // A bare file name fails with a code of its own, distinct from the one for a file that could
    // not be opened.
    EXPECT_EQ(errorOf([&] { createCapturer("manual.yml", 0, nullptr, nullptr); }).code, 0x9a9b427fu);
    // Both the path and the override count of -1 are bad here, and the file's error is the one
    // reported. The same count with a readable file, below, gives the count's own code, so the
    // file is opened before the count is judged.
    const auto not_opened = errorOf([&] { createCapturer(missing.c_str(), -1, nullptr, nullptr); });
    EXPECT_EQ(not_opened.code, 0x6b1ae8c5u);
    EXPECT_NE(not_opened.message.find("'" + missing + "' not opened. System error description: "), std::string::npos);
    EXPECT_EQ(errorOf([&] { createCapturer(manual.c_str(), -1, nullptr, nullptr); }).code, 0x83bb2e68u);
    // The kind is compared with regard to case: one capital letter makes it unknown, and the
    // message quotes the name as written.
    EXPECT_EQ(errorOf([&] { createCapturer(upper.c_str(), 0, nullptr, nullptr); }),
              (EngineError{0xe69124c7, "Error 'error creating Capturer: wrong capturer_impl_name \"Manual_capturer\"', "
                                       "error code: 0xe69124c7."}));
    // An override for the name of the capturer itself. It neither supplies the name for the file
    // that lacks one nor disturbs the file that has it.
    const char* keys[] = {"capturer_impl_name"};
    const double values[] = {1};
    EXPECT_EQ(errorOf([&] { createCapturer(unnamed.c_str(), 1, keys, values); }).code, 0xe69124c7u);
    const auto a = createCapturer(manual.c_str(), 1, keys, values);
    const auto b = createCapturer(manual.c_str(), 0, nullptr, nullptr);
    // Two calls on the same file give two separate capturers; nothing is shared through a cache.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->getType(), 0);
}

// Files that are no capturer configuration, and kinds that do not exist: the message says which.
TEST(CapturerFactory, MalformedFilesSayWhatIsWrong) {
    TempDir dir;
    const std::string folder = (dir.path() / "conf/vultex/folder.xml").string();
    // A directory with a configuration file's name: the path exists, yet reading it fails with
    // EISDIR, whose system text the table takes from strerror.
    std::filesystem::create_directories(folder);
    const std::string frontal = "capturer_impl_name: fld_capturer\ncapturer_type: frontal\n";
    // A complete static_face detector with its picture size and rectangle. With the detector part
    // valid, the error for the "meshes" case can only concern the fitter.
    const std::string fixed_face = frontal + "detector_type: static_face\nimage_width: 64\nimage_height: 64\n"
                                             "rect_x: 0\nrect_y: 0\nrect_width: 32\nrect_height: 32\n";
    const struct {
        const char* name;
        std::string path;
        EngineError error;
    } cases[] = {
        {"empty", dir.write("conf/vultex/empty.xml", ""), {0x6b1ae8c5, "The file is empty"}},
        {"plain text", dir.write("conf/vultex/text.xml", "faces, please\n"),
         {0x6b1ae8c5, "The parser's reason: Input file is invalid"}},
        {"unclosed document", dir.write("conf/vultex/open.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<a>1"),
         {0x6b1ae8c5, "The parser's reason: "}},
        {"folder", folder, {0x6b1ae8c5, "System error description: " + std::string(std::strerror(EISDIR))}},
        {"unknown kind", dir.write("conf/vultex/kind.yml", yaml("capturer_impl_name: fld\n")),
         {0xe69124c7, "Error 'error creating Capturer: wrong capturer_impl_name \"fld\"', error code: 0xe69124c7."}},
        {"unknown detector", dir.write("conf/vultex/detector.yml", yaml(frontal + "detector_type: ULD\n")),
         {0x89dd94c8, "Error 'error creating Capturer: wrong detector_type \"ULD\"', error code: 0x89dd94c8."}},
        {"unknown fitter", dir.write("conf/vultex/fitter.yml", yaml(fixed_face + "fitter_type: meshes\n")),
         {0x1334456e, "Error 'error creating Capturer: wrong fitter_type \"meshes\"', error code: 0x1334456e."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EngineError error = errorOf([&] { createCapturer(c.path.c_str(), 0, nullptr, nullptr); });
        EXPECT_EQ(error.code, c.error.code);
        // For files that could not be opened the table holds just the reason, since the full
        // message also carries the temporary path and further text from the parser or system. Such
        // messages are searched for path and reason together; the others must match whole.
        if (c.error.code == 0x6b1ae8c5u)
            EXPECT_NE(error.message.find("'" + c.path + "' not opened. " + c.error.message), std::string::npos)
                << error.message;
        else
            EXPECT_EQ(error.message, c.error.message);
    }
}

// Checks that a manual capturer with an incomplete fitter configuration is refused with a code
// telling what is missing. The two doublelbf cases each leave out one of the two files and get
// different codes. DONOTHING: 2 does not lift the need for a fitter as 1 does.
TEST(CapturerFactory, ManualCapturerConfiguration) {
    TempDir dir;
    const struct {
        const char* body;
        std::uint32_t code;
    } cases[] = {
        {"", 0x4569c640},
        {"fitter_type: lbf\n", 0xa2743080},
        {"fitter_type: fda\n", 0x16b54ef2},
        {"fitter_type: mesh\n", 0xad8fb712},
        {"fitter_type: doublelbf\nlbf_fitter2_file: b.bin\n", 0xbca75ab0},
        {"fitter_type: doublelbf\nlbf_fitter1_file: a.bin\n", 0x950d460c},
        {"DONOTHING: 2\nfitter_type: \"\"\n", 0x4569c640},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same c.yml, so the factory has to read the file anew on every
        // call for the codes to differ.
        const std::string path =
            dir.write("conf/vultex/c.yml", yaml(std::string("capturer_impl_name: manual_capturer\n") + c.body));
        EXPECT_EQ(errorOf([&] { createCapturer(path.c_str(), 0, nullptr, nullptr); }).code, c.code) << c.body;
    }
    // Named model files that do not exist: the fitters' own errors.
    for (const char* body : {"fitter_type: fda\nfda_file: none.bin\n", "fitter_type: mesh\nmesh_file: none.bin\n",
                             "fitter_type: doublelbf\nlbf_fitter1_file: a.bin\nlbf_fitter2_file: b.bin\n"}) {
        const std::string path =
            dir.write("conf/vultex/c.yml", yaml(std::string("capturer_impl_name: manual_capturer\n") + body));
        // Asks just that an error is raised, not which one, because it comes from the fitter that
        // tries to load the file.
        EXPECT_TRUE(errorOf([&] { createCapturer(path.c_str(), 0, nullptr, nullptr); }).raised) << body;
    }
    // The table above shows this lbf configuration refused for want of a model file. Here the
    // override sets DONOTHING to 1, a key the file does not contain, and creation succeeds:
    // overrides can add keys, and this one bypasses the fitter's requirements.
    const std::string path = dir.write("conf/vultex/d.yml", yaml("capturer_impl_name: manual_capturer\nfitter_type: lbf\n"));
    const char* keys[] = {"DONOTHING"};
    const double values[] = {1};
    EXPECT_NO_THROW(createCapturer(path.c_str(), 1, keys, values));
}

}  // namespace
