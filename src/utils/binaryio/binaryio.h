#pragma once
// Typed binary reads and writes of model and data files.
//
// Values are fixed-width and carry no marks: 32-bit integers in host order, IEEE-754 floats
// and doubles (only on hosts with the little-endian layouts), single bytes, length-prefixed
// strings and 2-D float/double matrices (rows, cols, element type, then the rows). Every
// function checks the stream before and after its transfer and raises
// qel::utils::rassert::Error when the stream is not usable, so a short read or write never
// returns garbage. Sizes read from a file are bounded by what the stream can still deliver
// (or by kMaxUnsizedBlockBytes on streams that cannot tell) before anything is allocated.
//
// The std::istream forms wrap the stream in a plain bifstream for the one call.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace qel::utils::binaryio {

// Largest block a size read from a file may announce when the stream cannot tell how many
// bytes it still holds (a stream that cannot seek).
constexpr std::uint64_t kMaxUnsizedBlockBytes = std::uint64_t{256} << 20;

// Reader over a caller's input stream (not owned: the caller keeps it open and alive).
// The keyed form deciphers every byte it reads with RC4; the key stream starts where the
// reader was created and runs on through every read, so values must be read in order.
// is_open() is true for any stream that is not a file, and for an open file.
// Not thread-safe: one thread at a time per reader and stream.
class Rc4Cipher;

class bifstream {
public:
    explicit bifstream(std::istream& stream);
    // The key is used only here; it is never kept, logged or printed.
    bifstream(std::istream& stream, std::size_t key_length, const unsigned char* key);
    ~bifstream();
    bifstream(bifstream&&) noexcept;
    bifstream& operator=(bifstream&&) noexcept;
    bifstream(const bifstream&) = delete;
    bifstream& operator=(const bifstream&) = delete;

    bool is_open() const;
    bool good() const;
    // Reads (and deciphers) up to `size` bytes; checks nothing itself: a short read leaves
    // the stream not good, which the next checked transfer reports.
    void read(char* destination, std::size_t size);
    // Bytes the stream can still deliver, when it can tell (it can seek).
    std::optional<std::uint64_t> remainingBytes() const;

private:
    std::istream* _stream;
    bool _decipher = false;
    std::unique_ptr<Rc4Cipher> _rc4_key;
    std::vector<std::uint64_t> _in_buffer;
    std::vector<std::uint64_t> _out_buffer;
};

// Fails unless a block of `bytes` announced by the file fits in what `file` can still
// deliver (or in kMaxUnsizedBlockBytes when it cannot tell). Readers of formats that size
// their own buffers call it before allocating.
void requireReadable(const bifstream& file, std::uint64_t bytes);
// The product of sizes read from a file, saturated at the largest 64-bit value, for
// requireReadable.
std::uint64_t saturatedProduct(std::initializer_list<std::uint64_t> factors);

std::int32_t loadIntBin(bifstream& file);
float loadFloatBin(bifstream& file);
char loadCharBin(bifstream& file);
std::string loadStringBin(bifstream& file);
// Reads an empty matrix, or a rows x cols one-channel float (type 5) or double (type 6)
// matrix; `m`'s storage is reused when it already has that shape and type.
void loadMatBin(cv::Mat& m, bifstream& file);
void loadFloatArrayBin(float* destination, std::int32_t count, bifstream& file);
// As above, and stores in *check_value the check value of the bytes read (blockCheckValue).
void loadFloatArrayBin(float* destination, std::int32_t count, bifstream& file, std::int32_t* check_value);
void loadDoubleArrayBin(double* destination, std::int32_t count, bifstream& file);

std::int32_t loadIntBin(std::istream& file);
float loadFloatBin(std::istream& file);
std::string loadStringBin(std::istream& file);
void loadMatBin(cv::Mat& m, std::istream& file);
void loadFloatArrayBin(float* destination, std::int32_t count, std::istream& file);
void loadDoubleArrayBin(double* destination, std::int32_t count, std::istream& file);

void saveIntBin(std::int32_t value, std::ostream& file);
void saveFloatBin(std::ostream& file, float value);

// The integrity check value of a block of bytes, as loadFloatArrayBin computes it:
// value = (value * 257 + byte) mod 1000003, from 0.
std::int32_t blockCheckValue(const unsigned char* bytes, std::size_t size);

}  // namespace qel::utils::binaryio
