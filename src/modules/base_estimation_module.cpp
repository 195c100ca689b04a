#include "modules/base_estimation_module.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

BaseEstimationModule::BaseEstimationModule(const Context&) {}

BaseEstimationModule::~BaseEstimationModule() = default;

void BaseEstimationModule::process(Context& ctx) {
    if (!perObject || !ctx.contains("objects")) {
        innerBlock->process(ctx);
        return;
    }
    try {
        for (std::int32_t i = 0; std::size_t(i) < ctx["objects"].size(); ++i) {
            ctx["objects@current_id"] = i;
            innerBlock->process(ctx);
        }
    } catch (...) {
        ctx.erase("objects@current_id");
        throw;
    }
    ctx.erase("objects@current_id");
}

std::int32_t readIntFromBuffer(const unsigned char* buffer, std::size_t size, std::size_t offset) {
    QEL_ASSERT_EXPLAINED_NOEXPR(buffer != nullptr && offset <= size && size - offset >= sizeof(std::int32_t),
                                0x5e7a0c11, "an integer of the parameter block reaches past its end", "");
    std::int32_t value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
}

namespace estimation_details {

cv::Mat imageOf(const Context& ctx) {
    cv::Mat image = data::bsmToCvMat(ctx.at("image"), false);
    if (image.depth() != CV_8U && image.depth() != CV_32F)
        utils::rassert::failWithText("only 8U and 32F image types are suported", 0x7a11d233);
    return image;
}

namespace {
long roundAway(double value) { return std::lround(value); }
}  // namespace

cv::Mat cropRoiBox(const cv::Mat& image, Context& ctx) {
    Context& object = ctx["objects"][std::int64_t(ctx.at("objects@current_id").retype_as<int>())];
    const Context& box = object.at("bbox");
    const double W = image.cols, H = image.rows;
    const double x1 = box.at(0).retype_as<double>() * W, y1 = box.at(1).retype_as<double>() * H;
    const double x2 = box.at(2).retype_as<double>() * W, y2 = box.at(3).retype_as<double>() * H;
    const double m = (x2 - x1 + y2 - y1) / 2;
    const double cx = x2 - (x2 - x1) / 2;
    const double cy = y2 - (y2 - y1) / 2 + 0.14 * m;
    const double size = std::trunc(1.58 * m);
    QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(size) && std::fabs(size) < 1 << 24, 0x5e7a0c14,
                                "the face box is not a finite region of the image", "");
    const long h = long(size) / 2;
    Context roi;
    roi.reserve(4);
    for (double v : {(cx - h) / W, (cy - h) / H, (cx + h) / W, (cy + h) / H}) roi.push_back(v);
    object["roi_bbox"] = std::move(roi);  // replaced: a refit maps through its own square

    long sx = roundAway(cx - h), sy = roundAway(cy - h), ex = roundAway(cx + h), ey = roundAway(cy + h);
    const long dw = ex - sx, dh = ey - sy;
    QEL_ASSERT_EXPLAINED_NOEXPR(dw > 0 && dh > 0, 0x5e7a0c15, "the face box gives an empty crop", "");
    cv::Mat canvas = cv::Mat::zeros(int(dh), int(dw), CV_MAKETYPE(image.depth(), image.channels() == 3 ? 3 : 1));
    long dsx = 0, dsy = 0, dex = dw, dey = dh;
    if (sx < 0) { dsx = -sx; sx = 0; }
    if (ex > long(W)) { dex = dw + long(W) - ex; ex = long(W); }
    if (sy < 0) { dsy = -sy; sy = 0; }
    if (ey > long(H)) { dey = dh + long(H) - ey; ey = long(H); }
    QEL_ASSERT_EXPLAINED_NOEXPR(ex > sx && ey > sy, 0x5e7a0c16, "the crop square does not overlap the image", "");
    cv::Mat source = image(cv::Range(int(sy), int(ey)), cv::Range(int(sx), int(ex)));
    QEL_ASSERT_EXPLAINED_NOEXPR(source.channels() != 2, 0x5e7a0c17, "a face crop needs a gray or colour image", "");
    if (source.channels() != canvas.channels()) {
        cv::Mat converted;
        cv::cvtColor(source, converted, source.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        source = converted;
    }
    source.copyTo(canvas(cv::Range(int(dsy), int(dey)), cv::Range(int(dsx), int(dex))));
    return canvas;
}

void unsupportedCrop(int kind) {
    QEL_ERROR(0x5e7a0c12, "crop kind " + std::to_string(kind) + " is not supported");
}

cv::Mat resizedInput(const cv::Mat& image, int side, bool swap) {
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    if (swap && resized.channels() >= 3) cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
    return resized;
}

void storeInput(Context& ctx, const cv::Mat& blob, std::size_t floats) {
    QEL_ASSERT_EXPLAINED_NOEXPR(blob.isContinuous() && blob.depth() == CV_32F && blob.total() * std::size_t(blob.channels()) >= floats,
                                0x5e7a0c13, "the model input is smaller than the model takes", "");
    inference::ByteBuffer bytes = inference::allocateBytes(floats * sizeof(float));
    if (!bytes) throw std::bad_alloc();
    std::memcpy(bytes.get(), blob.data, floats * sizeof(float));
    ctx["objects@input"][0]["input_ptr"] = std::move(bytes);
}

cv::Mat defaultBlob(const cv::Mat& image, int channels, bool normalize, const double mean[3], const double spread[3]) {
    cv::Mat colour = image;
    if (image.channels() == 1) cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
    if (channels != 3 || colour.channels() != 3)
        utils::rassert::failWithText("Need 1 or 3 channels image (Gray or RGB)", 0x11561384);
    cv::Mat floats;
    colour.convertTo(floats, CV_32F, colour.depth() == CV_8U ? 1.0 / 255 : 1.0);
    const int dims[] = {1, 3, floats.rows, floats.cols};
    cv::Mat blob(4, dims, CV_32F);
    std::vector<cv::Mat> planes;
    for (int j = 0; j < 3; ++j) planes.emplace_back(floats.rows, floats.cols, CV_32F, blob.ptr<float>(0, j));
    cv::split(floats, planes);
    if (normalize)
        for (int j = 0; j < 3; ++j) {
            cv::Mat& plane = planes[std::size_t(j)];  // a view of the blob: written in place
            plane -= mean[j];
            plane /= spread[j];
        }
    return blob;
}

}  // namespace estimation_details

}  // namespace qel::modules
