#pragma once
// Readers of the two record kinds every module reads its sizes and weights from:
// the long storage record (label, count, int32 values) and the tensor record (label,
// dims, int32 sizes, float32 data). Values read from a file are checked before use:
// counts and sizes must be positive and every block must fit in what the stream holds.
#include <cstdint>
#include <vector>

namespace qel::utils::binaryio {
class bifstream;
}

namespace qel::cnn {

// Reads one long storage record; every value is positive.
void loadTorchLongStorage(utils::binaryio::bifstream& stream, std::vector<std::int64_t>& values);

// Reads one tensor record: its sizes and its data in file order. Returns the check value
// of the data bytes.
int loadTorchTensor(utils::binaryio::bifstream& stream, std::vector<std::int64_t>& sizes,
                    std::vector<float>& data);

}  // namespace qel::cnn
