/*
 * Learns how a head looks in a small normalised crop and later tests whether an image under a
 * given transform still looks alike. learn and check both go through cropFace, so their votes and
 * pixel counts are taken at the same scale and can be compared. learn stores cluster votes for two
 * quarters and pixel counts for the main colours; check needs one quarter to match and fewer than
 * two colours to have shrunk. learn must run before check, which throws otherwise.
 */
#include "tracker/legacy/face_comparator.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "tracker/planar_transform.h"
#include "utils/rassert/error.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

constexpr int kCropSize = 24;
constexpr int kCropMargin = 2;
constexpr int kTolerance = 60;
constexpr int kMaxClusterPixels = 1000000;
constexpr float kMaxRadius = 1000000.0f;
constexpr size_t kMainColors = 3;
// The search covers shifts of -5 to 5 crop pixels in x and y, 11 x 11 = 121 positions.
constexpr int kSearchRadius = 5;

bool inRange(const cv::Vec3b& pixel, const fc::ColorRange& r) {
    return r.min0 <= pixel[0] && pixel[0] <= r.max0 && r.min1 <= pixel[1] && pixel[1] <= r.max1 && r.min2 <= pixel[2] &&
           pixel[2] <= r.max2;
}

}  // namespace

// With size 24, a 100 x 120 head is scaled by 24 / 120 = 0.2 to 20 x 24. The order matters: the
// crop and the crop transform are worked out from the transform in image coordinates, the mask
// from the updated one.
void cropFace(const cv::Mat& image, cv::Mat& transform, int size, int margin, cv::Mat& crop, cv::Mat& mask,
              std::vector<cv::Rect>& rects, std::vector<cv::Point>& centres) {
    QEL_ASSERT(image.type() == CV_8UC3, 0x00000000);
    const cv::RotatedRect r = fc::transformRotatedRect(transform);
    const float scale = static_cast<float>(size) / std::max(r.size.width, r.size.height);
    const cv::Size2f headSize(r.size.width * scale, r.size.height * scale);
    const float m = static_cast<float>(margin);
    crop = fc::cropHead(transform, image, headSize, cv::INTER_LINEAR, cv::BORDER_REFLECT, cv::Scalar(0), cv::Size(), m);
    transform = cv::Mat(fc::cropTransform(transform, headSize, m)) * transform;
    mask = cv::Mat::zeros(crop.size(), CV_8UC1);
    fc::drawTransformEllipse(transform, mask, cv::Scalar(255), cv::FILLED);
    const int R = crop.rows, C = crop.cols;
    // Integer halves keep both rectangles inside the crop; 25 columns give two widths of 12 and
    // leave out the last column. A crop 24 wide and 28 high has its centres at (6, 7) and (18, 7).
    rects = {cv::Rect(0, 0, C / 2, R / 2), cv::Rect(C / 2, 0, C / 2, R / 2)};
    centres = {cv::Point(C / 4, R / 4), cv::Point(C / 2 + C / 4, R / 4)};
}

void FaceComparator::learn(const cv::Mat& image, cv::Mat& transform) {
    patterns.clear();
    originalVotes.clear();
    cv::Mat crop, mask;
    std::vector<cv::Rect> rects;
    std::vector<cv::Point> centres;
    cropFace(image, transform, kCropSize, kCropMargin, crop, mask, rects, centres);
    // quarterMask is a view into this copy, so anything written through it leaves mask intact for
    // the colour segmentation below.
    cv::Mat maskCopy = mask.clone();
    for (int i = 0; i < patternsCnt; ++i) {
        cv::Mat quarterMask = maskCopy(rects[i]);
        cv::Ptr<fc::colorPattern> pattern(new fc::colorPattern(crop(rects[i]), quarterMask, centres[i] - rects[i].tl(),
                                                               kTolerance, 4, kMaxClusterPixels, false, kMaxRadius, false));
        std::vector<cv::Mat> maps;
        // A 1 x 1 map at the quarter's centre gives one vote per cluster, the reference for
        // quarterMatches; a cluster with an empty map is stored as 0.
        pattern->computeClusterDescriptors(crop, cv::Mat(), maps, cv::Size(1, 1), centres[i]);
        std::vector<std::int32_t> votes;
        for (const cv::Mat& map : maps) votes.push_back(map.empty() ? 0 : map.at<std::int32_t>(0, 0));
        patterns.push_back(pattern);
        originalVotes.push_back(votes);
    }

    mainColors.clear();
    mainColorCounts.clear();
    cv::Mat labels;
    fc::color_segmentation(crop, mask, labels, mainColors, kTolerance, kMaxClusterPixels, false, false, kMaxRadius);
    mainColorCounts.assign(mainColors.size(), 0);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x) {
            const std::int32_t label = labels.at<std::int32_t>(y, x);
            if (label >= 0 && label < static_cast<std::int32_t>(mainColorCounts.size())) ++mainColorCounts[label];
        }
    std::vector<size_t> order(mainColors.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t kept = std::min(order.size(), kMainColors);
    std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                      [&](size_t a, size_t b) { return mainColorCounts[a] > mainColorCounts[b]; });
    // order holds indices into the old lists, so the result is gathered in new ones. With order 2,
    // 0, 1, writing in place would overwrite colour 0 before slot 1 could take it.
    std::vector<fc::ColorRange> colors;
    std::vector<std::int32_t> counts;
    for (size_t j = 0; j < kept; ++j) {
        colors.push_back(mainColors[order[j]]);
        counts.push_back(mainColorCounts[order[j]]);
    }
    mainColors = colors;
    mainColorCounts = counts;
}

bool FaceComparator::check(const cv::Mat& image, cv::Mat& transform) const {
    if (patterns.size() != patternsCnt || originalVotes.size() != patternsCnt)
        throw std::runtime_error("FaceComparator error: check before learn");
    cv::Mat crop, mask;
    std::vector<cv::Rect> rects;
    std::vector<cv::Point> centres;
    cropFace(image, transform, kCropSize, kCropMargin, crop, mask, rects, centres);
    bool matched = false;
    for (int i = 0; i < patternsCnt && !matched; ++i)
        matched = quarterMatches(i, crop, centres[i]);

    // A pixel counts here for every range that contains it, whereas learn counted it under a
    // single label.
    std::vector<std::int32_t> counts(mainColors.size(), 0);
    for (int y = 0; y < crop.rows; ++y)
        for (int x = 0; x < crop.cols; ++x) {
            if (mask.at<std::uint8_t>(y, x) == 0) continue;
            for (size_t j = 0; j < mainColors.size(); ++j)
                if (inRange(crop.at<cv::Vec3b>(y, x), mainColors[j])) ++counts[j];
        }
    int lost = 0;
    // A colour is lost when under two thirds of its learned pixels remain: of 90, 60 are enough
    // and 59 are not.
    for (size_t j = 0; j < counts.size(); ++j)
        if (3 * counts[j] < 2 * mainColorCounts[j]) ++lost;
    // One lost colour is tolerated. With fewer than two main colours, lost cannot reach 2 and the
    // quarters alone decide.
    return matched && lost < 2;
}

bool FaceComparator::quarterMatches(int i, const cv::Mat& crop, cv::Point centre) const {
    const int side = 2 * kSearchRadius + 1;
    std::vector<cv::Mat> _votes;
    // The region starts 5 pixels up and left of the centre, so map entry (5, 5) is the learned
    // position.
    patterns[i]->computeClusterDescriptors(crop, cv::Mat(), _votes, cv::Size(side, side),
                                           centre - cv::Point(kSearchRadius, kSearchRadius));
    QEL_ASSERT(_votes.size() == originalVotes[i].size(), 0x00000000);
    cv::Mat mismatches = cv::Mat::zeros(side, side, CV_8UC1);
    for (size_t k = 0; k < _votes.size(); ++k) {
        // A cluster without a map must have had none when learned either; it adds no mismatch.
        if (_votes[k].empty()) {
            QEL_ASSERT(originalVotes[i][k] <= 0, 0x00000000);
            continue;
        }
        QEL_ASSERT(originalVotes[i][k] > 0, 0x00000000);
        // 64 bits keep 2 * v and 3 * h from overflowing. With h = 10, votes from 5 to 15 pass,
        // while 4 and 16 count as mismatches.
        const std::int64_t h = originalVotes[i][k];
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const std::int64_t v = _votes[k].at<std::int32_t>(y, x);
                if (2 * v < h || 2 * v > 3 * h) ++mismatches.at<std::uint8_t>(y, x);
            }
    }
    // The minimum runs over positions, so the clusters have to agree at one common shift, not each
    // at its own.
    double lowest = 0;
    cv::minMaxLoc(mismatches, &lowest);
    return lowest < 2;
}

// Both lists are cleared and filled together, so patterns alone can answer once the sizes are seen
// to agree.
bool FaceComparator::isLearned() const {
    QEL_ASSERT(patterns.size() == patternsCnt || patterns.size() == 0, 0x00000000);
    QEL_ASSERT(originalVotes.size() == patternsCnt || originalVotes.size() == 0, 0x00000000);
    QEL_ASSERT(originalVotes.size() == patterns.size(), 0x00000000);
    return !patterns.empty();
}

}  // namespace libkoratracker
