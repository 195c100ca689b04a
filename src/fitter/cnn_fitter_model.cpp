/*
 * Opens a fitter's model file, finds its key by fitter id, loads the network through a stream that
 * is given that key, and accepts the network only when its hash equals the one expected for the
 * id. The CNN and iris loaders share this one reader and differ in the runtime settings and error
 * codes they hand it. The header makes both loaders the load functions of its caches.
 */
#include "fitter/cnn_fitter_model.h"

#include <atomic>
#include <fstream>

#include "inference/network/load_network.h"
#include "fitter/fitter.h"
#include "models/fitter_hashes.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

// Error codes of one reader.
struct ReaderCodes {
    std::uint32_t id_negative;
    std::uint32_t id_too_large;
    std::uint32_t file_open;
    std::uint32_t no_key;
    std::uint32_t mini_hash;
};

constexpr ReaderCodes kCnnCodes{0xaa017b42, 0xadcc96bc, 0x957d9994, 0x3d6f2a41, 0x0b74444b};
constexpr ReaderCodes kIrisCodes{0xe5d882f2, 0xb2053430, 0x695f1cf3, 0x3d6f2a42, 0x8718bcee};

cv::Ptr<cnn::Module> readFitterModel(std::int32_t id, const std::string& path, const cnn::RuntimeSettings& settings,
                                     const ReaderCodes& codes) {
    QEL_ASSERT(id >= 0, codes.id_negative);
    if (!(id < int(FITTER_IDS_COUNT))) utils::rassert::failAssertion("id < int(FITTER_IDS_COUNT)", codes.id_too_large);
    std::ifstream file(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), codes.file_open, path, "");
    const std::string key_name = "fitter-" + std::to_string(id);
    const std::optional<std::string> key = models::findModelKey(key_name);
    QEL_ASSERT_EXPLAINED_NOEXPR(key, codes.no_key, "The model-key table has no key " + key_name + ".", "");
    utils::binaryio::bifstream stream(file, key->size(), reinterpret_cast<const unsigned char*>(key->data()));
    cv::Ptr<cnn::Module> result = cnn::loadNetwork(stream, settings);
    const std::optional<std::int32_t> expected = models::findFitterHash(id);
    // An id without an expected hash is refused like a wrong hash, so a new fitter id needs its
    // entry before its model loads.
    if (!expected || result->hash() != *expected)
        utils::rassert::failAssertion("result->mini_hash() == fitter_id_2_cnn_minihash[id]", codes.mini_hash);
    return result;
}

std::atomic<std::uint64_t> cnn_model_reads{0};

}  // namespace

std::uint64_t cnnFitterModelReads() { return cnn_model_reads.load(); }

cv::Ptr<cnn::Module> loadCNNFitterModel(const CNNFitterModelKey& key) {
    // Counted before the read, so an attempt that ends in an error counts too.
    ++cnn_model_reads;
    cnn::RuntimeSettings settings;
    // Equal keys may differ in use_mobile_gpu, so the key that triggers the load decides this
    // setting.
    settings.tflite_option = !key.use_mobile_gpu;
    return readFitterModel(key.fitter_id, key.path, settings, kCnnCodes);
}

const cnn::Module& requireLoadedModule(const cv::Ptr<cnn::Module>& module) {
    QEL_ASSERT_BARE(module, 0x2af73ec5);
    return *module;
}

cv::Ptr<cnn::Module> loadIrisFitterModel(const IrisFitterModelKey& key) {
    return readFitterModel(key.fitter_id, key.path, key.settings, kIrisCodes);
}

}  // namespace qel::fitter
