/*
 * Checks the reading of LBF model data by building blocks in memory with the support writer,
 * serialising them to a string and loading that string through a stream. Some tests compare what
 * was loaded with the values written, and others damage one part of a small valid model and expect
 * a particular error code or message. The position of the stream after a failure is also tested,
 * which fixes how far the loader reads before it checks a value. Smaller tests cover the point
 * index tables, selection by index, the difference table and the loading of a single tree.
 */
#include "fitter/lbf/lbf_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "fitter/lbf/lbf_geometry.h"
#include "fitter/lbf/npd_table.h"
#include "fitter/lbf/random_tree.h"
#include "fitter/lbf/lbf_test_shapes.h"
#include "support/engine_error.h"
#include "support/lbf_model_writer.h"

using vultex_test::EngineError;
using vultex_test::errorOf;
namespace writer = vultex_test::lbf;

namespace {

using Shape = std::vector<cv::Point2f>;

// Errors pass through to the caller. Tests that need the stream position after a failure open
// their own stream instead of using this helper.
qel::lbf::Params readParams(const std::string& bytes) {
    std::istringstream in(bytes);
    qel::lbf::Params params;
    qel::lbf::loadParams(in, params);
    return params;
}

qel::lbf::LbfModel readModel(const std::string& bytes) {
    std::istringstream in(bytes);
    qel::lbf::LbfModel model;
    model.read(in);
    return model;
}

// Nineteen points with whole coordinates that vary on both axes, as a mean shape without extent on
// an axis is refused. Point 4, for example, is (12 % 11, 16 % 13) = (1, 3).
Shape stored19() {
    Shape s;
    for (int i = 0; i < 19; ++i) s.emplace_back(static_cast<float>(3 * i % 11), static_cast<float>(i * i % 13));
    return s;
}

// A consistent model whose offsets, thresholds and weights are all distinct.
writer::ModelSection numberedModel(const writer::ParamsBlock& params, const writer::ParamsBlock& pose) {
    writer::ModelSection m = writer::consistentModel(params, pose, {{1, 2, 3}, {-4, 5, 6}});
    // The counter is never reset, so the same slot in two stages gets different values and a
    // mix-up of stages shows. It grows before each use: the first offset is 0.75 / 3 = 0.25.
    float next = 0.5f;
    for (writer::StageBlock& s : m.stages) {
        // The quotient is computed in float and only then stored as a double, so narrowing it back
        // to float gives the same value and tests can compare exactly.
        for (double& v : s.offsets) v = (next += 0.25f) / 3;
        for (float& v : s.thresholds) v = (next += 0.25f);
    }
    for (float& v : m.weights) v = (next += 0.25f);
    return m;
}

TEST(LbfParams, BlockReadsBackFieldForField) {
    // Both an empty and a filled list are tried, because the fields after the list are only read
    // correctly if the loader steps over exactly as many values as the count says.
    for (const std::vector<float>& list : {std::vector<float>{}, std::vector<float>{0.5f, 1.5f, -2}}) {
        writer::ParamsBlock block = writer::paramsBlock(68, lbf_test::face68(), 6, 5, 7);
        // The count is a field of its own in the block and does not follow the list, so both have
        // to be set together. The malformed cases further down use this to make them disagree.
        block.value_list_count = static_cast<std::int32_t>(list.size());
        block.value_list = list;
        const qel::lbf::Params p = readParams(writer::bytesOf(block));
        EXPECT_EQ(p.value1, 101);
        EXPECT_EQ(p.value2, 102);
        EXPECT_EQ(p.value3, 103);
        EXPECT_EQ(p.value4, 104);
        EXPECT_EQ(p.num_points, 68);
        EXPECT_EQ(p.value_list, list);
        EXPECT_EQ(p.tree_count, 6);
        EXPECT_EQ(p.tree_depth, 5);
        EXPECT_EQ(p.value9, 109);
        EXPECT_EQ(p.stage_count, 7);
        EXPECT_EQ(p.point_indices, qel::lbf::pointIndexTable(68).point_indices);
        EXPECT_EQ(p.first_eye_range.begin, 36);
        EXPECT_EQ(p.second_eye_range.end, 48);
        EXPECT_EQ(p.mean_shape, qel::lbf::normalizeShape(lbf_test::face68()));
        // With 68 points the selected shape equals the full one. The two differ when a block picks
        // fewer points than its stored shape has, as in the 29-point case of the model test.
        EXPECT_EQ(p.full_mean_shape, p.mean_shape);
    }
}

TEST(LbfParams, PointIndexTables) {
    const std::vector<std::int32_t> indices29{17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35, 36, 37, 38, 39,
                                              40, 41, 42, 43, 44, 45, 46, 47, 48, 51, 54, 57, 62, 66};
    const struct {
        std::int32_t count;
        std::int32_t first, last;
        // Half-open ranges of positions in point_indices, not of markup numbers. For 29 points,
        // positions 11 to 16 hold markup points 36 to 41; for 51 points the list starts at 17, so
        // point 36 is at position 19. The 19, 37 and 48-point tables have one point for each eye.
        qel::lbf::PointRange eyes[2];
    } cases[] = {{19, 0, 18, {{7, 8}, {10, 11}}},   {29, 17, 66, {{11, 17}, {17, 23}}}, {37, 0, 36, {{14, 15}, {16, 17}}},
                 {48, 0, 47, {{14, 15}, {16, 17}}}, {51, 17, 67, {{19, 25}, {25, 31}}}, {68, 0, 67, {{36, 42}, {42, 48}}}};
    for (const auto& c : cases) {
        const qel::lbf::PointIndexTable t = qel::lbf::pointIndexTable(c.count);
        ASSERT_EQ(t.point_indices.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(t.point_indices.front(), c.first);
        EXPECT_EQ(t.point_indices.back(), c.last);
        EXPECT_EQ(t.first_eye_range.begin, c.eyes[0].begin);
        EXPECT_EQ(t.first_eye_range.end, c.eyes[0].end);
        EXPECT_EQ(t.second_eye_range.begin, c.eyes[1].begin);
        EXPECT_EQ(t.second_eye_range.end, c.eyes[1].end);
    }
    EXPECT_EQ(qel::lbf::pointIndexTable(29).point_indices, indices29);
    // The inner handler checks the message and throws again, so that the outer macro still sees
    // the exception and can check its type.
    for (std::int32_t unsupported : {0, 20, 70}) {
        EXPECT_THROW(
            try { qel::lbf::pointIndexTable(unsupported); } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "number of points is incorrect!\n");
                throw;
            },
            std::runtime_error);
    }
    // A negative count is reported as an engine error with its own code, unlike the unsupported
    // counts above.
    EXPECT_EQ(errorOf([] { qel::lbf::pointIndexTable(-68); }).code, 0xa9d10078u);
}

// The stored shape has 19 points although the block claims 20, so 4 + 8 * 19 + 4 = 160 bytes must
// be left unread. tellg gives -1 on a failed stream, so the match also shows that no read had
// failed before the throw.
TEST(LbfParams, UnsupportedPointCountFailsAfterTheNamedValues) {
    writer::ParamsBlock block = writer::paramsBlock(20, stored19(), 1, 1, 1);
    const std::string bytes = writer::bytesOf(block);
    std::istringstream in(bytes);
    qel::lbf::Params params;
    EXPECT_THROW(qel::lbf::loadParams(in, params), std::runtime_error);
    // Left before the mean shape count: the block less its shape and end label.
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), bytes.size() - 4 - 8 * block.mean_shape.size() - 4);
}

TEST(LbfParams, SelectByIndices) {
    const Shape source{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    Shape target{{9, 9}};
    // An empty source leaves the target as it was, even though the indices would be out of range
    // for it.
    qel::lbf::selectByIndices({}, target, {0, 1});
    EXPECT_EQ(target, (Shape{{9, 9}}));
    // Index -1 is skipped without leaving a gap, so four indices give three points, in the order
    // of the indices. The old content of the target is replaced, not extended.
    qel::lbf::selectByIndices(source, target, {3, -1, 0, 2});
    EXPECT_EQ(target, (Shape{{3, 3}, {0, 0}, {2, 2}}));
    // Index 4 is one past the last point. The valid index 1 before it must not reach the target
    // either: on an error the target keeps its previous points.
    EXPECT_EQ(errorOf([&] { qel::lbf::selectByIndices(source, target, {1, 4}); }).code, 0xa84ccb32u);
    EXPECT_EQ(target, (Shape{{3, 3}, {0, 0}, {2, 2}}));
}

// An entry is (a - b) / (a + b), so [30][10] is 20 / 40 = 0.5 and swapping the indices flips the
// sign. The 0 / 0 entry is defined as 0.
TEST(LbfParams, NormalisedDifferenceTable) {
    const qel::lbf::NpdTable& t = qel::lbf::npdTable();
    EXPECT_EQ(t[0][0], 0);
    EXPECT_EQ(t[200][200], 0);
    EXPECT_EQ(t[255][0], 1);
    EXPECT_EQ(t[0][255], -1);
    EXPECT_EQ(t[30][10], 0.5f);
    EXPECT_EQ(t[10][30], -0.5f);
}

TEST(LbfModel, ReadsBackFieldForField) {
    // A 29-point block over the stored 68-point markup, and a 68-point model of depth 1.
    const struct {
        std::int32_t points, trees, depth, stages;
    } cases[] = {{29, 2, 2, 2}, {68, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.points);
        const writer::ParamsBlock params = writer::paramsBlock(c.points, lbf_test::face68(), c.trees, c.depth, c.stages);
        // The tree, depth and stage counts differ from those of the main block, so a loader that
        // mixed up the two blocks would be noticed.
        const writer::ParamsBlock pose = writer::paramsBlock(68, lbf_test::face68(), 3, 4, 5);
        writer::ModelSection file = numberedModel(params, pose);
        const qel::lbf::LbfModel model = readModel(writer::bytesOf(file));

        // The whole stored shape is normalised first and the points are picked afterwards.
        // Normalising only the picked points would use their own extent and could give other
        // coordinates.
        const Shape normalised = qel::lbf::normalizeShape(lbf_test::face68());
        Shape selected;
        for (std::int32_t i : qel::lbf::pointIndexTable(c.points).point_indices) selected.push_back(normalised[i]);
        EXPECT_EQ(model.params.mean_shape, selected);
        EXPECT_EQ(model.params.full_mean_shape, normalised);
        EXPECT_EQ(model.getParams().mean_shape, selected);
        EXPECT_EQ(model.pose_params.mean_shape, normalised);
        EXPECT_EQ(model.pose_params.tree_depth, 4);

        ASSERT_EQ(model.stages.size(), static_cast<std::size_t>(c.stages));
        const int nodes = file.nodeCount();
        for (int i = 0; i < c.stages; ++i) {
            const qel::lbf::Stage& stage = model.stages[i];
            EXPECT_EQ(stage.num_points, c.points);
            EXPECT_EQ(stage.tree_count, c.trees);
            EXPECT_EQ(stage.tree_depth, c.depth);
            EXPECT_EQ(stage.node_count, nodes);
            EXPECT_EQ(stage.leaf_count, file.leafCount());
            ASSERT_EQ(stage.features.size(), static_cast<std::size_t>(c.points));
            for (int j = 0; j < c.points; ++j) {
                // Nodes are numbered from 1 and the trees of a point lie one after another, with a
                // single zero entry in front. Node n of tree k is at k * nodes + n, so with three
                // nodes a tree the first node of the second tree is at 4.
                ASSERT_EQ(stage.features[j].size(), static_cast<std::size_t>(c.trees * nodes + 1));
                EXPECT_EQ(stage.features[j][0], cv::Vec4f::all(0));
                EXPECT_EQ(stage.thresholds[j][0], 0);
                for (int k = 0; k < c.trees; ++k) {
                    for (int n = 1; n <= nodes; ++n) {
                        // The position in the file comes from the writer, separately from the
                        // layout in memory, so the test pins the conversion between the two. Each
                        // node has four offsets in a row, hence 4 * at + q.
                        const std::size_t at = file.nodeIndex(j, k, n);
                        for (int q = 0; q < 4; ++q) {
                            EXPECT_EQ(stage.features[j][k * nodes + n][q], static_cast<float>(file.stages[i].offsets[4 * at + q]));
                        }
                        EXPECT_EQ(stage.thresholds[j][k * nodes + n], file.stages[i].thresholds[at]);
                    }
                }
            }
            ASSERT_EQ(model.regression_weights[i].size(), static_cast<std::size_t>(c.points));
            for (int row = 0; row < c.points; ++row) {
                const std::vector<float>& weights = model.regression_weights[i][row];
                ASSERT_EQ(weights.size(), static_cast<std::size_t>(file.dim_x));
                for (int e = 0; e < file.dim_x; ++e) EXPECT_EQ(weights[e], file.weights[file.weightIndex(i, row, e)]);
            }
        }
        EXPECT_EQ(model.reference_points, (std::vector<cv::Point3f>{{1, 2, 3}, {-4, 5, 6}}));
    }
}

// One row too few (18 for 19 points) is noticed only after the header. What stays unread is the
// weights at 4 bytes each, the 4-byte reference count and 12 bytes for each reference point.
TEST(LbfModel, RegressionPointCountIsCheckedAfterTheWholeHeader) {
    writer::ModelSection file = numberedModel(writer::paramsBlock(19, stored19(), 1, 2, 1),
                                              writer::paramsBlock(19, stored19(), 1, 1, 1));
    file.dim_y = 18;
    const std::string bytes = writer::bytesOf(file);
    std::istringstream in(bytes);
    qel::lbf::LbfModel model;
    EXPECT_EQ(errorOf([&] { model.read(in); }),
              (EngineError{0, "Assertion 'num_points == dim_y' failed, error code: 0x00000000."}));
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), bytes.size() - 4 * file.weights.size() - 4 - 12 * file.reference_points.size());
}

// A small valid model: 19 points, one tree of depth 2, one stage.
writer::ModelSection smallModel() {
    return numberedModel(writer::paramsBlock(19, stored19(), 1, 2, 1), writer::paramsBlock(19, stored19(), 1, 1, 1));
}

TEST(LbfModel, MalformedFilesAreRefused) {
    // A positive count far beyond what the file holds: as a mean shape count it would claim 8 GiB
    // of points. The cases using it share one error code, while negative counts are refused under
    // other codes.
    const std::int32_t absurd = 1 << 30;
    // Code 0 is shared by several assertions, so those cases also give the message. Where a limit
    // on depth or trees is tested, the block and the forest header are changed together; otherwise
    // the check that the two agree could be what fails.
    const struct {
        const char* name;
        std::function<void(writer::ModelSection&)> breakIt;
        EngineError expected;
    } cases[] = {
        {"block start label", [](auto& m) { m.params.start_label = 0xf7878b0d; },
         {0, "Assertion 'start_label == params_start_label' failed, error code: 0x00000000."}},
        {"pose block end label", [](auto& m) { m.pose_params.end_label = 0; },
         {0, "Assertion 'end_label == params_end_label' failed, error code: 0x00000000."}},
        {"negative point count", [](auto& m) { m.params.num_points = -19; }, {0xa9d10078, ""}},
        {"negative list count", [](auto& m) { m.params.value_list_count = -1; }, {0x4a4ee669, ""}},
        {"absurd list count", [=](auto& m) { m.params.value_list_count = absurd; }, {0xe0be8a4b, ""}},
        {"negative mean shape count", [](auto& m) { m.pose_params.mean_shape_count = -2; }, {0x679e1c5e, ""}},
        {"absurd mean shape count", [=](auto& m) { m.params.mean_shape_count = absurd; }, {0xe0be8a4b, ""}},
        {"empty mean shape", [](auto& m) { m.params.mean_shape_count = 0, m.params.mean_shape.clear(); },
         {0, "Assertion 'shape.empty() == false' failed, error code: 0x00000000."}},
        {"mean shape too short for the block's points",
         [](auto& m) {
             // The three point counts move together so that they still agree. The 29-point table
             // reaches up to index 66, which a shape of 60 points does not have.
             m.params.num_points = m.forest_points = m.dim_y = 29;
             m.params.mean_shape = lbf_test::face68();
             m.params.mean_shape.resize(60);
             m.params.mean_shape_count = 60;
         },
         {0x8db45669, ""}},
        {"mean shape on one line", [](auto& m) { for (cv::Point2f& p : m.params.mean_shape) p.y = 7; },
         {0x88aacae3, "Assertion 'hasExtent(params.mean_shape)' failed (the mean shape has no extent on an axis ), "
                      "error code: 0x88aacae3."}},
        {"mean shape at one point", [](auto& m) { for (cv::Point2f& p : m.params.mean_shape) p = {3, 4}; },
         {0x88aacae3, ""}},
        {"68-point model with a 19-point pose block",
         [](auto& m) {
             // The main block is made consistent for 68 points, which leaves the 19-point pose
             // block as the part that does not fit.
             m.params.num_points = m.forest_points = m.dim_y = 68;
             m.params.mean_shape = lbf_test::face68();
             m.params.mean_shape_count = 68;
         },
         {0x03d71fb5, ""}},
        {"depth 0", [](auto& m) { m.params.tree_depth = m.forest_depth = 0; }, {0x0af35aa2, ""}},
        {"depth 21", [](auto& m) { m.params.tree_depth = m.forest_depth = 21; }, {0x0af35aa2, ""}},
        {"no trees", [](auto& m) { m.params.tree_count = m.forest_trees = 0; }, {0xf04cb978, ""}},
        {"negative trees", [](auto& m) { m.params.tree_count = m.forest_trees = -1; }, {0xf04cb978, ""}},
        {"negative stored stages", [](auto& m) { m.forest_stages = -1; }, {0xf04cb978, ""}},
        {"negative block stages", [](auto& m) { m.params.stage_count = -1; }, {0xf04cb978, ""}},
        {"forest points", [](auto& m) { m.forest_points = 68; }, {0xc0ae9ede, ""}},
        {"forest trees", [](auto& m) { m.forest_trees = 2; }, {0x87b7f186, ""}},
        {"forest depth", [](auto& m) { m.forest_depth = 3; }, {0xc8106fc7, ""}},
        {"fewer stored stages than run", [](auto& m) { m.params.stage_count = 2; }, {0xaaab569a, ""}},
        {"absurd stored stages", [=](auto& m) { m.forest_stages = absurd; }, {0xe0be8a4b, ""}},
        {"negative row length", [](auto& m) { m.dim_x = -1; }, {0xe7eda2b9, ""}},
        {"negative weight stages", [](auto& m) { m.weight_stages = -1; }, {0xe7eda2b9, ""}},
        {"fewer weight stages than run", [](auto& m) { m.weight_stages = 0; }, {0xfb8779e2, ""}},
        {"short regression rows", [](auto& m) { m.dim_x = 2 * 19 * 2 - 1; }, {0xb7959054, ""}},
        {"absurd weight stages", [=](auto& m) { m.weight_stages = absurd; }, {0xe0be8a4b, ""}},
        {"nine reference points", [](auto& m) { m.reference_count = 9, m.reference_points.resize(9); }, {0x1d6bca9e, ""}},
        {"negative reference count", [](auto& m) { m.reference_count = -1; }, {0x1d6bca9e, ""}},
    };
    // The undamaged model has to load first; without this the errors below could come from the
    // base model and not from the change under test.
    ASSERT_NO_THROW(readModel(writer::bytesOf(smallModel())));
    for (const auto& c : cases) {
        // Each case starts from a fresh model, so changes do not add up.
        writer::ModelSection file = smallModel();
        c.breakIt(file);
        EXPECT_EQ(errorOf([&] { readModel(writer::bytesOf(file)); }), c.expected) << c.name;
    }

    // An unsupported pose point count ends in a std::runtime_error, so it is tested apart from the
    // table of engine errors.
    writer::ModelSection unsupported = smallModel();
    unsupported.pose_params.num_points = 20;
    EXPECT_THROW(readModel(writer::bytesOf(unsupported)), std::runtime_error);
}

TEST(LbfModel, EveryCutFileIsAnEngineError) {
    const std::string bytes = writer::bytesOf(smallModel());
    // Runs over every proper prefix, the empty file included, so a cut inside any field must raise
    // an engine error. The full length is left out because that file is valid.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const EngineError e = errorOf([&] { readModel(bytes.substr(0, length)); });
        ASSERT_TRUE(e.raised) << "cut at " << length << ": " << e.message;
    }
}

TEST(LbfRandomTree, ReadsTheRecordsOfATreeItsCallerSized) {
    qel::lbf::RandomTree written;
    written.tree_depth = 2;
    written.node_count = 3;
    written.leaf_count = 2;
    // One entry more than node_count, since nodes are numbered from 1. Entry 0 is neither filled
    // here nor compared below.
    written.nodes.resize(4);
    for (int n = 1; n <= 3; ++n) {
        written.nodes[n] = {0.5f * n, -0.5f * n, 0.25f * n, 2.0f * n, 10 * n, 10 * n + 1, 0.125f * n, 7};
    }
    written.leaf_values = {1.5f, -2.5f};
    written.reject_threshold = -0.75f;
    const std::string bytes = writer::bytesOf(written);

    qel::lbf::RandomTree tree;
    // The loader relies on its caller for the counts and for the sizes of both vectors, so these
    // must be set before the call.
    tree.tree_depth = 2;
    tree.node_count = 3;
    tree.leaf_count = 2;
    tree.nodes.resize(4);
    tree.leaf_values.resize(2);
    std::istringstream in(bytes);
    qel::lbf::loadRandomTree(in, tree);
    for (int n = 1; n <= 3; ++n) {
        const auto& a = tree.nodes[n];
        const auto& b = written.nodes[n];
        EXPECT_EQ(std::tie(a.x1, a.y1, a.x2, a.y2, a.first_landmark, a.second_landmark, a.unused, a.threshold),
                  std::tie(b.x1, b.y1, b.x2, b.y2, b.first_landmark, b.second_landmark, b.unused, b.threshold));
    }
    EXPECT_EQ(tree.leaf_values, written.leaf_values);
    EXPECT_EQ(tree.reject_threshold, -0.75f);

    for (std::size_t length = 0; length < bytes.size(); ++length) {
        std::istringstream cut(bytes.substr(0, length));
        EXPECT_TRUE(errorOf([&] { qel::lbf::loadRandomTree(cut, tree); }).raised) << length;
    }
    // Counts alone are not enough: with nodes and leaf_values still empty the loader raises an
    // error and does not size them itself.
    qel::lbf::RandomTree unsized;
    unsized.node_count = 3;
    unsized.leaf_count = 2;
    EXPECT_EQ(errorOf([&] { qel::lbf::loadRandomTree(in, unsized); }).code, 0x67589f06u);
}

}  // namespace
