/*
 * Tracks all heads with one shared optical flow call. The features of every head go into one list,
 * tagged with the head's index and sorted by place, and flow runs on the part of the frame that
 * covers all search areas. The results are then dealt back by tag, and each head fits its own
 * motion or is erased.
 */
#include <algorithm>
#include <cstdint>

#include "tracker/legacy/head_search.h"
#include "tracker/legacy/head_tracking.h"
#include "tracker/planar_transform.h"
#include "tracker/tracker_image_utils.h"
#include "tracker/weighted_optical_flow.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

struct PointRecord {
    cv::Point2f position;
    int head;
};

// Groups rows into bands of 16 with borders at 8, 24, 40 and so on: y = 7 gives 0, y = 8 and y =
// 23 give 1.
int rowBand(float y) { return static_cast<int>(y * 0.0625f + 0.5f); }

}  // namespace

void trackHeadsLK(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads, float searchMarginFactor) {
    if (heads.empty()) return;
    const int margin = static_cast<int>(searchMarginFactor * static_cast<float>(std::max(prev.rows, prev.cols)));
    cv::Rect roi = headSearchRect(heads[0], margin, true, false);
    for (const FaceHead& head : heads) roi = fc::uniteRects(roi, headSearchRect(head, margin, true, false));
    roi = fc::intersectRects(roi, cv::Rect(0, 0, prev.cols, prev.rows));

    std::vector<PointRecord> records;
    std::vector<cv::Point2f> features;
    for (size_t j = 0; j < heads.size(); ++j) {
        heads[j].getFeatures(prev, features);
        // A head with too few features adds no records, so it ends up flagged as lost below.
        if (features.size() < kMinHeadPoints) continue;
        for (const cv::Point2f& p : features) records.push_back({p, static_cast<int>(j)});
    }
    std::sort(records.begin(), records.end(), [](const PointRecord& a, const PointRecord& b) {
        const int bandA = rowBand(a.position.y), bandB = rowBand(b.position.y);
        return bandA != bandB ? bandA < bandB : a.position.x < b.position.x;
    });

    const cv::Point2f origin(roi.tl());
    std::vector<cv::Point2f> prevPts, nextPts;
    std::vector<std::uint8_t> status;
    // `prevPts`, `nextPts` and `status` follow the order of `records`, so the sort must be
    // finished before this point.
    for (const PointRecord& r : records) prevPts.push_back(r.position - origin);
    if (!prevPts.empty()) {
        std::vector<cv::Mat> regions;
        for (const FaceHead& head : heads) {
            // Cloned because the shift into the cropped area must not reach the head's own pose.
            // Only the translation column changes.
            cv::Mat region = head.transform.clone();
            region.at<float>(0, 2) -= origin.x;
            region.at<float>(1, 2) -= origin.y;
            regions.push_back(region);
        }
        fc::calcWeightedOpticalFlowPyrLK(prev(roi), cur(roi), regions, prevPts, nextPts, status, cv::noArray(),
                                         cv::Size(12, 12), 3,
                                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01),
                                         0, 1e-4);
        for (cv::Point2f& p : nextPts) p += origin;
    }

    std::vector<bool> lost(heads.size(), false);
    for (size_t j = 0; j < heads.size(); ++j) {
        std::vector<cv::Point2f> first, second;
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].head == static_cast<int>(j) && status[i] != 0) {
                first.push_back(records[i].position);
                second.push_back(nextPts[i]);
            }
        // The fit runs only when enough points survived. It updates the head, so its return value
        // decides whether the head stays.
        lost[j] = first.size() < kMinHeadPoints || !heads[j].trackWithPoints(first, second);
    }
    eraseFlagged(heads, lost);
}

}  // namespace libkoratracker
