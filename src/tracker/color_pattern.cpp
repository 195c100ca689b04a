/*
 * Grows colour clusters over a masked image region and later counts, for many candidate origins at
 * once, how many pixels of another image agree with each cluster. The constructor runs the
 * segmentation, counts pixels per label, measures unrotated boxes and then derives the size
 * threshold that decides which clusters vote. Labels, ranges, sizes and boxes share one cluster
 * index. Voting reads the boxes left by the latest box computation, so a rotated frame needs its
 * boxes recomputed before the descriptors.
 */
#include "tracker/color_pattern.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "utils/rassert/error.h"

namespace facetrackerscommon {

namespace {

struct Position {
    std::int32_t row, col;
};

// Running colour state of one growing cluster.
class ClusterColour {
public:
    // In quantised mode the reference is the seed's level of 32 values: a channel value of 100
    // gives 3, which stands for 96 to 127.
    ClusterColour(const cv::Vec3b& seed, bool quantized, int tolerance) : quantized_(quantized), tolerance_(tolerance) {
        for (int c = 0; c < 3; ++c) {
            min_[c] = max_[c] = seed[c];
            reference_[c] = seed[c] >> 5;
        }
    }
    // Without quantisation a pixel must lie within the tolerance of both extremes, so the spread
    // of a channel never exceeds the tolerance. With tolerance 20, a seed of 100 admits 80 to 120;
    // once 110 is taken, only 90 to 120 remains.
    bool matches(const cv::Vec3b& pixel) const {
        for (int c = 0; c < 3; ++c) {
            if (quantized_) {
                if ((pixel[c] >> 5) != reference_[c]) return false;
            } else if (pixel[c] < std::max(max_[c] - tolerance_, 0) || pixel[c] > std::min(min_[c] + tolerance_, 255)) {
                return false;
            }
        }
        return true;
    }
    void take(const cv::Vec3b& pixel) {
        if (quantized_) return;
        for (int c = 0; c < 3; ++c) min_[c] = std::min<int>(min_[c], pixel[c]), max_[c] = std::max<int>(max_[c], pixel[c]);
    }
    ColorRange range() const {
        if (quantized_)
            return {static_cast<std::uint8_t>(reference_[0]), static_cast<std::uint8_t>(reference_[1]),
                    static_cast<std::uint8_t>(reference_[2]), 0, 0, 0};
        return {static_cast<std::uint8_t>(min_[0]), static_cast<std::uint8_t>(min_[1]), static_cast<std::uint8_t>(min_[2]),
                static_cast<std::uint8_t>(max_[0]), static_cast<std::uint8_t>(max_[1]), static_cast<std::uint8_t>(max_[2])};
    }

private:
    bool quantized_;
    int tolerance_;
    int min_[3], max_[3], reference_[3];
};

// The flag must equal the one used to build the range: a quantised range holds levels in its
// minima and zero maxima, which would fail as plain bounds.
bool colourInRange(const cv::Vec3b& pixel, const ColorRange& r, bool quantized) {
    if (quantized) return (pixel[0] >> 5) == r.min0 && (pixel[1] >> 5) == r.min1 && (pixel[2] >> 5) == r.min2;
    return r.min0 <= pixel[0] && pixel[0] <= r.max0 && r.min1 <= pixel[1] && pixel[1] <= r.max1 && r.min2 <= pixel[2] &&
           pixel[2] <= r.max2;
}

}  // namespace

// Seeds are found in row order and each grows breadth first. The mask must be 8-bit with one
// channel. Numbering starts at 0 whatever the vector already holds, so it must arrive empty for
// labels to index it.
void color_segmentation(const cv::Mat& image, cv::Mat& mask, cv::Mat& labels, std::vector<ColorRange>& clusters,
                        int tolerance, int maxClusterPixels, bool maskOnly, bool quantized, float maxRadius) {
    if (image.empty()) qel::utils::rassert::failAssertion("!image.empty()", 0x109dccdf);
    if (mask.size() != image.size()) qel::utils::rassert::failAssertion("mask.size() == image.size()", 0xfd48494a);
    const int rows = image.rows, cols = image.cols;
    // OpenCV's create keeps a buffer of fitting size and type even when its rows have gaps, so
    // releasing it first is what guarantees continuous labels.
    if (labels.type() != CV_32SC1 || labels.size() != image.size() || !labels.isContinuous()) labels.release();
    labels.create(rows, cols, CV_32SC1);
    labels.setTo(-1);
    const bool radiusLimit = maxRadius > 0 && maxRadius < static_cast<float>(rows + cols);
    // The value limits the cluster's width rather than its radius: 10 gives 25, so pixels more
    // than 5 from the centroid are refused.
    const float radiusSquared = maxRadius * maxRadius * 0.25f;
    const Position neighbours[4] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    std::vector<Position> queue;
    cv::Mat visited;
    int clusterIndex = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            if (!mask.at<std::uint8_t>(y, x)) continue;
            // Reset for each seed, 255 meaning not yet reached, because a pixel crossed by one
            // cluster may be crossed again by the next.
            if (!maskOnly) visited.create(rows, cols, CV_8UC1), visited.setTo(255);
            queue.clear();
            queue.push_back({y, x});
            mask.at<std::uint8_t>(y, x) = 0;
            if (!maskOnly) visited.at<std::uint8_t>(y, x) = 0;
            labels.at<std::int32_t>(y, x) = clusterIndex;
            ClusterColour colour(image.at<cv::Vec3b>(y, x), quantized, tolerance);
            int count = 1;
            float centroidRow = static_cast<float>(y), centroidCol = static_cast<float>(x);
            // A limit below 2 skips growth, leaving every cluster as its seed alone.
            for (std::size_t head = 0; maxClusterPixels >= 2 && head < queue.size() && count < maxClusterPixels;) {
                const Position at = queue[head++];
                for (const Position& step : neighbours) {
                    const int ny = at.row + step.row, nx = at.col + step.col;
                    if (ny < 0 || ny >= rows || nx < 0 || nx >= cols) continue;
                    const bool inMask = mask.at<std::uint8_t>(ny, nx) != 0;
                    // With maskOnly the mask itself prevents revisits, since taken pixels are
                    // cleared from it. Otherwise growth also crosses unmasked or differently
                    // coloured pixels, and only the visited map stops it from looping.
                    if (maskOnly ? !inMask : visited.at<std::uint8_t>(ny, nx) == 0) continue;
                    const cv::Vec3b& pixel = image.at<cv::Vec3b>(ny, nx);
                    const bool match = inMask && colour.matches(pixel);
                    if (maskOnly && !match) continue;
                    if (radiusLimit) {
                        const float dr = ny - centroidRow, dc = nx - centroidCol;
                        // A refused pixel is not marked as visited, so another neighbour can offer
                        // it again after the centroid has moved.
                        if (dr * dr + dc * dc > radiusSquared) continue;
                    }
                    if (match) {
                        colour.take(pixel);
                        if (radiusLimit) {
                            // The running mean needs the count before this pixel is added: a seed
                            // in row 4 joined by row 5 gives (4 * 1 + 5) / 2 = 4.5.
                            centroidRow = (centroidRow * count + ny) / (count + 1);
                            centroidCol = (centroidCol * count + nx) / (count + 1);
                        }
                        ++count;
                        mask.at<std::uint8_t>(ny, nx) = 0;
                        labels.at<std::int32_t>(ny, nx) = clusterIndex;
                    }
                    if (!maskOnly) visited.at<std::uint8_t>(ny, nx) = 0;
                    // Pixels that do not match are queued too when maskOnly is off. They act as
                    // bridges to separate parts of the cluster, keep their mask value and can
                    // still seed or join a later one.
                    queue.push_back({ny, nx});
                    if (count >= maxClusterPixels) break;
                }
            }
            clusters.push_back(colour.range());
            ++clusterIndex;
        }
}

colorPattern::colorPattern(const cv::Mat& image, cv::Mat& mask, cv::Point origin, int tolerance,
                           int significantClusters, int maxClusterPixels, bool maskOnly, float maxRadius,
                           bool quantized)
    : quantized(quantized), origin(origin) {
    color_segmentation(image, mask, labels, clusters, tolerance, maxClusterPixels, maskOnly, quantized, maxRadius);
    clustersCount = static_cast<std::int32_t>(clusters.size());
    clusterSizes.assign(clustersCount, 0);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x) {
            const int cluster = labels.at<std::int32_t>(y, x);
            if (cluster < 0) continue;
            if (!(cluster < clustersCount)) qel::utils::rassert::failAssertion("cluster < clustersCount", 0);
            ++clusterSizes[cluster];
        }
    computeClusterBoxes(0);
    const int k = std::min(clustersCount, significantClusters);
    if (k >= 1) {
        // Selection reorders its input, so it works on a copy; the sizes must stay in cluster
        // order.
        std::vector<std::int32_t> sizes(clusterSizes);
        std::nth_element(sizes.begin(), sizes.begin() + (k - 1), sizes.end(), std::greater<>());
        // Sizes 50, 2, 20, 7 with two significant clusters give a threshold of 20. Ties at the
        // threshold all qualify, and clusters under 3 pixels never do.
        minClusterSize = std::max(sizes[k - 1], 3);
    }
}

// Rebuilds the boxes from the labels, so angles do not accumulate over calls. At a quarter turn
// the offset (3, 1) becomes (1, -3).
void colorPattern::computeClusterBoxes(double angle) {
    boxMin.assign(clustersCount, cv::Point(1000000000, 1000000000));
    boxMax.assign(clustersCount, cv::Point(-1000000000, -1000000000));
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x) {
            const int cluster = labels.at<std::int32_t>(y, x);
            if (cluster < 0) continue;
            if (!(cluster < clustersCount)) qel::utils::rassert::failAssertion("cluster < clustersCount", 0);
            const double dx = x - origin.x, dy = y - origin.y;
            const int u = static_cast<int>(std::floor(dx * c + dy * s + 0.5));
            const int v = static_cast<int>(std::floor(-dx * s + dy * c + 0.5));
            boxMin[cluster] = cv::Point(std::min(boxMin[cluster].x, u), std::min(boxMin[cluster].y, v));
            boxMax[cluster] = cv::Point(std::max(boxMax[cluster].x, u), std::max(boxMax[cluster].y, v));
        }
}

// Each matching pixel adds one to a whole rectangle of candidate origins by marking its corners;
// prefix sums then turn the marks into counts, so the cost per pixel does not depend on the box
// size. Returns false, with the map untouched, for an insignificant cluster or a bad index.
bool colorPattern::clusterVotes(int cluster, const cv::Mat& image, const cv::Mat& mask, cv::Mat& map, cv::Size size,
                                cv::Point o) const {
    if (cluster < 0 || cluster >= clustersCount || clusterSizes[cluster] < minClusterSize) return false;
    const int W = size.width, H = size.height;
    map.create(H, W, CV_32SC1);
    map.setTo(0);
    const cv::Point lo = boxMin[cluster], hi = boxMax[cluster];
    const ColorRange& range = clusters[cluster];
    const bool masked = !mask.empty() && mask.size() == image.size();
    // These bounds keep c1 at 0 or more and c0 below W, so the column writes need no further check
    // at those ends.
    const int colBegin = std::max(o.x + lo.x, 0), colEnd = std::min(o.x + hi.x + W, image.cols);
    for (int py = 0; py < image.rows; ++py) {
        // Origins whose box covers this row: with o.y 0, box rows -1 to 2 and py 5, they run from
        // 3 to 6, and the closing marks go in row 7.
        const int r0 = std::max(py - o.y - hi.y, 0), r1 = py - o.y - lo.y;
        if (r1 < 0 || r0 >= H) continue;
        const cv::Vec3b* row = image.ptr<cv::Vec3b>(py);
        const std::uint8_t* maskRow = masked ? mask.ptr<std::uint8_t>(py) : nullptr;
        std::int32_t* top = map.ptr<std::int32_t>(r0);
        std::int32_t* bottom = r1 + 1 < H ? map.ptr<std::int32_t>(r1 + 1) : nullptr;
        for (int px = colBegin; px < colEnd; ++px) {
            if (maskRow && !maskRow[px]) continue;
            if (!colourInRange(row[px], range, quantized)) continue;
            const int c0 = std::max(px - o.x - hi.x, 0), c1 = px - o.x - lo.x;
            ++top[c0];
            if (c1 + 1 < W) --top[c1 + 1];
            if (bottom) {
                --bottom[c0];
                if (c1 + 1 < W) ++bottom[c1 + 1];
            }
        }
    }
    for (int y = 0; y < H; ++y) {
        std::int32_t* row = map.ptr<std::int32_t>(y);
        for (int x = 1; x < W; ++x) row[x] += row[x - 1];
        if (y == 0) continue;
        const std::int32_t* above = map.ptr<std::int32_t>(y - 1);
        // The row above already holds finished counts, so it is added only after this row's own
        // running sum; the other order would count it repeatedly.
        for (int x = 0; x < W; ++x) row[x] += above[x];
    }
    return true;
}

void colorPattern::computeClusterDescriptors(const cv::Mat& image, const cv::Mat& mask, std::vector<cv::Mat>& maps,
                                             cv::Size size, cv::Point searchOrigin) const {
    maps.resize(clustersCount);
    for (int i = 0; i < clustersCount; ++i) clusterVotes(i, image, mask, maps[i], size, searchOrigin);
}

}  // namespace facetrackerscommon
