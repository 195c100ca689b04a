/*
 * Builds model files for fitter tests and points the engine at them. Networks are put together as
 * trees of module records and turned into bytes; a temporary folder then stores them enciphered,
 * next to a key table and files of expected check values. The key of an id is recomputed from a
 * fixed seed wherever it is needed, so the table and the enciphered files agree. The table and
 * check value paths are set through free functions, so a second folder alive at the same time
 * would take them over from the first.
 */
#include "fitter/fitter_models.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "models/fitter_hashes.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "utils/binaryio/rc4.h"

namespace fitter_test {

namespace nw = qel::tools::network_writer;
namespace labels = qel::cnn::labels;

std::string sharedPath(const std::string& relative) {
    // The environment variable wins over the directory compiled in under the same name.
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

cv::Mat loadPhoto(const std::string& name) {
    const cv::Mat photo = cv::imread(sharedPath("data/photos/" + name), cv::IMREAD_COLOR);
    // imread reports a missing or unreadable file with an empty matrix, so the failure is turned
    // into an exception here.
    if (photo.empty()) throw std::runtime_error("missing photo " + name);
    return photo;
}

namespace {

std::vector<char> publicModel(const std::string& tflite) {
    std::ifstream file(sharedPath("models/mediapipe/" + tflite), std::ios::binary);
    std::vector<char> model{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that could not be opened also yields no bytes, so this one test covers missing and
    // empty files.
    if (model.empty()) throw std::runtime_error("missing model " + tflite);
    return model;
}

nw::ModuleRecord adapterOf(const std::string& tflite, const std::vector<std::int32_t>& in,
                           const std::vector<std::int32_t>& out) {
    return {labels::adapter_tflite, in, out, {}, {}, {}, publicModel(tflite)};
}

// 230 -> 228: (header 0 - 2, header 1, values 0 - 210 of output 0, the 15 of output 1).
nw::ModuleRecord irisTail() {
    // Weights are stored row by row, one row of 230 per output. Outputs 2 to 212 copy inputs 2 to
    // 212, and outputs 213 to 227 copy inputs 215 to 229. Inputs 213 and 214 are dropped, which
    // moves the last block two places forward; the bias of -2 lowers the first header value to
    // match.
    std::vector<float> weights(228 * 230, 0.f), bias(228, 0.f);
    weights[0 * 230 + 0] = 1.f;
    bias[0] = -2.f;
    weights[1 * 230 + 1] = 1.f;
    for (int i = 0; i < 211; ++i) weights[(2 + i) * 230 + 2 + i] = 1.f;
    for (int i = 0; i < 15; ++i) weights[(213 + i) * 230 + 215 + i] = 1.f;
    return {labels::linear, {230, 1, 1}, {228, 1, 1}, {230, 228}, {{{228, 230}, weights}, {{228}, bias}}, {}, {}};
}

}  // namespace

std::string meshNetwork() {
    return networkOf({3, 192, 192}, {1405, 1, 1}, {adapterOf("face_landmark.tflite", {3, 192, 192}, {1405, 1, 1})});
}

std::string irisNetwork() {
    return networkOf({3, 64, 64}, {228, 1, 1}, {adapterOf("iris_landmark.tflite", {3, 64, 64}, {230, 1, 1}), irisTail()});
}

std::string networkOf(const std::vector<std::int32_t>& input, const std::vector<std::int32_t>& output,
                      const std::vector<nw::ModuleRecord>& children) {
    return nw::networkBytes({labels::sequential, input, output, {}, {}, children, {}});
}

std::string probeNetwork(const std::vector<std::int32_t>& input, int offset, int length, const std::vector<int>& picks,
                         const std::vector<float>& bias) {
    // For an input of {3, 64, 64} the flattened length is 12288.
    const int total = input[0] * input[1] * input[2];
    const int outputs = static_cast<int>(bias.size());
    nw::ModuleRecord view{labels::view, input, {total, 1, 1}, {}, {}, {}, {}};
    nw::ModuleRecord narrow{labels::narrow, {total, 1, 1}, {length, 1, 1}, {offset, length}, {}, {}, {}};
    std::vector<float> weights(static_cast<std::size_t>(outputs) * length, 0.f);
    // A negative pick leaves its row at zero, so that output is the bias whatever the input.
    // picks.at throws if there are fewer picks than biases.
    for (int o = 0; o < outputs; ++o)
        if (picks.at(o) >= 0) weights[static_cast<std::size_t>(o) * length + picks[o]] = 1.f;
    nw::ModuleRecord linear{labels::linear, {length, 1, 1}, {outputs, 1, 1}, {length, outputs},
                            {{{outputs, length}, weights}, {{outputs}, bias}}, {}, {}};
    return networkOf(input, {outputs, 1, 1}, {view, narrow, linear});
}

std::int32_t networkHash(const std::string& plain_network) {
    std::istringstream in(plain_network);
    // The value comes from loading the plain bytes as a network, so malformed bytes fail here too.
    return qel::cnn::loadNetwork(in, {})->hash();
}

ModelFolder::ModelFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vultex-fitter-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so pattern holds the real
    // folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    folder_ = pattern;
    std::vector<qel::models::ModelKey> keys;
    // The table is written once with ids 0 to 2; a model installed under another id would have no
    // key in it.
    for (int id = 0; id < 3; ++id) keys.push_back({"fitter-" + std::to_string(id), key(id)});
    qel::models::writeModelKeyTable(path("keys"), keys);
    qel::models::setModelKeyTablePath(path("keys"));
    // Writes a first file of check values, so that path leads into this folder before anything is
    // installed.
    setExpectedHash(0, 0);
}

ModelFolder::~ModelFolder() {
    // Both paths are changed before the files they name are deleted.
    qel::models::setModelKeyTablePath("");
    qel::models::setFitterHashesPath("");
    std::filesystem::remove_all(folder_);
}

std::string ModelFolder::key(int fitter_id) const {
    // mt19937 gives the same sequence for the same seed, so repeated calls return the same 128
    // bytes and no key has to be stored.
    std::mt19937 random(0x5eed + fitter_id);
    std::string bytes(128, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

void ModelFolder::setExpectedHash(int fitter_id, std::int32_t hash) {
    hashes_[fitter_id] = hash;
    // The counter gives each call a new file holding the whole map, so check values set earlier
    // for other ids are carried along.
    const std::string file = path("fitter_hashes_" + std::to_string(hash_files_++));
    qel::models::writeFitterHashes(file, hashes_);
    qel::models::setFitterHashesPath(file);
}

std::string ModelFolder::install(int fitter_id, const std::string& plain_network, const std::string& name) {
    std::string bytes = plain_network;
    const std::string k = key(fitter_id);
    // RC4 XORs the data with a key stream, so the length stays the same and the bytes can be
    // overwritten in place.
    qel::utils::binaryio::Rc4Cipher(k.size(), reinterpret_cast<const unsigned char*>(k.data()))
        .apply(reinterpret_cast<const unsigned char*>(bytes.data()), reinterpret_cast<unsigned char*>(bytes.data()),
               bytes.size());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path(name), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    setExpectedHash(fitter_id, networkHash(plain_network));
    return path(name);
}

}  // namespace fitter_test
