/*
 * Loads detector files built in memory and written to temporary paths, to check what a valid file
 * turns into, which error each broken file raises, and that loaders share a detector by path. A
 * broken file comes either from changing parts of a valid one before it is serialised or from
 * cutting its bytes short.
 */
#include <gtest/gtest.h>
#include "support/temp_path.h"

#include <cstdio>
#include <functional>
#include <string>

#include "detector/lbf/lbf_detector.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "detector/lbf/lbf_scene.h"
#include "support/engine_error.h"
#include "support/lbf_model_writer.h"

namespace qel::detector {
namespace {

using vultex_test::EngineError;
using vultex_test::errorOf;

// Holds a unique path, not an open file: the test writes to it, and the destructor removes it even
// when an ASSERT leaves the test early.
struct TempFile {
    explicit TempFile(const std::string& name) : path(test_support::uniqueTempPath(name)) {}
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

TEST(LbfDetectorFile, LoadsTheTreesAnchoredAndTheVerifier) {
    const TempFile file("lbf_detector_ok.bin");
    vultex_test::lbf::writeFile(file.path, lbf_scene::DetectorFile().bytes());
    LBFDetector detector;
    detector.load(file.path);
    ASSERT_EQ(detector.trees().size(), 65u);
    // Trees 0 to 59 are the loose ones, so index 60 is the first strict tree, which compares the
    // left eye with the left cheek.
    const lbf::RandomTree& first = detector.trees()[60];
    EXPECT_EQ(first.node_count, 3);
    EXPECT_EQ(first.leaf_count, 2);
    // Node points become absolute window positions: the anchors of the normalised mean shape.
    EXPECT_NEAR(first.nodes[1].x1, lbf_scene::kLeftEye.x, 1e-6);
    EXPECT_NEAR(first.nodes[1].y1, lbf_scene::kLeftEye.y, 1e-6);
    EXPECT_NEAR(first.nodes[1].x2, lbf_scene::kLeftCheek.x, 1e-6);
    EXPECT_NEAR(first.nodes[1].y2, lbf_scene::kLeftCheek.y, 1e-6);
    // A tree's reject threshold is its index plus 0.5, so the last of the 65 trees has 64.5; a
    // shifted or skipped tree would show here.
    EXPECT_EQ(detector.trees()[64].reject_threshold, 64.5f);
    EXPECT_EQ(detector.parameters().mean_shape.size(), 68u);
    EXPECT_EQ(detector.verification().input_side, lbf_scene::kVerifierSide);
    // With a normalised difference (a - b) / (a + b), 255 against 0 gives 1; 0 against 0 would be
    // 0 / 0, and the table must hold 0 there.
    EXPECT_EQ(detector.npdTable()[255][0], 1.f);
    EXPECT_EQ(detector.npdTable()[0][0], 0.f);
}

TEST(LbfDetectorFile, RefusesBrokenFiles) {
    using File = lbf_scene::DetectorFile;
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
        EngineError expected;
    };
    // Each call starts from a fresh valid file, so a change made for one case can't leak into the
    // next.
    const auto with = [](const std::function<void(File&)>& change) {
        return [change] {
            File f;
            change(f);
            return f.bytes();
        };
    };
    const auto cut = [](std::size_t keep) { return [keep] { return File().bytes().substr(0, keep); }; };
    const std::size_t params_end = 4 + vultex_test::lbf::bytesOf(File().params).size();
    // The 8 bytes are the tree count and depth. A tree takes three 32-byte nodes, two 4-byte leaf
    // values and a 4-byte threshold, 108 bytes, so 65 trees take 7020.
    const std::size_t trees_end = params_end + 8 + 65 * (3 * 32 + 2 * 4 + 4);
    const EngineError short_read{0x4f2b7e02, "Assertion 'file.good()' failed, error code: 0x4f2b7e02."};
    const EngineError beyond_stream{0xe0be8a4b, ""};
    // A changed field leaves the rest of the file as written: depth 20 announces more nodes than
    // the stream holds, and landmark 68 is one past the last of the 68 points. "No tree" changes
    // the count and the list together, so the file stays consistent. The cut at `params_end + 40`
    // falls 32 bytes into the first tree, after the two counts.
    const Case cases[] = {
        {"parameter block's label as start label", with([](File& f) { f.start_label = 0xf7878b0c; }),
         {0, "Assertion 'start_label == detector_start_label' failed, error code: 0x00000000."}},
        {"no tree", with([](File& f) { f.tree_count = 0; f.trees.clear(); }),
         {0, "Assertion 'rtrees.empty() == false' failed, error code: 0x00000000."}},
        {"negative tree count", with([](File& f) { f.tree_count = -1; }), {0x612b9dff, ""}},
        {"huge tree count", with([](File& f) { f.tree_count = 0x7fffffff; }), beyond_stream},
        {"depth 0", with([](File& f) { f.tree_depth = 0; }), {0xb8a3e5ca, ""}},
        {"depth 40", with([](File& f) { f.tree_depth = 40; }), {0xb8a3e5ca, ""}},
        {"depth beyond the stream", with([](File& f) { f.tree_depth = 20; }), beyond_stream},
        {"anchor outside the mean shape", with([](File& f) { f.trees[62].nodes[1].second_landmark = 68; }),
         {0xe096d00d, ""}},
        {"negative anchor", with([](File& f) { f.trees[0].nodes[3].first_landmark = -1; }), {0xe096d00d, ""}},
        {"flat mean shape",
         with([](File& f) {
             // Equal y values leave the shape without height, so it can't be normalised to the
             // unit box.
             for (cv::Point2f& p : f.params.mean_shape) p.y = 3;
         }),
         {0xbd7c0eef, ""}},
        {"cut in the start label", cut(2), short_read},
        {"cut in the parameter block", cut(params_end - 10), beyond_stream},
        {"cut in the trees", cut(params_end + 40), beyond_stream},
        {"cut in the verifier", cut(trees_end + 30), {}},
        {"verifier not square", with([](File& f) { f.network = lbf_scene::verifierNetwork(32, 30); }),
         {0, "Assertion 'input_size.rows == input_size.cols' failed, error code: 0x00000000."}},
        {"verifier of three channels", with([](File& f) { f.network = lbf_scene::verifierNetwork(32, 32, 6, 3); }),
         {0x31fcf997, ""}},
    };
    const TempFile file("lbf_detector_broken.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vultex_test::lbf::writeFile(file.path, c.bytes());
        const EngineError actual = errorOf([&] { lbf_detector_loader::load_lbf_detector(file.path); });
        // An expectation with neither code nor message accepts any raised error. Code 0 with a
        // message is still compared in full.
        if (c.expected.message.empty() && c.expected.code == 0)
            EXPECT_TRUE(actual.raised) << actual.message;
        else
            EXPECT_EQ(actual, c.expected);
    }
    const std::string missing = test_support::uniqueTempPath("no_such_detector.bin");
    EXPECT_EQ(errorOf([&] { lbf_detector_loader::load_lbf_detector(missing); }).code, 0x8a5a6372u);
}

TEST(LbfDetectorFile, LoadersOfOnePathShareOneDetector) {
    const TempFile a("lbf_detector_a.bin"), b("lbf_detector_b.bin");
    vultex_test::lbf::writeFile(a.path, lbf_scene::DetectorFile().bytes());
    vultex_test::lbf::writeFile(b.path, lbf_scene::DetectorFile().bytes());
    // Both files hold the same bytes, so a different detector for `other` shows that sharing goes
    // by path and not by content.
    const LbfDetectorShare first(a.path), second(a.path), other(b.path);
    EXPECT_EQ(first.get().get(), second.get().get());
    EXPECT_NE(first.get().get(), other.get().get());
    EXPECT_NE(dynamic_cast<LBFDetector*>(first.get().get()), nullptr);
}

}  // namespace
}  // namespace qel::detector
