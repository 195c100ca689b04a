/*
 * Builds the bytes of a two-network detector file whose answers are known beforehand. uldFileBytes
 * turns the `first` rows and then the `second` rows into a .tflite model through fixedRowsModel,
 * wraps the model in an adapter record inside a sequential record, and hands it to one
 * RecordWriter under the named test key. Both networks share the image size and row count of the
 * UldFile, and they are written in the order first, second.
 */
#include "detector/uld_test_model.h"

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

// The image's mean colour, then a 1 x 1 convolution with zero weights and the rows as biases.
std::vector<char> fixedRowsModel(const UldFile& file, const std::vector<UldRow>& rows) {
    // A prior's six values start at prior * 6, so prior 2 fills 12 to 17. The index is used as
    // given and must lie in 0 to priors - 1; a later row with the same prior overwrites an earlier
    // one.
    std::vector<float> values(std::size_t(file.priors) * 6, 0.f);
    for (const UldRow& r : rows) {
        float* v = &values[std::size_t(r.prior) * 6];
        v[0] = 1 - r.score;
        v[1] = r.score;
        v[2] = r.dx;
        v[3] = r.dy;
        v[4] = r.dw;
        v[5] = r.dh;
    }
    const int channels = static_cast<int>(values.size());
    qel::tflite::testing::ModelWriter w;
    const int in = w.floatTensor("image", {1, file.height, file.width, 3});
    const int axes = w.intConstant("axes", {2}, {1, 2});
    const int mean = w.floatTensor("mean", {1, 1, 1, 3});
    w.op(qel::tflite::kMean, {in, axes}, {mean}, BuiltinOptions::ReducerOptions,
         qel::tflite::format::CreateReducerOptions(w.fbb(), true).Union());
    // Zero weights cancel the mean colour, so output channel c is values[c]; the reshape below
    // then puts channel prior * 6 + k at row prior, column k.
    const int filter = w.floatConstant("rows_w", {channels, 1, 1, 3}, std::vector<float>(std::size_t(channels) * 3, 0.f));
    const int bias = w.floatConstant("rows_b", {channels}, values);
    const int conv = w.floatTensor("rows_conv", {1, 1, 1, channels});
    w.op(qel::tflite::kConv2D, {mean, filter, bias}, {conv}, BuiltinOptions::Conv2DOptions,
         qel::tflite::format::CreateConv2DOptions(w.fbb(), Padding::VALID, 1, 1).Union());
    const int shape = w.intConstant("rows_shape", {3}, {1, file.priors, 6});
    const int out = w.floatTensor("rows", {1, file.priors, 6});
    w.op(qel::tflite::kReshape, {conv, shape}, {out});
    return w.finish({in}, {out});
}

}  // namespace

std::string uldFileBytes(const UldFile& file, const std::string& key_name) {
    using namespace qel::tools::network_writer;
    std::ostringstream out;
    RecordWriter writer(out, testKey(key_name));
    // The records give sizes as channels, rows, columns, while the image tensor inside the model
    // is rows, columns, channels.
    const std::vector<std::int32_t> input = {3, file.height, file.width}, output = {6, file.priors, 1};
    for (const auto* rows : {&file.first, &file.second}) {
        ModuleRecord adapter{qel::cnn::labels::adapter_tflite, input, output, {}, {}, {}, fixedRowsModel(file, *rows)};
        writer.network(ModuleRecord{qel::cnn::labels::sequential, input, output, {}, {}, {adapter}, {}});
    }
    return out.str();
}

}  // namespace detector_test
