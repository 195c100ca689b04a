/*
 * Checks the conversion between cv::Mat and the NDARRAY form, a Context with format, dtype, shape
 * and blob entries. Most tests write a Mat with cvMatToBsm, inspect the entries and read them back
 * with bsmToCvMat, whose flags choose between sharing and copying the pixels. The last tests build
 * the form by hand, around memory from outside or a buffer from allocateBuffer, to show which
 * blobs are accepted and how their length limits the shape.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "data/context/v2/context_test_support.h"
#include "data/context/v2/ndarray.h"
#include "utils/rassert/error.h"

using namespace qel::data;
using qel::data::context::v2::Context;
using qel::data::context::v2::testing::describe;
using qel::data::context::v2::testing::outcome;

namespace {

cv::Mat randomMat(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 200);
    return m;
}

// Cloning first packs the rows without gaps, so a region of a larger Mat can be compared as one
// block. Size and type are compared before that, which makes the byte count valid for both.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size != b.size || a.type() != b.type()) return false;
    const cv::Mat denseA = a.clone(), denseB = b.clone();
    return std::memcmp(denseA.data, denseB.data, a.total() * a.elemSize()) == 0;
}

TEST(Ndarray, BorrowedAndCopiedBlobs) {
    cv::Mat image = randomMat(480, 640, CV_8UC3);
    Context borrowed;
    cvMatToBsm(borrowed, image, false);
    EXPECT_EQ(borrowed.at("format").get<std::string>(), "NDARRAY");
    EXPECT_EQ(borrowed.at("dtype").get<std::string>(), "uint8_t");
    // The shape lists rows, columns and then channels as 64-bit integers; the channel entry is
    // present even for one channel.
    EXPECT_EQ(describe(borrowed.at("shape")), "[x480,x640,x3]");
    // The same address here and in the header below shows that neither direction copied the
    // pixels.
    EXPECT_EQ(borrowed.at("blob").get<std::shared_ptr<unsigned char>>().get(), image.data);
    const cv::Mat header = bsmToCvMat(borrowed, false);
    EXPECT_EQ(header.data, image.data);
    EXPECT_TRUE(sameBytes(header, image));

    Context copied;
    cvMatToBsm(copied, image, true);
    const auto blob = copied.at("blob").get<std::shared_ptr<unsigned char>>();
    EXPECT_NE(blob.get(), image.data);
    EXPECT_EQ(std::memcmp(blob.get(), image.data, image.total() * image.elemSize()), 0);
    // Changing the image after the write must leave the copied blob as it was.
    image.at<cv::Vec3b>(0, 0)[0] = static_cast<unsigned char>(image.at<cv::Vec3b>(0, 0)[0] + 1);
    EXPECT_NE(blob.get()[0], image.data[0]);

    const cv::Mat owned = bsmToCvMat(copied, true);
    EXPECT_NE(owned.data, blob.get());
    EXPECT_TRUE(sameBytes(owned, bsmToCvMat(copied, false)));
}

TEST(Ndarray, RegionsAndManyDimensionsArePackedDensely) {
    const cv::Mat image = randomMat(20, 30, CV_8UC3);
    // The region uses 10 * 3 = 30 bytes of each 90-byte row, so its pixels are not contiguous and
    // can't be described by a shape alone.
    const cv::Mat roi = image(cv::Rect(3, 4, 10, 5));
    ASSERT_FALSE(roi.isContinuous());
    Context form;
    cvMatToBsm(form, roi, false);
    // Although no copy was requested, the blob holds just the region's 150 bytes, packed together.
    EXPECT_EQ(*blobLength(form.at("blob").get<std::shared_ptr<unsigned char>>()), 10u * 5u * 3u);
    EXPECT_TRUE(sameBytes(bsmToCvMat(form, false), roi));

    const int sizes[] = {4, 5, 6};
    cv::Mat cube(3, sizes, CV_32FC2);
    cv::randu(cube, -1, 1);
    // Ranges exclude their end, so the part measures 2 x 5 x 3, and the two channels become the
    // fourth shape entry.
    const cv::Range ranges[] = {cv::Range(1, 3), cv::Range::all(), cv::Range(2, 5)};
    const cv::Mat part = cube(ranges);
    ASSERT_FALSE(part.isContinuous());
    cvMatToBsm(form, part, false);
    EXPECT_EQ(describe(form.at("shape")), "[x2,x5,x3,x2]");
    EXPECT_EQ(form.at("dtype").get<std::string>(), "float");
    const cv::Mat back = bsmToCvMat(form, true);
    EXPECT_TRUE(sameBytes(back, part.clone()));
}

TEST(Ndarray, WritingKeepsOtherEntriesAndReplacesTheShape) {
    // The old shape has four entries and the new one three, so an entry left over from the old one
    // would show up below.
    Context form = Context::createObject({{"objects", Context::createArray({1})},
                                          {"shape", Context::createArray({1LL, 2LL, 3LL, 4LL})}});
    cvMatToBsm(form, cv::Mat(2, 3, CV_32FC1, cv::Scalar(1.5)), true);
    EXPECT_EQ(describe(form.at("shape")), "[x2,x3,x1]");
    EXPECT_EQ(form.at("dtype").get<std::string>(), "float");
    EXPECT_EQ(describe(form.at("objects")), "[i1]");
    EXPECT_EQ(bsmToCvMat(form, false).at<float>(1, 2), 1.5f);

    Context half;
    // 16-bit floats have no dtype name. The lookup fails after format and blob were stored, and
    // these stay in the handle: a failed write is not rolled back.
    EXPECT_EQ(outcome(half, [](Context& c) { cvMatToBsm(c, cv::Mat(2, 2, CV_16FC1), true); return std::string(); }),
              "out_of_range: map::at:  key not found => {blob:leaf,format:'NDARRAY'}");
    Context array = Context::createArray();
    // An array can't take named entries, so the first one written, format, already fails and the
    // array stays empty.
    EXPECT_EQ(outcome(array, [](Context& c) { cvMatToBsm(c, cv::Mat(1, 1, CV_8UC1), true); return std::string(); }),
              "runtime_error: no item: format => []");
}

TEST(Ndarray, ForeignBlobsAreReadWithoutALength) {
    unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    Context form = Context::createObject({{"format", "NDARRAY"}, {"dtype", "uint8_t"},
                                          {"shape", Context::createArray({2LL, 3LL, 1LL})}});
    // The deleter does nothing because the pixels live on the stack. The library has no length for
    // such memory, so the shape must match the real six bytes.
    form["blob"] = std::shared_ptr<unsigned char>(pixels, [](unsigned char*) {});
    const cv::Mat m = bsmToCvMat(form, false);
    EXPECT_EQ(m.data, pixels);
    EXPECT_EQ(m.at<unsigned char>(1, 2), 6);
}

// A buffer the library handed out to be filled is read as a blob of the length it was given,
// until it is freed; an address the library did not hand out is refused, and not freed.
TEST(Ndarray, LibraryBuffersAreReadAsBlobs) {
    Context form = Context::createObject({{"format", "NDARRAY"}, {"dtype", "uint8_t"},
                                          {"shape", Context::createArray({2LL, 3LL, 1LL})}});
    // The buffer is a plain pointer that stays valid until freeBuffer, so storing it in the form
    // does not transfer ownership.
    unsigned char* const buffer = allocateBuffer(6);
    ASSERT_EQ(bufferLength(buffer), 6u);
    for (unsigned char i = 0; i < 6; ++i) buffer[i] = static_cast<unsigned char>(i + 1);
    form["blob"] = buffer;
    const cv::Mat m = bsmToCvMat(form, false);
    EXPECT_EQ(m.data, buffer);
    EXPECT_EQ(m.at<unsigned char>(1, 2), 6);
    // Row 1, column 0 is the fourth byte of the 2 x 3 image, which the loop set to 4.
    EXPECT_EQ(bsmToCvMat(form, true).at<unsigned char>(1, 0), 4);

    // Returns the code of the refusal, or 0 if the read succeeds, which matches none of the codes
    // expected below. The message must also name the blob.
    const auto code = [&form]() -> std::uint32_t {
        try {
            bsmToCvMat(form, false);
        } catch (const qel::utils::rassert::Error& e) {
            EXPECT_NE(std::string(e.what()).find("blob"), std::string::npos) << e.what();
            return e.code;
        }
        return 0u;
    };
    // 2 * 4 * 1 needs 8 bytes, but the buffer was allocated with 6.
    form["shape"] = Context::createArray({2LL, 4LL, 1LL});
    EXPECT_EQ(code(), 0x3f58a6e9u);
    // The fitting shape is restored so that the next refusals can come only from the address.
    form["shape"] = Context::createArray({2LL, 3LL, 1LL});
    // From here on m points to freed memory and must not be read.
    EXPECT_TRUE(freeBuffer(buffer));
    EXPECT_FALSE(bufferLength(buffer).has_value());
    EXPECT_FALSE(freeBuffer(buffer));
    EXPECT_EQ(code(), 0x2b7e15a8u);
    unsigned char own[6] = {};
    // The cast stores a plain pointer, the same type as the library's buffer, so only the unknown
    // address tells them apart.
    form["blob"] = static_cast<unsigned char*>(own);
    EXPECT_EQ(code(), 0x2b7e15a8u);
    EXPECT_FALSE(freeBuffer(own));
    EXPECT_FALSE(freeBuffer(nullptr));
    // A number is not a blob type at all, which has its own code, distinct from that of an unknown
    // address.
    form["blob"] = 6LL;
    EXPECT_EQ(code(), 0x2b7e15a9u);
}

}  // namespace
