#pragma once
// The CNN quality models' base: `prepare` cuts the aligned 200 x 200 face crop (and the
// images a variant needs) from an image and its landmarks and keeps them; `estimate` grades
// the kept crop from 1 (best) to n (worst) per factor. Variants: quality_model_variants.h.
//
// Not thread-safe: a model keeps the prepared images and a buffer pool in its members, so one
// model serves one caller at a time. A failed call leaves it usable; the next `prepare`
// replaces what the failed one left.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "cnn/workspace.h"
#include "keypoints/qel_keypoints.h"

namespace qel {

class QualityModel {
public:
    struct Grades {
        std::int32_t dynamic_range = 0;
        std::int32_t flare = 0;
        std::int32_t lighting = 0;
        std::int32_t noise = 0;
        std::int32_t blur = 0;
        std::int32_t watermark = 0;
    };
    using Regions = std::vector<std::vector<cv::Point>>;

    // An 8-bit gray or BGR image and the face's landmarks (any layout) in its pixels; other
    // image types fail with 0xb84a9997.
    virtual void prepare(const cv::Mat& image, const qel::fitter::QelKeyPoints& keypoints);
    // Fills `grades` from the kept images and appends the flare regions (in image pixels).
    virtual void estimate(Grades& grades, Regions& regions) = 0;
    virtual ~QualityModel();

    // The network's first output on a CV_32FC3 continuous image of its input rows and cols.
    virtual float runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) = 0;
    virtual float dynamicRange() = 0;
    // Appends the polygons of bright regions (mapped back to image pixels) and returns the
    // share of the face region covered by bright blobs.
    virtual float detectFlare(Regions& regions);
    virtual float noise() = 0;
    virtual float blur() = 0;
    virtual float lighting() = 0;

    // 1 + floor(n x), limited to 1..n (a score that is not a number gives n).
    static std::int32_t toGradation(std::int32_t n, float x);
    // The crop as network input: less the mean of all channels (from channel 0 only), over
    // the deviation of all channels; a crop without deviation gives a zero input.
    static cv::Mat standardize(const cv::Mat& crop);
    static float meanIntensity(const cv::Mat& crop);
    static float intensityDeviation(const cv::Mat& crop, float mean);
    // The distinct values of a one-channel matrix as floats (first occurrences, or ascending).
    static std::vector<float> distinctValues(const cv::Mat& m, bool sorted);
    static cv::Mat gradientMagnitude(const cv::Mat& img);
    // Sum of the HSV value (largest channel) over an 8-bit three-channel image.
    static double valueSum(const cv::Mat& img);

protected:
    QualityModel() = default;

    // runNetwork with the check that the image has the network's input rows and cols.
    float runSized(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img);
    // The shared body of runNetwork after the variant's size check.
    float runChecked(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img);
    // Fails unless the network takes a 3 x rows x cols input; `code` names the network.
    static void requireInput(const cv::Ptr<qel::cnn::Module>& model, std::uint64_t rows, std::uint64_t cols,
                             std::uint32_t code);
    // The three-channel image of `prepare` (gray expanded), continuous.
    static cv::Mat threeChannels(const cv::Mat& image);
    // The aligned crop of side `size`; `transform` gets its 2 x 3 map from image to crop.
    static cv::Mat cutCrop(const cv::Mat& rgb, const qel::fitter::QelKeyPoints& keypoints, int size,
                           cv::Mat& transform);

    cv::Ptr<qel::cnn::Module> _noise_net;
    cv::Ptr<qel::cnn::Module> _lighting_net;
    qel::cnn::Workspace _pool;
    cv::Mat cropped_image_reduced;
    cv::Mat _crop_transform;
    cv::Matx33d _region_to_crop;  // face region pixels to crop pixels
    cv::Mat _crop;       // the aligned 200 x 200 crop, CV_8UC3
    cv::Mat _net_input;  // its standardized form (V1, V2), CV_32FC3

private:
    // Whether the variant keeps the standardized crop.
    virtual bool keepsNetInput() const { return true; }
    // Variant steps of prepare: before the 200 crop, and on the face region.
    virtual void prepareSmallCrop(const cv::Mat&, const qel::fitter::QelKeyPoints&) {}
    virtual void reduceFaceRegion() {}
};

}  // namespace qel
