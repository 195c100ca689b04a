#pragma once
// Key-point crop methods on writer-made networks with the build tree's FDA file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "face_geometry/fda_construction.h"
#include "image/image_builders.h"
#include "models/fitter_hashes.h"
#include "models/model_keys.h"
#include "recognizer/keypoint_crop_part.h"
#include "eye_parts_support.h"
#include "support/captured_samples.h"

namespace keypoint_parts_test {

using eye_parts_test::PartSet;
using test_support::CapturedSamples;

inline std::string modelsDir() { return test_support::modelsDirectory(); }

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

// The heads' seeded weights: their range, the small head's seed.
struct Heads {
    float range = 0.05f;
    unsigned small_seed = 9;
};

// A key-point method's set: the FDA file, a network of `network` bytes (part 1) and heads from
// its `outputs` values, all enciphered under the method's keys.
inline std::string keyPointSet(PartSet& set, const murn::vultex::MethodParams& method, const std::string& network,
                               int outputs, const std::string& file = "", const Heads& heads = {}) {
    const std::string impl = method.impl_name;
    const std::vector<std::string> parts{
        installFda(set, impl), set.part(impl, 1, impl + "_part1.bin", network, true),
        set.part(impl, 2, impl + "_part2.bin",
                 eye_parts_test::headNetwork(static_cast<int>(method.feature_size), {outputs, 1, 1}, 7, heads.range), true),
        set.part(impl, 3, impl + "_part3.bin",
                 eye_parts_test::headNetwork(static_cast<int>(method.small_feature_size), {outputs, 1, 1},
                                             heads.small_seed, heads.range),
                 true)};
    return set.config(file.empty() ? impl + ".yml" : file, impl, parts);
}

// OpenCV's warp of `image` by the inverse map (crop to image pixels) into a side x side crop, as
// the crops anti-alias: k x k samples per output pixel, k the least integer with the map's rms
// scale at most 2k, area-averaged (plain cv::warpAffine when k is 1).
inline cv::Mat openCvWarp(const cv::Mat& image, const cv::Matx23f& inverse, int side) {
    const double rms = std::sqrt((inverse(0, 0) * inverse(0, 0) + inverse(0, 1) * inverse(0, 1) +
                                  inverse(1, 0) * inverse(1, 0) + inverse(1, 1) * inverse(1, 1)) / 2);
    const int k = std::max(1, static_cast<int>(std::ceil(rms / 2)));
    cv::Mat crop;
    if (k == 1) {
        cv::warpAffine(image, crop, inverse, {side, side}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
        return crop;
    }
    const float kf = static_cast<float>(k);
    const cv::Matx23f grid(inverse(0, 0) / kf, inverse(0, 1) / kf, inverse(0, 2) - (inverse(0, 0) + inverse(0, 1)) * (kf - 1) / (2 * kf),
                           inverse(1, 0) / kf, inverse(1, 1) / kf, inverse(1, 2) - (inverse(1, 0) + inverse(1, 1)) * (kf - 1) / (2 * kf));
    cv::Mat supersampled;
    cv::warpAffine(image, supersampled, grid, {side * k, side * k}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, 0);
    cv::resize(supersampled, crop, {side, side}, 0, 0, cv::INTER_AREA);
    return crop;
}

// A sample of `image` carrying `keypoints` as they are.
inline murn::vultex::RawSample withKeyPoints(const std::shared_ptr<imaget::ImageT>& image,
                                             const qel::fitter::QelKeyPoints& keypoints) {
    bool fail_low_size = false;
    return murn::vultex::RawSample::create(image, keypoints, cv::RotatedRect({340, 200}, {200, 200}, 0), 0, 0,
                                           fail_low_size, {}, 0, 0, 0, 1.f, 0.f);
}

// A complete FDA set from mesh points (the FDA construction table of the 470-point layout),
// every point visible, the directions of an upright face: no fit needed.
inline qel::fitter::QelKeyPoints fdaSetOfMesh(const qel::fitter::QelKeyPoints& mesh) {
    std::vector<cv::Point2f> points;
    for (const auto& p : mesh.points) points.push_back(p.toPoint2f());
    qel::fitter::QelKeyPoints fda =
        qel::fitter::QelKeyPoints::fromFdaPoints(qel::crop_by_fda::constructFdaPoints(points), std::vector<float>(21, 1.f));
    fda.with_directions = fda.with_points_visibility = true;
    fda.top_direction = {0, -1, 0};
    fda.front_direction = {0, 0, 1};
    return fda;
}

// The key-point crop part of `impl` (its method's layout) on a probe network: the crop's values as
// its output.
inline murn::vultex::cnnrimpl::crop_by_fda::CnnT probePart(PartSet& set, const char* impl) {
    const murn::vultex::MethodParams& m = recognizer_test::method(impl);
    const auto& crop = murn::vultex::cnnrimpl::keyPointMethodLayout(m)->crop;
    const std::string fda = installFda(set, m.impl_name);
    const std::string probe = set.part(m.impl_name, 1, std::string(impl) + "_probe.bin",
                                       eye_parts_test::probeNetwork({crop.rgb_input ? 3 : 1, crop.input_rows, crop.input_cols}),
                                       true);
    return murn::vultex::cnnrimpl::crop_by_fda::CnnT::load(m, crop, {}, {set.tree().root + "/" + fda,
                                                                          set.tree().root + "/" + probe});
}

}  // namespace keypoint_parts_test
