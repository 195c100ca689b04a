/*
 * Merges overlapping detections: similar rectangles are gathered into clusters, summed together
 * with their scores and shapes, averaged, and then filtered. Input lists are index-aligned and are
 * checked before anything is written; output lists are aligned too, in cluster order. A cluster is
 * dropped for having too few members or for lying inside a stronger one.
 */
#include "fitter/lbf/group_rectangles.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "utils/rassert/error.h"

namespace qel::lbf {
namespace {

// Holds sums while members are added and means after the averaging loop; count stays the number of
// members.
struct Cluster {
    cv::Rect rect;
    std::int32_t count = 0;
    float score = 0;
    std::vector<cv::Point2f> shape;
};

bool sameLengths(const std::vector<std::vector<cv::Point2f>>& shapes) {
    // For an empty list all_of returns true without calling the lambda, so shapes[0] is not read.
    return std::all_of(shapes.begin(), shapes.end(), [&](const auto& s) { return s.size() == shapes[0].size(); });
}

// Whether `inner` lies inside `outer`, widened by eps of its size, and `outer` outweighs it.
bool swallowedBy(const Cluster& inner, const Cluster& outer, double eps) {
    const int dx = cv::saturate_cast<int>(outer.rect.width * eps);
    const int dy = cv::saturate_cast<int>(outer.rect.height * eps);
    const cv::Rect& r1 = inner.rect;
    const cv::Rect& r2 = outer.rect;
    return r1.x >= r2.x - dx && r1.y >= r2.y - dy && r1.x + r1.width <= r2.x + r2.width + dx &&
           r1.y + r1.height <= r2.y + r2.height + dy && (outer.count > std::max(3, inner.count) || inner.count < 3);
}

}  // namespace

void groupRectangles(std::vector<cv::Rect>& rectList, std::int32_t group_threshold, std::vector<std::int32_t>* weights,
                     std::vector<float>* scores, std::vector<std::vector<cv::Point2f>>* shapes, double eps) {
    QEL_ASSERT(!scores || rectList.size() == scores->size(), 0x00000000);
    QEL_ASSERT(!weights || rectList.size() == weights->size(), 0x00000000);
    QEL_ASSERT(!shapes || rectList.size() == shapes->size(), 0x00000000);
    QEL_ASSERT_EXPLAINED(!shapes || sameLengths(*shapes), 0xdb1d1b5c, "the shapes to group differ in length", "");
    if (rectList.empty()) return;

    std::vector<int> labels;
    // The partition joins chains: if A resembles B and B resembles C, the three share a label even
    // when A and C differ too much.
    const int cluster_count = cv::partition(rectList, labels, cv::SimilarRects(eps));
    const std::size_t shape_length = shapes ? (*shapes)[0].size() : 0;
    std::vector<Cluster> clusters(static_cast<std::size_t>(cluster_count));
    for (Cluster& c : clusters) c.shape.assign(shape_length, cv::Point2f(0, 0));
    for (std::size_t i = 0; i < rectList.size(); ++i) {
        Cluster& c = clusters[static_cast<std::size_t>(labels[i])];
        c.rect.x += rectList[i].x;
        c.rect.y += rectList[i].y;
        c.rect.width += rectList[i].width;
        c.rect.height += rectList[i].height;
        ++c.count;
        if (scores) c.score += (*scores)[i];
        if (shapes) {
            for (std::size_t p = 0; p < shape_length; ++p) c.shape[p] += (*shapes)[i][p];
        }
    }
    for (Cluster& c : clusters) {
        const float f = 1.0f / static_cast<float>(c.count);
        c.rect = cv::Rect(cv::saturate_cast<int>(c.rect.x * f), cv::saturate_cast<int>(c.rect.y * f),
                          cv::saturate_cast<int>(c.rect.width * f), cv::saturate_cast<int>(c.rect.height * f));
        c.score *= f;
        for (cv::Point2f& p : c.shape) p *= f;
    }

    // The lists are both input and output, so they are emptied after the sums have been taken.
    rectList.clear();
    if (weights) weights->clear();
    if (scores) scores->clear();
    if (shapes) shapes->clear();
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const Cluster& c = clusters[i];
        if (c.count < group_threshold) continue;
        bool swallowed = false;
        // Swallowed clusters still count as possible outer ones, so the outcome does not depend on
        // the visiting order. With a threshold of 2, an outer cluster of 5 swallows an inner one
        // of 4, as 5 > max(3, 4), while an outer one of 4 does not.
        for (std::size_t j = 0; j < clusters.size() && !swallowed; ++j) {
            swallowed = j != i && clusters[j].count > group_threshold && swallowedBy(c, clusters[j], eps);
        }
        if (swallowed) continue;
        rectList.push_back(c.rect);
        if (weights) weights->push_back(c.count);
        if (scores) scores->push_back(c.score);
        if (shapes) shapes->push_back(c.shape);
    }
}

}  // namespace qel::lbf
