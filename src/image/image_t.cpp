/*
 * Holds an image in the layout it came in and derives its gray and BGR forms on demand. For
 * coloured images both go through madeForm, which answers from the slot, then from the owned copy,
 * and only then converts and publishes. A gray image has a single form, which the gray, BGR and
 * RGB getters return alike. RGB made from another form is not cached. A container starts with no
 * form, so its original slot must be published before the getters are used.
 */
#include "image/image_t.h"

#include <opencv2/imgproc.hpp>

#include "image/yuv_nv21_2_bgr.h"
#include "utils/rassert/error.h"

namespace imaget {
namespace {

// The slot of each format's form, by format 0 to 4.
constexpr ImageT::Representation ImageT::*kFormatSlots[] = {&ImageT::gray_data, &ImageT::rgb_data,
                                                             &ImageT::bgr_data, &ImageT::yuvnv21or12_data,
                                                             &ImageT::yuvnv21or12_data};

ImageT::Representation ImageT::*originalMember(std::int32_t format) {
    // Formats index a table of five entries, so a value that still carries the image handle flag
    // does not pass here.
    if (!irawimage::isKnownFormat(format)) QEL_ASSERT(false, 0x15281740);
    return kFormatSlots[format];
}

}  // namespace

ImageT::ImageT(Key, std::int32_t rows, std::int32_t cols, bool colored, bool borrowed, std::int32_t original_format,
               bool stable_results)
    : rows(rows),
      cols(cols),
      colored(colored),
      borrowed(borrowed),
      original_format(original_format),
      stable_results(stable_results) {}

std::shared_ptr<ImageT> ImageT::create(std::int32_t rows, std::int32_t cols, bool colored, bool borrowed,
                                       std::int32_t original_format, bool stable_results) {
    return std::make_shared<ImageT>(Key{}, rows, cols, colored, borrowed, original_format, stable_results);
}

ImageT::Representation& ImageT::originalSlot() const {
    // The slots are mutable, but a member pointer applied to a const object yields a const
    // reference, hence the cast.
    return const_cast<ImageT*>(this)->*originalMember(original_format);
}

cv::Mat ImageT::madeForm(Representation& slot, cv::Mat (ImageT::*get)() const,
                         cv::Mat (ImageT::*make)() const) const {
    if (slot.ready()) return slot.m;
    // With an owned copy present the form is made and cached there, so the two containers do not
    // each convert the same pixels.
    if (has_owned_copy.load(std::memory_order_acquire)) return ((*owned_copy).*get)();
    std::lock_guard<std::mutex> guard(slot.lock);
    // Tested again under the lock: another thread may have published while this one waited, and a
    // published matrix must not be replaced while readers copy it.
    if (!slot.ready()) slot.publish((this->*make)());
    return slot.m;
}

cv::Mat ImageT::getGray() const {
    if (!colored) {
        QEL_ASSERT(gray_data.set, 0x4c204a07);
        return gray_data.m;
    }
    return madeForm(gray_data, &ImageT::getGray, &ImageT::makeGray);
}

cv::Mat ImageT::makeGray() const {
    cv::Mat gray;
    if (yuvnv21or12_data.ready()) {
        QEL_ASSERT(original_format == irawimage::FORMAT_YUV_NV12 || original_format == irawimage::FORMAT_YUV_NV21,
                   0xbb955fe3);
        // The luma plane is already the gray image, so this is only a header over the first `rows`
        // rows. For borrowed pixels the cached form is cloned, because a header does not keep
        // caller memory alive.
        gray = yuvnv21or12_data.m.rowRange(0, rows);
        if (borrowed) gray = gray.clone();
    } else if (rgb_data.ready()) {
        QEL_ASSERT(original_format == irawimage::FORMAT_RGB, 0xd2f7dd5a);
        cv::cvtColor(rgb_data.m, gray, cv::COLOR_RGB2GRAY);
    } else if (bgr_data.ready()) {
        QEL_ASSERT(original_format == irawimage::FORMAT_BGR, 0xbc81c68f);
        cv::cvtColor(bgr_data.m, gray, cv::COLOR_BGR2GRAY);
    } else {
        QEL_ASSERT(false, 0xb86b4415);
    }
    return gray;
}

cv::Mat ImageT::getBGR() const {
    if (!colored) {
        QEL_ASSERT(gray_data.set, 0x3eb39482);
        return gray_data.m;
    }
    return madeForm(bgr_data, &ImageT::getBGR, &ImageT::makeBGR);
}

cv::Mat ImageT::makeBGR() const {
    cv::Mat bgr;
    if (rgb_data.ready()) {
        QEL_ASSERT(original_format == irawimage::FORMAT_RGB, 0xa497aa53);
        cv::cvtColor(rgb_data.m, bgr, cv::COLOR_RGB2BGR);
        return bgr;
    }
    if (!yuvnv21or12_data.ready()) QEL_ASSERT(false, 0xa95c1bea);
    QEL_ASSERT(original_format == irawimage::FORMAT_YUV_NV12 || original_format == irawimage::FORMAT_YUV_NV21,
               0xf0164f22);
    murn::vultex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(original_format == irawimage::FORMAT_YUV_NV12,
                                                         yuvnv21or12_data.m.data, rows, cols,
                                                         cv::Rect(0, 0, cols, rows), rows, cols, bgr, false);
    return bgr;
}

cv::Mat ImageT::getRGB() const {
    if (rgb_data.ready()) return rgb_data.m;
    if (colored) {
        cv::Mat rgb;
        cv::cvtColor(getBGR(), rgb, cv::COLOR_BGR2RGB);
        return rgb;
    }
    QEL_ASSERT(gray_data.set, 0x3eb39482);
    return gray_data.m;
}

cv::Mat ImageT::getColor() const {
    if (rgb_data.ready() && !bgr_data.ready()) return rgb_data.m;
    return getBGR();
}

cv::Mat ImageT::getOriginal() const {
    Representation ImageT::*data = originalMember(original_format);
    QEL_ASSERT((this->*data).set, 0xb13fe69f);
    return (this->*data).m;
}

StoredForm ImageT::getStored() const {
    // With stable_results set, cached gray and BGR forms are passed over unless they are the
    // original, so the answer does not depend on which getters ran before. For an RGB original
    // after getBGR(), the result is BGR with code 2 without the flag and RGB with code 1 with it.
    if (gray_data.ready() && (original_format == irawimage::FORMAT_GRAY || !stable_results))
        return {gray_data.m, 0};
    if (yuvnv21or12_data.ready())
        return {cv::Mat(rows, cols, CV_8UC1, yuvnv21or12_data.m.data, static_cast<std::size_t>(cols)), 0};
    if (bgr_data.ready() && (original_format == irawimage::FORMAT_BGR || !stable_results)) return {bgr_data.m, 2};
    if (rgb_data.ready()) return {rgb_data.m, 1};
    QEL_ASSERT(false, 0x9342886f);
    return {};
}

}  // namespace imaget
