/*
 * Builds two enciphered block files by wrapping a given .tflite network, as raw bytes, in a
 * sequential network of records, and writes the pose label map. The pose path sends the planes
 * through a generated front model, the given network and a generated selection model; the glasses
 * path runs the given network and a one-weight Linear layer, then frames the result with a label,
 * a size and the band. Within a sequence the sizes must chain, each record's output being the next
 * one's input. Both builders refuse an empty key and load their own bytes again before returning
 * them.
 */
#include "model_set/tflite_block_files.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "network_writer/network_writer.h"
#include "network_writer/tflite_ops.h"
#include "utils/binaryio/binaryio.h"

namespace qel::tools::model_set {

// Entry k decides what output channel k of the pose file holds, so its order must stay that of the
// names in poseLabelMapJson. Each entry also indexes a row of the pick filter and must stay below
// kHeatmapPoints.
const std::array<int, 17> kPoseCocoPoints = {0, 2, 5, 7, 8, 11, 12, 13, 14, 15, 16, 23, 24, 25, 26, 27, 28};

namespace {

namespace nw = network_writer;
namespace labels = cnn::labels;
namespace tfl = qel::tflite;
using tfl::writer::ModelWriter;

// The square is 256 wide and the block gives 192 columns, so 32 are added on each side.
constexpr int kPoseSide = 256, kPosePad = (kPoseSide - kPoseCols) / 2;
// One heatmap cell covers 256 / 64 = 4 input pixels, which makes the block's 192 columns 48
// heatmap columns.
constexpr int kHeatmapSide = 64, kHeatmapPoints = 39, kHeatmapCols = kPoseCols / 4;
constexpr double kPoseMean[3] = {0.485, 0.456, 0.406};
constexpr double kPoseDeviation[3] = {0.229, 0.224, 0.225};

// The network read back through the engine's reader, with the sizes it was written with.
void readBack(const std::string& bytes, const std::vector<unsigned char>& key, const cnn::Size& input, const cnn::Size& output) {
    std::istringstream in(bytes);
    utils::binaryio::bifstream stream(in, key.size(), key.data());
    const cv::Ptr<cnn::Module> network = cnn::loadNetwork(stream, cnn::RuntimeSettings());
    // The sizes are compared after a full load, so this also shows that the reader accepts the
    // records and the key.
    if (network->input_size() != input || network->output_size() != output)
        throw std::runtime_error("a block network read back has other sizes than written");
    // A remainder would mean that the reader took fewer bytes than the writer produced.
    if (stream.remainingBytes() != 0u) throw std::runtime_error("bytes are left after the block network");
}

// An empty list gives 1, and {1, 64, 64, 39} gives 159744. The product is held in 32 bits, as are
// the record sizes made from it.
std::int32_t elements(const std::vector<int>& dims) {
    std::int32_t n = 1;
    for (const int d : dims) n *= d;
    return n;
}

}  // namespace

std::string poseLabelMapJson() {
    static const char* const names[17] = {"nose",        "left_eye",     "right_eye",      "left_ear",      "right_ear",
                                          "left_shoulder", "right_shoulder", "left_elbow",  "right_elbow",   "left_wrist",
                                          "right_wrist", "left_hip",     "right_hip",      "left_knee",     "right_knee",
                                          "left_ankle",  "right_ankle"};
    std::string json = "{";
    // The separator goes before every entry but the first, which leaves no trailing comma for a
    // JSON parser to reject.
    for (int i = 0; i < 17; ++i) json += std::string(i ? ", " : "") + "\"" + std::to_string(i) + "\": \"" + names[i] + "\"";
    return json + "}\n";
}

std::vector<char> poseFrontTflite() {
    namespace format = tfl::format;
    ModelWriter w;
    const int input = w.floatTensor("planes", {1, kPoseRows, kPoseCols, 3});
    const int rgb = w.floatTensor("rgb", {1, kPoseRows, kPoseCols, 3});
    const int output = w.floatTensor("pose_input", {1, kPoseSide, kPoseSide, 3});
    // Output channel c (R, G, B) = plane 2 - c, which the block normalised with the values of
    // index 2 - c, times that deviation plus that mean.
    std::vector<float> filter(9, 0.f), bias(3);
    for (int c = 0; c < 3; ++c) {
        // Row c of the 3 x 3 filter has one weight. For c = 0 it is entry 2, 0.225, with bias
        // 0.406, so the first output channel is plane 2 * 0.225 + 0.406.
        filter[std::size_t(c * 3 + 2 - c)] = float(kPoseDeviation[2 - c]);
        bias[std::size_t(c)] = float(kPoseMean[2 - c]);
    }
    tfl::writer::conv2D(w, input, w.floatConstant("unnormalise", {3, 1, 1, 3}, filter), w.floatConstant("means", {3}, bias),
                        rgb, false, 1, false);
    // Padding follows the convolution so that the added columns are 0 in the 0..1 range; zeros
    // added before it would come out as the channel means. Only the third axis grows, 32 + 192 +
    // 32 = 256.
    w.op(tfl::kPad, {rgb, w.intConstant("pads", {4, 2}, {0, 0, 0, 0, kPosePad, kPosePad, 0, 0})}, {output},
         format::BuiltinOptions::PadOptions, format::CreatePadOptions(w.fbb()).Union());
    return w.finish({input}, {output});
}

std::string glassesBlockFileBytes(const std::vector<char>& glasses_tflite, const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    const std::vector<std::int32_t> input = {3, kGlassesRows, kGlassesCols}, output = {1, 1, 1};
    const nw::ModuleRecord network{labels::adapter_tflite, input, output, {}, {}, {}, glasses_tflite};
    // One weight of -1 and the offset as bias: an output of -2 becomes 2 - 0.938 = 1.062, and an
    // output of 0 becomes -0.938.
    const nw::ModuleRecord score{labels::linear, output, output, {1, 1}, {{{1, 1}, {-1.f}}, {{1}, {kGlassesOffset}}}, {}, {}};
    // No key is passed here, because the network's bytes go through the keyed writer below with
    // the rest of the frame. The pose file has no frame and hands its key to networkBytes
    // directly.
    const std::string model = nw::networkBytes({labels::sequential, input, output, {}, {}, {network, score}, {}});
    std::ostringstream out;
    nw::RecordWriter writer(out, key);
    writer.int32(static_cast<std::int32_t>(0x8034dbe2));
    // The size precedes the network, so the network has to be serialised in full before the frame
    // is begun.
    writer.int32(static_cast<std::int32_t>(model.size()));
    writer.bytes(model.data(), model.size());
    writer.floats({std::begin(kGlassesBand), std::end(kGlassesBand)});
    const std::string bytes = out.str();
    // Read back: the frame, the network of the sizes written, the band, nothing more.
    std::istringstream in(bytes);
    utils::binaryio::bifstream stream(in, key.size(), key.data());
    if (utils::binaryio::loadIntBin(stream) != static_cast<std::int32_t>(0x8034dbe2) ||
        utils::binaryio::loadIntBin(stream) != static_cast<std::int32_t>(model.size()))
        throw std::runtime_error("the glasses block file's frame reads back otherwise");
    const cv::Ptr<cnn::Module> read = cnn::loadNetwork(stream, cnn::RuntimeSettings());
    if (read->input_size() != cnn::Size{3, kGlassesRows, kGlassesCols} || read->output_size() != cnn::Size{1, 1, 1})
        throw std::runtime_error("the glasses block network reads back with other sizes");
    float band[6];
    utils::binaryio::loadFloatArrayBin(band, 6, stream);
    // The floats are stored in binary, so exact equality is the right test, and the band must be
    // the last thing in the stream.
    if (!std::equal(std::begin(band), std::end(band), std::begin(kGlassesBand)) || stream.remainingBytes() != 0u)
        throw std::runtime_error("the glasses block file's band reads back otherwise");
    return bytes;
}

std::string poseBlockFileBytes(const std::vector<char>& pose_tflite, const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    // The network's outputs, in its order, reach the next record as their element counts
    // followed by their values; the heatmaps are the fourth.
    const std::vector<std::vector<int>> outputs = {{1, 195}, {1, 1}, {1, 256, 256, 1}, {1, 64, 64, 39}, {1, 117}};
    // Both offsets start at 5, past the five element counts that precede the values.
    std::int32_t values = std::int32_t(outputs.size()), heatmaps_at = values;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Only the three outputs before the heatmaps are added: 5 + 195 + 1 + 65536 = 65737 is
        // where the heatmaps begin, and the whole record has 225598 values. The 3 here and the
        // outputs[3] below must change together if the list is reordered.
        if (i < 3) heatmaps_at += elements(outputs[i]);
        values += elements(outputs[i]);
    }
    ModelWriter w;
    const int all = w.floatTensor("outputs", {1, 1, 1, values});
    const int flat = w.floatTensor("heatmaps_flat", {1, 1, 1, elements(outputs[3])});
    const int maps = w.floatTensor("heatmaps", {1, kHeatmapSide, kHeatmapSide, kHeatmapPoints});
    const int columns = w.floatTensor("columns", {1, kHeatmapSide, kHeatmapCols, kHeatmapPoints});
    const int coco = w.floatTensor("coco", {1, kHeatmapSide, kHeatmapCols, 17});
    // Takes the 159744 heatmap values out of the joined record; the 117 values of the last output
    // stay behind them.
    w.op(tfl::kSlice,
         {all, w.intConstant("at", {4}, {0, 0, 0, heatmaps_at}), w.intConstant("count", {4}, {1, 1, 1, elements(outputs[3])})},
         {flat});
    w.op(tfl::kReshape, {flat, w.intConstant("shape", {4}, {1, kHeatmapSide, kHeatmapSide, kHeatmapPoints})}, {maps});
    // The 32 padded input columns are 8 heatmap columns, so the slice keeps columns 8 to 55 and
    // cuts away what lies over the front's padding.
    const int pad_cols = kPosePad / 4;
    w.op(tfl::kSlice,
         {maps, w.intConstant("from", {4}, {0, 0, pad_cols, 0}),
          w.intConstant("extent", {4}, {1, kHeatmapSide, kHeatmapCols, kHeatmapPoints})},
         {columns});
    // A 1 x 1 convolution that copies each COCO point's heatmap (one weight of 1 per output).
    std::vector<float> pick(std::size_t(17 * kHeatmapPoints), 0.f);
    // Row k has 39 weights, one per network point. For k = 1 the point is 2, so the 1 goes to
    // index 39 + 2 = 41.
    for (std::size_t k = 0; k < 17; ++k) pick[k * kHeatmapPoints + std::size_t(kPoseCocoPoints[k])] = 1.f;
    tfl::writer::conv2D(w, columns, w.floatConstant("pick", {17, 1, 1, kHeatmapPoints}, pick),
                        w.floatConstant("zeros", {17}, std::vector<float>(17, 0.f)), coco, false, 1, false);
    const std::vector<char> selection = w.finish({all}, {coco});

    // Record sizes are channels, rows, columns, while the .tflite tensors are channels-last with a
    // batch axis in front.
    const std::vector<std::int32_t> input = {3, kPoseRows, kPoseCols}, padded = {3, kPoseSide, kPoseSide},
                                    joined = {values, 1, 1}, output = {17, kHeatmapSide, kHeatmapCols};
    const nw::ModuleRecord front{labels::adapter_tflite, input, padded, {}, {}, {}, poseFrontTflite()};
    const nw::ModuleRecord network{labels::adapter_tflite, padded, joined, {}, {}, {}, pose_tflite};
    const nw::ModuleRecord pick_record{labels::adapter_tflite, joined, output, {}, {}, {}, selection};
    const std::string bytes = nw::networkBytes({labels::sequential, input, output, {}, {}, {front, network, pick_record}, {}}, key);
    readBack(bytes, key, {3, std::uint64_t(kPoseRows), std::uint64_t(kPoseCols)}, {17, kHeatmapSide, kHeatmapCols});
    return bytes;
}

}  // namespace qel::tools::model_set
