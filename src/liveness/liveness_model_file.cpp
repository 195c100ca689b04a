/*
 * Reads a known number of networks from one enciphered file. The model name is checked first, then
 * its key is looked up, the file is opened through the deciphering stream, and each network is
 * loaded and measured before the next.
 */
#include "liveness/liveness_model_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "inference/network/load_network.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel {

std::vector<cv::Ptr<cnn::Module>> loadLivenessNetworks(const std::string& path, const std::string& model_name,
                                                       const cnn::RuntimeSettings& settings, std::size_t count,
                                                       std::uint32_t open_code, const cnn::Size& input,
                                                       std::uint64_t min_outputs, std::uint32_t size_code) {
    const bool liveness = model_name == "liveness_2d_v2" || model_name == "ir_liveness_model";
    // The lookup is skipped for other names; an allowed name without a table entry ends in the
    // same error.
    const auto key = liveness ? models::findModelKey(model_name) : std::nullopt;
    QEL_ASSERT_BARE(key.has_value(), 0x6cd229d5);
    // Cleared so that the message below does not report the error of some earlier call.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    utils::binaryio::bifstream bfile(file, key->size(), reinterpret_cast<const unsigned char*>(key->data()));
    if (!(file.is_open() && bfile.good()))
        throw utils::rassert::Error(
            static_cast<std::int32_t>(open_code),
            "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the file: " + path +
                ". System error description: " + std::strerror(errno) + ". \"\") Error code: " +
                utils::rassert::formatCode(open_code) + ".");
    std::vector<cv::Ptr<cnn::Module>> networks;
    for (std::size_t i = 0; i < count; ++i) {
        // The networks share one stream, so each load starts where the previous one stopped.
        networks.push_back(cnn::loadNetwork(bfile, settings));
        const cnn::Module& network = *networks.back();
        // The input must match exactly, the outputs may exceed the minimum: with min_outputs 2, a
        // network giving 3 passes and one giving 1 fails.
        QEL_ASSERT_EXPLAINED(network.input_size() == input && network.output_size().total() >= min_outputs, size_code,
                             "the network of " + model_name + " has other sizes than the model needs", "");
    }
    return networks;
}

}  // namespace qel
