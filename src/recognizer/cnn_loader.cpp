/*
 * Keeps a process-wide list of load requests and lets loaders with equal requests hold the same
 * network. A constructor finds or adds its entry, loads the network if the entry holds none and
 * counts itself as a user; the destructor takes the count back and may drop the network. Entries
 * keep their positions, so a loader can remember an index while the vector grows. One mutex guards
 * the list, the counts and the load counter. The free functions at the end look up keys, build
 * loaders for part files and compare a network's hash with the expected one.
 */
#include "recognizer/cnn_loader.h"

#include <fstream>
#include <mutex>
#include <vector>

#include "inference/network/load_network.h"
#include "models/model_file_hint.h"
#include "models/model_keys.h"
#include "models/recognizer_hashes.h"
#include "recognizer/method_params.h"
#include "utils/algorithms_cache.h"
#include "utils/binaryio/binaryio.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex::util {
namespace {

// An entry with no users may still hold a network, when caches are kept, or hold none, when it was
// freed or its load did not succeed. An entry with users holds one.
struct CnnCacheEntry {
    CnnLoadRequest request;
    std::int32_t users = 0;
    cv::Ptr<qel::cnn::Module> network;
};

struct CnnCache {
    std::mutex lock;
    std::vector<CnnCacheEntry> entries;  // in order of first use; never shrinks
    std::uint64_t loads = 0;
};

CnnCache& cache() {
    static const qel::utils::NeverDestroyed<CnnCache> instance;
    return *instance;
}

// Called with the cache lock held.
std::size_t findOrAddCacheEntry(const CnnLoadRequest& request) {
    std::vector<CnnCacheEntry>& entries = cache().entries;
    // The comparison itself can fail, for a known path under a different key. That happens before
    // anything is added, so the list is then unchanged.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].request == request) return i;
    // Adding may move the entries in memory, so a reference to one must not be kept after the lock
    // is released.
    entries.push_back(CnnCacheEntry{request, 0, {}});
    return entries.size() - 1;
}

cv::Ptr<qel::cnn::Module> loadModel(const CnnLoadRequest& request, const unsigned char* key_data) {
    std::ifstream file(request.cnn_path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0xb9e99f40, request.cnn_path, qel::models::kModelFileHint);
    if (!key_data) return qel::cnn::loadNetwork(file, request.settings);
    qel::utils::binaryio::bifstream stream(file, request.key_data_len, key_data);
    return qel::cnn::loadNetwork(stream, request.settings);
}

}  // namespace

bool operator==(const CnnLoadRequest& a, const CnnLoadRequest& b) {
    if (a.cnn_path != b.cnn_path) return false;
    // Reached only for equal paths, where a different key is an error and not just an unequal
    // request. The request does not store the key's bytes, so name and length stand for them.
    if (!(b.key_name == a.key_name && b.key_data_len == a.key_data_len))
        qel::utils::rassert::failAssertion(
            "(b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && b.key_data_len == a.key_data_len)", 0x81c86175);
    return a.settings == b.settings;
}

CNNLoader::CNNLoader(const std::string& cnn_path, const qel::cnn::RuntimeSettings& settings, std::size_t key_data_len,
                     const unsigned char* key_data, const std::string& key_name)
    : request_{cnn_path, settings, key_data_len, key_name} {
    QEL_ASSERT((key_data_len == 0) == (key_data == NULL), 0x8a45450b);
    QEL_ASSERT_EXPLAINED(key_name.empty() == (key_data == nullptr), 0x7a5c21e4,
                         "a key is named by its model-key table name", "");
    // Done before the cache lock is taken, since clearCache locks the same mutex and std::mutex
    // cannot be locked twice by one thread.
    qel::utils::registerAlgorithmsCache(&cache().entries, &CNNLoader::clearCache);
    std::lock_guard<std::mutex> guard(cache().lock);
    entry_ = findOrAddCacheEntry(request_);
    CnnCacheEntry& entry = cache().entries[entry_];
    // True on first use and also after the network was freed, in which case the old entry is
    // filled again.
    if (!entry.network) {
        QEL_ASSERT_BARE(entry.users == 0, 0xb256df58);
        // If this throws, the user count has not been raised and the entry stays empty, so a later
        // equal request tries the load again.
        entry.network = loadModel(request_, key_data);
        ++cache().loads;
        QEL_ASSERT_BARE(entry.network, 0x5ed24527);
    }
    QEL_ASSERT_BARE(entry.users >= 0, 0xf3ad8535);
    network_ = entry.network;
    ++entry.users;
}

CNNLoader::~CNNLoader() {
    std::lock_guard<std::mutex> guard(cache().lock);
    CnnCacheEntry& entry = cache().entries[entry_];
    // This loader's own reference goes first, so that resetting the entry can free the network.
    // With two loaders the count falls from 2 to 1 and the network stays; at 0 it is dropped
    // unless caches are kept. A pointer copied from network() still keeps it alive.
    network_.reset();
    entry.users -= 1;
    if (entry.users <= 0 && !qel::utils::isAlgorithmsCacheKept()) {
        entry.network.reset();
        entry.users = 0;
    }
}

const qel::cnn::Module& CNNLoader::get_cnn() const {
    QEL_ASSERT_BARE(network_, 0x2af73ec5);
    return *network_;
}

void CNNLoader::clearCache() {
    std::lock_guard<std::mutex> guard(cache().lock);
    for (CnnCacheEntry& entry : cache().entries) {
        if (entry.users >= 1) continue;
        QEL_ASSERT_BARE(entry.users == 0, 0x140c41a8);
        // Just the network goes. The entry must stay, as erasing it would shift the positions that
        // live loaders hold.
        entry.network.reset();
    }
}

std::uint64_t CNNLoader::loadCount() {
    std::lock_guard<std::mutex> guard(cache().lock);
    return cache().loads;
}

std::int32_t CNNLoader::usersOf(const CnnLoadRequest& request) {
    std::lock_guard<std::mutex> guard(cache().lock);
    // Zero means the request is known but unused. A known path with another key fails in the
    // comparison and does not return -1.
    for (const CnnCacheEntry& entry : cache().entries)
        if (entry.request == request) return entry.users;
    return -1;
}

cv::Ptr<CNNLoader> loadPart(const std::string& cnn_path, const qel::cnn::RuntimeSettings& settings,
                            const std::string& key_name) {
    if (key_name.empty()) return cv::makePtr<CNNLoader>(cnn_path, settings, 0, nullptr);
    const std::optional<std::string> key = qel::models::findModelKey(key_name);
    QEL_ASSERT_EXPLAINED_NOEXPR(key, 0x7a5c21e3, "The model-key table has no key " + key_name + ".", "");
    // The key's bytes live in a local that ends with this function, which is long enough because
    // the constructor reads them only during the load. A key that is found but has no bytes fails
    // there with 0x8a45450b, since its data pointer is not null.
    return cv::makePtr<CNNLoader>(cnn_path, settings, key->size(), reinterpret_cast<const unsigned char*>(key->data()),
                                  key_name);
}

std::string partKeyName(const MethodParams& method, int part_index) {
    return std::string(method.impl_name) + "-part" + std::to_string(part_index);
}

void checkPartHash(const qel::cnn::Module& network, const MethodParams& method, int part_index, std::uint32_t code) {
    const std::optional<std::int32_t> expected = qel::models::findRecognizerPartHash(method.impl_name, part_index);
    // failNetworkNotInstalled does not return, so the expected value is present when it is
    // dereferenced below.
    if (!expected)
        failNetworkNotInstalled(method, code, "the installation holds no check value of its part " +
                                                  std::to_string(part_index));
    if (network.hash() != *expected) QEL_ERROR(code, "error creating Recognizer: wrong part hash");
}

void failNetworkNotInstalled(const MethodParams& method, std::uint32_t code, const std::string& reason) {
    QEL_ERROR(code, std::string("error creating Recognizer: the network of ") + method.method_name + " (" +
                        method.impl_name + ") is not installed: " + reason);
}

}  // namespace murn::vultex::util
