/*
 * Reads window parameters for max and average pooling and runs the matching kernel. Both layers
 * share one base, which parses the record, computes the output size and packs the window
 * description. A forward pass calls prepareOutput first, since the kernel needs the resized output
 * buffer and its size.
 */
#include "cnn/layers/pooling.h"

#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::cnn::meat_simd128 {

namespace {
// Paddings beyond this cannot come from a real network; it keeps the size arithmetic small.
constexpr std::int64_t kMaxPadding = std::int64_t{1} << 24;
}  // namespace

using utils::binaryio::loadIntBin;

SpatialPooling::SpatialPooling(utils::binaryio::bifstream& stream, bool padded) {
    read_sizes(stream);
    QEL_ASSERT(input_size().channels == output_size().channels, 0x00000000);
    // The padding pair precedes the kernel fields in the stream, so reading it when it is absent
    // would shift every later field. Without it both paddings stay zero.
    if (padded) {
        _pad_row = loadIntBin(stream);
        _pad_col = loadIntBin(stream);
        QEL_ASSERT(_pad_row >= 0 && _pad_row <= kMaxPadding, 0x7c52e0a1);
        QEL_ASSERT(_pad_col >= 0 && _pad_col <= kMaxPadding, 0x35b8d4e6);
    }
    _kernel_rows = loadIntBin(stream);
    _kernel_cols = loadIntBin(stream);
    _d_row = loadIntBin(stream);
    _d_col = loadIntBin(stream);
    QEL_ASSERT(_kernel_rows > 0, 0x00000000);
    QEL_ASSERT(_kernel_cols > 0, 0x00000000);
    // The steps are divisors in prepareOutput, so zero has to be rejected here.
    QEL_ASSERT(_d_row > 0, 0x00000000);
    QEL_ASSERT(_d_col > 0, 0x00000000);
}

kernels::PoolingWindow SpatialPooling::window() const {
    return {_pad_row, _pad_col, _kernel_rows, _kernel_cols, _d_row, _d_col};
}

void SpatialPooling::prepareOutput(const Tensor& input, Tensor& output, Workspace* workspace) const {
    // Signed copies keep the size formula in signed arithmetic, where a subtraction cannot wrap to
    // a huge value.
    const std::int64_t input_rows = std::int64_t(input.size().rows);
    const std::int64_t input_cols = std::int64_t(input.size().cols);
    const std::int64_t kernel_rows = _kernel_rows;
    const std::int64_t kernel_cols = _kernel_cols;
    // The unpadded input itself must cover the window, even when padding would make up the
    // difference. This also keeps the numerators below from going negative.
    QEL_ASSERT(input_rows >= kernel_rows, 0x00000000);
    QEL_ASSERT(input_cols >= kernel_cols, 0x00000000);
    // The division rounds down, so a trailing part too short for a full step is dropped. For 224
    // rows, padding 1, kernel 3 and step 2: (224 + 2 - 3) / 2 + 1 = 111 + 1 = 112.
    const Size size{input.size().channels,
                    std::uint64_t((input_rows + 2 * _pad_row - kernel_rows) / _d_row + 1),
                    std::uint64_t((input_cols + 2 * _pad_col - kernel_cols) / _d_col + 1)};
    // The channel check, then the stored size, both before anything is allocated for the computed size.
    const std::uint64_t channels = size.channels;
    // Accepts fewer than 4 channels or a multiple of 4: 3 and 8 pass, 6 fails.
    QEL_ASSERT((channels < 4) || (channels % 4 == 0), 0x00000000);
    if (size != _output_size) utils::rassert::failAssertion("output.size() == _output_size", 0x00000000);
    output.resize(size, workspace);
}

SpatialMaxPooling::SpatialMaxPooling(utils::binaryio::bifstream& stream, bool padded)
    : SpatialPooling(stream, padded) {}

void SpatialMaxPooling::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    prepareOutput(input, output, workspace);
    kernels::maxPooling(input.data(), input.size(), output.data(), output.size(), window());
}

SpatialAveragePooling::SpatialAveragePooling(utils::binaryio::bifstream& stream, bool padded)
    : SpatialPooling(stream, padded) {}

void SpatialAveragePooling::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    prepareOutput(input, output, workspace);
    // The divisor is the same for every window, including those that overlap the padding: a 2x2
    // kernel always gives 0.25.
    const float inverse_area = 1.f / float(_kernel_rows * _kernel_cols);
    kernels::averagePooling(input.data(), input.size(), output.data(), output.size(), window(), inverse_area);
}

}  // namespace qel::cnn::meat_simd128
