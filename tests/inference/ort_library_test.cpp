/*
 * Exercises the object that opens an ONNX Runtime library: which file the options lead to, how
 * load and lookup failures are worded, and how shared objects are kept. Some tests construct
 * OrtLibrary directly and own the result, while others go through OrtLibrary::instance, whose
 * objects outlast a test and are told apart by the CUDA choice alone. So an object one test
 * obtains that way is still in place for a later test in the same process. The failure checks go
 * through expectError, which compares the code, the opening, a contained piece and the ending of
 * the message.
 */
#include "inference/ort_library.h"

#include "data/context/v2/context.h"
#include "utils/rassert/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

using qel::inference::OrtLibrary;
using qel::inference::OrtLibraryOptions;
using qel::utils::rassert::Error;

namespace {

const std::string kBuildDir = VULTEX_ORT_LIBRARY_DIR;
const std::string kCurrent = kBuildDir + "/onnxruntime.framework/libonnxruntime.so";
const std::string kLegacy = kBuildDir + "/onnxruntime.framework/libonnxruntime_legacy.so";

// Runs `call`, which must raise an engine error with `code` whose text starts with `prefix`.
void expectError(const std::function<void()>& call, std::uint32_t code, const std::string& prefix,
                 const std::string& contains = "") {
    // FAIL returns from this helper only, so the calling test carries on after a missing error. An
    // exception of another type is not caught here and ends the test.
    try {
        call();
        FAIL() << "nothing raised, expected " << prefix;
    } catch (const Error& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.code), code) << e.what();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" check.
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(contains), std::string::npos) << e.what();
        const std::string ending = "), error code: " + qel::utils::rassert::formatCode(code) + ".";
        EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).size() - ending.size()), ending);
    }
}

}  // namespace

TEST(OrtLibrary, FileNamesResolveAgainstTheLibraryFolderOrTheConfiguredOne) {
    // The tests link the engine statically, so its folder is the build folder.
    EXPECT_EQ(OrtLibrary::libraryFile({}), kCurrent);
    // The second flag picks the file name and the third field the folder; the
    // "onnxruntime.framework" subfolder is added either way, and a relative folder such as "rel"
    // stays relative.
    EXPECT_EQ(OrtLibrary::libraryFile({true, true, ""}), kLegacy);
    EXPECT_EQ(OrtLibrary::libraryFile({false, false, "/opt/ort"}), "/opt/ort/onnxruntime.framework/libonnxruntime.so");
    EXPECT_EQ(OrtLibrary::libraryFile({false, true, "rel"}), "rel/onnxruntime.framework/libonnxruntime_legacy.so");
}

TEST(OrtLibrary, LoadFailuresCarryTheLoaderText) {
    expectError([] { OrtLibrary("/nonexistent/libonnxruntime.so", false); }, 0x032ad038,
                "Assertion failed (ERROR: /nonexistent/libonnxruntime.so could not be loaded - ", "No such file");
    // A library without the runtime's entry, such as the C maths library.
    expectError([] { OrtLibrary("libm.so.6", false); }, 0x4a7f85d1, "Assertion failed (ERROR: libm.so.6 ");
}

TEST(OrtLibrary, TableAndEnvironmentOfEachBuild) {
    OrtLibrary current(kCurrent, false);
    ASSERT_NE(current.getApi(), nullptr);
    ASSERT_NE(current.getEnv(), nullptr);
    OrtLibrary legacy(kLegacy, true);
    EXPECT_NE(legacy.getApi(), nullptr);
    // The legacy build serves no current table: both accessors report it.
    OrtLibrary mismatched(kLegacy, false);
    // Constructing the mismatched object raises nothing; the error comes from the accessor, so a
    // caller must expect it there.
    expectError([&] { mismatched.getApi(); }, 0xd6d1b198, "Assertion failed (ERROR: uninitialized Runtime)");
    expectError([&] { mismatched.getEnv(); }, 0xb3d16198, "Assertion failed (ERROR: uninitialized Ort Environment)");
}

TEST(OrtLibrary, ExportedCudaProviderIsMissingFromBothBuilds) {
    for (const auto& [file, legacy] : {std::pair{kCurrent, false}, std::pair{kLegacy, true}}) {
        OrtLibrary library(file, legacy);
        const OrtApi* api = library.getApi();
        OrtSessionOptions* options = nullptr;
        // The runtime's C functions return a null status on success.
        ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
        expectError([&] { library.SessionOptionsAppendExecutionProvider_CUDA(options, 0); }, 0x9384aad1,
                    "Assertion failed (", "OrtSessionOptionsAppendExecutionProvider_CUDA");
        // The provider is missing here too, yet the null options are what gets reported, so that
        // check comes before the lookup of the export.
        expectError([&] { library.SessionOptionsAppendExecutionProvider_CUDA(nullptr, 0); }, 0xd68fb198,
                    "Assertion failed (ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_CUDA)");
        // The options go back through the table that made them, while the library object is still
        // in scope.
        api->ReleaseSessionOptions(options);
    }
}

TEST(OrtLibrary, ContextOptionsChooseTheObjectAndTheFile) {
    using qel::data::context::v2::Context;
    Context legacy_elsewhere;
    legacy_elsewhere["use_cuda"] = true;
    legacy_elsewhere["use_legacy"] = true;
    legacy_elsewhere["library_path"] = std::string("/nonexistent");
    // The flag use_cuda is set, so this failure concerns the same slot that the CUDA request below
    // then fills.
    expectError([&] { OrtLibrary::instance(legacy_elsewhere); }, 0x032ad038,
                "Assertion failed (ERROR: /nonexistent/onnxruntime.framework/libonnxruntime_legacy.so could not be loaded - ");
    // A failed load leaves the slot empty; an empty folder counts as unset.
    Context cuda;
    cuda["use_cuda"] = true;
    cuda["use_legacy"] = false;
    cuda["library_path"] = std::string();
    OrtLibrary& with_cuda = OrtLibrary::instance(cuda);
    EXPECT_EQ(&with_cuda, &OrtLibrary::instance({true, false, ""}));
    Context plain;
    plain["use_cuda"] = false;
    plain["use_legacy"] = false;
    EXPECT_NE(&OrtLibrary::instance(plain), &with_cuda);
    EXPECT_EQ(&OrtLibrary::instance(plain), &OrtLibrary::instance({false, false, kBuildDir}));
}

TEST(OrtLibraryThreaded, OneObjectPerCudaChoiceWhateverLaterOptionsSay) {
    std::vector<OrtLibrary*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and each thread writes only its own
    // element, so no lock is needed; the joins come before the first read.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &OrtLibrary::instance({false, false, kBuildDir}); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<OrtLibrary*>(seen.begin(), seen.end()).size(), 1u);
    // The slot is already filled, so the legacy flag and the folder, which does not exist, are
    // ignored and nothing is opened.
    EXPECT_EQ(&OrtLibrary::instance({false, true, "/nonexistent"}), seen[0]);
    // The CUDA object is separate and, without a configured folder, found beside the engine.
    OrtLibrary& cuda = OrtLibrary::instance({true, false, ""});
    EXPECT_NE(&cuda, seen[0]);
    EXPECT_NE(cuda.getEnv(), nullptr);
}
