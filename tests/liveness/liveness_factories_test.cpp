// The liveness factories' failures around their configuration files, as one table.
#include <gtest/gtest.h>

#include "config/config_files.h"
#include "liveness_test_tree.h"
#include "liveness/liveness_factories.h"
#include "support/engine_error.h"

namespace {

using vultex_test::EngineError;
using vultex_test::errorOf;

// One row per factory. The same test body runs over each row, so what differs between the classes
// has to be held here as data. The creators are lambdas without captures, which is what lets them
// convert to the plain function pointer.
struct Factory {
    const char* name;
    void (*create)(const char* path);
    // The codes for a null path, for a file that cannot be opened, and for a key whose value is
    // not accepted. The infrared and 2D rows share one not-opened code, so there only the class
    // name in the message tells them apart.
    std::uint32_t null_code, not_opened_code, wrong_code;
    const char* key;         // the implementation key in the file
    const char* wrong_text;  // the wrong-key message's explanation
    const char* accepted;    // an accepted value
    bool system_text;        // the not-opened message carries the system's reason
};

// The explanation is kept apart from the key because the two need not be spelled alike: the 2D
// factory reads liveness_2d_impl_name and its message says liveness2d_impl_name.
const Factory kFactories[] = {
    {"DepthLivenessEstimator",
     [](const char* path) { murn::vultex::createDepthLivenessEstimator(path, 0, nullptr, nullptr); }, 0xe2e45994,
     0x0b974f35, 0xbac9c89e, "depth_liveness_impl_name",
     "error creating DepthLivenessEstimator: wrong depth_liveness_impl_name", "cnn", true},
    {"IRLivenessEstimator",
     [](const char* path) { murn::vultex::createIRLivenessEstimator(path, 0, nullptr, nullptr); }, 0xbee0ee40,
     0x5c76ed07, 0xe9d5151a, "ir_liveness_impl_name", "error creating IRLivenessEstimator: wrong ir_liveness_impl_name",
     "cnn", true},
    {"Liveness2DEstimator",
     [](const char* path) { murn::vultex::createLiveness2DEstimator(path, 0, nullptr, nullptr); }, 0xb47faae6,
     0x5c76ed07, 0x10a0ad8b, "liveness_2d_impl_name", "error creating Liveness2DEstimator: wrong liveness2d_impl_name",
     "the_two", false},
};

TEST(LivenessFactories, RefuseWhatIsNoConfigurationOfTheirClass) {
    config_test::TempDir dir;
    for (const Factory& f : kFactories) {
        // Adds the class name to each failure below, which would otherwise not show the row it
        // came from.
        SCOPED_TRACE(f.name);
        EXPECT_EQ(errorOf([&] { f.create(nullptr); }),
                  (EngineError{f.null_code, std::string("Assertion 'ini_file != __null' failed (error creating ") +
                                                f.name + ": got NULL instead of file path ), error code: " +
                                                qel::utils::rassert::formatCode(f.null_code) + "."}));
        // A bare file name with no folder part gets a code of its own, the same for all three
        // classes. Only the code is compared.
        EXPECT_EQ(errorOf([&] { f.create("no-slash.xml"); }).code, 0x9a9b427fu);
        // This path has folders, so it gets past the refusal above, but nothing is ever written
        // there and opening it must fail.
        const std::string missing = (dir.path() / "conf/vultex/missing.xml").string();
        std::string opened_text = std::string("Assertion 'file_storage.isOpened()' failed (error creating ") + f.name +
                                  ": ini file '" + missing + "' not opened";
        if (f.system_text) opened_text += ". System error description: No such file or directory";
        EXPECT_EQ(errorOf([&] { f.create(missing.c_str()); }),
                  (EngineError{f.not_opened_code, opened_text + " ), error code: " +
                                                      qel::utils::rassert::formatCode(f.not_opened_code) +
                                                      "."}));
        // One expected error serves all the bad values and the absent key below: the message does
        // not quote the value that was found.
        const std::string wrong = "Error '" + std::string(f.wrong_text) + "', error code: " +
                                  qel::utils::rassert::formatCode(f.wrong_code) + ".";
        std::string upper = f.accepted;
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        // For the 2D row the values are an empty string, "THE_TWO", " the_two" and "the_three".
        // The first is no name at all, and the next two show that neither case nor a leading blank
        // is forgiven.
        for (const std::string& value : {std::string(), upper, " " + std::string(f.accepted), std::string("the_three")}) {
            // The value is written in quotes so that YAML keeps the leading blank; unquoted, it
            // would be dropped and the accepted name read. Each round writes the same path again.
            const std::string path = dir.write("conf/vultex/wrong.yml", "%YAML:1.0\n---\n" + std::string(f.key) +
                                                                            ": \"" + value + "\"\n");
            EXPECT_EQ(errorOf([&] { f.create(path.c_str()); }), (EngineError{f.wrong_code, wrong})) << value;
        }
        // A well-formed file that lacks the key fails just as a wrong value does, so absence has
        // no default variant to fall back on.
        const std::string no_key = dir.write("conf/vultex/empty.yml", "%YAML:1.0\n---\nother: 1\n");
        EXPECT_EQ(errorOf([&] { f.create(no_key.c_str()); }), (EngineError{f.wrong_code, wrong}));
    }
}

// The overrides are checked before the key is compared, and never select the variant.
TEST(LivenessFactories, OverridesAreCheckedAndNeverChooseTheVariant) {
    config_test::TempDir dir;
    const std::string path = dir.write("conf/vultex/wrong.yml", "%YAML:1.0\n---\nliveness_2d_impl_name: other\n");
    // One override is announced but both arrays are null. The file's variant is wrong too, so
    // getting this code and not 0x10a0ad8b shows which check comes first.
    EXPECT_EQ(errorOf([&] { murn::vultex::createLiveness2DEstimator(path.c_str(), 1, nullptr, nullptr); }).code,
              0x0ab6f60eu);
    const char* key = "liveness_2d_impl_name";
    const double value = 1;
    // The override is now well formed and even bears the variant key's name, yet the error is
    // still the one for the value in the file.
    EXPECT_EQ(errorOf([&] { murn::vultex::createLiveness2DEstimator(path.c_str(), 1, &key, &value); }).code,
              0x10a0ad8bu);
}

// Installed files whose model does not ship fail naming it.
TEST(LivenessFactories, InstalledFilesWithoutTheirModelNameIt) {
    liveness_test::LivenessTree tree;
    const EngineError depth = errorOf([&] {
        murn::vultex::createDepthLivenessEstimator(tree.confPath("depth_liveness_estimator_cnn.xml").c_str(), 0,
                                                   nullptr, nullptr);
    });
    EXPECT_EQ(depth.code, 0x87d61107u);
    // Only the end of the path is searched for, as the part before "share" depends on where the
    // tree was created.
    EXPECT_NE(depth.message.find("share/vultex/models/depth_liveness_cnn.bin. System error description: No such file"),
              std::string::npos)
        << depth.message;
    const EngineError infrared = errorOf([&] {
        murn::vultex::createIRLivenessEstimator(tree.confPath("ir_liveness_estimator.xml").c_str(), 0, nullptr,
                                                nullptr);
    });
    EXPECT_EQ(infrared.code, 0xb809c619u);
    EXPECT_NE(infrared.message.find("share/vultex/models/ir_liveness.bin. System error description: No such file"),
              std::string::npos)
        << infrared.message;
    // Both 2D configurations are expected to stop at the model named beside them. Only the message
    // is checked here, not the code.
    for (const auto& [file, model] : {std::pair{"liveness_2d_estimator_v1.xml", "liveness_2d_v1.bin"},
                                      std::pair{"liveness_2d_estimator_cascade.xml", "quality_noise.bin"}}) {
        // The name is copied by an init-capture because C++17 does not let a lambda capture a
        // structured binding directly.
        const EngineError error = errorOf([&, name = file] { tree.liveness2D(name); });
        EXPECT_NE(error.message.find(std::string("share/vultex/models/") + model + ". System error description: No such file"),
                  std::string::npos)
            << error.message;
    }
}

}  // namespace
