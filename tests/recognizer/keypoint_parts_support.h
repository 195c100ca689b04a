#pragma once
// Key-point crop methods on writer-made networks with the build tree's FDA file, and mesh
// samples of the shared photos and ORL faces (the build tree's mesh file).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "fitter/cnn_fitter.h"
#include "image/image_builders.h"
#include "models/fitter_hashes.h"
#include "models/model_keys.h"
#include "eye_parts_support.h"

namespace keypoint_parts_test {

using eye_parts_test::PartSet;

inline std::string modelsDir() { return VULTEX_BINARY_DIR "/share/vultex/models"; }

// The build tree's key of the FDA file, read while its table is in force (before any PartSet).
inline const std::string& fdaKey() {
    static const std::string key = [] {
        const std::optional<std::string> found = qel::models::findModelKey("fitter-0");
        if (!found) throw std::runtime_error("the build tree's key table has no fitter-0 (read it before any PartSet)");
        return *found;
    }();
    return key;
}

// The FDA file in the set's tree with its key, and its check value as `impl`'s part 0.
inline std::string installFda(PartSet& set, const std::string& impl) {
    const std::filesystem::path link = set.tree().root + "/share/fitter_fda.bin";
    if (!std::filesystem::exists(link)) std::filesystem::create_symlink(modelsDir() + "/fitter_fda.bin", link);
    set.key("fitter-0", fdaKey());
    set.expectHash(impl, 0, qel::models::findFitterHash(0).value());
    return "share/fitter_fda.bin";
}

// A key-point method's set: the FDA file, a network of `network` bytes (part 1) and heads from
// its `outputs` values, all enciphered under the method's keys.
inline std::string keyPointSet(PartSet& set, const murn::vultex::MethodParams& method, const std::string& network,
                               int outputs, const std::string& file = "") {
    const std::string impl = method.impl_name;
    const std::vector<std::string> parts{
        installFda(set, impl), set.part(impl, 1, impl + "_part1.bin", network, true),
        set.part(impl, 2, impl + "_part2.bin",
                 eye_parts_test::headNetwork(static_cast<int>(method.feature_size), {outputs, 1, 1}), true),
        set.part(impl, 3, impl + "_part3.bin",
                 eye_parts_test::headNetwork(static_cast<int>(method.small_feature_size), {outputs, 1, 1}, 9), true)};
    return set.config(file.empty() ? impl + ".yml" : file, impl, parts);
}

// Samples with the mesh fitter's 470 points, fitted in `region` of `image`; made while the
// build tree's key table is in force.
class MeshSamples {
public:
    MeshSamples() : fitter_(1, modelsDir() + "/fitter_mesh.bin", false, false) {}
    murn::vultex::RawSample sample(const cv::Mat& image, const cv::Rect& region) {
        const auto stored = imaget::fromMat(image, false, true);
        const auto shape = fitter_.fit(stored, region, {}, 0.f);
        bool fail_low_size = false;
        return murn::vultex::RawSample::create(stored, shape->getKeyPoints(), shape->getRect(), 0, 0, fail_low_size,
                                               {}, 0, 0, 0, 1.f, 0.f);
    }
    murn::vultex::RawSample portrait() {
        return sample(cv::imread(eye_parts_test::photo("portrait.jpg"), cv::IMREAD_COLOR), {237, 95, 215, 235});
    }
    // ORL photo `photo` (1 to 10) of person `person` (1 to 40) in its face box.
    murn::vultex::RawSample orl(int person, int photo) {
        const std::string path = eye_parts_test::photo("../orl-faces/s" + std::to_string(person) + "/" +
                                                       std::to_string(photo) + ".pgm");
        return sample(cv::imread(path, cv::IMREAD_GRAYSCALE), {9, 11, 74, 90});
    }

private:
    qel::fitter::CNNFitter fitter_;
};

}  // namespace keypoint_parts_test
