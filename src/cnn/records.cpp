/*
 * Parses the two record kinds of a network stream and refuses a malformed one before memory is
 * sized from its numbers. Both readers take the label, a dimension count and that many int32 sizes
 * in turn; the tensor reader then goes on to the float data.
 */
#include "cnn/records.h"

#include "cnn/labels.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <limits>

namespace qel::cnn {

using utils::binaryio::loadIntBin;

void loadTorchLongStorage(utils::binaryio::bifstream& stream, std::vector<std::int64_t>& values) {
    QEL_ASSERT(loadIntBin(stream) == (int32_t) labels::torch_long_storage, 0x00000000);
    const std::int32_t dim = loadIntBin(stream);
    QEL_ASSERT(dim > 0, 0x00000000);
    // The count is widened to 64 bits before the multiplication, so a large one cannot wrap. The
    // test comes before the resize, so a corrupt count fails without a huge allocation.
    utils::binaryio::requireReadable(stream, std::uint64_t(dim) * sizeof(std::int32_t));
    std::vector<std::int64_t>& sizes = values;
    sizes.resize(size_t(dim));
    for (size_t i = 0; i < sizes.size(); ++i) {
        sizes[i] = loadIntBin(stream);
        QEL_ASSERT(sizes[i] > 0, 0x00000000);
    }
}

int loadTorchTensor(utils::binaryio::bifstream& stream, std::vector<std::int64_t>& tensor_sizes,
                    std::vector<float>& data) {
    QEL_ASSERT(loadIntBin(stream) == (int32_t) labels::torch_tensor, 0x00000000);
    const std::int32_t dim = loadIntBin(stream);
    QEL_ASSERT(dim > 0, 0x00000000);
    utils::binaryio::requireReadable(stream, std::uint64_t(dim) * sizeof(std::int32_t));
    tensor_sizes.resize(size_t(dim));
    std::int64_t count = 1;
    constexpr std::int64_t max_count = std::numeric_limits<std::int32_t>::max();
    for (size_t i = 0; i < tensor_sizes.size(); ++i) {
        tensor_sizes[i] = loadIntBin(stream);
        QEL_ASSERT(tensor_sizes[i] > 0, 0x00000000);
        // Dividing the limit keeps the product from overflowing: with count 65536 and a next size
        // of 32768, the quotient is 65535 and the record is refused.
        QEL_ASSERT(count <= max_count / tensor_sizes[i], 0x3b9d5e10);
        count *= tensor_sizes[i];
    }
    utils::binaryio::requireReadable(stream, std::uint64_t(count) * sizeof(float));
    data.resize(size_t(count));
    std::int32_t check_value = 0;
    utils::binaryio::loadFloatArrayBin(data.data(), std::int32_t(count), stream, &check_value);
    return check_value;
}

}  // namespace qel::cnn
