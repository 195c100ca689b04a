/*
 * Loads a network through three overloads that feed one another: the path version opens a file,
 * the stream version wraps it in a binary reader, and the reader version hands over to
 * readNetwork.
 */
#include "inference/network/load_network.h"

#include "inference/network/module_factory.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"
#include "utils/rassert/reading_error.h"

#include <fstream>

namespace qel::cnn {

cv::Ptr<Module> loadNetwork(const std::string& path, const RuntimeSettings& settings) {
    std::ifstream file(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x23192bcf, path, "");
    cv::Ptr<Module> network = utils::rassert::reading(
        path, 0x7a025c32, [&] { return loadNetwork(static_cast<std::istream&>(file), settings); });
    // Checked again after parsing, because a read past the end of the file leaves the stream in a
    // failed state; the network is then not returned.
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x7a025c31, path, "");
    file.close();
    return network;
}

cv::Ptr<Module> loadNetwork(std::istream& stream, const RuntimeSettings& settings) {
    utils::binaryio::bifstream reader(stream);
    return loadNetwork(reader, settings);
}

cv::Ptr<Module> loadNetwork(utils::binaryio::bifstream& stream, const RuntimeSettings& settings) {
    return readNetwork(stream, settings);
}

}  // namespace qel::cnn
