/*
 * Checks the readers and writers of a small binary format: 32-bit integers, floats,
 * length-prefixed strings, matrices and plain arrays. Most tests build the bytes in memory, load
 * them in order from one stream, and compare values, stream positions or the exact engine error.
 * Each read moves the shared stream on, so the order of statements within a test matters. Streams
 * that cannot seek are included because the loaders then cannot measure the data left and must
 * detect a shortage in another way.
 */
#include "utils/binaryio/binaryio.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <opencv2/core.hpp>

#include "support/engine_error.h"
#include "utils/binaryio/byte_streams.h"

using namespace qel::utils::binaryio;
using binaryio_test::Bytes;
using binaryio_test::UnseekableBuffer;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Raised when the stream is already unusable before an operation starts; kNotGood below means that
// the operation itself failed.
const EngineError kNotUsable{0x4f2b7e01, "Assertion 'file.is_open() && file.good()' failed, error code: 0x4f2b7e01."};
const EngineError kNotGood{0x4f2b7e02, "Assertion 'file.good()' failed, error code: 0x4f2b7e02."};
// Raised when a size found in the data asks for more bytes than the limit allows.
const EngineError kTooLarge{0xe0be8a4b,
                            "Assertion 'bytes <= limit' failed (a size read from the file exceeds the data left "
                            "in it ), error code: 0xe0be8a4b."};

TEST(BinaryIo, WritersStoreLittleEndianValuesThatReadBack) {
    std::stringstream stream;
    saveIntBin(-2, stream);
    saveFloatBin(stream, 1.5f);
    // -2 is 0xfffffffe and 1.5f is 0x3fc00000, both lowest byte first. The explicit length 8 is
    // needed because the text contains zero bytes, which would otherwise end it.
    EXPECT_EQ(stream.str(), std::string("\xfe\xff\xff\xff\x00\x00\xc0\x3f", 8));
    EXPECT_EQ(loadIntBin(stream), -2);
    EXPECT_EQ(loadFloatBin(stream), 1.5f);
    // Reading exactly to the end leaves the stream good, so this call gets past the first check
    // and fails in its read. That sets the fail state, and the next call is stopped by the first
    // check instead.
    EXPECT_EQ(errorOf([&] { loadIntBin(stream); }), kNotGood);  // end of data reached
    EXPECT_EQ(errorOf([&] { loadIntBin(stream); }), kNotUsable);

    std::istringstream three_bytes(std::string("abc"));
    EXPECT_EQ(errorOf([&] { loadIntBin(three_bytes); }), kNotGood);
}

TEST(BinaryIo, StreamsThatAreNotFilesAreOpenAndUnopenedFilesFailFirst) {
    std::istringstream memory("x");
    // A memory stream has no open or closed state and counts as open.
    EXPECT_TRUE(bifstream(memory).is_open());
    std::ifstream never_opened;
    bifstream file(never_opened);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(errorOf([&] { loadIntBin(file); }), kNotUsable);
    EXPECT_EQ(errorOf([&] { loadStringBin(never_opened); }), kNotUsable);
    std::ofstream never_opened_out;
    EXPECT_EQ(errorOf([&] { saveIntBin(1, never_opened_out); }), kNotUsable);
}

TEST(BinaryIo, ShortWriteFails) {
    // A buffer of six bytes: the first integer fits, the second does not.
    struct SmallBuffer : std::streambuf {
        char data[6];
        // Only the put area is set. The inherited overflow refuses more data, so the second value
        // gets two of its four bytes in and the stream turns bad.
        SmallBuffer() { setp(data, data + sizeof data); }
    } buffer;
    std::ostream stream(&buffer);
    saveIntBin(1, stream);
    EXPECT_EQ(errorOf([&] { saveFloatBin(stream, 2.f); }), kNotGood);
}

TEST(BinaryIo, StringsAreLengthPrefixedAndBounded) {
    std::istringstream stream(Bytes().put(0).put(3).text("abc").put(-1).str());
    EXPECT_EQ(loadStringBin(stream), "");
    // An empty string takes just its four-byte length.
    EXPECT_EQ(stream.tellg(), 4);
    EXPECT_EQ(loadStringBin(stream), "abc");
    EXPECT_EQ(errorOf([&] { loadStringBin(stream); }),
              (EngineError{0, "Assertion 'length >= 0' failed, error code: 0x00000000."}));

    // The prefix announces 2147483647 characters with three present, and the error is the size
    // limit, not a short read.
    std::istringstream absurd(Bytes().put(std::numeric_limits<std::int32_t>::max()).text("abc").str());
    EXPECT_EQ(errorOf([&] { loadStringBin(absurd); }), kTooLarge);

    // A stream that cannot tell its size: bounded by the fixed cap, short data detected.
    UnseekableBuffer huge(Bytes().put(std::numeric_limits<std::int32_t>::max()).str());
    std::istream unsized_huge(&huge);
    EXPECT_EQ(errorOf([&] { loadStringBin(unsized_huge); }), kTooLarge);
    // A length of 1000 is under the cap and the stream cannot reveal its size, so the shortage
    // only shows once the read fails.
    UnseekableBuffer short_text(Bytes().put(1000).text("abc").str());
    std::istream unsized_short(&short_text);
    EXPECT_EQ(errorOf([&] { loadStringBin(unsized_short); }), kNotGood);
    UnseekableBuffer whole(Bytes().put(2).text("ok").str());
    std::istream unsized(&whole);
    EXPECT_EQ(loadStringBin(unsized), "ok");
}

TEST(BinaryIo, MatricesReadRowByRowAndReuseStorage) {
    const float values[6] = {1, 2, 3, 4, 5, 6};
    Bytes bytes;
    bytes.put(0).put(0);  // empty
    // A matrix record is rows, columns, type, then the values: 12 bytes of header and 24 of data
    // here, 36 in all. An empty matrix has only the two sizes, hence position 8 below.
    bytes.put(2).put(3).put(CV_32FC1).put(values);
    bytes.put(2).put(3).put(CV_32FC1).put(values);
    bytes.put(1).put(2).put(CV_64FC1).put(0.25).put(-8.0);
    std::istringstream stream(bytes.str());

    // Starts non-empty with another type, so the checks show that loading replaces earlier
    // contents.
    cv::Mat m(4, 4, CV_8UC1);
    loadMatBin(m, stream);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(stream.tellg(), 8);

    loadMatBin(m, stream);
    EXPECT_EQ(stream.tellg(), 8 + 36);
    ASSERT_EQ(m.type(), CV_32FC1);
    EXPECT_EQ(cv::norm(m, cv::Mat(2, 3, CV_32FC1, const_cast<float*>(values)), cv::NORM_INF), 0);

    // A 2 x 3 view of a wider matrix keeps its storage and stride.
    cv::Mat wide = cv::Mat::zeros(2, 5, CV_32FC1);
    // Rows are three values wide but five apart. Reading the data as one block would put the
    // fourth value at row 0, column 4 instead of row 1, column 1.
    cv::Mat view = wide.colRange(1, 4);
    loadMatBin(view, stream);
    EXPECT_EQ(view.data, wide.ptr(0, 1));
    EXPECT_EQ(wide.at<float>(1, 1), 4.f);
    EXPECT_EQ(wide.at<float>(1, 0), 0.f);

    cv::Mat d;
    loadMatBin(d, stream);
    ASSERT_EQ(d.type(), CV_64FC1);
    EXPECT_EQ(d.at<double>(0, 1), -8.0);
}

TEST(BinaryIo, MalformedMatricesFailCleanly) {
    // Depths 5 and 6 are CV_32F and CV_64F, so only single-channel float and double matrices are
    // accepted.
    const std::string type_message =
        "Assertion 'image_type == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image_type == (((6) & ((1 << 3) - 1)) "
        "+ (((1)-1) << 3))' failed, error code: 0x00000000.";
    const EngineError bad_sizes{0x58c907a1, "Assertion 'rows > 0 && cols > 0' failed, error code: 0x58c907a1."};
    const struct {
        const char* name;
        std::string bytes;
        EngineError error;
    } cases[] = {
        {"one zero size", Bytes().put(0).put(3).str(), {0, "Assertion 'rows == 0 && cols == 0' failed, error code: 0x00000000."}},
        {"integer type", Bytes().put(1).put(1).put(CV_32SC1).put(1).str(), {0, type_message}},
        {"negative rows", Bytes().put(-1).put(3).put(CV_32FC1).str(), bad_sizes},
        {"absurd size", Bytes().put(0x7fffffff).put(0x7fffffff).put(CV_64FC1).put(1.0).str(), kTooLarge},
        // rows * cols * 8 is 2^64 + 537552: a 64-bit product would wrap below the data left.
        {"size past 64 bits", Bytes().put(2147437309).put(1073764994).put(CV_64FC1).text(std::string(600000, '\0')).str(), kTooLarge},
        {"missing row", Bytes().put(2).put(1).put(CV_32FC1).put(1.f).str(), kTooLarge},
        {"missing columns", Bytes().put(1).put(1).str(), kNotGood},
    };
    // Zero is accepted only for both sizes together. The record with a missing row needs 8 bytes
    // and has 4, so the limit check catches it before any row is read. The last record ends after
    // its two sizes, so reading the type fails.
    for (const auto& c : cases) {
        std::istringstream stream(c.bytes);
        cv::Mat m;
        EXPECT_EQ(errorOf([&] { loadMatBin(m, stream); }), c.error) << c.name;
    }
    // The same bytes as the missing-row case, but without a known size: the first row loads and
    // the second fails as a short read.
    UnseekableBuffer short_rows(Bytes().put(2).put(1).put(CV_32FC1).put(1.f).str());
    std::istream unsized(&short_rows);
    cv::Mat m;
    EXPECT_EQ(errorOf([&] { loadMatBin(m, unsized); }), kNotGood);
}

TEST(BinaryIo, ArraysAndTheirCheckValue) {
    const float values[3] = {1.f, -2.f, 0.5f};
    std::istringstream stream(Bytes().put(values).put(3.0).put(-1.0).str());
    bifstream file(stream);
    // A nonzero start, so that the 0 below shows that an empty array still writes the check value.
    std::int32_t check = 7;
    float none = 0;
    loadFloatArrayBin(&none, 0, file, &check);
    EXPECT_EQ(check, 0);
    float got[3];
    loadFloatArrayBin(got, 3, file, &check);
    EXPECT_EQ(std::memcmp(got, values, sizeof values), 0);
    // The check value covers the raw bytes of the array, 12 here, not the float values.
    EXPECT_EQ(check, blockCheckValue(reinterpret_cast<const unsigned char*>(values), sizeof values));
    EXPECT_NE(check, 0);
    double doubles[2];
    // The check argument is optional.
    loadDoubleArrayBin(doubles, 2, file);
    EXPECT_EQ(doubles[1], -1.0);
    EXPECT_EQ(errorOf([&] { loadFloatArrayBin(got, -1, file); }),
              (EngineError{0xb4ea3c91, "Assertion 'count >= 0' failed, error code: 0xb4ea3c91."}));

    const unsigned char bytes[2] = {1, 2};
    // Gives 259. The factor on the first byte makes the order count, which a plain sum would miss.
    EXPECT_EQ(blockCheckValue(bytes, 2), 1 * 257 + 2);
}

}  // namespace
