// Network files of the engine's layer format through loadNetwork, then one forward pass on a
// zero input when the input is small. The first byte chooses the reader: odd for the keyed
// (enciphered) reader under a fixed test key, even for the plain stream; the rest is the file.
#include <istream>
#include <streambuf>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "config/runtime_settings.h"
#include "cnn/tensor.h"
#include "cnn/workspace.h"
#include "fuzz/fuzz_support.h"
#include "network_writer/network_writer.h"
#include "utils/binaryio/binaryio.h"

namespace {

namespace nw = qel::tools::network_writer;
namespace labels = qel::cnn::labels;

const std::vector<unsigned char> kTestKey(128, 0x5a);  // a test key, not a model key
constexpr std::uint64_t kMaxForwardValues = 1 << 16;

// A read-only stream over the input that can seek, as a model file can.
struct InputBuffer : std::streambuf {
    InputBuffer(const std::uint8_t* data, std::size_t size) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        char* target = (dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr()) + offset;
        if (target < eback() || target > egptr()) return pos_type(off_type(-1));
        setg(eback(), target, egptr());
        return pos_type(target - eback());
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }
};

std::string smallNetwork(const std::vector<unsigned char>& key) {
    const int n = 2 * 3 * 3;
    nw::ModuleRecord view{labels::view, {2, 3, 3}, {n, 1, 1}, {}, {}, {}, {}};
    nw::ModuleRecord linear{labels::linear, {n, 1, 1}, {4, 1, 1}, {n, 4},
                            {{{4, n}, std::vector<float>(4 * n, 0.25f)}, {{4}, {1, 2, 3, 4}}}, {}, {}};
    nw::ModuleRecord relu{labels::relu, {4, 1, 1}, {4, 1, 1}, {}, {}, {}, {}};
    nw::ModuleRecord root{labels::sequential, {2, 3, 3}, {4, 1, 1}, {}, {}, {view, linear, relu}, {}};
    return nw::networkBytes(root, key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vultex_fuzz::writeSeedsIfAsked({{"plain", std::string(1, '\0') + smallNetwork({})},
                                    {"keyed", std::string(1, '\1') + smallNetwork(kTestKey)}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    vultex_fuzz::refusalsAllowed([&] {
        InputBuffer buffer(data + 1, size - 1);
        std::istream stream(&buffer);
        const qel::cnn::RuntimeSettings settings;
        cv::Ptr<qel::cnn::Module> network;
        if (data[0] & 1) {
            qel::utils::binaryio::bifstream keyed(stream, kTestKey.size(), kTestKey.data());
            network = qel::cnn::loadNetwork(keyed, settings);
        } else {
            network = qel::cnn::loadNetwork(stream, settings);
        }
        if (!network || network->input_size().total() > kMaxForwardValues ||
            network->output_size().total() > kMaxForwardValues)
            return;
        qel::cnn::Workspace workspace;
        qel::cnn::Tensor input, output;
        input.resize(network->input_size(), &workspace);
        std::fill(input.data(), input.data() + network->input_size().total(), 0.f);
        network->forward(input, output, &workspace);
    });
    return 0;
}
