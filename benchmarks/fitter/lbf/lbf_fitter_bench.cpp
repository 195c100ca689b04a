// The LBF fit of a realistically sized test-written model (68 points, 5 stages, 6 trees per
// landmark of depth 5) on the gray portrait's face, beside the same model evaluated plainly on
// OpenCV: the same tree walks, then a dense 0/1 leaf row and cv::gemm per stage.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fitter/lbf/lbf_fitter.h"
#include "fitter/lbf/lbf_geometry.h"
#include "fitter/lbf/lbf_model.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/lbf_model_writer.h"

namespace {

namespace writer = vultex_test::lbf;

struct Setup {
    std::string path;
    qel::lbf::LbfModel model;
    std::shared_ptr<imaget::ImageT> image;
    cv::Mat gray;
    cv::RotatedRect face;
    std::vector<cv::Mat> dense_weights;  // per stage: 2N x (N T L), x rows then y rows
};

// Writes the model file once and reads it back, so the fitter (by path) and the plain evaluation
// (through s.model) work from the same stored weights.
const Setup& setup() {
    static const Setup s = [] {
        cv::setNumThreads(1);
        Setup s;
        writer::ModelSection model = writer::consistentModel(writer::paramsBlock(68, writer::face68(), 6, 5, 5),
                                                             writer::paramsBlock(29, writer::face68(), 1, 1, 1),
                                                             {{-30, 20, 0}, {-10, 20, 0}, {10, 20, 0}, {30, 20, 0},
                                                              {0, 15, 10}, {-10, -15, 8}, {10, -15, 8}, {0, -18, 14}});
        writer::randomise(model, 2024, 0.2, 0.004f);
        s.path = "/tmp/bench_lbf_model.bin";
        const std::string bytes = writer::bytesOf(writer::fitterFile(model, writer::face68()));
        writer::writeFile(s.path, bytes);
        std::ifstream in(s.path, std::ios::binary);
        // The model is read from the fifth byte of the file on, so the stream has to be moved
        // before the read.
        in.seekg(4);
        s.model.read(in);
        s.gray = cv::imread(image_test::sharedPath("data/photos/portrait.jpg"), cv::IMREAD_GRAYSCALE);
        s.image = imaget::fromMat(s.gray, false, true);
        const cv::Rect2f box(fitter_test::kPortraitFace.box);
        s.face = cv::RotatedRect((box.tl() + box.br()) / 2, box.size(), 0);
        const int n = s.model.params.num_points;
        for (const auto& stage : s.model.regression_weights) {
            // Each landmark's weights hold an x and a y value per leaf, hence the half. The first
            // landmark's length sets the width for all, so the others must be as long.
            const int leaves = static_cast<int>(stage[0].size() / 2);
            cv::Mat dense(2 * n, leaves, CV_32F);
            for (int p = 0; p < n; ++p) {
                for (int e = 0; e < leaves; ++e) {
                    // Splits the interleaved pairs into two blocks of rows: for leaf e = 3 of
                    // landmark p, entry 6 goes to row p and entry 7 to row n + p.
                    dense.at<float>(p, e) = stage[p][2 * e];
                    dense.at<float>(n + p, e) = stage[p][2 * e + 1];
                }
            }
            s.dense_weights.push_back(dense);
        }
        return s;
    }();
    return s;
}

// The model's cascade written plainly: per-pixel reads through cv::Mat::at, the difference
// ratio divided out, a dense leaf row and one cv::gemm per stage.
std::vector<cv::Point2f> plainOpenCvFit(const Setup& s, const cv::Rect2f& box) {
    const qel::lbf::LbfModel& m = s.model;
    const int n = m.params.num_points;
    const std::vector<cv::Point2f> reference = qel::lbf::placeShapeInRect(box, m.params.mean_shape);
    std::vector<cv::Point2f> current = reference;
    // Truncates and then clamps, so points outside the image read the nearest border pixel.
    // Callers add 0.5 first, which makes the truncation round to the nearest pixel: 10.6 + 0.5
    // gives 11.
    const auto read = [&](float x, float y) {
        const int col = std::clamp(static_cast<int>(std::trunc(x)), 0, s.gray.cols - 1);
        const int row = std::clamp(static_cast<int>(std::trunc(y)), 0, s.gray.rows - 1);
        return static_cast<int>(s.gray.at<uchar>(row, col));
    };
    cv::Mat transform;
    cv::Mat leaves_row;
    cv::Mat step;
    for (std::size_t i = 0; i < static_cast<std::size_t>(m.params.stage_count); ++i) {
        qel::lbf::similarityBetweenShapes(current, reference, nullptr, &transform);
        // Rows are scaled by the box's width and height, so a, b, c and e take offsets in box
        // units to pixels. The same four numbers place the features and later turn the regressed
        // step into pixels.
        const float a = static_cast<float>(transform.at<double>(0, 0) * box.width);
        const float b = static_cast<float>(transform.at<double>(0, 1) * box.width);
        const float c = static_cast<float>(transform.at<double>(1, 0) * box.height);
        const float e = static_cast<float>(transform.at<double>(1, 1) * box.height);
        const qel::lbf::Stage& stage = m.stages[i];
        // Cleared for each stage, because a leaf left set by the stage before would add its
        // weights to this step.
        leaves_row = cv::Mat::zeros(s.dense_weights[i].cols, 1, CV_32F);
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < stage.tree_count; ++k) {
                // Nodes are numbered as in a heap: the root is 1 and the children of n are 2n and
                // 2n + 1. At depth 5 the walk takes four steps, for example 1, 3, 6, 13, 27, and
                // ends between 16 and 31.
                int node = 1;
                for (int level = 1; level < stage.tree_depth; ++level) {
                    const cv::Vec4f& f = stage.features[j][k * stage.node_count + node];
                    const int g1 = read(current[j].x + (a * f[0] + b * f[1]) + 0.5f, current[j].y + (c * f[0] + e * f[1]) + 0.5f);
                    const int g2 = read(current[j].x + (a * f[2] + b * f[3]) + 0.5f, current[j].y + (c * f[2] + e * f[3]) + 0.5f);
                    // Equal values are caught first, since two black pixels would give 0 / 0.
                    // Otherwise the sum is positive and the ratio lies within -1 to 1: 150 and 50
                    // give 100 / 200 = 0.5.
                    const float npd = g1 == g2 ? 0.0f : static_cast<float>(g1 - g2) / static_cast<float>(g1 + g2);
                    node = npd >= stage.thresholds[j][k * stage.node_count + node] ? 2 * node + 1 : 2 * node;
                }
                // Subtracting leaf_count turns the final node into a leaf index within its tree.
                // With 6 trees of 16 leaves, landmark 2, tree 3 and node 20 set entry (2 * 6 + 3)
                // * 16 + 4 = 244.
                leaves_row.at<float>((j * stage.tree_count + k) * stage.leaf_count + node - stage.leaf_count) = 1;
            }
        }
        // The vector has a single 1 per tree, so the product sums the weight columns of the leaves
        // reached.
        cv::gemm(s.dense_weights[i], leaves_row, 1, cv::noArray(), 0, step);
        // The points move only after every landmark's trees are walked, so all features of a stage
        // are read against the same shape.
        for (int p = 0; p < n; ++p) {
            const float dx = step.at<float>(p);
            const float dy = step.at<float>(n + p);
            current[p].x += a * dx + b * dy;
            current[p].y += c * dx + e * dy;
        }
    }
    return current;
}

void BM_LbfFit(benchmark::State& state) {
    const Setup& s = setup();
    qel::fitter::LbfFitter fitter(s.path);
    for (auto _ : state) benchmark::DoNotOptimize(fitter.fit(s.image, s.face, 0));
}
BENCHMARK(BM_LbfFit)->Unit(benchmark::kMicrosecond);

void BM_LbfPlainOpenCvGemm(benchmark::State& state) {
    const Setup& s = setup();
    // Rebuilds the upright box from centre and size, which is valid because the face was made with
    // angle 0.
    const cv::Rect2f box(s.face.center.x - s.face.size.width / 2, s.face.center.y - s.face.size.height / 2, s.face.size.width,
                         s.face.size.height);
    qel::fitter::LbfFitter fitter(s.path);
    const std::vector<cv::Point2f> ours = fitter.fit(s.image, s.face, 0)->getPoints();
    const std::vector<cv::Point2f> peer = plainOpenCvFit(s, box);
    double largest = 0;
    for (std::size_t p = 0; p < ours.size(); ++p) largest = std::max(largest, cv::norm(ours[p] - peer[p]));
    // Timing an evaluation that computes something else would mean nothing, so a landmark more
    // than 0.05 pixels away reports an error, and the loop below then runs no rounds.
    if (largest > 0.05) state.SkipWithError("the plain evaluation does not reproduce the fit");
    for (auto _ : state) benchmark::DoNotOptimize(plainOpenCvFit(s, box));
    state.counters["largest_difference_px"] = largest;
}
BENCHMARK(BM_LbfPlainOpenCvGemm)->Unit(benchmark::kMicrosecond);

}  // namespace
