/*
 * Turns encoded photos into ImageT containers and checks that they come out upright, in the
 * expected pixel format, or refused with a specific error code. The input bytes come from sample
 * photos on disk, from cv::imencode through encode(), and from exifJpeg(), which assembles a JPEG
 * holding nothing but an EXIF segment. The orientation reader is tested on its own through
 * orientationOf(), and the full path through decode(). errorOf() turns a refusal into a value, so
 * a test can compare its code or its whole message.
 */
#include "image/encoded_image.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/exif_orientation.h"
#include "image_test_data.h"
#include "support/engine_error.h"

using namespace imaget;
using vultex_test::errorOf;
using image_test::kCaptureContext;

namespace {

// The context string passed here comes back inside the refusal messages that
// PixelFormatsAndRefusals compares word for word.
std::shared_ptr<ImageT> decode(const std::vector<std::uint8_t>& bytes) {
    return fromEncodedImage(bytes.data(), static_cast<std::int32_t>(bytes.size()), false, kCaptureContext);
}

std::vector<std::uint8_t> encode(const std::string& ext, const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(ext, image, bytes);
    return bytes;
}

// A JPEG skeleton (no image data) whose IFD0 holds one entry.
struct ExifEntry {
    bool big_endian = false;
    // The defaults form a valid Orientation entry, tag 274 with one SHORT (type 3) of value 6, so
    // a test changes just the field it is about.
    std::uint16_t tag = 274, type = 3;
    std::uint32_t count = 1, value = 6;
    // Counted from the start of the TIFF header; 8 puts the IFD directly after the header's 2 + 2
    // + 4 bytes.
    std::uint32_t ifd_offset = 8;
    std::uint16_t segment_length = 0;  // 0: the true length
};

// The TIFF block is built first because the segment length depends on its size. With the default
// entry it takes 8 header + 2 count + 12 entry + 4 next-IFD bytes = 26, so extra starts at offset
// 26.
std::vector<std::uint8_t> exifJpeg(const ExifEntry& e, const std::vector<std::uint8_t>& extra = {}) {
    std::vector<std::uint8_t> tiff;
    auto put16 = [&](std::uint32_t v) {
        if (e.big_endian) tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    // The order of the halves and of the bytes in each half must both follow big_endian: 6 becomes
    // 00 00 00 06 or 06 00 00 00.
    auto put32 = [&](std::uint32_t v) {
        if (e.big_endian) { put16(v >> 16); put16(v & 0xFFFF); }
        else { put16(v & 0xFFFF); put16(v >> 16); }
    };
    tiff.insert(tiff.end(), 2, e.big_endian ? 'M' : 'I');
    put16(42);
    put32(e.ifd_offset);
    put16(1);
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    // Up to two SHORTs sit inside the 4-byte value field, left-aligned. In big-endian order 6 must
    // be 00 06 00 00; written as one 32-bit number it would be 00 00 00 06 and read back as 0.
    // Other entries store a LONG or an offset here.
    if (e.count <= 2 && e.type == 3) { put16(e.value); put16(0); }
    else put32(e.value);
    put32(0);
    tiff.insert(tiff.end(), extra.begin(), extra.end());

    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1};
    // The length counts its own 2 bytes and the 6-byte Exif prefix: 2 + 6 + 26 = 34 for the
    // default entry. JPEG stores it high byte first whatever the TIFF byte order is.
    const std::uint16_t length = e.segment_length ? e.segment_length : std::uint16_t(2 + 6 + tiff.size());
    jpeg.insert(jpeg.end(), {std::uint8_t(length >> 8), std::uint8_t(length)});
    jpeg.insert(jpeg.end(), {'E', 'x', 'i', 'f', 0, 0});
    jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

std::uint16_t orientationOf(const std::vector<std::uint8_t>& bytes) {
    return readExifOrientation(bytes.data(), bytes.size());
}

// Small gray thumbnail for comparing photos that went through different JPEG encodings.
cv::Mat thumbnail(const cv::Mat& bgr) {
    cv::Mat gray, small;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    // Area averaging to 60 x 60 smooths out compression noise but keeps the layout, which is what
    // tells an upright photo from a turned one.
    cv::resize(gray, small, cv::Size(60, 60), 0, 0, cv::INTER_AREA);
    small.convertTo(small, CV_32F);
    return small;
}

}  // namespace

// Every tag 0 to 8 comes out upright, the same way as tag 1.
TEST(EncodedImage, ExifOrientationPhotosComeOutUpright) {
    for (const char* kind : {"Landscape", "Portrait"}) {
        const auto path = [&](int n) { return image_test::sharedPath("data/exif-orientation/") + kind + "_" + std::to_string(n) + ".jpg"; };
        const cv::Mat upright = decode(image_test::readFile(path(1)))->getBGR();
        const cv::Mat reference = thumbnail(upright);
        cv::Mat turned;
        cv::rotate(upright, turned, cv::ROTATE_180);
        // The yardstick is how far a half-turned photo lies from the upright one. A half turn
        // keeps the size, so the size check below could not notice it.
        const double wrong = cv::norm(reference, thumbnail(turned), cv::NORM_L1) / reference.total();
        for (int n = 0; n <= 8; ++n) {
            const auto bytes = image_test::readFile(path(n));
            ASSERT_FALSE(bytes.empty()) << path(n);
            // File 0 has to read as 0, the same value the reader gives when it finds no usable
            // tag.
            EXPECT_EQ(orientationOf(bytes), n) << path(n);
            const auto image = decode(bytes);
            ASSERT_EQ(cv::Size(image->cols, image->rows), upright.size()) << path(n);
            const double error = cv::norm(reference, thumbnail(image->getBGR()), cv::NORM_L1) / reference.total();
            // The limit scales with the photo: if a turned copy differs by 40 levels on average, a
            // decoded one must stay below 4.
            EXPECT_LT(error, 0.1 * wrong) << path(n) << ": mean difference " << error << " vs " << wrong << " turned";
            EXPECT_FALSE(image->borrowed);
            EXPECT_EQ(image->original_format, irawimage::FORMAT_BGR);
        }
    }
}

TEST(EncodedImage, OrientationReaderFollowsTheTiffLayout) {
    ExifEntry e;
    EXPECT_EQ(orientationOf(exifJpeg(e)), 6);
    e.big_endian = true;
    EXPECT_EQ(orientationOf(exifJpeg(e)), 6) << "MM";
    ExifEntry as_long;
    as_long.type = 4;
    EXPECT_EQ(orientationOf(exifJpeg(as_long)), 0) << "LONG is not read";
    ExifEntry short_segment;
    // 15 minus the 2 length bytes and the 6-byte prefix leaves 7 bytes of TIFF data, one short of
    // its header.
    short_segment.segment_length = 15;
    EXPECT_EQ(orientationOf(exifJpeg(short_segment)), 0);
    ExifEntry wrapping;
    // Added in 32 bits, 0xfffffffa + 8 would wrap to 2, a position inside the data.
    wrapping.ifd_offset = 0xfffffffa;
    EXPECT_EQ(orientationOf(exifJpeg(wrapping)), 0) << "offsets are not wrapped around";

    // Three values stand at the value offset (from the TIFF header), inside the data or not.
    ExifEntry three;
    three.count = 3;
    three.value = 26;  // just past the IFD's next-IFD offset
    // Three SHORTs need 6 bytes and no longer fit the value field, so value is an offset; the
    // first of them, 3, is the orientation.
    EXPECT_EQ(orientationOf(exifJpeg(three, {3, 0, 0, 0, 0, 0})), 3);
    three.value = 0xfffffff0;
    EXPECT_EQ(orientationOf(exifJpeg(three, {3, 0, 0, 0, 0, 0})), 0);
    three.value = 26;
    // This count claims 2 * 0x7fffffff = 0xfffffffe bytes where 6 exist; the entry is dropped even
    // though its first value is readable.
    three.count = 0x7fffffff;
    EXPECT_EQ(orientationOf(exifJpeg(three, {3, 0, 0, 0, 0, 0})), 0) << "a huge count is bounded";

    auto trailing = exifJpeg(ExifEntry{});
    // The bytes no longer end in FF D9, so an end marker followed by other data has to be enough
    // for the reader.
    trailing.insert(trailing.end(), {1, 2, 0xFF, 0xD9, 7, 7});
    EXPECT_EQ(orientationOf(trailing), 6);
    EXPECT_EQ(orientationOf(encode(".png", cv::Mat(4, 4, CV_8UC3))), 0);
}

// Truncated and corrupted EXIF data never makes the reader or the decoder read outside the bytes.
TEST(EncodedImage, CorruptExifIsHarmless) {
    const auto photo = image_test::readFile(image_test::sharedPath("data/exif-orientation/Landscape_6.jpg"));
    // Keeps the prefixes of up to 600 bytes taken below inside the photo.
    ASSERT_GT(photo.size(), 4096u);
    for (std::size_t size = 0; size < 600; ++size) {
        std::vector<std::uint8_t> cut(photo.begin(), photo.begin() + size);
        cut.insert(cut.end(), {0xFF, 0xD9});
        // The value is not checked, since a cut may fall before or after the tag; the call just
        // has to return.
        orientationOf(cut);
        EXPECT_EQ(readExifOrientation(photo.data(), size), 0);  // no end marker in the first bytes
    }
    // The fixed seed repeats the same corruptions on each run.
    cv::RNG rng(5);
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<std::uint8_t> broken(photo.begin(), photo.begin() + 512);
        // Positions run from 6 to 505, which spares the start marker, the first segment's marker
        // and its length, and stays inside the 512 bytes.
        for (int k = 0; k < 4; ++k) broken[6 + rng.uniform(0, 500)] = static_cast<std::uint8_t>(rng.uniform(0, 256));
        broken.insert(broken.end(), {0xFF, 0xD9});
        const std::uint16_t orientation = orientationOf(broken);
        (void)orientation;
    }
    for (int trial = 0; trial < 3; ++trial) {
        auto broken = photo;
        for (int k = 0; k < 8; ++k) broken[6 + rng.uniform(0, 400)] = static_cast<std::uint8_t>(rng.uniform(0, 256));
        broken.resize(broken.size() / 2);
        // Damaged data may still decode to some image; if it is refused, it must be with the
        // decode-failure code and no other.
        const auto error = errorOf([&] { decode(broken); });
        EXPECT_TRUE(!error.raised || error.code == 0x9fc40b20u) << error.message;
    }
}

TEST(EncodedImage, PixelFormatsAndRefusals) {
    cv::Mat bgra(8, 6, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    // With alpha at 255 throughout, the fourth channel is dropped and the image is plain BGR.
    const auto opaque = decode(encode(".png", bgra));
    EXPECT_EQ(opaque->original_format, irawimage::FORMAT_BGR);
    EXPECT_EQ(opaque->getBGR().at<cv::Vec3b>(7, 5), cv::Vec3b(10, 20, 30));
    // One pixel that is not fully opaque is enough for a refusal.
    bgra.at<cv::Vec4b>(3, 2)[3] = 254;
    EXPECT_EQ(errorOf([&] { decode(encode(".png", bgra)); }).code, 0xf61fbb42u);
    // A 16-bit image is refused in words, not by the expanded type test.
    EXPECT_EQ(errorOf([&] { decode(encode(".png", cv::Mat(4, 4, CV_16UC3, cv::Scalar(1000)))); }),
              (vultex_test::EngineError{0x366282b6, "Assertion failed (" + kCaptureContext +
                                                        ": image can be only 8-bit with 1, 3, or 4 channels; this one "
                                                        "has 16-bit values in 3 channels ), error code: 0x366282b6."}));
    EXPECT_EQ(decode(encode(".bmp", cv::Mat(4, 6, CV_8UC1, cv::Scalar(7))))->original_format, irawimage::FORMAT_GRAY);

    const std::vector<std::uint8_t> random = image_test::randomFrame(10, 10, 1);
    EXPECT_EQ(errorOf([&] { decode(random); }),
              (vultex_test::EngineError{0x9fc40b20, "Assertion '!cv_image.empty()' failed (" + kCaptureContext +
                                                        ": image decode failed ), error code: 0x9fc40b20."}));
    // A header whose width is past the decoder's limit: the decoder throws, the caller sees a failed decode.
    auto wide = encode(".bmp", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    // Byte 20 is the third byte of the width field, so a width of 2 becomes 0x00200002, or 2097154
    // columns, while the file still holds 2 x 2 pixels.
    wide[20] = 0x20;  // width 0x00200000 (little-endian at offset 18)
    EXPECT_EQ(errorOf([&] { decode(wide); }).code, 0x9fc40b20u);
    // An empty buffer and a null pointer each have a code of their own, distinct from a failed
    // decode.
    EXPECT_EQ(errorOf([&] { fromEncodedImage(random.data(), 0, false, kCaptureContext); }).code, 0xf5734ba8u);
    EXPECT_EQ(errorOf([&] { fromEncodedImage(nullptr, 10, false, kCaptureContext); }),
              (vultex_test::EngineError{0xe4f58948, "Assertion 'data != __null' failed (" + kCaptureContext +
                                                        ": got NULL data pointer ), error code: 0xe4f58948."}));
}
