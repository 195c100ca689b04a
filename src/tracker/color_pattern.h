#pragma once
// A colour pattern: the colour clusters of an image region (greedy region growing under a
// mask), each with its colour range, pixel count and extent around the region's origin, and
// the per-cluster vote maps that compare another image with them.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace facetrackerscommon {

// Channel minima then maxima of a cluster; quantised: the seed's top three bits and zeros.
struct ColorRange {
    std::uint8_t min0, min1, min2, max0, max1, max2;
};

// Groups the mask's pixels of an 8-bit three-channel image into clusters: labels (CV_32SC1,
// -1 outside every cluster), one range appended per cluster; taken pixels leave the mask.
void color_segmentation(const cv::Mat& image, cv::Mat& mask, cv::Mat& labels, std::vector<ColorRange>& clusters,
                        int tolerance, int maxClusterPixels, bool maskOnly, bool quantized, float maxRadius);

class colorPattern {
public:
    // The mask is consumed by the segmentation.
    colorPattern(const cv::Mat& image, cv::Mat& mask, cv::Point origin, int tolerance, int significantClusters,
                 int maxClusterPixels, bool maskOnly, float maxRadius, bool quantized);

    // Cluster extents for a frame rotated by `angle` (radians).
    void computeClusterBoxes(double angle);

    // maps[i] (H x W CV_32S, H x W = size) counts, for each candidate origin (x, y) +
    // searchOrigin, the image pixels of cluster i's colour inside its box placed there and
    // under the mask (ignored when empty or of another size); only significant clusters get
    // a map, the others keep theirs.
    void computeClusterDescriptors(const cv::Mat& image, const cv::Mat& mask, std::vector<cv::Mat>& maps,
                                   cv::Size size, cv::Point searchOrigin) const;

    bool quantized;
    std::int32_t clustersCount = 0;
    std::int32_t minClusterSize = 3;
    cv::Mat labels;
    cv::Point origin;
    std::vector<ColorRange> clusters;
    std::vector<std::int32_t> clusterSizes;
    std::vector<cv::Point> boxMin;
    std::vector<cv::Point> boxMax;

private:
    bool clusterVotes(int cluster, const cv::Mat& image, const cv::Mat& mask, cv::Mat& map, cv::Size size,
                      cv::Point searchOrigin) const;
};

}  // namespace facetrackerscommon
