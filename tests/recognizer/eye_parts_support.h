#pragma once
// Writer-made part files of the eye-aligned methods, in an installation tree with their own
// check-value table (recognizer_hashes) and key table, and samples of the shared photos.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "models/recognizer_hashes.h"
#include "network_writer/network_writer.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer_test_support.h"
#include "support/portrait_eyes.h"

namespace eye_parts_test {

namespace nw = qel::tools::network_writer;
namespace labels = qel::cnn::labels;
using Shape = std::vector<std::int32_t>;

inline std::vector<float> seededValues(std::size_t count, unsigned seed, float range) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-range, range);
    std::vector<float> values(count);
    for (float& v : values) v = value(random);
    return values;
}

inline nw::ModuleRecord linearRecord(int inputs, int outputs, unsigned seed, float range = 0.05f) {
    return {labels::linear, {inputs, 1, 1}, {outputs, 1, 1}, {inputs, outputs},
            {{{outputs, inputs}, seededValues(static_cast<std::size_t>(inputs) * outputs, seed, range)},
             {{outputs}, seededValues(static_cast<std::size_t>(outputs), seed + 1, range)}},
            {}, {}};
}

// An eye network: `input` (channels, rows, cols), 10 x 10 average pooling, then seeded linear
// weights to `outputs` values.
inline std::string eyeNetwork(int outputs, unsigned seed = 1, Shape input = {1, 200, 200}) {
    const int c = input[0], r = (input[1] - 10) / 10 + 1, w = (input[2] - 10) / 10 + 1, n = c * r * w;
    const nw::ModuleRecord pool{labels::spatial_average_pooling, input, {c, r, w}, {10, 10, 10, 10}, {}, {}, {}};
    const nw::ModuleRecord view{labels::view, {c, r, w}, {n, 1, 1}, {}, {}, {}, {}};
    return nw::networkBytes({labels::sequential, input, {outputs, 1, 1}, {}, {}, {pool, view, linearRecord(n, outputs, seed)}, {}});
}

// A probe: the input's values in their order as the output, `input` -> (its count, 1, 1).
inline std::string probeNetwork(Shape input = {1, 200, 200}) {
    const int n = input[0] * input[1] * input[2];
    const nw::ModuleRecord view{labels::view, input, {n, 1, 1}, {}, {}, {}, {}};
    return nw::networkBytes({labels::sequential, input, {n, 1, 1}, {}, {}, {view}, {}});
}

// A head: `input` -> (outputs, 1, 1), seeded linear weights in (-range, range).
inline std::string headNetwork(int outputs, Shape input, unsigned seed = 7, float range = 0.05f) {
    const int n = input[0] * input[1] * input[2];
    std::vector<nw::ModuleRecord> children;
    if (input[0] != n) children.push_back({labels::view, input, {n, 1, 1}, {}, {}, {}, {}});
    children.push_back(linearRecord(n, outputs, seed, range));
    return nw::networkBytes({labels::sequential, input, {outputs, 1, 1}, {}, {}, children, {}});
}

// The check value of a plain network file (the same under any key).
inline std::int32_t networkHash(const std::string& bytes) {
    std::istringstream plain(bytes);
    return qel::cnn::loadNetwork(plain, qel::cnn::RuntimeSettings())->hash();
}

// An installation tree holding part files, the expected check values of the parts written with
// `part` and a key table; both tables are in force for the set's life.
class PartSet {
public:
    PartSet() {
        ::mkdir((tree_.root + "/share").c_str(), 0755);
        install();
    }
    ~PartSet() { restoreBuildTables(); }
    // Puts the build tree's tables back in force; the set's files stay. A fixture that lives on
    // after loading from the set calls it so that fixtures made later read the build tree's.
    static void restoreBuildTables() {
        qel::models::setRecognizerHashesPath("");
        qel::models::setModelKeyTablePath("");
    }
    PartSet(const PartSet&) = delete;
    PartSet& operator=(const PartSet&) = delete;

    // Writes a part file (`name` under share/), enciphered under the key of
    // "<impl>-part<index>" when `enciphered`; its check value becomes the expected one unless
    // `expected` is false. Returns the configuration value naming it.
    std::string part(const std::string& impl, int index, const std::string& name, const std::string& plain_bytes,
                     bool enciphered = false, bool expected = true) {
        std::string bytes = plain_bytes;
        std::string key;
        if (enciphered) {
            key = keyOf(impl + "-part" + std::to_string(index));
            bytes = reencipher(plain_bytes, key);
        }
        std::ofstream(tree_.root + "/share/" + name, std::ios::binary) << bytes;
        if (expected) hashes_[{impl, index}] = networkHash(plain_bytes);
        install();
        return "share/" + name;
    }
    void expectHash(const std::string& impl, int index, std::int32_t value) {
        hashes_[{impl, index}] = value;
        install();
    }
    // Puts `bytes` in the key table under `name`.
    void key(const std::string& name, const std::string& bytes) {
        keys_[name] = bytes;
        install();
    }
    // Leaves the named key out of the table (files already written keep their bytes).
    void dropKey(const std::string& name) {
        keys_.erase(name);
        install();
    }

    // A configuration of `impl` with the two-point ROC table and `parts` as part0, part1, ...
    // (an empty value leaves that key out).
    std::string config(const std::string& file, const std::string& impl, const std::vector<std::string>& parts,
                       const std::string& extra = "") const {
        std::string body;
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (!parts[i].empty()) body += "part" + std::to_string(i) + ": \"" + parts[i] + "\"\n";
        return tree_.method(file, impl, body + extra);
    }

    const recognizer_test::ConfTree& tree() const { return tree_; }

private:
    std::string keyOf(const std::string& name) {
        auto found = keys_.find(name);
        if (found == keys_.end()) found = keys_.emplace(name, std::string(128, static_cast<char>(0x21 + keys_.size()))).first;
        return found->second;
    }
    // The network file written again under `key` (the writer's cipher runs over every byte).
    static std::string reencipher(const std::string& plain, const std::string& key) {
        std::ostringstream out;
        nw::RecordWriter writer(out, std::vector<unsigned char>(key.begin(), key.end()));
        writer.bytes(plain.data(), plain.size());
        return out.str();
    }
    void install() {
        const std::string hashes = tree_.root + "/share/recognizer_hashes";
        qel::models::writeRecognizerHashes(hashes, hashes_);
        qel::models::setRecognizerHashesPath(hashes);
        const std::string keys = tree_.root + "/share/keys";
        std::vector<qel::models::ModelKey> table;
        for (const auto& [name, key] : keys_) table.push_back({name, key});
        qel::models::writeModelKeyTable(keys, table);
        qel::models::setModelKeyTablePath(keys);
    }

    recognizer_test::ConfTree tree_;
    qel::models::RecognizerHashes hashes_;
    std::map<std::string, std::string> keys_;
};

// A standard set of `impl`: an eye network of `outputs` values as part0 and, with heads, a
// head to the method's features and a small head to its small features.
inline std::string standardSet(PartSet& set, const murn::vultex::MethodParams& method, bool heads, bool enciphered,
                               int outputs, const std::string& file = "") {
    const std::string impl = method.impl_name;
    std::vector<std::string> parts{set.part(impl, 0, impl + "_part0.bin", eyeNetwork(outputs), enciphered)};
    if (heads) {
        const int n = outputs;
        parts.push_back(set.part(impl, 1, impl + "_part1.bin", headNetwork(static_cast<int>(method.feature_size), {n, 1, 1}), enciphered));
        parts.push_back(set.part(impl, 2, impl + "_part2.bin",
                                 headNetwork(static_cast<int>(method.small_feature_size), {n, 1, 1}, 9), enciphered));
    }
    return set.config(file.empty() ? impl + ".yml" : file, impl, parts);
}

using recognizer_test::create;

inline std::string photo(const std::string& name) {
    const char* shared = std::getenv("VULTEX_SHARED_DIR");
    return std::string(shared ? shared : VULTEX_SHARED_DIR) + "/data/photos/" + name;
}

// A sample of the portrait at its hand-marked eyes.
inline murn::vultex::RawSample portraitSample(cv::Point2f left = {PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y},
                                              cv::Point2f right = {PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y}) {
    const cv::Mat image = cv::imread(photo("portrait.jpg"), cv::IMREAD_COLOR);
    bool fail_low_size = false;
    // A face box three eye distances wide (150 px for eyes that coincide or lie far apart).
    float d = static_cast<float>(cv::norm(left - right));
    if (d < 1 || d > 1000) d = 50;
    return murn::vultex::RawSample::create(imaget::fromMat(image, false, true),
                                           qel::fitter::QelKeyPoints::fromEyes(left, right),
                                           cv::RotatedRect((left + right) * 0.5f, {3 * d, 3 * d}, 0), 0, 0,
                                           fail_low_size, {}, 0, 0, 0, 1.f, 0.f);
}

using recognizer_test::method;

using recognizer_test::saved;

// A template of `sample`; a failure fails the test.
inline std::unique_ptr<murn::vultex::Template> process(murn::vultex::Recognizer& r, const murn::vultex::RawSample& sample) {
    void* exception = nullptr;
    std::unique_ptr<murn::vultex::Template> t(r.processing(&sample, &exception));
    const vultex_test::EngineError e = recognizer_test::reported(exception);
    EXPECT_FALSE(e.raised) << e.message;
    return t;
}

// The saved form of a template of `sample`; empty when processing failed (a test failure).
inline test_support::Bytes templateBytes(murn::vultex::Recognizer& r, const murn::vultex::RawSample& sample) {
    const std::unique_ptr<murn::vultex::Template> t = process(r, sample);
    return t ? saved(*t) : test_support::Bytes();
}

inline vultex_test::EngineError processingError(murn::vultex::Recognizer& r, const murn::vultex::RawSample& sample) {
    void* exception = nullptr;
    std::unique_ptr<murn::vultex::Template> t(r.processing(&sample, &exception));
    return recognizer_test::reported(exception);
}

// The sample's image in gray, warped by the similarity taking its eyes to the targets:
// OpenCV's three-point affine map (the third point square to the eye line).
inline cv::Mat referenceCrop(const murn::vultex::RawSample& sample, cv::Point2f left_target, cv::Point2f right_target, int side) {
    const cv::Point2f left = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2f right = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    const auto square = [](cv::Point2f a, cv::Point2f b) { return a + cv::Point2f(a.y - b.y, b.x - a.x); };
    const cv::Point2f from[] = {left, right, square(left, right)};
    const cv::Point2f to[] = {left_target, right_target, square(left_target, right_target)};
    // The map and its inverse in single precision, as the crop takes them.
    const cv::Matx23f map(cv::Mat(cv::getAffineTransform(from, to)));
    cv::Matx23f inverse;
    cv::invertAffineTransform(map, inverse);
    cv::Mat crop;
    cv::warpAffine(sample.image()->getGray(), crop, inverse, {side, side}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, 0);
    return crop;
}

}  // namespace eye_parts_test
