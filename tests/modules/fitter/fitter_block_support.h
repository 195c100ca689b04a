#pragma once
// What the fitter blocks' tests share: a network stand-in of set outputs that keeps its last
// input, the Contexts of a caller and the parts of a TDDFA parameter block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "inference/server/inference_session.h"
#include "inference/server/processing_server.h"

namespace fitter_block_test {

using qel::data::context::v2::Context;

// A network stand-in over [1, channels, side, side] whose outputs are set by the test.
class ConstantSession : public qel::inference::InferenceSession {
public:
    ConstantSession(std::vector<float> values, long long channels, long long side)
        : InferenceSession({{1, channels, side, side}}, {false}, {{1, (long long)values.size()}}),
          values(std::move(values)),
          input_count(std::size_t(channels * side * side)) {}
    qel::inference::ByteBuffer infer(const std::vector<void*>& inputs) override {
        ++runs;
        const auto* in = static_cast<const float*>(inputs.at(0));
        last_input.assign(in, in + input_count);
        auto out = qel::inference::allocateBytes(sizeof(float) * values.size());
        std::memcpy(out.get(), values.data(), sizeof(float) * values.size());
        return out;
    }
    std::vector<float> values;
    std::size_t input_count;
    std::vector<float> last_input;
    int runs = 0;
};

// A case of network outputs a fitter refuses, with the code it refuses them with.
struct RefusedOutputs {
    const char* name;
    std::vector<float> outputs;
    std::uint32_t code;
};

inline std::shared_ptr<qel::inference::ProcessingServer> serverOf(std::shared_ptr<ConstantSession> session) {
    return std::make_shared<qel::inference::ProcessingServer>(std::move(session));
}

inline Context imageContext(const cv::Mat& image) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    return ctx;
}

inline Context boxObject(double x1, double y1, double x2, double y2) {
    return Context::createObject({{"bbox", Context::createArray({Context(x1), Context(y1), Context(x2), Context(y2)})}});
}

inline std::vector<double> proj(const Context& point) {
    std::vector<double> values;
    for (std::size_t k = 0; k < point.at("proj").size(); ++k)
        values.push_back(point.at("proj")[std::int64_t(k)].get<double>());
    return values;
}

// The TDDFA parameter block. A mean shape whose point i is (i, 2i, 3 - i), bases of small values.
inline std::vector<float> meanShape() {
    std::vector<float> v;
    for (int i = 0; i < 68; ++i) v.insert(v.end(), {float(i), float(2 * i), float(3 - i)});
    return v;
}

// The values as a part; `count` stored in place of their byte count when given.
inline std::string part(const std::vector<float>& values, std::optional<std::int32_t> count = std::nullopt) {
    const std::int32_t bytes = count ? *count : std::int32_t(values.size() * sizeof(float));
    std::string out(4, '\0');
    std::memcpy(&out[0], &bytes, 4);
    return out + std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// The five parts for a network of `p` outputs: scales 1, offsets 0.
inline std::vector<std::string> parameterParts(std::size_t p) {
    return {part(meanShape()), part(std::vector<float>(204 * 40, 0.01f)), part(std::vector<float>(204 * 10, -0.02f)),
            part(std::vector<float>(p, 1.f)), part(std::vector<float>(p, 0.f))};
}

inline std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

}  // namespace fitter_block_test
