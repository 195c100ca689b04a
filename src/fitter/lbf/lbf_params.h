#pragma once
// The LBF parameter block shared by the LBF landmark fitter and the LBF face detector, and
// the point tables derived from its point count.
#include <cstdint>
#include <iosfwd>
#include <vector>

#include <opencv2/core/types.hpp>

namespace qel::utils::binaryio {
class bifstream;
}

namespace qel::lbf {

// Half-open point range [begin, end).
struct PointRange {
    std::int32_t begin = 0;
    std::int32_t end = 0;
};

struct Params {
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
    std::int32_t value3 = 0;
    std::int32_t value4 = 0;
    // Position of each of the block's points in the stored mean shape.
    std::vector<std::int32_t> point_indices;
    PointRange first_eye_range;
    PointRange second_eye_range;
    std::vector<float> value_list;
    std::int32_t tree_count = 0;
    std::int32_t tree_depth = 0;
    std::int32_t value9 = 0;
    std::int32_t stage_count = 0;
    std::int32_t num_points = 0;
    // Normalised into the unit square by its own bounding box.
    std::vector<cv::Point2f> mean_shape;
    std::vector<cv::Point2f> full_mean_shape;
};

struct PointIndexTable {
    std::vector<std::int32_t> point_indices;
    PointRange first_eye_range;
    PointRange second_eye_range;
};

// The table of a supported point count (19, 29, 37, 48, 51, 68). Another count throws
// std::runtime_error("number of points is incorrect!\n"); a negative one is an engine error.
PointIndexTable pointIndexTable(std::int32_t num_points);

// Reads one parameter block (labels 0xf7878b0c ... 0xf7878b0d). Field names are skipped.
void loadParams(std::istream& in, Params& params);
void loadParams(utils::binaryio::bifstream& in, Params& params);
// The ten named values (fields 2 to 11), then the point tables for `num_points`.
void loadNamedParams(utils::binaryio::bifstream& in, Params& params);
// The stored mean shape, normalised, into `mean_shape` and `full_mean_shape`.
void loadMeanShape(utils::binaryio::bifstream& in, Params& params);

// Clears `target` and appends source[i] for every non-negative i of `indices`, in order;
// an empty source leaves `target` untouched. An index beyond the source is an engine error.
void selectByIndices(const std::vector<cv::Point2f>& source, std::vector<cv::Point2f>& target,
                     const std::vector<std::int32_t>& indices);

}  // namespace qel::lbf
