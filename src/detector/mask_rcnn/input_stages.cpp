/*
 * Prepares the picture for the first network in two steps that communicate through the blackboard.
 * The first evens out brightness and contrast and makes three channels; the second scales and pads
 * the result to the network's size and records where the picture lies, so that later boxes can be
 * mapped back. The second needs the first one's output and replaces it under the same key.
 */
#include "detector/mask_rcnn/input_stages.h"

#include "detector/mask_rcnn/blackboard.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace qel::processing {

namespace {
constexpr double kStandardDeviationUnits = 33.0;
constexpr double kStandardMean = 128.0;
}  // namespace

void MeanStdNormalizer::process(Blackboard& blackboard) {
    const cv::Mat image = get<cv::Mat>(blackboard, "image");
    cv::Mat work;
    image.convertTo(work, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(work, mean, deviation);
    // A uniform picture has a deviation of 0 and would cause a division by zero.
    if (deviation[0] > 0.0)
        work.convertTo(work, CV_32F, kStandardDeviationUnits / deviation[0],
                       kStandardMean - mean[0] * kStandardDeviationUnits / deviation[0]);
    else
        work.setTo(kStandardMean);
    cv::Mat colour;
    cv::cvtColor(work, colour, cv::COLOR_GRAY2BGR);
    put(blackboard, "image@in", colour);
}

void MoldingModifier::process(Blackboard& blackboard) {
    const cv::Mat image = get<cv::Mat>(blackboard, "image@in");
    // The smaller ratio makes both sides fit: 1000 rows by 500 columns into 512 x 512 gives a
    // scale of 0.512, hence 512 x 256 with 128 columns of padding on either side.
    const float scale = std::min(static_cast<float>(_targetSize.height) / static_cast<float>(image.rows),
                                 static_cast<float>(_targetSize.width) / static_cast<float>(image.cols));
    const int rows = static_cast<int>(std::round(static_cast<float>(image.rows) * scale));
    const int cols = static_cast<int>(std::round(static_cast<float>(image.cols) * scale));
    cv::Mat resized = image;
    if (rows != image.rows || cols != image.cols) cv::resize(image, resized, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
    // If the padding is odd, the extra pixel goes to the bottom or right: 257 spare columns become
    // 128 and 129.
    const int top = (_targetSize.height - rows) / 2, left = (_targetSize.width - cols) / 2;
    cv::Mat molded;
    cv::copyMakeBorder(resized, molded, top, _targetSize.height - rows - top, left, _targetSize.width - cols - left,
                       cv::BORDER_CONSTANT, cv::Scalar(_meanValue, _meanValue, _meanValue, 0));
    molded.convertTo(molded, CV_32F);
    // The border was filled with the same mean, so it becomes exactly 0 here.
    cv::subtract(molded, cv::Scalar::all(_meanValue), molded);
    molded /= static_cast<double>(_divisor);
    put(blackboard, "image@in", molded);
    put(blackboard, "window", cv::Rect_<float>(static_cast<float>(left), static_cast<float>(top),
                                               static_cast<float>(cols), static_cast<float>(rows)));
}

}  // namespace qel::processing
