/*
 * Opens one attribute network through a decoding stream keyed by its model name and runs it on
 * plain float arrays. The constructor finds the key, opens the file, loads the network and pins
 * its input size, which run then relies on when it copies from a bare pointer.
 */
#include "estimators/face_attributes/attribute_network.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "inference/network/load_network.h"
#include "config/runtime_settings.h"
#include "cnn/tensor.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"
#include "utils/rassert/reading_error.h"

namespace qel::faceattributes {

AttributeNetwork::AttributeNetwork(const std::string& path, const std::string& model_name,
                                   const cnn::RuntimeSettings& settings, std::uint32_t file_error_code,
                                   const cnn::Size& input, std::uint32_t input_code) {
    // Just these two names are looked up; another name leaves the key empty and fails on the next
    // assertion, before the file is touched.
    const bool known = model_name == "masked_face" || model_name == "eyes_openness_v2";
    const auto key = known ? models::findModelKey(model_name) : std::nullopt;
    QEL_ASSERT_BARE(key.has_value(), 0x5134357a);
    std::ifstream file(path, std::ios::binary);
    utils::binaryio::bifstream bfile(file, key->size(), reinterpret_cast<const unsigned char*>(key->data()));
    if (!(file.is_open() && bfile.good()))
        throw utils::rassert::Error(
            static_cast<std::int32_t>(file_error_code),
            "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the file: " + path +
                ". System error description: " + std::strerror(errno) + ". \"\") Error code: " +
                utils::rassert::formatCode(file_error_code) + ".");
    _network = utils::rassert::reading(path, 0x5134357b, [&] { return cnn::loadNetwork(bfile, settings); });
    // run takes no length, so this check is what tells a caller how many floats its buffer must
    // hold.
    QEL_ASSERT_EXPLAINED(_network->input_size() == input, input_code,
                         "the network of " + model_name + " takes another input size", "");
}

float AttributeNetwork::run(const float* input) {
    cnn::Tensor in, out;
    // The input tensor draws on the same pool that forward uses, which is why run is not const.
    in.resize(_network->input_size(), &_pool);
    std::copy_n(input, _network->input_size().total(), in.data());
    _network->forward(in, out, &_pool);
    return out.data()[0];
}

// run does not make this check itself; its result has to be passed here separately.
void requireFiniteOutput(float value) {
    QEL_ASSERT_EXPLAINED(std::isfinite(value), 0x2f6b0d41, "the attribute network gave a value that is not a number", "");
}

}  // namespace qel::faceattributes
