/*
 * Builds small BLF model files in memory for the detector tests. blfFileBytes sends the header
 * items, the anchors and a sequential module wrapping the .tflite bytes of blfNetwork through one
 * RecordWriter, under the test key of the given name. Both outputs of blfNetwork come from
 * fixedOutput, so the network returns exactly what the test put in BlfFile, and blfRow computes
 * rows that describe a chosen box. The order of the writes is the file layout: moving one shifts
 * the items after it.
 */
#include "detector/blf_test_model.h"

#include <sstream>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "detector/test_model_keys.h"
#include "network_writer/network_writer.h"
#include "support/tflite_model_writer.h"

namespace detector_test {
namespace {

using qel::tflite::format::BuiltinOptions;
using qel::tflite::format::Padding;

// A [1, n, width] output holding `values` whatever the image: a 4 x 4 convolution with zero
// weights and the values as biases, reshaped.
int fixedOutput(qel::tflite::testing::ModelWriter& w, int in, const std::string& name, const std::vector<float>& values,
                int width) {
    // Each value gets a channel of its own. The filter covers the whole input and the padding is
    // VALID, so one position comes out: 32 values with width 16 give [1, 1, 1, 32], reshaped to
    // [1, 2, 16]. The number of values must be a multiple of width, because rows is an integer
    // division.
    const int channels = static_cast<int>(values.size());
    const int filter = w.floatConstant(name + "_w", {channels, kBlfInputSide, kBlfInputSide, 3},
                                       std::vector<float>(std::size_t(channels) * kBlfInputSide * kBlfInputSide * 3, 0.f));
    const int bias = w.floatConstant(name + "_b", {channels}, values);
    const int conv = w.floatTensor(name + "_conv", {1, 1, 1, channels});
    w.op(qel::tflite::kConv2D, {in, filter, bias}, {conv}, BuiltinOptions::Conv2DOptions,
         qel::tflite::format::CreateConv2DOptions(w.fbb(), Padding::VALID, 1, 1).Union());
    const int rows = channels / width;
    const int shape = w.intConstant(name + "_shape", {3}, {1, rows, width});
    const int out = w.floatTensor(name, {1, rows, width});
    w.op(qel::tflite::kReshape, {conv, shape}, {out});
    return out;
}

}  // namespace

std::array<float, 16> blfRow(const std::array<float, 4>& a, float cx, float cy, float w, float h,
                             const std::array<float, 12>& points) {
    const float side = kBlfInputSide;
    std::array<float, 16> r{};
    // Offsets and sizes are scaled to input pixels and divided by the anchor's size, which must
    // not be 0. With anchor {0.5, 0.5, 1, 1} and cx 0.75 this is 0.25 * 4 / 1 = 1.
    r[0] = (cx - a[0]) * side / a[2];
    r[1] = (cy - a[1]) * side / a[3];
    r[2] = w * side / a[2];
    r[3] = h * side / a[3];
    for (int j = 0; j < 6; ++j) {
        // Points 0 to 5 fill slots 4 to 15 as x, y pairs.
        r[std::size_t(4 + 2 * j)] = (points[std::size_t(2 * j)] - a[0]) * side / a[2];
        r[std::size_t(5 + 2 * j)] = (points[std::size_t(2 * j + 1)] - a[1]) * side / a[3];
    }
    return r;
}

std::vector<char> blfNetwork(const BlfFile& file) {
    qel::tflite::testing::ModelWriter w;
    const int in = w.floatTensor("image", {1, kBlfInputSide, kBlfInputSide, 3});
    const int regressions = fixedOutput(w, in, "regressors", file.regressions, 16);
    const int scores = fixedOutput(w, in, "classificators", file.scores, 1);
    return file.network_scores_first ? w.finish({in}, {scores, regressions}) : w.finish({in}, {regressions, scores});
}

std::string blfFileBytes(const BlfFile& file, const std::string& key_name) {
    using namespace qel::tools::network_writer;
    const std::vector<char> model = blfNetwork(file);

    std::ostringstream out;
    RecordWriter writer(out, testKey(key_name));
    writer.int32(std::int32_t(0xe8bc3484));
    writer.float32(0.1f);
    writer.float32(0.75f);
    writer.int32(kBlfInputSide);
    writer.int32(kBlfInputSide);
    writer.float32(0.5f);
    writer.float32(0.5f);
    for (int i = 0; i < 4; ++i) writer.int32(8);
    writer.float32(1.f);
    writer.int32(0);
    writer.float32(1.f);
    writer.int32(1);
    // Independent of network_scores_first, so a test can make the header and the network disagree.
    writer.int32(file.scores_first ? 1 : 0);
    writer.int32(0x6836c7c4);
    // A count given by the test changes only this number; the anchors written after it stay those
    // of the vector.
    writer.int32(file.anchor_count >= 0 ? file.anchor_count : std::int32_t(file.anchors.size()));
    for (const auto& a : file.anchors) writer.floats({a.begin(), a.end()});
    writer.int32(std::int32_t(0xa5de8ca0));
    const std::vector<std::int32_t> size = {3, kBlfInputSide, kBlfInputSide};
    // One anchor gives 2 + 16 + 1 = 19.
    const std::int32_t values = std::int32_t(2 + file.regressions.size() + file.scores.size());
    ModuleRecord adapter{qel::cnn::labels::adapter_tflite, size, {values, 1, 1}, {}, {}, {}, model};
    writer.network(ModuleRecord{qel::cnn::labels::sequential, size, {values, 1, 1}, {}, {}, {adapter}, {}});
    return out.str();
}

}  // namespace detector_test
