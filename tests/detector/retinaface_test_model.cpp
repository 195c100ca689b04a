/*
 * Builds complete model files in memory for the detector tests and puts bytes on disk for as long
 * as a test needs them. retinafaceFileBytes writes a parameter block and then a network record,
 * whose .tflite model is assembled level by level from single convolutions. Both halves are made
 * from the same RetinafaceFile, so the strides in the block match the cells of the model's
 * outputs. TempFile then gives such bytes a path.
 */
#include "detector/retinaface_test_model.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "detector/test_model_keys.h"
#include "network_writer/network_writer.h"
#include "support/tflite_model_writer.h"

namespace detector_test {
namespace {

using qel::tflite::format::BuiltinOptions;
using qel::tflite::format::Padding;

// One level's three outputs (scores, boxes, points) from the image tensor `in`.
std::array<int, 3> levelOutputs(qel::tflite::testing::ModelWriter& w, int in, int level, int stride, const RetinafaceFile& file) {
    // With VALID padding and a filter as wide as its stride, the blocks tile the input without
    // overlap: 64 pixels give 8, 4 and 2 cells a side at strides 8, 16 and 32.
    const int cells = 64 / stride;
    const std::string name = "level" + std::to_string(level);
    const float tap = 0.1f / float(stride * stride);
    std::array<int, 3> outputs{};
    const int channels[3] = {4, 8, 20};
    for (int part = 0; part < 3; ++part) {
        const int c = channels[part];
        std::vector<float> weights(std::size_t(c) * stride * stride * 3, 0.f), bias(std::size_t(c), 0.f);
        if (part == 0) {
            // Filters are laid out by output channel, row, column, input channel, so the start
            // skips score channels 0 and 1 and the step of 3 touches red alone. The taps sum to
            // 0.1: a white block gives 25.5 - 12.75 = 12.75.
            for (int k = 0; k < stride * stride; ++k) weights[std::size_t(2) * stride * stride * 3 + std::size_t(k) * 3] = tap;
            bias[2] = -12.75f;
            bias[3] = -100.f;
        } else if (part == 1) {
            bias[3] = file.height_offset;
        } else {
            for (int k = 0; k < 10; ++k) bias[std::size_t(k)] = file.point_offsets[std::size_t(k)];
        }
        const std::string id = name + "_" + std::to_string(part);
        const int filter = w.floatConstant(id + "_w", {c, stride, stride, 3}, weights);
        const int b = w.floatConstant(id + "_b", {c}, bias);
        outputs[part] = w.floatTensor(id, {1, cells, cells, c});
        w.op(qel::tflite::kConv2D, {in, filter, b}, {outputs[part]}, BuiltinOptions::Conv2DOptions,
             qel::tflite::format::CreateConv2DOptions(w.fbb(), Padding::VALID, stride, stride).Union());
    }
    return outputs;
}

std::vector<char> network(const RetinafaceFile& file) {
    qel::tflite::testing::ModelWriter w;
    const int in = w.floatTensor("image", {1, 64, 64, 3});
    std::vector<int> by_slot;
    for (int level = 0; level < 3; ++level)
        for (int out : levelOutputs(w, in, level, file.strides[std::size_t(level)], file)) by_slot.push_back(out);
    // Model output i is the tensor of slot output_order[i] (slots out of range: slot 0).
    std::vector<int> outputs;
    // by_slot is indexed by level * 3 + part, so in the default order output 0 is slot 4, the
    // boxes of level 1. The fallback only keeps the index in range; the parameter block still
    // carries the slot as given.
    for (std::int32_t slot : file.output_order) outputs.push_back(by_slot[slot >= 0 && slot < 9 ? slot : 0]);
    return w.finish({in}, outputs);
}

// Together with the process id this keeps the names apart when several files or test processes
// exist at once.
std::atomic<int> temp_serial{0};

}  // namespace

std::string retinafaceFileBytes(const RetinafaceFile& file, const std::string& key_name) {
    using namespace qel::tools::network_writer;
    std::ostringstream out;
    RecordWriter writer(out, testKey(key_name));
    writer.int32(0x6ce70cfa);
    for (std::int32_t format : {3, 5, 3}) writer.int32(format);
    for (std::int32_t stride : file.strides) {
        writer.int32(stride);
        writer.int32(file.anchor_count);
        // Both anchors get the same box, so it is the score bias that tells them apart.
        for (std::int32_t anchor = 0; anchor < 2; ++anchor)
            for (std::int32_t corner : {0, 0, stride - 1, stride - 1}) writer.int32(corner);
    }
    writer.int32(file.min_face_size);
    writer.int32(file.max_face_size);
    writer.int32(file.start_face_size);
    writer.float32(file.scale_step);
    writer.int32(std::int32_t(file.output_order.size()));
    for (std::int32_t slot : file.output_order) writer.int32(slot);
    writer.int32(std::int32_t(0xe5bb47c3));
    ModuleRecord adapter;
    adapter.tag = qel::cnn::labels::adapter_tflite;
    adapter.input_size = {3, 64, 64};
    adapter.output_size = {1, 1, 1};
    adapter.model = network(file);
    ModuleRecord root;
    root.tag = qel::cnn::labels::sequential;
    root.input_size = adapter.input_size;
    root.output_size = adapter.output_size;
    root.children = {adapter};
    writer.network(root);
    return out.str();
}

TempFile::TempFile(const std::string& bytes, const std::string& tag)
    : path((std::filesystem::temp_directory_path() /
            ("vultex_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(temp_serial++)))
               .string()) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TempFile::~TempFile() { std::remove(path.c_str()); }

}  // namespace detector_test
