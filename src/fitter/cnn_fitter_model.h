#pragma once
// The CNN and iris fitters' model files and the process-wide caches that share each loaded
// network among all fitters of one key. A model file is a network file enciphered whole
// under the model-key table's key "fitter-<id>"; the loaded network's check value must equal
// the installation's expected value for the id.
#include <cstdint>
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.h"
#include "config/runtime_settings.h"
#include "utils/cached_loader.h"

namespace qel::fitter {

struct CNNFitterModelKey {
    std::int32_t fitter_id = 0;
    std::string path;
    bool use_mobile_gpu = false;
};

// Fitters of one id and path share a network whatever their mobile-GPU switch.
inline bool operator==(const CNNFitterModelKey& a, const CNNFitterModelKey& b) {
    return a.fitter_id == b.fitter_id && a.path == b.path;
}

struct IrisFitterModelKey {
    std::int32_t fitter_id = 0;
    std::string path;
    cnn::RuntimeSettings settings;
};

inline bool operator==(const IrisFitterModelKey& a, const IrisFitterModelKey& b) {
    return a.fitter_id == b.fitter_id && a.path == b.path && a.settings == b.settings;
}

cv::Ptr<cnn::Module> loadCNNFitterModel(const CNNFitterModelKey& key);
// Internal (tests): CNN fitter model files read so far in this process.
std::uint64_t cnnFitterModelReads();
cv::Ptr<cnn::Module> loadIrisFitterModel(const IrisFitterModelKey& key);

// The loaded network of a fitter's model loader; refused (0x2af73ec5) when it has none.
const cnn::Module& requireLoadedModule(const cv::Ptr<cnn::Module>& module);

using CNNFitterModelLoader = utils::CachedLoader<cnn::Module, CNNFitterModelKey, &loadCNNFitterModel>;
using IrisFitterModelLoader = utils::CachedLoader<cnn::Module, IrisFitterModelKey, &loadIrisFitterModel>;

}  // namespace qel::fitter
