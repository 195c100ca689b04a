#pragma once
// An inference session of one input and one output whose runs give set values, one list per run
// in turn (the last list again when they run out); it keeps the input of every run.
#include <cstring>
#include <vector>

#include "inference/server/inference_session.h"

namespace estimation_test {

class SetOutputSession : public qel::inference::InferenceSession {
public:
    SetOutputSession(std::vector<long long> input, bool dynamic, std::vector<long long> output,
                     std::vector<std::vector<float>> runs)
        : InferenceSession({std::move(input)}, {dynamic}, {std::move(output)}), _runs(std::move(runs)) {}

    qel::inference::ByteBuffer infer(const std::vector<void*>& inputs) override {
        std::size_t count = 1;
        for (const long long d : _inputs[0]) count *= std::size_t(d);
        const auto* values = static_cast<const float*>(inputs.at(0));
        given.emplace_back(values, values + count);
        const std::vector<float>& out = _runs.at(std::min(given.size() - 1, _runs.size() - 1));
        auto bytes = qel::inference::allocateBytes(out.size() * sizeof(float));
        std::memcpy(bytes.get(), out.data(), out.size() * sizeof(float));
        if (!_inputs[0].empty()) _outputs[0][0] = _inputs[0][0];  // the batch of the run
        return bytes;
    }

    std::vector<std::vector<float>> given;

private:
    std::vector<std::vector<float>> _runs;
};

}  // namespace estimation_test
