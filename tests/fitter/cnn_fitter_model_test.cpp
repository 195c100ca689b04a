/*
 * Checks how fitter networks are read from disk and shared between loaders. A network whose
 * outputs are fixed is installed in a temporary folder, then opened either through loader objects,
 * which go through a shared cache, or through the plain load functions, whose refusals are
 * compared by error code. Weak pointers watch when a network is released, so the tests can tell a
 * cache that merely shares from one that also keeps.
 */
#include "fitter/cnn_fitter_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fitter/fitter_models.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "support/engine_error.h"
#include "utils/algorithms_cache.h"

using namespace qel::fitter;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// A small FDA-sized network: every output is its bias.
std::string smallNetwork(float bias = 0.f) {
    // No output picks an input value (all 70 picks are -1), so networks built with the same bias
    // have the same hash.
    return fitter_test::probeNetwork({1, 96, 96}, 0, 4, std::vector<int>(70, -1), std::vector<float>(70, bias));
}

class FitterModelCache : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so kept networks are dropped while the
    // folder still exists and don't reach the next test.
    void TearDown() override { qel::utils::clearAlgorithmsCache(); }
    fitter_test::ModelFolder folder;
};

TEST_F(FitterModelCache, FittersOfOneIdAndPathShareOneNetworkWhateverTheirGpuSwitch) {
    const std::string path = folder.install(0, smallNetwork(), "fda.bin");
    // A weak pointer doesn't own the network, so watching it can't keep it alive and spoil the
    // expiry checks.
    std::weak_ptr<qel::cnn::Module> network;
    {
        auto first = std::make_unique<CNNFitterModelLoader>(CNNFitterModelKey{0, path, false});
        CNNFitterModelLoader second(CNNFitterModelKey{0, path, true});
        EXPECT_EQ(first->get(), second.get());
        network = second.get();
        // With the first loader gone, only the second can hold the network, which shows that it
        // owns a share of its own.
        first.reset();
        EXPECT_FALSE(network.expired());
    }
    // Both loaders have left the scope; expiry here means the cache alone doesn't keep a network
    // by default.
    EXPECT_TRUE(network.expired());
    CNNFitterModelLoader again(CNNFitterModelKey{0, path, false});
    EXPECT_EQ(again.get()->hash(), fitter_test::networkHash(smallNetwork()));
}

TEST_F(FitterModelCache, KeptNetworkStaysUntilTheCacheIsCleared) {
    const std::string path = folder.install(0, smallNetwork(), "fda.bin");
    qel::utils::keepAlgorithmsCache();
    // The loader is a temporary that dies at the end of this statement, so only the cache can keep
    // the network alive for the next check.
    std::weak_ptr<qel::cnn::Module> network = CNNFitterModelLoader(CNNFitterModelKey{0, path, false}).get();
    EXPECT_FALSE(network.expired());
    qel::utils::clearAlgorithmsCache();
    EXPECT_TRUE(network.expired());
}

TEST_F(FitterModelCache, IrisNetworksAreSharedOnlyWithEqualRuntimeSettings) {
    const std::string path = folder.install(2, smallNetwork(), "iris.bin");
    // Both objects are built with default values, yet keys made from them must count as different;
    // only copies of one object, as in a and b, share a network.
    const qel::cnn::RuntimeSettings settings, other;
    IrisFitterModelLoader a(IrisFitterModelKey{2, path, settings});
    IrisFitterModelLoader b(IrisFitterModelKey{2, path, settings});
    IrisFitterModelLoader c(IrisFitterModelKey{2, path, other});
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
}

TEST_F(FitterModelCache, ReadersRefuseBadIdsMissingFilesAndForeignNetworks) {
    const std::string path = folder.install(0, smallNetwork(), "fda.bin");
    const std::string missing = folder.path("missing.bin");
    // The returned closure copies the id and the path, so it stays valid when errorOf runs it
    // after this lambda has returned.
    const auto cnn = [](int id, const std::string& p) { return [=] { loadCNNFitterModel({id, p, false}); }; };
    const auto iris = [](int id, const std::string& p) {
        return [=] { loadIrisFitterModel({id, p, qel::cnn::RuntimeSettings()}); };
    };
    // The system's error text varies by platform, so it is taken from strerror at run time; each
    // reader's own code is appended below.
    const std::string no_file = "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                                missing + ". System error description: " + std::strerror(ENOENT) + ". \"\") Error code: ";
    EXPECT_EQ(errorOf(cnn(-1, path)), (EngineError{0xaa017b42, "Assertion 'id >= 0' failed, error code: 0xaa017b42."}));
    // The file is missing too, so this error also shows that the id is checked before the file is
    // opened.
    EXPECT_EQ(errorOf(cnn(3, missing)),
              (EngineError{0xadcc96bc, "Assertion 'id < int(FITTER_IDS_COUNT)' failed, error code: 0xadcc96bc."}));
    EXPECT_EQ(errorOf(iris(-1, path)), (EngineError{0xe5d882f2, ""}));
    EXPECT_EQ(errorOf(iris(3, path)), (EngineError{0xb2053430, ""}));
    EXPECT_EQ(errorOf(cnn(0, missing)), (EngineError{0x957d9994, no_file + "0x957d9994."}));
    EXPECT_EQ(errorOf(iris(0, missing)), (EngineError{0x695f1cf3, no_file + "0x695f1cf3."}));

    // Another id's check value, then no check value at all.
    folder.setExpectedHash(0, fitter_test::networkHash(smallNetwork()) + 1);
    EXPECT_EQ(errorOf(cnn(0, path)),
              (EngineError{0x0b74444b,
                           "Assertion 'result->mini_hash() == fitter_id_2_cnn_minihash[id]' failed, error code: 0x0b74444b."}));
    EXPECT_EQ(errorOf(iris(0, path)), (EngineError{0x8718bcee, ""}));
    folder.install(0, smallNetwork(), "fda.bin");
    // Only the raised flag is compared, which leaves the code and message of this failure open.
    EXPECT_EQ(errorOf(cnn(1, path)).raised, true);  // enciphered under another id's key

    // A key table without the id's key.
    qel::models::writeModelKeyTable(folder.path("keys_without_fda"), {{"fitter-1", folder.key(1)}});
    qel::models::setModelKeyTablePath(folder.path("keys_without_fda"));
    EXPECT_EQ(errorOf(cnn(0, path)),
              (EngineError{0x3d6f2a41,
                           "Assertion failed (The model-key table has no key fitter-0. ), error code: 0x3d6f2a41."}));
}

}  // namespace
