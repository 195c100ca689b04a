// The model-set tool: the same weights and key table give the same bytes, the key table is
// created or completed but never changed, and no key byte leaves the tool or an error.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

#include "inference/network/load_network.h"
#include "model_set/key_set.h"
#include "model_set/model_set.h"
#include "models/model_key_table.h"
#include "support/engine_error.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;
namespace fs = std::filesystem;
namespace ms = qel::tools::model_set;

// Gives each test its own temporary folder, in which the model-set tool and its library functions
// can write key tables and model files. The long test runs the tool as a program, repeats the work
// in-process with the same key table and compares the files byte by byte. The others check how a
// key table is completed, and that loading a file under the wrong key raises an error. Output and
// error texts are searched for key bytes throughout, through holdsKeyBytes.
class ModelSetFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vultex-model-set-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name only
        // after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        _folder = pattern;
    }
    void TearDown() override { fs::remove_all(_folder); }
    std::string path(const std::string& name) const { return (_folder / name).string(); }

private:
    fs::path _folder;
};

// Whether `text` holds any 8 consecutive bytes of a key of the table at `keys`.
bool holdsKeyBytes(const std::string& text, const std::string& keys) {
    for (const qel::models::ModelKey& entry : qel::models::readModelKeyTable(keys))
        for (std::size_t at = 0; at + 8 <= entry.key.size(); ++at)
            if (text.find(entry.key.substr(at, 8)) != std::string::npos) return true;
    return false;
}

// The tool's standard output and error, and its exit status.
std::pair<std::string, int> runTool(const std::string& weights, const std::string& out) {
    // The redirection merges standard error into the pipe, so the key search covers error messages
    // too.
    const std::string command = std::string(VULTEX_BINARY_DIR) + "/vultex_model_set '" + weights + "' '" + out + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // pclose gives the raw wait status, so callers only compare it with zero. A pipe that could
    // not be opened counts as failure through -1.
    const int status = pipe ? ::pclose(pipe) : -1;
    return {text, status};
}

// Runs the tool twice over every public weight file (the Release build runs it).
class ModelSetFolderLong : public ModelSetFolder {};

TEST_F(ModelSetFolderLong, SameWeightsAndKeysGiveTheSameBytesAndNoKeyIsPrinted) {
    const auto [first_output, first_status] = runTool(weightsDir(), path("a"));
    ASSERT_EQ(first_status, 0) << first_output;
    // Proves that the search does find keys in the table's own text; without this, the negative
    // checks below could pass on an empty table.
    ASSERT_TRUE(holdsKeyBytes(fileText(path("a/keys")), path("a/keys")));
    EXPECT_NE(first_output.find("wrote uld_part3.bin"), std::string::npos) << first_output;
    EXPECT_FALSE(holdsKeyBytes(first_output, path("a/keys")));

    fs::create_directories(path("b"));
    // The second folder starts with the first one's key table, since equal files can be expected
    // only under equal keys.
    fs::copy_file(path("a/keys"), path("b/keys"));
    const std::vector<std::string> written = ms::writeModelSet(weightsDir(), path("b"));
    EXPECT_EQ(written.size(), 16u);
    for (const std::string& name : written) {
        SCOPED_TRACE(name);
        const std::string bytes = fileText(path("a/" + name));
        EXPECT_FALSE(bytes.empty());
        // Comparing inside EXPECT_TRUE reports a mismatch without printing the file contents; for
        // the key tables below, this keeps keys out of the test log.
        EXPECT_TRUE(bytes == fileText(path("b/" + name)));
    }
    EXPECT_TRUE(fileText(path("a/keys")) == fileText(path("b/keys")));
    // Another table gives other files.
    EXPECT_FALSE(fileText(path("a/fitter_mesh.bin")) == fileText(modelsDir() + "/fitter_mesh.bin"));

    // A failure names what failed, never a key.
    const auto [error_output, error_status] = runTool(path("no-weights"), path("a"));
    // The weights folder was never created, so the run has to fail. The output folder already
    // holds a key table, against which the message is searched.
    EXPECT_NE(error_status, 0);
    EXPECT_NE(error_output.find("no-weights"), std::string::npos) << error_output;
    EXPECT_FALSE(holdsKeyBytes(error_output, path("a/keys")));
}

TEST_F(ModelSetFolder, KeyTableIsCreatedOrCompletedAndNeverChanged) {
    const std::string kept(128, 'k'), foreign(128, 'f');
    // One name the tool uses and one it does not, so that both kinds of existing entry are
    // covered.
    qel::models::writeModelKeyTable(path("keys"), {{"blf-front", kept}, {"recognizer-part", foreign}});
    ms::ensureModelKeys(path("keys"));
    const std::string completed = fileText(path("keys"));
    const std::vector<qel::models::ModelKey> keys = qel::models::readModelKeyTable(path("keys"));
    // With n names in use, one is already present, so n - 1 are added to the two existing entries,
    // giving n + 1.
    ASSERT_EQ(keys.size(), ms::modelKeyNames().size() + 1);
    EXPECT_EQ(keys[0].key, kept);
    EXPECT_EQ(keys[1].key, foreign);
    for (const std::string& name : ms::modelKeyNames()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ms::modelKey(path("keys"), name).size(), 128u);
    }
    // The existing entries keep the first two places, so these are the first two generated keys,
    // which must not repeat.
    EXPECT_NE(keys[2].key, keys[3].key);
    // Completing a table that is already complete has to leave its bytes as they were.
    ms::ensureModelKeys(path("keys"));
    EXPECT_TRUE(fileText(path("keys")) == completed);

    ms::ensureModelKeys(path("new-keys"));
    EXPECT_EQ(qel::models::readModelKeyTable(path("new-keys")).size(), ms::modelKeyNames().size());
}

TEST(ModelSetKeys, AFileReadUnderAnotherKeyFailsCleanly) {
    // Each key belongs to another file of the set and exists in the table, so the failure comes
    // from the mismatch and not from a failed lookup.
    const std::pair<const char*, const char*> wrong[] = {
        {"fitter_mesh.bin", "fitter-2"}, {"uld_part1.bin", "uld-part2"}, {"blf_front.bin", "blf-back"}};
    for (const auto& [file_name, key_name] : wrong) {
        SCOPED_TRACE(file_name);
        KeyedFile file(file_name, key_name);
        // The reader is built outside the lambda, so only an error raised while loading the
        // network is captured.
        const vultex_test::EngineError error = vultex_test::errorOf([&] { qel::cnn::loadNetwork(file.stream, {}); });
        EXPECT_TRUE(error.raised) << error.message;
        EXPECT_FALSE(holdsKeyBytes(error.message, modelsDir() + "/keys"));
    }
}

}  // namespace
