#pragma once
// Shared helpers of the CNN tests: error capture, module records and layers built from them,
// seeded tensors.
#include "cnn/tensor.h"
#include "network_writer/network_writer.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace cnn_test {

using qel::tools::network_writer::ModuleRecord;
using qel::tools::network_writer::TensorRecord;

// The engine error's message of `action`, or "" when it throws nothing.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const qel::utils::rassert::Error& e) {
        return e.what();
    }
    return "";
}

inline ModuleRecord record(std::uint32_t tag, std::vector<std::int32_t> input, std::vector<std::int32_t> output,
                           std::vector<std::int32_t> fields = {}, std::vector<TensorRecord> tensors = {}) {
    ModuleRecord r;
    r.tag = tag;
    r.input_size = std::move(input);
    r.output_size = std::move(output);
    r.fields = std::move(fields);
    r.tensors = std::move(tensors);
    return r;
}

inline std::string bodyBytes(const ModuleRecord& r) {
    std::ostringstream out;
    qel::tools::network_writer::RecordWriter(out).moduleBody(r);
    return out.str();
}

// Builds a layer of class T from the body of `r`, as the factory would after the tag.
template <typename T, typename... Args>
std::unique_ptr<T> build(const ModuleRecord& r, Args... args) {
    std::istringstream in(bodyBytes(r));
    qel::utils::binaryio::bifstream stream(in);
    return std::make_unique<T>(stream, args...);
}

inline std::vector<float> randomValues(std::size_t count, unsigned seed, float low = -2.f, float high = 2.f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = distribution(generator);
    return values;
}

inline qel::cnn::Tensor tensorOf(const qel::cnn::Size& size, const std::vector<float>& values) {
    qel::cnn::Tensor t;
    t.resize(size);
    std::copy(values.begin(), values.end(), t.data());
    return t;
}

inline qel::cnn::Tensor randomTensor(const qel::cnn::Size& size, unsigned seed) {
    return tensorOf(size, randomValues(size.total(), seed));
}

inline std::vector<float> valuesOf(const qel::cnn::Tensor& t) {
    return std::vector<float>(t.data(), t.data() + t.size().total());
}

inline std::vector<std::int32_t> sizeOf(const qel::cnn::Size& s) {
    return {std::int32_t(s.channels), std::int32_t(s.rows), std::int32_t(s.cols)};
}

}  // namespace cnn_test
