/*
 * Rebuilds the 21-point layout from larger landmark sets by table lookup. The number of input
 * points alone selects the table, so two layouts of the same size could not be told apart. Each
 * output point is a copy of one source point, except point 18, which is the mean of two.
 */
#include "face_geometry/fda_construction.h"

#include <array>

#include "utils/rassert/error.h"

namespace qel::crop_by_fda {
namespace {

struct Construction {
    std::size_t source_count;
    std::array<int, 21> source_of;  // output position -> source point, -1 for (-1, -1)
    int mid_first, mid_second;      // output point 18 is the mean of these two
};

// In the 31-point entry, for instance, output 7 copies source 29 and output 18 is the mean of
// sources 27 and 28. Indices must stay below source_count, as the lookup does not check them.
constexpr Construction kConstructions[] = {
    {31, {0, 1, 2, 3, 4, 5, 11, 29, 14, 17, 30, 20, -1, -1, -1, -1, -1, 23, -1, 25, -1}, 27, 28},
    {47, {0, -1, 2, 3, -1, 1, 8, 16, 10, 11, 17, 9, 43, 18, 20, 19, 44, 22, -1, 23, 38}, 38, 31},
    {101, {18, 19, 21, 22, 24, 25, 36, 68, 39, 42, 69, 45, 3, -1, 30, -1, 14, 48, -1, 54, 8}, 62, 66},
    {470, {70, 105, 107, 336, 334, 300, 33, 468, 133, 362, 469, 263, 93, 218, 1, 294, 361, 78, -1, 308, 152}, 13, 14},
};

}  // namespace

std::vector<cv::Point2f> constructFdaPoints(const std::vector<cv::Point2f>& points) {
    const Construction* construction = nullptr;
    for (const Construction& c : kConstructions) {
        if (c.source_count == points.size()) construction = &c;
    }
    QEL_ASSERT_EXPLAINED(construction != nullptr, 0x6a0e3c5d, "no FDA points can be built from",
                         std::to_string(points.size()) + " points");
    // Positions without a source point keep (-1, -1).
    std::vector<cv::Point2f> result(construction->source_of.size(), cv::Point2f(-1.f, -1.f));
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (construction->source_of[i] >= 0) result[i] = points[construction->source_of[i]];
    }
    result[18] = (points[construction->mid_first] + points[construction->mid_second]) * 0.5f;
    return result;
}

}  // namespace qel::crop_by_fda
