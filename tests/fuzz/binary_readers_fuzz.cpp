// The typed readers of model and data files (load*Bin), plain and keyed, in an order the input
// chooses. Byte 0: bit 0 keyed, bit 1 a stream that cannot seek; bytes 1 to 8: eight reads
// (the low three bits of each pick the reader); the rest is the file. Array counts come from
// the file, as their callers read them, bounded as callers bound them.
#include <istream>
#include <sstream>
#include <streambuf>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "fuzz/fuzz_support.h"
#include "utils/binaryio/binaryio.h"

namespace {

namespace bio = qel::utils::binaryio;

const std::vector<unsigned char> kTestKey(16, 0xa5);  // a test key, not a model key

// A stream over the input that cannot seek, as a caller's pipe.
struct UnseekableBuffer : std::streambuf {
    UnseekableBuffer(const std::uint8_t* data, std::size_t size) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }
};

void readOne(int choice, bio::bifstream& in) {
    switch (choice) {
        case 0: bio::loadIntBin(in); break;
        case 1: bio::loadFloatBin(in); break;
        case 2: bio::loadCharBin(in); break;
        case 3: bio::loadStringBin(in); break;
        case 4: {
            cv::Mat m;
            bio::loadMatBin(m, in);
            break;
        }
        case 5:
        case 6: {
            const std::int32_t count = bio::loadIntBin(in);
            if (count < 0 || count > (1 << 16)) return;
            if (choice == 5) {
                std::vector<float> values(static_cast<std::size_t>(count));
                std::int32_t check = 0;
                bio::loadFloatArrayBin(values.data(), count, in, &check);
            } else {
                std::vector<double> values(static_cast<std::size_t>(count));
                bio::loadDoubleArrayBin(values.data(), count, in);
            }
            break;
        }
        default: in.remainingBytes(); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    UnseekableBuffer unseekable(data + 9, size - 9);
    std::istringstream seekable(vultex_fuzz::text(data + 9, size - 9));
    std::istream piped(&unseekable);
    std::istream& stream = (data[0] & 2) ? piped : static_cast<std::istream&>(seekable);
    bio::bifstream in = (data[0] & 1) ? bio::bifstream(stream, kTestKey.size(), kTestKey.data()) : bio::bifstream(stream);
    for (int i = 1; i <= 8; ++i) vultex_fuzz::refusalsAllowed([&] { readOne(data[i] & 7, in); });
    return 0;
}
