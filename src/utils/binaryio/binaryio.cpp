/*
 * Moves single values, strings, arrays and matrices between memory and streams as raw host bytes.
 * Loads go through bifstream and saves through the small OutputFile wrapper, so both share the
 * same two checks, one before the transfer and one after. Strings and matrices take their sizes
 * from the data and test them against the bytes left, while the array loaders rely on the caller
 * for both count and storage.
 */
#include "utils/binaryio/binaryio.h"

#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>

#include <opencv2/core/mat.hpp>

#include "utils/binaryio/stream_state.h"
#include "utils/host_endianness.h"
#include "utils/rassert/error.h"

namespace qel::utils::binaryio {
namespace {

// The output stream seen through the reader's two checks.
class OutputFile {
public:
    explicit OutputFile(std::ostream& stream) : _stream(stream) {}
    bool is_open() const { return isOpenStream(_stream); }
    bool good() const { return _stream.good(); }
    void write(const void* bytes, std::size_t size) {
        _stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    }

private:
    std::ostream& _stream;
};

// Each check has a code of its own: code 0 would read as no error.
template <typename File>
void requireUsable(const File& file) {
    QEL_ASSERT(file.is_open() && file.good(), 0x4f2b7e01);
}

template <typename File>
void requireGood(const File& file) {
    QEL_ASSERT(file.good(), 0x4f2b7e02);
}

// The value is returned only after the second check, so a partly filled one never reaches the
// caller.
template <typename T>
T readChecked(bifstream& file) {
    requireUsable(file);
    T value{};
    file.read(reinterpret_cast<char*>(&value), sizeof value);
    requireGood(file);
    return value;
}

// The host check for a float or double transfer, on a fresh record.
template <typename T>
void checkHostLayout() {
    HostEndianness check{};
    if constexpr (std::is_same_v<T, float>) {
        check.detectFloat();
    } else {
        static_assert(std::is_same_v<T, double>, "float or double");
        check.detectDouble();
    }
}

template <typename T>
void loadArray(T* destination, std::int32_t count, bifstream& file) {
    requireUsable(file);
    // A negative count must stop here, since the cast to std::size_t below would turn it into a
    // huge length. The destination must have room for `count` elements.
    QEL_ASSERT(count >= 0, 0xb4ea3c91);
    checkHostLayout<T>();
    file.read(reinterpret_cast<char*>(destination), static_cast<std::size_t>(count) * sizeof(T));
    requireGood(file);
}

}  // namespace

void requireReadable(const bifstream& file, std::uint64_t bytes) {
    // A stream that cannot seek gives no remaining size, so the fixed cap stands in for it.
    const std::uint64_t limit = file.remainingBytes().value_or(kMaxUnsizedBlockBytes);
    QEL_ASSERT_EXPLAINED(bytes <= limit, 0xe0be8a4b, "a size read from the file exceeds the data left in it", "");
}

std::uint64_t saturatedProduct(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (std::uint64_t f : factors) {
        // Dividing the maximum by the factor detects the overflow before the multiplication could
        // wrap. A zero factor skips the test, which would otherwise divide by zero.
        if (f != 0 && product > std::numeric_limits<std::uint64_t>::max() / f) return std::numeric_limits<std::uint64_t>::max();
        product *= f;
    }
    return product;
}

std::int32_t loadIntBin(bifstream& file) { return readChecked<std::int32_t>(file); }

char loadCharBin(bifstream& file) { return readChecked<char>(file); }

float loadFloatBin(bifstream& file) {
    requireUsable(file);
    // The layout check comes before the read, so a host that fails it has not yet consumed any
    // bytes.
    checkHostLayout<float>();
    float value = 0;
    file.read(reinterpret_cast<char*>(&value), sizeof value);
    requireGood(file);
    return value;
}

// The length is a 32-bit integer counting bytes, with no terminator stored: "abc" takes 4 + 3 = 7
// bytes. Zero bytes inside the text are kept.
std::string loadStringBin(bifstream& file) {
    const std::int32_t length = loadIntBin(file);
    QEL_ASSERT(length >= 0, 0x00000000);
    requireReadable(file, static_cast<std::uint64_t>(length));
    std::string text(static_cast<std::size_t>(length), '\0');
    if (length > 0) {
        file.read(text.data(), text.size());
        requireGood(file);
    }
    return text;
}

void loadMatBin(cv::Mat& m, bifstream& file) {
    requireUsable(file);
    const std::int32_t rows = loadIntBin(file);
    const std::int32_t cols = loadIntBin(file);
    // An empty matrix is stored as two zeros with no element type after them, so returning here
    // leaves the stream at the next value. One zero beside a non-zero size is an error.
    if (rows == 0 || cols == 0) {
        QEL_ASSERT(rows == 0 && cols == 0, 0x00000000);
        m.release();
        return;
    }
    const std::int32_t image_type = loadIntBin(file);
    QEL_ASSERT_EXPANDED(image_type == CV_32FC1 || image_type == CV_64FC1, 0x00000000);
    // Zeros are handled above, so this rejects negative sizes before the casts below would make
    // them huge. For a 3 x 4 float matrix, row_bytes becomes 16 and the block checked is 48 bytes.
    QEL_ASSERT(rows > 0 && cols > 0, 0x58c907a1);
    const std::size_t element_size = image_type == CV_32FC1 ? sizeof(float) : sizeof(double);
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(cols) * element_size;
    const std::uint64_t elements = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    // rows * cols < 2^62; with 8-byte elements the size may not fit in 64 bits.
    const bool size_fits = elements <= std::numeric_limits<std::uint64_t>::max() / element_size;
    requireReadable(file, size_fits ? elements * element_size : std::numeric_limits<std::uint64_t>::max());
    m.create(rows, cols, image_type);
    for (int r = 0; r < rows; ++r) {
        if (image_type == CV_32FC1) {
            checkHostLayout<float>();
        } else {
            checkHostLayout<double>();
        }
        // Rows are read one at a time because a reused matrix may be a view with gaps between its
        // rows.
        file.read(m.ptr<char>(r), row_bytes);
    }
    // One check after the loop is enough: a stream that has failed stays failed, and later row
    // reads deliver nothing.
    requireGood(file);
}

void loadFloatArrayBin(float* destination, std::int32_t count, bifstream& file) {
    loadArray(destination, count, file);
}

// The check value covers the bytes as they lie in memory after any deciphering, and is set only
// once the load has succeeded.
void loadFloatArrayBin(float* destination, std::int32_t count, bifstream& file, std::int32_t* check_value) {
    loadFloatArrayBin(destination, count, file);
    *check_value = blockCheckValue(reinterpret_cast<const unsigned char*>(destination),
                                   static_cast<std::size_t>(count) * sizeof(float));
}

void loadDoubleArrayBin(double* destination, std::int32_t count, bifstream& file) {
    loadArray(destination, count, file);
}

// A plain reader passes its reads straight to the stream and buffers nothing, so dropping it after
// one call loses no data.
std::int32_t loadIntBin(std::istream& stream) {
    bifstream file(stream);
    return loadIntBin(file);
}

float loadFloatBin(std::istream& stream) {
    bifstream file(stream);
    return loadFloatBin(file);
}

std::string loadStringBin(std::istream& stream) {
    bifstream file(stream);
    return loadStringBin(file);
}

void loadMatBin(cv::Mat& m, std::istream& stream) {
    bifstream file(stream);
    loadMatBin(m, file);
}

void loadFloatArrayBin(float* destination, std::int32_t count, std::istream& stream) {
    bifstream file(stream);
    loadFloatArrayBin(destination, count, file);
}

void loadDoubleArrayBin(double* destination, std::int32_t count, std::istream& stream) {
    bifstream file(stream);
    loadDoubleArrayBin(destination, count, file);
}

void saveIntBin(std::int32_t value, std::ostream& stream) {
    OutputFile file(stream);
    requireUsable(file);
    file.write(&value, sizeof value);
    // This shows that the stream accepted the bytes; they may still sit in its buffer until a
    // flush.
    requireGood(file);
}

void saveFloatBin(std::ostream& stream, float value) {
    OutputFile file(stream);
    requireUsable(file);
    checkHostLayout<float>();
    file.write(&value, sizeof value);
    requireGood(file);
}

std::int32_t blockCheckValue(const unsigned char* bytes, std::size_t size) {
    constexpr std::int32_t kMultiplier = 257;
    constexpr std::int32_t kModulus = 1000003;
    std::int32_t value = 0;
    // The remainder is taken at every step, so the largest intermediate is 1000002 * 257 + 255 =
    // 257000769, which fits in 32 bits. Bytes 1, 2 give 1, then 1 * 257 + 2 = 259, while 2, 1 give
    // 515, so order matters. An empty block gives 0.
    for (std::size_t i = 0; i < size; ++i) value = (value * kMultiplier + bytes[i]) % kModulus;
    return value;
}

}  // namespace qel::utils::binaryio
