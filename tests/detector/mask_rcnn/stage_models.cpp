/*
 * Builds tiny TFLite networks with hand-chosen weights, packs them into an encrypted detector file
 * and draws the pictures it should find squares in. The helpers each append one operation to a
 * ModelWriter and return the output tensor's index, which the next helper takes as input; a model
 * is complete once finish is called. The declared shapes are worked out here by hand, so a changed
 * size must be carried through each following step. A TestKeys object has to exist before
 * writeModel, which writes into its folder and uses the same key formula as its table.
 */
#include "stage_models.h"

#include "cnn/tflite/interpreter/builtin_codes.h"
#include "image/image_builders.h"
#include "support/tflite_model_writer.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"

#include <stdlib.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <filesystem>
#include <random>
#include <fstream>

namespace mask_rcnn_test {

using namespace qel::tflite;
using format::BuiltinOptions;
using qel::tflite::testing::ModelWriter;

namespace {

// The stride equals the filter and the padding is VALID, so the windows do not overlap and each
// side is divided by filter: 64 with filter 4 gives 16. The caller must pass an out_shape that
// agrees.
int averagePool(ModelWriter& w, int in, int filter, std::vector<int> out_shape, const std::string& name) {
    const int out = w.floatTensor(name, std::move(out_shape));
    w.op(kAveragePool2D, {in}, {out}, BuiltinOptions::Pool2DOptions,
         format::CreatePool2DOptions(w.fbb(), format::Padding::VALID, filter, filter, filter, filter).Union());
    return out;
}

// Seeded 3 x 3 SAME convolutions with RELU on a size x size picture (see FirstStageSpec).
int backbone(ModelWriter& w, int in, const FirstStageSpec& spec) {
    // The fixed seed makes each call with the same spec draw the same weights.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    int value = in, depth = 3;
    // With backboneConvolutions 0 the loop is skipped and the picture itself is returned, ready
    // for pooling.
    for (int i = 0; i < spec.backboneConvolutions; ++i) {
        // The last convolution returns to 3 channels because the pooling shapes and the 5 x 5
        // filters that follow are written for 3. A single convolution therefore goes from 3 to 3.
        const int width = i + 1 == spec.backboneConvolutions ? 3 : spec.backboneWidth;
        std::vector<float> filter(static_cast<std::size_t>(width) * 9 * depth), bias(static_cast<std::size_t>(width), 0.01f);
        // Dividing by the square root of the inputs per output (27 for depth 3, 144 for depth 16)
        // keeps the values from growing with the channel count.
        for (float& f : filter) f = normal(rng) / std::sqrt(9.0f * float(depth));
        const std::string name = "backbone" + std::to_string(i);
        const int f = w.floatConstant(name + "_filter", {width, 3, 3, depth}, filter);
        const int b = w.floatConstant(name + "_bias", {width}, bias);
        const int out = w.floatTensor(name, {1, spec.size, spec.size, width});
        w.op(kConv2D, {value, f, b}, {out}, BuiltinOptions::Conv2DOptions,
             format::CreateConv2DOptions(w.fbb(), format::Padding::SAME, 1, 1, format::ActivationFunctionType::RELU)
                 .Union());
        value = out;
        depth = width;
    }
    return value;
}

int reshape(ModelWriter& w, int in, std::vector<int> shape, const std::string& name) {
    // The target shape travels as a second, constant input, which is why the operation carries no
    // options. It must hold as many values as the input.
    const int dims = w.intConstant(name + "_shape", {static_cast<int>(shape.size())}, shape);
    const int out = w.floatTensor(name, shape);
    w.op(kReshape, {in, dims}, {out});
    return out;
}

// Output channel o at cell (y, x) = weights[o] * (sum of every channel over cells y - 2 .. y + 1
// and x - 2 .. x + 1) + bias[o]: the 4 x 4 cells centred on the cell's top-left corner, where
// the cell's anchors are centred (a 5 x 5 SAME convolution with its last row and column 0).
int anchorWindowSum(ModelWriter& w, int in, int cells, const std::vector<float>& weights, const std::vector<float>& bias,
                    const std::string& name) {
    // The output count comes from bias, so weights must have the same length or the filter would
    // not fit its declared shape.
    const int outputs = static_cast<int>(bias.size());
    std::vector<float> filter;
    for (const float weight : weights)
        for (int ky = 0; ky < 5; ++ky)
            for (int kx = 0; kx < 5; ++kx) filter.insert(filter.end(), 3, ky < 4 && kx < 4 ? weight : 0.0f);
    // Each output has 5 * 5 * 3 = 75 filter values, of which 4 * 4 * 3 = 48 carry its weight. The
    // kernel is centred on index 2, so indices 0 to 3 reach cells y - 2 to y + 1. At the borders
    // SAME padding adds zeros, which makes the sum smaller there.
    const int f = w.floatConstant(name + "_filter", {outputs, 5, 5, 3}, filter);
    const int b = w.floatConstant(name + "_bias", {outputs}, bias);
    const int out = w.floatTensor(name, {1, cells, cells, outputs});
    // No activation is given, so the results stay linear and can be negative, as logits and
    // regressions must.
    w.op(kConv2D, {in, f, b}, {out}, BuiltinOptions::Conv2DOptions,
         format::CreateConv2DOptions(w.fbb(), format::Padding::SAME, 1, 1).Union());
    return out;
}

// Joins along axis 1, the anchor axis: {1, 256, 2} and {1, 64, 2} become {1, 320, 2}. The other
// dimensions of the parts must agree.
int concat(ModelWriter& w, const std::vector<int>& parts, std::vector<int> shape, const std::string& name) {
    const int out = w.floatTensor(name, std::move(shape));
    w.op(kConcatenation, parts, {out}, BuiltinOptions::ConcatenationOptions,
         format::CreateConcatenationOptions(w.fbb(), 1).Union());
    return out;
}

int logistic(ModelWriter& w, int in, std::vector<int> shape, const std::string& name) {
    const int out = w.floatTensor(name, std::move(shape));
    w.op(kLogistic, {in}, {out});
    return out;
}

int fullyConnected(ModelWriter& w, int in, const std::vector<float>& weights, const std::vector<float>& bias,
                   const std::string& name) {
    const int units = static_cast<int>(bias.size());
    // The inputs per unit follow from the two lengths: 6 weights and 2 biases give a {2, 3}
    // matrix, one row per unit. bias must not be empty, since its length is the divisor.
    const int f = w.floatConstant(name + "_weights", {units, static_cast<int>(weights.size()) / units}, weights);
    const int b = w.floatConstant(name + "_bias", {units}, bias);
    const int out = w.floatTensor(name, {1, units});
    w.op(kFullyConnected, {in, f, b}, {out}, BuiltinOptions::FullyConnectedOptions,
         format::CreateFullyConnectedOptions(w.fbb()).Union());
    return out;
}

}  // namespace

std::vector<char> firstStageModel(const FirstStageSpec& spec) {
    ModelWriter w;
    const int fine = spec.size / 4, coarse = spec.size / 8;
    // An explicit imageShape changes only the declared input; the shapes after it still follow
    // spec.size.
    const std::vector<int> image_shape = spec.imageShape.empty() ? std::vector<int>{1, spec.size, spec.size, 3} : spec.imageShape;
    const int image = w.floatTensor(spec.imageName, image_shape);
    const int c2 = averagePool(w, backbone(w, image, spec), 4, {1, fine, fine, 3}, "C2");
    // With flatLevel the pooled tensor takes the plain name, leaving the prefixed one to the 3-D
    // reshape below, so that a lookup by name finds the flat tensor.
    const int p3 = averagePool(w, c2, 2, {1, coarse, coarse, 3}, spec.flatLevel ? "P3" : spec.levelPrefix + "P3");
    const int size = w.intConstant("P3_size", {2}, {fine, fine});
    const int up = w.floatTensor("P3_up", {1, fine, fine, 3});
    // Written as a custom operation, which is identified by its name instead of a builtin code.
    w.customOp("ResizeNearestNeighbor", {p3, size}, {up});
    const int quarter = w.floatConstant("quarter", {1}, {0.25f});
    const int top_down = w.floatTensor("P3_top_down", {1, fine, fine, 3});
    // The one-element constant is broadcast over the whole enlarged level.
    w.op(kMul, {up, quarter}, {top_down});
    const int p2 = w.floatTensor(spec.levelPrefix + "P2", {1, fine, fine, 3});
    w.op(kAdd, {c2, top_down}, {p2});
    int p3_out = p3;
    if (spec.flatLevel) p3_out = reshape(w, p3, {1, coarse * coarse, 3}, spec.levelPrefix + "P3");

    std::vector<int> logits, deltas;
    int anchors = 0;
    // The fine level comes first in both scores and boxes, so one anchor index means the same
    // anchor in each. The loop uses p3 and not p3_out, because the convolutions need the 4-D
    // tensor even when the output is flat.
    for (const auto& [level, cells] : {std::pair{p2, fine}, std::pair{p3, coarse}}) {
        const std::string name = "L" + std::to_string(cells);
        // score_bias copies the zeros before the last weight is set. Only the last value per
        // anchor, the object logit, then becomes non-zero; spec.scoreValues must be at least 1 for
        // back() to be valid.
        std::vector<float> score_weights(static_cast<std::size_t>(spec.scoreValues), 0.0f), score_bias = score_weights;
        score_weights.back() = spec.rpnWeight;
        score_bias.back() = spec.rpnBias;
        // With the default weight, an inner cell whose surroundings are all 1 gets the logit 48 *
        // 0.02 = 0.96.
        const int score = anchorWindowSum(w, level, cells, score_weights, score_bias, name + "_score");
        const std::vector<float> zeros(static_cast<std::size_t>(spec.boxValues), 0.0f);
        const int delta = anchorWindowSum(w, level, cells, zeros, zeros, name + "_delta");
        logits.push_back(reshape(w, score, {1, cells * cells, spec.scoreValues}, name + "_scores"));
        deltas.push_back(reshape(w, delta, {1, cells * cells, spec.boxValues}, name + "_deltas"));
        // One anchor per cell: size 64 gives 16 * 16 + 8 * 8 = 320.
        anchors += cells * cells;
    }
    const int all_logits = concat(w, logits, {1, anchors, spec.scoreValues}, "RPNLogits");
    const int scores = logistic(w, all_logits, {1, anchors, spec.scoreValues}, "RPNScore");
    const int boxes = concat(w, deltas, {1, anchors, spec.boxValues}, "RPNBox");
    return w.finish({image}, {scores, boxes, p2, p3_out});
}

std::vector<char> headModel(const HeadSpec& spec) {
    ModelWriter w;
    const std::vector<int> shape = spec.fiveDimensions ? std::vector<int>{1, 1, spec.pool, spec.pool, spec.channels}
                                                       : std::vector<int>{1, spec.pool, spec.pool, spec.channels};
    const int in = w.floatTensor("Crop", shape);
    // The 5-D form only has an extra dimension of 1, so a reshape brings it back to what the
    // pooling takes.
    const int crop = spec.fiveDimensions ? reshape(w, in, {1, spec.pool, spec.pool, spec.channels}, "Crop4") : in;
    // The filter covers the whole crop, leaving one mean per channel.
    const int pooled = averagePool(w, crop, spec.pool, {1, 1, 1, spec.channels}, "Pooled");
    const int flat = reshape(w, pooled, {1, spec.channels}, "Flat");
    std::vector<float> weights, bias;
    for (int c = 0; c < spec.classes; ++c) {
        // Classes 0 and 1 get opposite logits, and LOGISTIC(-x) = 1 - LOGISTIC(x), so their
        // probabilities add up to 1. With the default weights and s = 7, class 1 has logit 7 - 6 =
        // 1 and about 0.73, class 0 has -1 and about 0.27. Further classes ignore the crop and
        // stay at logit -30.
        const float sign = c == 0 ? -1.0f : c == 1 ? 1.0f : 0.0f;
        weights.insert(weights.end(), static_cast<std::size_t>(spec.channels), sign * spec.headWeight);
        bias.push_back(c <= 1 ? sign * spec.headBias : -30.0f);
    }
    const int logits = fullyConnected(w, flat, weights, bias, "ClassLogits");
    const int probabilities = logistic(w, logits, {1, spec.classes}, "ClassProbabilities");
    const int classes = spec.emptyClassOutput ? w.floatTensor(spec.className, {1, 1, 0})
                                              : reshape(w, probabilities, {1, 1, spec.classes}, spec.className);
    const int box_units = spec.classes * spec.boxValues;
    const std::vector<float> zero_weights(static_cast<std::size_t>(box_units * spec.channels), 0.0f);
    const int box_flat = fullyConnected(w, flat, zero_weights, std::vector<float>(static_cast<std::size_t>(box_units), 0.0f), "BoxFlat");
    const int boxes = reshape(w, box_flat, {1, 1, spec.classes, spec.boxValues}, "MaskRCNNBox");
    // No operation writes the empty class tensor, so it is listed as an input as well as an
    // output.
    return w.finish(spec.emptyClassOutput ? std::vector<int>{in, classes} : std::vector<int>{in}, {classes, boxes});
}

TestKeys::TestKeys() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vultex-mrcnn-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    _folder = pattern;
    std::vector<qel::models::ModelKey> keys;
    for (const char* name : {"l-0014", "l-0018", "share/rfd/m_106.enc"}) {
        const std::vector<unsigned char> bytes = key(name);
        keys.push_back({name, std::string(bytes.begin(), bytes.end())});
    }
    // The table is written before its path is installed, so the path never names a file that is
    // still to come.
    qel::models::writeModelKeyTable(_folder + "/keys", keys);
    qel::models::setModelKeyTablePath(_folder + "/keys");
}

TestKeys::~TestKeys() {
    // The installed path is moved off this folder before the folder is deleted.
    qel::models::setModelKeyTablePath("");
    std::filesystem::remove_all(_folder);
}

std::vector<unsigned char> TestKeys::key(const std::string& name) {
    std::vector<unsigned char> bytes(128);
    // The cast keeps the sum modulo 256. For "l-0014" the bytes start 174, 211, 248, 29. Only the
    // length and first letter of the name count, so "l-0014" and "l-0018" have equal keys.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + name.size() * 11 + name[0]);
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // a caller opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

qel::tools::mrcnn_model_writer::MRCNNModelDescription squareFinderModel() {
    qel::tools::mrcnn_model_writer::MRCNNModelDescription d;
    d.inputHeight = 64;
    d.inputWidth = 64;
    // These values have to agree with the default specs used below: input 64 x 64, one ratio for
    // the one score row per cell, and two classes.
    d.anchorScales = {16, 32};
    d.anchorRatios = {1};
    d.anchorStride = 1;
    d.rpnPreNmsMaxProposals = 100;
    d.rpnPostNmsMaxProposals = 4;
    d.rpnNmsThreshold = 0.3f;
    d.detectionMaxInstances = 0;
    d.detectionNmsThreshold = 0.15f;
    d.detectionMinConfidence = 0.5f;
    d.numClasses = 2;
    d.firstStageModel = firstStageModel({});
    d.headModel = headModel({});
    return d;
}

std::string writeModel(const TestKeys& keys, const qel::tools::mrcnn_model_writer::MRCNNModelDescription& model,
                       const std::string& name) {
    const std::string path = keys.folder() + "/" + name;
    // The key is that of kKeyName whatever the file is called, so a detector must be opened with
    // kKeyName. The same name again overwrites the earlier file.
    writeFile(path, qel::tools::mrcnn_model_writer::mrcnnModelBytes(model, TestKeys::key(kKeyName)));
    return path;
}

std::shared_ptr<imaget::ImageT> squarePicture(cv::Size size, cv::Rect square) {
    cv::Mat picture(size, CV_8UC3, cv::Scalar::all(20));
    // The region shares its pixels with picture, so setTo paints into it. The square must lie
    // inside the picture, or OpenCV throws.
    picture(square).setTo(cv::Scalar::all(230));
    return imaget::fromMat(picture, false, true);
}

}  // namespace mask_rcnn_test
