/*
 * Supplies the common steps of grading a face: cutting an aligned crop, running networks on it,
 * and measuring flare, brightness and gradients. prepare comes first: it stores the crop, the
 * reduced face region, the network input where one is kept, and the two transforms that link
 * region, crop and image. detectFlare relies on that region and those transforms to report flare
 * in image coordinates, while the network runs share the memory pool _pool.
 */
#include "estimators/quality/quality_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "face_geometry/aligned_crop.h"
#include "utils/rassert/error.h"

namespace qel {

QualityModel::~QualityModel() = default;

// A continuous three-channel image comes back as a header on the caller's own pixels, so the
// result must not be written to. Others are copied, which also removes gaps between rows.
cv::Mat QualityModel::threeChannels(const cv::Mat& image) {
    cv::Mat rgb_img;
    if (image.type() == CV_8UC1) {
        cv::cvtColor(image, rgb_img, cv::COLOR_GRAY2BGR);
    } else {
        rgb_img = image;
    }
    QEL_ASSERT(rgb_img.type() == CV_8UC3, 0xb84a9997);
    return rgb_img.isContinuous() ? rgb_img : rgb_img.clone();
}

cv::Mat QualityModel::cutCrop(const cv::Mat& rgb, const qel::fitter::QelKeyPoints& keypoints, int size,
                              cv::Mat& transform) {
    cv::Mat crop_to_image;
    const cv::Mat crop = qel::crop_by_fda::alignedCrop(rgb, keypoints, size, qel::crop_by_fda::FACE_CROP_INSIGHTFACE,
                                                       crop_to_image, true, false);
    // The stored direction is image to crop; detectFlare inverts it again to get back to the
    // image.
    cv::invertAffineTransform(crop_to_image, transform);
    return crop;
}

void QualityModel::prepare(const cv::Mat& image, const qel::fitter::QelKeyPoints& keypoints) {
    const cv::Mat rgb = threeChannels(image);
    const qel::fitter::QelKeyPoints points = keypoints;
    prepareSmallCrop(rgb, points);
    cv::Mat transform;
    _crop = cutCrop(rgb, points, 200, transform);
    // For a 200 x 200 crop this is 120 x 160 pixels, columns 40 to 159 and rows 20 to 179.
    const cv::Rect face_region(40, 20, _crop.cols - 80, _crop.rows - 40);
    // Cloned so that reduceFaceRegion can change the region without touching _crop, which is still
    // needed for the network input.
    cropped_image_reduced = _crop(face_region).clone();
    reduceFaceRegion();
    // The scale is taken after the reduction, from the size that resulted. If a 120-pixel width
    // came out as 60, sx is 2 and region column 10 lies at crop column 2 * 10 + 40 = 60.
    const double sx = double(face_region.width) / cropped_image_reduced.cols;
    const double sy = double(face_region.height) / cropped_image_reduced.rows;
    _region_to_crop = cv::Matx33d(sx, 0, face_region.x, 0, sy, face_region.y, 0, 0, 1);
    _net_input = keepsNetInput() ? standardize(_crop) : cv::Mat();
    // The third row makes the 2 x 3 transform a square matrix that can be inverted and multiplied.
    // It holds doubles, and vconcat needs equal types, so the transform must hold doubles as well.
    cv::Mat last_row = (cv::Mat_<double>(1, 3) << 0, 0, 1);
    cv::vconcat(transform, last_row, _crop_transform);
}

void QualityModel::requireInput(const cv::Ptr<qel::cnn::Module>& model, std::uint64_t rows, std::uint64_t cols,
                                std::uint32_t code) {
    const qel::cnn::Size& size = model->input_size();
    QEL_ASSERT(size.channels == 3 && size.rows == rows && size.cols == cols, code);
}

float QualityModel::runSized(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) {
    const qel::cnn::Size& size = model->input_size();
    if (std::uint64_t(img.rows) != size.rows || std::uint64_t(img.cols) != size.cols)
        utils::rassert::failAssertion(
            "img.rows == model->input_size().rows && img.cols == model->input_size().cols", 0x3f024ca6);
    return runChecked(model, img);
}

// The number of floats copied comes from the model's input size, not from the image, so the caller
// must make sure that img has that size; runSized does so first. Only the first output value is
// returned.
float QualityModel::runChecked(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) {
    QEL_ASSERT(img.type() == CV_32FC3, 0x299b0c58);
    QEL_ASSERT(img.isContinuous(), 0x7df2ffbb);
    qel::cnn::Tensor input, output;
    input.resize(model->input_size(), &_pool);
    std::memcpy(input.data(), img.ptr<float>(), sizeof(float) * input.size().total());
    model->forward(input, output, &_pool);
    return output.data()[0];
}

// Returns the share of the face region covered by bright blobs and adds the brightest of them to
// regions. It works on a clone, so the prepared region stays as it was.
float QualityModel::detectFlare(Regions& regions) {
    const cv::Mat region = cropped_image_reduced.clone();
    const int w = region.cols, h = region.rows;
    bool gray_like = true;
    for (int y = 0; y < h && gray_like; ++y) {
        const cv::Vec3b* row = region.ptr<cv::Vec3b>(y);
        for (int x = 0; x < w; ++x) {
            if (row[x][0] != row[x][1] || row[x][1] != row[x][2]) {
                gray_like = false;
                break;
            }
        }
    }

    cv::Mat mask = cv::Mat::zeros(region.size(), region.type());
    // Pixels outside this ellipse, 120 wide and 180 high before clipping, stay black, so a bright
    // background in the corners is not taken for flare.
    cv::ellipse(mask, cv::Point(w / 2, h / 2), cv::Size(60, 90), 0, 0, 360, cv::Scalar(255, 255, 255, 0), -1, 8, 0);
    cv::Mat masked = cv::Mat::zeros(region.size(), region.type()), gray, blurred;
    region.copyTo(masked, mask);
    cv::cvtColor(masked, gray, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(gray, blurred, cv::Size(11, 11), 0, 0, cv::BORDER_DEFAULT);

    double max_c = 0, max_g = 0;
    // minMaxLoc takes one channel when asked for positions or masks, so reshape lays the three
    // side by side; max_c is the largest value of any channel.
    cv::minMaxLoc(masked.reshape(1), nullptr, &max_c);
    cv::minMaxLoc(gray, nullptr, &max_g);
    if (!(max_g > 170)) return 0;

    // With a maximum of 250 the limit is 225 for a colour region and 242.5 for a gray one.
    const double thr = (gray_like ? 0.97 : 0.9) * max_c;
    cv::Mat binary;
    cv::threshold(blurred, binary, thr, max_c, cv::THRESH_BINARY);
    // With the default 3 x 3 kernel, two erosions remove spots less than 5 pixels wide, and four
    // dilations grow the rest past their old size: away from the border a 7 x 7 spot shrinks to 3
    // x 3 and ends as 11 x 11.
    for (int i = 0; i < 2; ++i) cv::erode(binary, binary, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    for (int i = 0; i < 4; ++i) cv::dilate(binary, binary, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);

    // Components of more than 50 pixels, labelled in one pass.
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    std::vector<std::uint8_t> kept(static_cast<std::size_t>(count), 0);
    // Label 0 is the background and keeps its 0, so the table turns labels straight into a mask.
    for (int label = 1; label < count; ++label) kept[label] = stats.at<int>(label, cv::CC_STAT_AREA) > 50 ? 255 : 0;
    cv::Mat accumulator(labels.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y) {
        const int* in = labels.ptr<int>(y);
        std::uint8_t* out = accumulator.ptr<std::uint8_t>(y);
        for (int x = 0; x < labels.cols; ++x) out[x] = kept[in[x]];
    }

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(accumulator.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // Region pixels to image pixels: into the crop, then back through the crop transform.
    cv::Mat inverse;
    cv::invert(_crop_transform, inverse, cv::DECOMP_LU);
    inverse = inverse * cv::Mat(_region_to_crop);

    double area = 0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        std::vector<cv::Point2f> points(contours[i].begin(), contours[i].end()), mapped;
        cv::perspectiveTransform(points, mapped, inverse);
        std::vector<cv::Point> polygon;
        polygon.reserve(mapped.size());
        for (const cv::Point2f& p : mapped) polygon.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
        cv::Mat drawing = cv::Mat::zeros(gray.size(), gray.type());
        cv::drawContours(drawing, contours, static_cast<int>(i), cv::Scalar(255), -1, 8, cv::noArray(), INT_MAX);
        // Only blobs with a mean gray above 235 are reported, but the area below counts every
        // blob, so the result can be above 0 with no region added.
        if (cv::mean(gray, drawing)[0] > 235) regions.push_back(polygon);
        // contourArea measures the polygon through the pixel centres: a 10 x 10 block counts as
        // 81.
        area += cv::contourArea(contours[i]);
    }
    return static_cast<float>(area / (w * h));
}

// Maps x from 0 to 1 onto the grades 1 to n. With n = 5, 0.5 gives 2.5 + 0.5 = 3, 0 gives 0.5,
// rounded to 1, and 1 gives 5.5, rounded to 6 and held at 5. The negated comparison also sends NaN
// to n.
std::int32_t QualityModel::toGradation(std::int32_t n, float x) {
    float r = std::round(std::fmaf(static_cast<float>(n), x, 0.5f));
    if (!(r <= static_cast<float>(n))) r = static_cast<float>(n);
    if (r < 1.0f) r = 1.0f;
    return static_cast<std::int32_t>(r);
}

// The crop must have three channels; cv::mean leaves absent ones at 0, which would lower the
// result.
float QualityModel::meanIntensity(const cv::Mat& crop) {
    const cv::Scalar m = cv::mean(crop);
    return (static_cast<float>(m[0]) + static_cast<float>(m[1]) + static_cast<float>(m[2])) / 3.0f;
}

// One deviation over all three channels around a common mean, for 8-bit three-channel crops. The
// sum is rounded to float after each pixel, so adding up in another order or precision can change
// the last digits.
float QualityModel::intensityDeviation(const cv::Mat& crop, float mean) {
    float sum = 0;
    for (int y = 0; y < crop.rows; ++y) {
        const cv::Vec3b* row = crop.ptr<cv::Vec3b>(y);
        for (int x = 0; x < crop.cols; ++x) {
            double pixel = 0;
            for (int c = 0; c < 3; ++c) {
                const double d = double(row[x][c]) - mean;
                pixel += d * d;
            }
            sum = static_cast<float>(sum + pixel);
        }
    }
    return std::sqrt(sum / static_cast<float>(crop.rows * crop.cols * 3));
}

cv::Mat QualityModel::standardize(const cv::Mat& crop) {
    const cv::Mat copy = crop.clone();
    const float mean = meanIntensity(copy);
    const float deviation = intensityDeviation(copy, mean);
    cv::Mat out;
    copy.convertTo(out, CV_32FC3);
    // A deviation of 0 would make the division below infinite, so a flat crop becomes all zeros.
    if (deviation == 0) return cv::Mat::zeros(out.size(), out.type());
    out -= cv::Scalar(mean, 0, 0, 0);
    out *= 1.0f / deviation;
    return out;
}

// Unsorted, values keep the order of first appearance, row by row: 3, 1, 3, 2 gives 3, 1, 2.
std::vector<float> QualityModel::distinctValues(const cv::Mat& m, bool sorted) {
    if (m.channels() != 1) utils::rassert::failWithText("This method works only with 1-channel Mat", 0xf15ce51a);
    cv::Mat values;
    m.convertTo(values, CV_32F);
    std::vector<float> list;
    std::unordered_set<float> seen;
    for (int y = 0; y < values.rows; ++y) {
        const float* row = values.ptr<float>(y);
        for (int x = 0; x < values.cols; ++x) {
            if (seen.insert(row[x]).second) list.push_back(row[x]);
        }
    }
    if (sorted) std::sort(list.begin(), list.end());
    return list;
}

cv::Mat QualityModel::gradientMagnitude(const cv::Mat& img) {
    cv::Mat dx, dy, magnitude;
    // Slopes are kept as doubles because an 8-bit result would cut negative ones to 0.
    cv::Sobel(img, dx, CV_64F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT);
    cv::Sobel(img, dy, CV_64F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT);
    cv::magnitude(dx, dy, magnitude);
    return magnitude;
}

double QualityModel::valueSum(const cv::Mat& img) {
    cv::Mat hsv;
    cv::cvtColor(img, hsv, cv::COLOR_RGB2HSV);
    std::vector<cv::Mat> channels;
    cv::split(hsv, channels);
    // Channel 2 is the HSV value, the largest of a pixel's three channels, so (10, 200, 30) adds
    // 200 and swapping red and blue changes nothing.
    return cv::sum(channels[2])[0];
}

}  // namespace qel
