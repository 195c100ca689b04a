#pragma once
// The record body of a TensorFlow Lite adapter module, as network files store it.
#include "cnn/labels.h"
#include "cnn/size.h"
#include "cnn/tflite/model_check_values.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tflite_test {

inline void putInt(std::string& out, std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Two size records, the model and its check values (changed by `tamper` when given).
inline std::string adapterRecord(const qel::cnn::Size& in, const qel::cnn::Size& out, const std::vector<char>& model,
                                 const std::function<void(std::array<std::int32_t, 4>&)>& tamper = nullptr) {
    std::string r;
    for (const qel::cnn::Size& s : {in, out}) {
        putInt(r, std::int32_t(qel::cnn::labels::torch_long_storage));
        putInt(r, 3);
        putInt(r, std::int32_t(s.channels));
        putInt(r, std::int32_t(s.rows));
        putInt(r, std::int32_t(s.cols));
    }
    putInt(r, std::int32_t(model.size()));
    r.append(model.data(), model.size());
    auto checks = qel::cnn::tflite_common_details::modelCheckValues(model.data(), model.size());
    if (tamper) tamper(checks);
    for (std::int32_t c : checks) putInt(r, c);
    return r;
}

}  // namespace tflite_test
