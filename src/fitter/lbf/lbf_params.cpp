/*
 * Reads one LBF parameter block from a binary stream and derives the point tables that belong to
 * its point count. loadParams checks a start label, lets loadNamedParams and then loadMeanShape
 * consume the stream, and checks an end label. Fields are told apart by position alone, so the
 * order of the reads is the format. selectByIndices works on points in memory and picks a subset
 * by an index list.
 */
#include "fitter/lbf/lbf_params.h"

#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "fitter/lbf/lbf_geometry.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::lbf {
namespace {

using utils::binaryio::bifstream;
using utils::binaryio::loadIntBin;
using utils::binaryio::loadStringBin;

constexpr std::int32_t params_start_label = static_cast<std::int32_t>(0xf7878b0c);
constexpr std::int32_t params_end_label = static_cast<std::int32_t>(0xf7878b0d);

// The integers of [begin, end). Needs begin <= end, since a negative difference would become a
// huge size in the cast.
std::vector<std::int32_t> range(std::int32_t begin, std::int32_t end) {
    std::vector<std::int32_t> values(static_cast<std::size_t>(end - begin));
    std::iota(values.begin(), values.end(), begin);
    return values;
}

// A value after its name, which is read and skipped.
std::int32_t loadNamedInt(bifstream& in) {
    // The name is not compared with anything; reading it only moves the stream on to the value.
    loadStringBin(in);
    return loadIntBin(in);
}

void requireUsable(const bifstream& in) { QEL_ASSERT(in.is_open() && in.good(), 0x00000000); }

}  // namespace

PointIndexTable pointIndexTable(std::int32_t num_points) {
    QEL_ASSERT(num_points >= 0, 0xa9d10078);
    switch (num_points) {
    case 19:
        return {range(0, 19), {7, 8}, {10, 11}};
    case 29: {
        // 11 listed indices, 13 from 36 to 48 and 5 more make 29. The eye ranges are positions in
        // this list, not the indices themselves: positions 11 to 16 hold 36 to 41, and 17 to 22
        // hold 42 to 47.
        std::vector<std::int32_t> indices{17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35};
        for (std::int32_t i = 36; i <= 48; ++i) indices.push_back(i);
        for (std::int32_t i : {51, 54, 57, 62, 66}) indices.push_back(i);
        return {indices, {11, 17}, {17, 23}};
    }
    case 37:
        return {range(0, 37), {14, 15}, {16, 17}};
    case 48:
        return {range(0, 48), {14, 15}, {16, 17}};
    case 51:
        // The last 51 of the 68 points, so the eye ranges are those of the 68-point case less 17:
        // 36 - 17 = 19, 42 - 17 = 25.
        return {range(17, 68), {19, 25}, {25, 31}};
    case 68:
        return {range(0, 68), {36, 42}, {42, 48}};
    default:
        throw std::runtime_error("number of points is incorrect!\n");
    }
}

void loadNamedParams(bifstream& in, Params& params) {
    requireUsable(in);
    params.value1 = loadNamedInt(in);
    params.value2 = loadNamedInt(in);
    params.value3 = loadNamedInt(in);
    params.value4 = loadNamedInt(in);
    params.num_points = loadNamedInt(in);
    const std::int32_t list_count = loadNamedInt(in);
    QEL_ASSERT_EXPLAINED(list_count >= 0, 0x4a4ee669, "negative count of the parameter block's value list", "");
    // The byte count is formed in 64 bits, where no 32-bit count can overflow it, and is checked
    // before the vector is sized from it.
    utils::binaryio::requireReadable(in, static_cast<std::uint64_t>(list_count) * sizeof(float));
    params.value_list.assign(static_cast<std::size_t>(list_count), 0.0f);
    utils::binaryio::loadFloatArrayBin(params.value_list.data(), list_count, in);
    params.tree_count = loadNamedInt(in);
    params.tree_depth = loadNamedInt(in);
    params.value9 = loadNamedInt(in);
    params.stage_count = loadNamedInt(in);
    // An unsupported point count throws here, after the values above have already been stored in
    // `params`.
    PointIndexTable table = pointIndexTable(params.num_points);
    params.point_indices = std::move(table.point_indices);
    params.first_eye_range = table.first_eye_range;
    params.second_eye_range = table.second_eye_range;
}

void loadMeanShape(bifstream& in, Params& params) {
    requireUsable(in);
    const std::int32_t count = loadIntBin(in);
    QEL_ASSERT_EXPLAINED(count >= 0, 0x679e1c5e, "negative point count of the parameter block's mean shape", "");
    utils::binaryio::requireReadable(in, static_cast<std::uint64_t>(count) * sizeof(cv::Point2f));
    std::vector<cv::Point2f> points(static_cast<std::size_t>(count));
    for (cv::Point2f& point : points) {
        point.x = utils::binaryio::loadFloatBin(in);
        point.y = utils::binaryio::loadFloatBin(in);
    }
    params.mean_shape = normalizeShape(points);
    params.full_mean_shape = params.mean_shape;
}

void loadParams(bifstream& in, Params& params) {
    const std::int32_t start_label = loadIntBin(in);
    QEL_ASSERT(start_label == params_start_label, 0x00000000);
    loadNamedParams(in, params);
    loadMeanShape(in, params);
    // Reads that drifted from the stored layout would show up here as a label mismatch.
    const std::int32_t end_label = loadIntBin(in);
    QEL_ASSERT(end_label == params_end_label, 0x00000000);
}

void loadParams(std::istream& stream, Params& params) {
    bifstream in(stream);
    loadParams(in, params);
}

void selectByIndices(const std::vector<cv::Point2f>& source, std::vector<cv::Point2f>& target,
                     const std::vector<std::int32_t>& indices) {
    if (source.empty()) return;
    for (std::int32_t i : indices) {
        // The signed 64-bit comparison lets negative indices pass; they are skipped below. The
        // check covers the whole list before `target` is cleared.
        QEL_ASSERT_EXPLAINED(i < static_cast<std::int64_t>(source.size()), 0xa84ccb32,
                             "a point index lies beyond the point list", "");
    }
    target.clear();
    for (std::int32_t i : indices) {
        // Skipped entries leave no gap: indices {2, -1, 0} give two points, source[2] and
        // source[0].
        if (i >= 0) target.push_back(source[static_cast<std::size_t>(i)]);
    }
}

}  // namespace qel::lbf
