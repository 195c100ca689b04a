#pragma once
// Test-side writer of LBF files: parameter blocks, the model section, the fitter file around
// it and the face detector's tree records. Every count is a field of its own and every block
// is written as given, so tests can write consistent files (`consistentModel`) or break any
// one field.
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "fitter/lbf/random_tree.h"
#include "support/byte_writer.h"

namespace vultex_test::lbf {

using vultex_test::Bytes;

// A mean shape to write: 68 distinct points in the layout of the 68-point markup (jaw, brows, nose, eyes, mouth),
// spread over x 20 .. 120 and y 30 .. 150.
inline std::vector<cv::Point2f> face68() {
    std::vector<cv::Point2f> s;
    for (int i = 0; i < 17; ++i) {  // jaw
        const double t = CV_PI * i / 16;
        s.emplace_back(static_cast<float>(70 - 50 * std::cos(t)), static_cast<float>(80 + 70 * std::sin(t)));
    }
    for (int i = 0; i < 10; ++i) s.emplace_back(30 + 9 * i + (i >= 5 ? 6 : 0), 60 - 4 * std::abs(i % 5 - 2));  // brows
    for (int i = 0; i < 4; ++i) s.emplace_back(70, 80 + 7 * i);                                                // nose bridge
    for (int i = 0; i < 5; ++i) s.emplace_back(60 + 5 * i, 110 - (i == 2 ? 0 : 2));                            // nostrils
    for (int e = 0; e < 2; ++e) {                                                                             // eyes
        const float cx = e == 0 ? 47.0f : 93.0f;
        for (int i = 0; i < 6; ++i) {
            const double t = 2 * CV_PI * i / 6;
            s.emplace_back(static_cast<float>(cx - 9 * std::cos(t)), static_cast<float>(75 - 4 * std::sin(t)));
        }
    }
    for (int i = 0; i < 12; ++i) {  // outer lip
        const double t = 2 * CV_PI * i / 12;
        s.emplace_back(static_cast<float>(70 - 22 * std::cos(t)), static_cast<float>(128 - 9 * std::sin(t)));
    }
    for (int i = 0; i < 8; ++i) {  // inner lip
        const double t = 2 * CV_PI * i / 8;
        s.emplace_back(static_cast<float>(70 - 14 * std::cos(t)), static_cast<float>(128 - 4 * std::sin(t)));
    }
    return s;
}

struct ParamsBlock {
    std::uint32_t start_label = 0xf7878b0c;
    std::array<std::string, 10> names{"a", "", "value three", "x", "points", "list", "trees", "depth", "nine", "stages"};
    std::int32_t value1 = 101;
    std::int32_t value2 = 102;
    std::int32_t value3 = 103;
    std::int32_t value4 = 104;
    std::int32_t num_points = 68;
    std::int32_t value_list_count = 0;
    std::vector<float> value_list;
    std::int32_t tree_count = 1;
    std::int32_t tree_depth = 1;
    std::int32_t value9 = 109;
    std::int32_t stage_count = 1;
    std::int32_t mean_shape_count = 0;
    std::vector<cv::Point2f> mean_shape;  // as stored, not normalised
    std::uint32_t end_label = 0xf7878b0d;
};

inline void write(Bytes& out, const ParamsBlock& b) {
    out.u32(b.start_label);
    const std::int32_t values[] = {b.value1, b.value2, b.value3, b.value4, b.num_points};
    for (int i = 0; i < 5; ++i) {
        out.str(b.names[i]);
        out.i32(values[i]);
    }
    out.str(b.names[5]);
    out.i32(b.value_list_count);
    for (float v : b.value_list) out.f32(v);
    const std::int32_t rest[] = {b.tree_count, b.tree_depth, b.value9, b.stage_count};
    for (int i = 0; i < 4; ++i) {
        out.str(b.names[6 + i]);
        out.i32(rest[i]);
    }
    out.i32(b.mean_shape_count);
    out.points(b.mean_shape);
    out.u32(b.end_label);
}

// One stage as stored: per landmark, per tree, node_count x (x1, y1, x2, y2) as float64; then
// per landmark, per tree, node_count thresholds.
struct StageBlock {
    std::vector<double> offsets;
    std::vector<float> thresholds;
};

struct ModelSection {
    ParamsBlock params;
    ParamsBlock pose_params;
    std::int32_t forest_points = 0;
    std::int32_t forest_trees = 0;
    std::int32_t forest_depth = 0;
    std::int32_t forest_stages = 0;
    std::vector<StageBlock> stages;
    std::int32_t dim_y = 0;
    std::int32_t dim_x = 0;
    std::int32_t weight_stages = 0;
    // Per weight stage, per row (dim_y), dim_x values.
    std::vector<float> weights;
    std::int32_t reference_count = 0;
    std::vector<cv::Point3f> reference_points;

    std::int32_t nodeCount() const { return (1 << forest_depth) - 1; }
    std::int32_t leafCount() const { return 1 << (forest_depth - 1); }
    // Offset of (landmark, tree, node from 1) in a stage's offsets (times 4) or thresholds.
    std::size_t nodeIndex(int landmark, int tree, int node) const {
        return (static_cast<std::size_t>(landmark) * forest_trees + tree) * nodeCount() + (node - 1);
    }
    // Index of (stage, row, column) in `weights`.
    std::size_t weightIndex(int stage, int row, int column) const {
        return (static_cast<std::size_t>(stage) * dim_y + row) * dim_x + column;
    }
};

inline void write(Bytes& out, const ModelSection& m) {
    write(out, m.params);
    write(out, m.pose_params);
    out.i32(m.forest_points);
    out.i32(m.forest_trees);
    out.i32(m.forest_depth);
    out.i32(m.forest_stages);
    for (const StageBlock& s : m.stages) {
        for (double v : s.offsets) out.f64(v);
        for (float v : s.thresholds) out.f32(v);
    }
    out.i32(m.dim_y);
    out.i32(m.dim_x);
    out.i32(m.weight_stages);
    for (float v : m.weights) out.f32(v);
    out.i32(m.reference_count);
    for (const cv::Point3f& p : m.reference_points) {
        out.f32(p.x);
        out.f32(p.y);
        out.f32(p.z);
    }
}

// A parameter block over `mean_shape` (as stored) with the given counts and an empty list.
inline ParamsBlock paramsBlock(std::int32_t num_points, const std::vector<cv::Point2f>& mean_shape, std::int32_t tree_count,
                               std::int32_t tree_depth, std::int32_t stage_count) {
    ParamsBlock b;
    b.num_points = num_points;
    b.mean_shape = mean_shape;
    b.mean_shape_count = static_cast<std::int32_t>(mean_shape.size());
    b.tree_count = tree_count;
    b.tree_depth = tree_depth;
    b.stage_count = stage_count;
    return b;
}

// A model section whose counts agree with `params`: zero offsets, thresholds and weights,
// `params.stage_count` stages and minimal regression rows.
inline ModelSection consistentModel(const ParamsBlock& params, const ParamsBlock& pose_params,
                                    const std::vector<cv::Point3f>& reference_points) {
    ModelSection m;
    m.params = params;
    m.pose_params = pose_params;
    m.forest_points = params.num_points;
    m.forest_trees = params.tree_count;
    m.forest_depth = params.tree_depth;
    m.forest_stages = params.stage_count;
    const std::size_t nodes = static_cast<std::size_t>(params.num_points) * params.tree_count * m.nodeCount();
    m.stages.assign(static_cast<std::size_t>(params.stage_count), StageBlock{std::vector<double>(4 * nodes, 0.0),
                                                                              std::vector<float>(nodes, 0.0f)});
    m.dim_y = params.num_points;
    m.dim_x = 2 * params.num_points * params.tree_count * m.leafCount();
    m.weight_stages = params.stage_count;
    m.weights.assign(static_cast<std::size_t>(m.weight_stages) * m.dim_y * m.dim_x, 0.0f);
    m.reference_count = static_cast<std::int32_t>(reference_points.size());
    m.reference_points = reference_points;
    return m;
}

// Fills the offsets (within +-`reach` of the face frame), the thresholds (within +-0.3) and
// the weights (within +-`step`) of `model` from `seed`.
inline void randomise(ModelSection& model, std::uint32_t seed, double reach = 0.15, float step = 0.002f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-reach, reach);
    std::uniform_real_distribution<float> threshold(-0.3f, 0.3f);
    std::uniform_real_distribution<float> weight(-step, step);
    for (StageBlock& s : model.stages) {
        for (double& v : s.offsets) v = offset(random);
        for (float& v : s.thresholds) v = threshold(random);
    }
    for (float& v : model.weights) v = weight(random);
}

struct FitterFile {
    std::uint32_t start_label = 0xf7878b10;
    ModelSection model;
    std::int32_t tracker_count = 0;
    std::vector<cv::Point2f> tracker_mean_shape;
    std::int32_t num_points = 0;
    std::int32_t rows = 4;
    std::int32_t cols = 4;
    std::vector<float> rect_transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::uint32_t end_label = 0xf7878b11;
};

inline void write(Bytes& out, const FitterFile& f) {
    out.u32(f.start_label);
    write(out, f.model);
    out.i32(f.tracker_count);
    out.points(f.tracker_mean_shape);
    out.i32(f.num_points);
    out.i32(f.rows);
    out.i32(f.cols);
    for (float v : f.rect_transform) out.f32(v);
    out.u32(f.end_label);
}

// A fitter file around `model`, its tracker mean shape the given points.
inline FitterFile fitterFile(const ModelSection& model, const std::vector<cv::Point2f>& tracker_mean_shape) {
    FitterFile f;
    f.model = model;
    f.tracker_count = static_cast<std::int32_t>(tracker_mean_shape.size());
    f.tracker_mean_shape = tracker_mean_shape;
    f.num_points = model.params.num_points;
    return f;
}

// One detector tree record: nodes 1 .. node_count, the leaf scores, the reject threshold.
inline void write(Bytes& out, const qel::lbf::RandomTree& tree) {
    for (std::size_t n = 1; n < tree.nodes.size(); ++n) {
        const qel::lbf::RandomTree::Node& node = tree.nodes[n];
        out.f32(node.x1);
        out.f32(node.y1);
        out.f32(node.x2);
        out.f32(node.y2);
        out.i32(node.first_landmark);
        out.i32(node.second_landmark);
        out.i32(node.unused);
        out.f32(node.threshold);
    }
    for (float v : tree.leaf_values) out.f32(v);
    out.f32(tree.reject_threshold);
}

template <typename Record>
std::string bytesOf(const Record& record) {
    Bytes out;
    write(out, record);
    return out.data;
}

using vultex_test::writeFile;

}  // namespace vultex_test::lbf
