#pragma once
// An inference session whose runs are scripted: each output value is the first input value
// plus its position, the batch taken from the current input shape; it counts its runs.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/server/inference_session.h"
#include "support/engine_error.h"

namespace modules_test {

class ScriptedSession : public qel::inference::InferenceSession {
public:
    ScriptedSession(bool dynamic, long long outputs_per_entry = 2)
        : InferenceSession({{1, 1, 1, 4}}, {dynamic}, {{1, outputs_per_entry}}), _per_entry(outputs_per_entry) {}

    qel::inference::ByteBuffer infer(const std::vector<void*>& inputs) override {
        ++runs;
        const long long batch = _inputs[0][0];
        batches.push_back(batch);
        auto out = qel::inference::allocateBytes(sizeof(float) * std::size_t(batch * _per_entry));
        auto* values = reinterpret_cast<float*>(out.get());
        const float first = *static_cast<const float*>(inputs.at(0));
        for (long long i = 0; i < batch * _per_entry; ++i) values[i] = first + float(i);
        _outputs = {{batch, _per_entry}};
        return out;
    }

    int runs = 0;
    std::vector<long long> batches;

private:
    long long _per_entry;
};


}  // namespace modules_test
