// The keyed reader against published RC4 vectors, and a small file format read through the
// value functions, plain and enciphered, whole and damaged.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <opencv2/core.hpp>

#include "support/engine_error.h"
#include "utils/binaryio/binaryio.h"
#include "utils/binaryio/byte_streams.h"
#include "utils/rassert/error.h"

using namespace qel::utils::binaryio;
using binaryio_test::Bytes;
using binaryio_test::rc4;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// The reader deciphers by XOR, so feeding it zero bytes gives back the bare key stream, which can
// be compared with published vectors directly.
std::string keyStream(const std::vector<unsigned char>& key, std::size_t size) {
    std::istringstream zeros(std::string(size, '\0'));
    bifstream file(zeros, key.size(), key.data());
    std::string out(size, '\0');
    file.read(out.data(), size);
    EXPECT_TRUE(file.good());
    return out;
}

// Formats exactly 16 bytes, so offset + 16 must not exceed bytes.size().
std::string hex(const std::string& bytes, std::size_t offset) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = offset; i < offset + 16; ++i) {
        // The cast matters where char is signed: a byte such as 0xb2 would otherwise be negative,
        // and b >> 4 would index before the digits.
        const auto b = static_cast<unsigned char>(bytes[i]);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST(BinaryIoCipher, KeyStreamMatchesRfc6229) {
    // 272 is 256 + 16, so the last block checked ends on the last byte read. The blocks at 240 and
    // 256 lie on both sides of the point where RC4's 8-bit index wraps round.
    const std::string k40 = keyStream({1, 2, 3, 4, 5}, 272);
    EXPECT_EQ(hex(k40, 0), "b2396305f03dc027ccc3524a0a1118a8");
    EXPECT_EQ(hex(k40, 16), "6982944f18fc82d589c403a47a0d0919");
    EXPECT_EQ(hex(k40, 240), "28cb1132c96ce286421dcaadb8b69eae");
    EXPECT_EQ(hex(k40, 256), "1cfcf62b03eddb641d77dfcf7f8d8c93");
    const std::string k128 = keyStream({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 272);
    EXPECT_EQ(hex(k128, 0), "9ac7cc9a609d1ef7b2932899cde41b97");
    EXPECT_EQ(hex(k128, 16), "5248c4959014126a6e8a84f11d1a9e1c");
    EXPECT_EQ(hex(k128, 240), "065902e4b620f6cc36c8589f66432f2b");
    EXPECT_EQ(hex(k128, 256), "d39d566bc6bce3010768151549f3873f");
}

// The cipher state has to carry on from one read to the next. The reads take 3, 150000 and 49997
// bytes, so the second starts at an odd place in the key stream and a restart at either boundary
// would garble the rest.
TEST(BinaryIoCipher, KeyStreamRunsOnAcrossReadsOfAnySize) {
    std::vector<unsigned char> key(128);
    // The narrowing wraps modulo 256: i = 36 gives 255 and i = 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
    std::string plain(200000, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31);
    std::istringstream stream(rc4(key, plain));
    bifstream file(stream, key.size(), key.data());
    std::string got(plain.size(), '\0');
    file.read(got.data(), 3);
    file.read(got.data() + 3, 150000);  // more than one scratch block
    file.read(got.data() + 150003, plain.size() - 150003);
    EXPECT_TRUE(file.good());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(got == plain);
}

TEST(BinaryIoCipher, KeyIsRequired) {
    std::istringstream stream("x");
    const unsigned char key[1] = {1};
    // Each call breaks one condition only, a zero size with a real key and then a null key with a
    // size of 1, so the two codes show which check fired.
    EXPECT_EQ(errorOf([&] { bifstream(stream, 0, key); }), (EngineError{0x9223a66b, "Assertion failed, error code: 0x9223a66b."}));
    EXPECT_EQ(errorOf([&] { bifstream(stream, 1, nullptr); }), (EngineError{0xb35f447e, "Assertion failed, error code: 0xb35f447e."}));
}

// A small format: start label, a float, a name, a matrix, a counted float array, a double, a
// byte, end label.
constexpr std::int32_t kStartLabel = 0x3f1e0a21;
// Read last, so a reader that took too few or too many bytes for an earlier field finds other
// bytes here.
constexpr std::int32_t kEndLabel = 0x5b7c2d44;

struct Record {
    float scale = 0;
    std::string name;
    cv::Mat weights;
    std::vector<float> values;
    // Not stored in the file: loadFloatArrayBin fills it in while reading the values.
    std::int32_t check = 0;
    double bias = 0;
    char flag = 0;
};

// The calls follow the byte order that recordBytes writes. Each one consumes its field, so the two
// functions must change together.
Record readRecord(bifstream& file) {
    Record r;
    QEL_ASSERT(loadIntBin(file) == kStartLabel, 0x4d7a1b02);
    r.scale = loadFloatBin(file);
    r.name = loadStringBin(file);
    loadMatBin(r.weights, file);
    const std::int32_t count = loadIntBin(file);
    // Must precede the cast to unsigned: a count of -3 would become 2^64 - 3 and its product with
    // 4 would wrap.
    QEL_ASSERT(count >= 0, 0x4d7a1b03);
    // Comes before the resize, which for a count of 0x7fffffff would ask for 8589934588 bytes. The
    // multiplication is done in 64 bits so that it cannot wrap for a 32-bit count.
    requireReadable(file, static_cast<std::uint64_t>(count) * sizeof(float));
    r.values.resize(static_cast<std::size_t>(count));
    loadFloatArrayBin(r.values.data(), count, file, &r.check);
    loadDoubleArrayBin(&r.bias, 1, file);
    r.flag = loadCharBin(file);
    QEL_ASSERT(loadIntBin(file) == kEndLabel, 0x4d7a1b04);
    return r;
}

// The sizes as written; the payload is always a 4-byte name, a 2 x 2 matrix and 3 values.
struct Sizes {
    // Only the declared sizes can be varied. The payload stays as it is, so any other value makes
    // the header disagree with the bytes behind it.
    std::int32_t name_length = 4;
    std::int32_t rows = 2;
    std::int32_t cols = 2;
    std::int32_t count = 3;
};

std::string recordBytes(const Sizes& sizes = {}) {
    std::ostringstream head;
    saveIntBin(kStartLabel, head);
    saveFloatBin(head, 0.75f);
    const float weights[4] = {1, 2, 3, 4};
    const float values[3] = {-1, 0.5f, 9};
    // put writes as many bytes as its argument's type has, so -0.125 must stay a double (8 bytes)
    // and 'y' a char (1 byte).
    return Bytes()
        .text(head.str())
        .put(sizes.name_length)
        .text("conv")
        .put(sizes.rows)
        .put(sizes.cols)
        .put(CV_32FC1)
        .put(weights)
        .put(sizes.count)
        .put(values)
        .put(-0.125)
        .put('y')
        .put(kEndLabel)
        .str();
}

void expectWholeRecord(const Record& r) {
    EXPECT_EQ(r.scale, 0.75f);
    EXPECT_EQ(r.name, "conv");
    // ASSERT_EQ leaves this helper at once, which keeps the at<float>(1, 0) below from reaching
    // into a matrix of another size.
    ASSERT_EQ(r.weights.size(), cv::Size(2, 2));
    // Rows are stored one after another, so (1, 0) is the third of the weights 1, 2, 3, 4.
    EXPECT_EQ(r.weights.at<float>(1, 0), 3.f);
    EXPECT_EQ(r.values, (std::vector<float>{-1, 0.5f, 9}));
    EXPECT_NE(r.check, 0);
    EXPECT_EQ(r.bias, -0.125);
    EXPECT_EQ(r.flag, 'y');
}

// The subtraction wraps and is cut to a byte: i = 85 gives 0, i = 86 gives 253.
const std::vector<unsigned char> kKey = [] {
    std::vector<unsigned char> key(128);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(255 - i * 3);
    return key;
}();

TEST(BinaryIoFormat, RecordReadsBackPlainAndEnciphered) {
    std::istringstream plain_stream(recordBytes());
    bifstream plain(plain_stream);
    const Record from_plain = readRecord(plain);
    expectWholeRecord(from_plain);

    // The whole record is enciphered as one run, start label included, so the keyed reader must
    // begin its key stream at the first byte of the file.
    std::istringstream keyed_stream(rc4(kKey, recordBytes()));
    bifstream keyed(keyed_stream, kKey.size(), kKey.data());
    const Record from_keyed = readRecord(keyed);
    expectWholeRecord(from_keyed);
    EXPECT_EQ(from_keyed.check, from_plain.check);
}

TEST(BinaryIoFormat, DamagedRecordsFailWithTheEngineError) {
    const std::string whole = recordBytes();
    // Tries each proper prefix, from the empty file to one that lacks only the last byte of the
    // end label. Reading a record needs all its bytes, so each cut must raise an error.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        std::istringstream plain_stream(whole.substr(0, size));
        bifstream plain(plain_stream);
        EXPECT_TRUE(errorOf([&] { readRecord(plain); }).raised) << "plain, cut at " << size;
        // RC4 works byte by byte, so cutting the enciphered text equals enciphering the cut text.
        std::istringstream keyed_stream(rc4(kKey, whole).substr(0, size));
        bifstream keyed(keyed_stream, kKey.size(), kKey.data());
        EXPECT_TRUE(errorOf([&] { readRecord(keyed); }).raised) << "keyed, cut at " << size;
    }

    // The last three rows are wrong by just one. With cols = 3 the matrix takes 24 bytes instead
    // of 16, swallowing the count and the first value, so 0.5f is then read as the count:
    // 0x3f000000. With count = 2 the fields after the values shift by four bytes and the end label
    // no longer matches.
    const Sizes absurd[] = {{0x7fffffff, 2, 2, 3}, {-5, 2, 2, 3},         {4, 0x7fffffff, 0x7fffffff, 3},
                            {4, -2, -2, 3},        {4, 2, 2, 0x7fffffff}, {4, 2, 2, -3},
                            {5, 2, 2, 3},          {4, 2, 3, 3},          {4, 2, 2, 2}};
    for (const Sizes& sizes : absurd) {
        std::istringstream stream(recordBytes(sizes));
        bifstream file(stream);
        EXPECT_TRUE(errorOf([&] { readRecord(file); }).raised)
            << sizes.name_length << " " << sizes.rows << " " << sizes.cols << " " << sizes.count;
    }

    std::vector<unsigned char> wrong_key = kKey;
    // One flipped key bit is enough to garble the start label, so the very first check of
    // readRecord reports it.
    wrong_key[5] ^= 1;
    std::istringstream stream(rc4(kKey, whole));
    bifstream wrong(stream, wrong_key.size(), wrong_key.data());
    // The message quotes the asserted expression, so rewording the first QEL_ASSERT in readRecord
    // changes the text expected here.
    EXPECT_EQ(errorOf([&] { readRecord(wrong); }),
              (EngineError{0x4d7a1b02, "Assertion 'loadIntBin(file) == kStartLabel' failed, error code: 0x4d7a1b02."}));
}

}  // namespace
