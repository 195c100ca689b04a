#pragma once
// Network parts of the recognizers, shared through one process-wide cache: loaders whose load
// requests are equal share one loaded network; the network is freed with its last loader
// unless the algorithm caches are kept (utils/algorithms_cache.h), and the registry's clear
// frees every network no loader uses. Entries are never removed; loads run one at a time under
// the cache lock. Loaders are made and destroyed on any thread.
//
// A request names its key by its model-key table name (models/model_keys.h): the key's bytes
// serve the load only, so one file read under two names, or plain and keyed, is an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.h"
#include "config/runtime_settings.h"

namespace murn::vultex {
struct MethodParams;
}

namespace murn::vultex::util {

struct CnnLoadRequest {
    std::string cnn_path;
    qel::cnn::RuntimeSettings settings;
    std::size_t key_data_len = 0;  // 0 for a plain file
    std::string key_name{};        // the key's table name; empty for a plain file
};

// Different paths are different requests. Equal paths must carry the same key (name and
// length), else 0x81c86175; then the settings decide.
bool operator==(const CnnLoadRequest& a, const CnnLoadRequest& b);

class CNNLoader {
public:
    // `key_data` (`key_data_len` bytes, or null with 0 for a plain file: else 0x8a45450b) is read
    // only while the network loads; `key_name` identifies it (empty exactly for a plain file,
    // else 0x7a5c21e4). A file that cannot be opened fails with 0xb9e99f40 naming the path.
    CNNLoader(const std::string& cnn_path, const qel::cnn::RuntimeSettings& settings, std::size_t key_data_len,
              const unsigned char* key_data, const std::string& key_name = std::string());
    ~CNNLoader();
    CNNLoader(const CNNLoader&) = delete;
    CNNLoader& operator=(const CNNLoader&) = delete;

    const cv::Ptr<qel::cnn::Module>& network() const { return network_; }
    // The network; 0x2af73ec5 when there is none.
    const qel::cnn::Module& get_cnn() const;

    // The registry's clear callback: frees the network of every entry without users.
    static void clearCache();

    // Internal (tests): networks read from files so far, and the users of the entry of an
    // equal request (-1 when there is none).
    static std::uint64_t loadCount();
    static std::int32_t usersOf(const CnnLoadRequest& request);

private:
    CnnLoadRequest request_;
    std::size_t entry_ = 0;  // position of the request's cache entry
    cv::Ptr<qel::cnn::Module> network_;
};

// A part file's loader, keyed by the model-key table's entry `key_name` (empty: a plain file).
// A name the table does not hold fails with 0x7a5c21e3 naming it.
cv::Ptr<CNNLoader> loadPart(const std::string& cnn_path, const qel::cnn::RuntimeSettings& settings,
                            const std::string& key_name);

// The model-key table's name of a method's part file: "<recognizer_impl_name>-part<N>".
std::string partKeyName(const MethodParams& method, int part_index);

// Fails with "error creating Recognizer: wrong part hash" and `code` unless the network's
// check value is the installation's expected value for the method's part (recognizer_hashes);
// a part the table has no value for is a network not installed (failNetworkNotInstalled).
void checkPartHash(const qel::cnn::Module& network, const MethodParams& method, int part_index, std::uint32_t code);

// Fails with "error creating Recognizer: the network of <method name> (<impl name>) is not
// installed: <reason>" and `code`.
[[noreturn]] void failNetworkNotInstalled(const MethodParams& method, std::uint32_t code, const std::string& reason);

}  // namespace murn::vultex::util
