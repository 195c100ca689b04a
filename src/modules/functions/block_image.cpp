// The image a block reads from its Context, refused when the block cannot read its values.
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/functions/image_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

std::string rangeText(const ImageRange& range) {
    std::ostringstream text;
    text << range.low << " to " << range.high;
    return text.str();
}

}  // namespace

// Float images with a range are scanned once when they pass and a second time only to choose the
// error; 8-bit ones need no scan, as a byte can hold neither NaN nor a far value.
cv::Mat blockImage(const data::context::v2::Context& entry, std::uint32_t depth_code,
                   const std::optional<ImageRange>& range) {
    cv::Mat image = data::bsmToCvMat(entry, false);
    if (image.depth() != CV_8U && image.depth() != CV_32F)
        utils::rassert::failWithText("only 8U and 32F image types are suported", depth_code);
    if (!range || image.depth() != CV_32F || image.empty()) return image;
    // For the range 0 to 1 the reach is 4, so values from -4 up to 5 pass; for 0 to 255 it is
    // 1020, giving -1020 up to 1275.
    const double reach = 4 * (range->high - range->low);
    const bool within = cv::checkRange(image, true, nullptr, range->low - reach, range->high + reach);
    // Must stay ahead of the range check: a NaN makes `within` false too and would otherwise be
    // reported as out of range.
    QEL_ASSERT_EXPLAINED_NOEXPR(within || cv::checkRange(image), kImageNotFiniteCode,
                                "the image holds a value that is not a finite number", "");
    QEL_ASSERT_EXPLAINED_NOEXPR(within, kImageOutOfRangeCode,
                                "the image holds values far outside " + rangeText(*range) +
                                    ", the values this block reads from a float image",
                                "");
    return image;
}

}  // namespace qel::modules
