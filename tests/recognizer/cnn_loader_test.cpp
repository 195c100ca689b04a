// The network part cache on tiny networks from the network writer, plain and enciphered under a
// test key table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "cnn/labels.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "models/recognizer_hashes.h"
#include "network_writer/network_writer.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/method_params.h"
#include "support/engine_error.h"
#include "support/temp_path.h"
#include "utils/algorithms_cache.h"

using murn::vultex::util::CNNLoader;
using murn::vultex::util::CnnLoadRequest;
using qel::cnn::RuntimeSettings;
using vultex_test::EngineError;
using vultex_test::errorOf;
namespace nw = qel::tools::network_writer;

namespace {

// The same string enciphers the test network and stands in the key table under test-part0, so the
// two uses have to stay equal for the keyed part to load.
const std::string kKey(128, '\x5a');

// A one-layer network: {4, 1, 2} through a ReLU.
std::string tinyNetwork(const std::string& key = "") {
    // An empty key gives a plain network, any other an enciphered one. A ReLU keeps the shape of
    // its input, so one size serves both ends of the layer and of the sequence around it.
    nw::ModuleRecord relu;
    relu.tag = qel::cnn::labels::relu;
    relu.input_size = relu.output_size = {4, 1, 2};
    nw::ModuleRecord root;
    root.tag = qel::cnn::labels::sequential;
    root.input_size = root.output_size = {4, 1, 2};
    root.children = {relu};
    return nw::networkBytes(root, std::vector<unsigned char>(key.begin(), key.end()));
}

// The cache tells networks apart by path, so each test takes a unique one and does not meet
// networks left by another.
std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = test_support::uniqueTempPath(name);
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before the path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Settings that may share: advanced multithreading off, as configurations read by default.
RuntimeSettings sharing() {
    RuntimeSettings s;
    s.no_advanced_multithreading = true;
    return s;
}

// Points the model-key table at a test table holding "test-part0" for the test's life.
struct TestKeyTable {
    TestKeyTable() {
        const std::string path = test_support::uniqueTempPath("keys");
        // The second name has a different key. Looking it up succeeds, so a refusal of it further
        // down comes from the cache and not from the table.
        qel::models::writeModelKeyTable(path, {{"test-part0", kKey}, {"test-part1", std::string(128, '\x11')}});
        qel::models::setModelKeyTablePath(path);
    }
    // The table path is state shared by the whole process, so it is emptied even when a failed
    // assertion leaves the test early.
    ~TestKeyTable() { qel::models::setModelKeyTablePath(""); }
};

}  // namespace

TEST(CnnLoader, EqualRequestsShareOneNetwork) {
    const std::string path = writeFile("tiny.bin", tinyNetwork());
    const RuntimeSettings settings = sharing();
    // The counter runs on through all tests of the process, so the checks compare with its value
    // at the start.
    const std::uint64_t before = CNNLoader::loadCount();
    {
        // The first loader reads the file, and the second finds the network in the cache and
        // becomes its second user.
        CNNLoader a(path, settings, 0, nullptr), b(path, settings, 0, nullptr);
        EXPECT_EQ(CNNLoader::loadCount(), before + 1);
        EXPECT_EQ(CNNLoader::usersOf({path, settings}), 2);
        EXPECT_EQ(a.network().get(), b.network().get());
        EXPECT_EQ(a.get_cnn().output_size(), (qel::cnn::Size{4, 1, 2}));

        // use_legacy takes no part; full_memory and advanced multithreading (other instances) do.
        RuntimeSettings legacy = settings;
        legacy.use_legacy = true;
        CNNLoader c(path, legacy, 0, nullptr);
        EXPECT_EQ(CNNLoader::loadCount(), before + 1);
        RuntimeSettings less = settings;
        // A different full_memory makes a different request for the same path, so d reads the file
        // again, the second load.
        less.full_memory = false;
        CNNLoader d(path, less, 0, nullptr);
        EXPECT_EQ(CNNLoader::loadCount(), before + 2);
        // Records with advanced multithreading on share only with themselves (or with records
        // that have it off: another file here).
        const std::string own = writeFile("own.bin", tinyNetwork());
        RuntimeSettings advanced1, advanced2;
        // The two settings objects hold equal values and still count as different requests. g
        // joins e because both were given advanced1, while f loads its own network: two loads for
        // three loaders, from 2 to 4.
        CNNLoader e(own, advanced1, 0, nullptr), f(own, advanced2, 0, nullptr), g(own, advanced1, 0, nullptr);
        EXPECT_EQ(CNNLoader::loadCount(), before + 4);
        EXPECT_EQ(CNNLoader::usersOf({own, advanced1}), 2);
        EXPECT_NE(e.network().get(), f.network().get());
        // The three users are a, b and c; d asked for other settings and is counted apart.
        EXPECT_EQ(CNNLoader::usersOf({path, settings}), 3);
    }
    EXPECT_EQ(CNNLoader::usersOf({path, settings}), 0);
    // Nothing asked for the cache to be kept, so the network went with its last user and has to be
    // read anew, the fifth load.
    CNNLoader again(path, settings, 0, nullptr);
    EXPECT_EQ(CNNLoader::loadCount(), before + 5);
}

TEST(CnnLoader, KeepKeepsClearFreesAndTheNextLoaderRereads) {
    const std::string path = writeFile("kept.bin", tinyNetwork());
    const RuntimeSettings settings = sharing();
    const std::uint64_t before = CNNLoader::loadCount();
    // From here a network stays cached after its last user has gone. Each of the two loaders below
    // is destroyed at once, yet the second finds the network of the first.
    qel::utils::keepAlgorithmsCache();
    { CNNLoader a(path, settings, 0, nullptr); }
    { CNNLoader b(path, settings, 0, nullptr); }
    EXPECT_EQ(CNNLoader::loadCount(), before + 1);
    qel::utils::clearAlgorithmsCache();
    // The clear dropped the unused network, so this loader reads the file a second time.
    CNNLoader c(path, settings, 0, nullptr);
    EXPECT_EQ(CNNLoader::loadCount(), before + 2);
    EXPECT_EQ(CNNLoader::usersOf({path, settings}), 1);
    // A clear leaves a network in use alone.
    qel::utils::clearAlgorithmsCache();
    // c still holds the network, so d joins it and the count stays at 2. Had the clear dropped the
    // entry, d would have caused a third load.
    CNNLoader d(path, settings, 0, nullptr);
    EXPECT_EQ(CNNLoader::loadCount(), before + 2);
}

TEST(CnnLoader, EncipheredPartsAndKeyChecks) {
    const TestKeyTable table;
    const std::string keyed = writeFile("keyed.bin", tinyNetwork(kKey));
    const RuntimeSettings settings = sharing();
    // Has to stay alive for the whole test: the refusals further down need the path to be in use
    // under its first key.
    const cv::Ptr<CNNLoader> part = murn::vultex::util::loadPart(keyed, settings, "test-part0");
    // The loader is a temporary, but the network taken from it lives on by its own reference.
    const auto plain = CNNLoader(writeFile("plain.bin", tinyNetwork()), settings, 0, nullptr).network();
    // The hash does not depend on the enciphering: the keyed file and the plain one give the same
    // value.
    EXPECT_EQ(part->get_cnn().hash(), plain->hash());

    const auto* data = reinterpret_cast<const unsigned char*>(kKey.data());
    // Key data and its length must be given together or both left out. This call has a length
    // without data, and the next one data without a length.
    EXPECT_EQ(errorOf([&] { CNNLoader(keyed, settings, 128, nullptr, "test-part0"); }),
              (EngineError{0x8a45450b, "Assertion '(key_data_len == 0) == (key_data == NULL)' failed, error code: 0x8a45450b."}));
    EXPECT_EQ(errorOf([&] { CNNLoader(keyed, settings, 0, data, "test-part0"); }).code, 0x8a45450bu);
    // One path under two key names, or plain and keyed.
    const EngineError two_keys{0x81c86175, "Assertion '(b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && "
                                           "b.key_data_len == a.key_data_len)' failed, error code: 0x81c86175."};
    EXPECT_EQ(errorOf([&] { murn::vultex::util::loadPart(keyed, settings, "test-part1"); }), two_keys);
    // Asking for the same path without a key is refused just like another key, so a cached keyed
    // network is not handed out to a plain request.
    EXPECT_EQ(errorOf([&] { CNNLoader(keyed, settings, 0, nullptr); }), two_keys);
    // A name that the key table lacks fails with a code of its own, and the message has to contain
    // the name.
    const EngineError absent = errorOf([&] { murn::vultex::util::loadPart(keyed, settings, "method6-part9"); });
    EXPECT_EQ(absent.code, 0x7a5c21e3u);
    EXPECT_NE(absent.message.find("method6-part9"), std::string::npos);
}

TEST(CnnLoader, AMissingFileNamesItsPathAndARetryLoads) {
    const std::string path = test_support::uniqueTempPath("later.bin");
    const RuntimeSettings settings = sharing();
    const EngineError missing = errorOf([&] { CNNLoader(path, settings, 0, nullptr); });
    EXPECT_EQ(missing.code, 0xb9e99f40u);
    // rfind with position 0 matches only at the very start, so this checks the beginning of the
    // message and leaves open what follows.
    EXPECT_EQ(missing.message.rfind("Assertion 'file.is_open() && file.good()' failed (An error occurred while opening "
                                    "the file: " + path + ". System error description: No such file or directory. ",
                                    0),
              0u)
        << missing.message;
    EXPECT_EQ(CNNLoader::usersOf({path, settings}), 0);
    // The failed attempt leaves no user and no lasting entry, so the same path loads as soon as
    // the file exists.
    std::ofstream(path, std::ios::binary) << tinyNetwork();
    CNNLoader loaded(path, settings, 0, nullptr);
    EXPECT_EQ(CNNLoader::usersOf({path, settings}), 1);
}

TEST(CnnLoader, PartHashesComeFromTheInstallationsTable) {
    const std::string path = writeFile("hashed.bin", tinyNetwork());
    const CNNLoader loader(path, sharing(), 0, nullptr);
    const murn::vultex::MethodParams& m = *murn::vultex::findMethod("method6v6");
    const std::string hashes = test_support::uniqueTempPath("recognizer_hashes");
    // Part 0 gets the true hash, part 1 one that is off by one, and part 2 none, which sets up the
    // three outcomes checked below.
    qel::models::writeRecognizerHashes(hashes, {{{"method6v6", 0}, loader.get_cnn().hash()},
                                                {{"method6v6", 1}, loader.get_cnn().hash() + 1}});
    qel::models::setRecognizerHashesPath(hashes);
    // The last argument is the error code to report, so each caller can fail with its own; both
    // errors below carry it.
    EXPECT_NO_THROW(murn::vultex::util::checkPartHash(loader.get_cnn(), m, 0, 0x44da94af));
    const EngineError wrong{0x44da94af, "Error 'error creating Recognizer: wrong part hash', error code: 0x44da94af."};
    EXPECT_EQ(errorOf([&] { murn::vultex::util::checkPartHash(loader.get_cnn(), m, 1, 0x44da94af); }), wrong);
    // A part the table has no value for: the method's network is not installed.
    EXPECT_EQ(errorOf([&] { murn::vultex::util::checkPartHash(loader.get_cnn(), m, 2, 0x44da94af); }),
              (EngineError{0x44da94af, "Error 'error creating Recognizer: the network of Method_6.6 (method6v6) is not "
                                       "installed: the installation holds no check value of its part 2', error code: "
                                       "0x44da94af."}));
    // The hash table path is shared by the whole process, so it is emptied for the tests that
    // follow.
    qel::models::setRecognizerHashesPath("");
    // A key name is the method's impl_name, "-part" and the part number, the form the key table
    // uses.
    EXPECT_EQ(murn::vultex::util::partKeyName(*murn::vultex::findMethod("method7v6"), 2), "method7v6-part2");
}

TEST(CnnLoaderThreaded, LoadersComeAndGoWhileTheCacheIsKeptAndCleared) {
    const std::string path = writeFile("busy.bin", tinyNetwork());
    const RuntimeSettings settings = sharing();
    std::atomic<bool> stop{false};
    std::atomic<int> built{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Each pass holds two loaders at once, so loads, shared use and releases from four
                // threads overlap with the toggling.
                CNNLoader a(path, settings, 0, nullptr);
                CNNLoader b(path, settings, 0, nullptr);
                // Threads only count their successes, 4 x 200 = 800 in all, and the count is
                // checked after they have been joined.
                built += a.network() && b.network() ? 1 : 0;
            }
        });
    }
    std::thread toggler([&] {
        // Even passes clear the cache and odd ones keep it, until the users are done.
        for (int i = 0; !stop; ++i) {
            if (i % 2) qel::utils::keepAlgorithmsCache();
            else qel::utils::clearAlgorithmsCache();
        }
    });
    // The users are joined before stop is set, so the toggling goes on for as long as they work.
    for (auto& u : users) u.join();
    stop = true;
    toggler.join();
    // The toggler may have ended on a keep, so this clear drops a network that would otherwise
    // stay cached.
    qel::utils::clearAlgorithmsCache();
    EXPECT_EQ(built, 800);
    EXPECT_EQ(CNNLoader::usersOf({path, settings}), 0);
}
