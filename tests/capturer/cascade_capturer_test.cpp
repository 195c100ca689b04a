// The cascade capturer over FLD members built from files beside it.
#include <gtest/gtest.h>

#include "capturer/capturer_tree.h"
#include "support/engine_error.h"

namespace {

using namespace capturer_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Builds cascade capturers from small YAML files written into a temporary tree and checks how they
// hand work to their members. Members are tried in list order, and the first one that returns
// samples supplies the result. Type queries, parameters, manual captures and creation errors are
// checked too, each by its value or error code. A member may itself be a cascade, up to a fixed
// nesting depth.
const std::string kCascade = "capturer_impl_name: cascade_capturer\n";
// The face rectangle is fixed in the configuration, so this member needs no search and gives the
// same landmarks for the same photo on each run. Its model path resolves through the links that
// the tree makes under share/vultex.
const std::string kStaticMesh =
    "capturer_impl_name: fld_capturer\ncapturer_type: frontal\ndetector_type: static_face\nimage_width: 681\n"
    "image_height: 445\nrect_x: 220\nrect_y: 80\nrect_width: 240\nrect_height: 250\nfitter_type: mesh\n"
    "mesh_file: share/vultex/models/fitter_mesh.bin\n";
const std::string kProfile = "capturer_impl_name: fld_capturer\ndetector_type: profile\nmin_size: 40\n"
                             "max_size: 1000\nmin_neighbors: 3\n"
                             "cascade: share/vultex/cascades/haarcascade_profileface.xml\n";

// Looks at the last character written to choose the separator: after the opening bracket there is
// none, later a comma. For a.yml and b.yml the result is cascade: ["a.yml", "b.yml"] and a
// newline.
std::string members(std::initializer_list<const char*> names) {
    std::string list = "cascade: [";
    for (const char* name : names) list += std::string(list.back() == '[' ? "" : ", ") + "\"" + name + "\"";
    return list + "]\n";
}

// With no members a capture yields no samples and a manual capture yields a sample without an
// image. The type query fails, having no member to answer it, while resetting history and setting
// a parameter must not throw.
TEST(CascadeCapturer, WithoutMembers) {
    CapturerTree tree;
    const auto capturer = tree.create("c.yml", kCascade);
    EXPECT_TRUE(captureEncoded(*capturer, photoFile("portrait.jpg")).empty());
    std::vector<std::uint8_t> gray(64 * 64, 100);
    const std::unique_ptr<murn::vultex::RawSample> sample(
        capturer->manualCapture({gray.data(), 64, 64, 0, false, -1, -1, -1, -1}, 20, 30, 40, 30));
    EXPECT_FALSE(sample->hasImage());
    EXPECT_EQ(errorOf([&] { capturer->getType(); }).code, 0x5e0c21d9u);
    capturer->resetHistory();
    capturer->setParameter("anything", 1);
}

TEST(CascadeCapturer, FirstMemberWithSamplesAnswers) {
    CapturerTree tree;
    tree.write("static.yml", kStaticMesh);
    tree.write("right.yml", kProfile + "capturer_type: right_profile\n");
    const auto photo = photoFile("portrait.jpg");
    const auto alone = tree.create("alone.yml", kStaticMesh);
    // The same member on its own gives the reference landmarks for the cascades below.
    const Samples expected = captureEncoded(*alone, photo);
    ASSERT_EQ(expected.size(), 1u);
    // Entries are relative to the cascade file's folder, a leading "/" included.
    const auto frontal_first = tree.create("f.yml", kCascade + members({"static.yml", "/right.yml"}));
    EXPECT_EQ(frontal_first->getType(), 0);
    const Samples samples = captureEncoded(*frontal_first, photo);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]->getLandmarks(), expected[0]->getLandmarks());

    // With the order reversed the same photo yields profile samples, so position in the list
    // decides, not which member fits the face better.
    const auto profile_first = tree.create("p.yml", kCascade + members({"right.yml", "static.yml"}));
    EXPECT_EQ(profile_first->getType(), 2);
    const Samples profile = captureEncoded(*profile_first, photo);
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(profile[0]->type(), 2);
    // A parameter reaches the members in order: the profile takes the new minimum size (and
    // then finds nothing), the static face refuses it.
    EXPECT_EQ(errorOf([&] { profile_first->setParameter("min_size", 5000); }).code, 0x063749b4u);
    // The parameter call threw, yet the profile member keeps the new minimum of 5000. It finds
    // nothing, so the cascade falls through to the static mesh and returns the reference
    // landmarks.
    const Samples after = captureEncoded(*profile_first, photo);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->getLandmarks(), expected[0]->getLandmarks());
    // The manual capture stops at the first member's refusal.
    std::vector<std::uint8_t> gray(64 * 64, 100);
    EXPECT_EQ(errorOf([&] {
                  profile_first->manualCapture({gray.data(), 64, 64, 0, false, -1, -1, -1, -1}, 20, 30, 40, 30);
              }).code,
              0xf882d67cu);
}

TEST(CascadeCapturer, MemberErrorsAndNesting) {
    CapturerTree tree;
    tree.write("bad.yml", "capturer_impl_name: fld_capturer\ncapturer_type: sideways\n");
    EXPECT_EQ(errorOf([&] { tree.create("c.yml", kCascade + members({"bad.yml"})); }).code, 0x29ca2af4u);
    EXPECT_EQ(errorOf([&] { tree.create("c.yml", kCascade + members({"missing.yml"})); }).code, 0x6b1ae8c5u);
    // A cascade naming itself stops at the nesting limit instead of recursing without end.
    EXPECT_EQ(errorOf([&] { tree.create("self.yml", kCascade + members({"self.yml"})); }),
              (EngineError{0x3c1f7a52, "Assertion 'nesting < kMaxNesting' failed (error creating Capturer: cascade "
                                       "capturers nested deeper than 8 ), error code: 0x3c1f7a52."}));
    // Eight capturers deep is still built.
    tree.write("level8.yml", kStaticMesh);
    // Each file names the next one down, so level1 leads through seven cascades to the mesh
    // capturer in level8, eight capturers in all.
    for (int level = 7; level >= 1; --level) {
        const std::string next = "level" + std::to_string(level + 1) + ".yml";
        tree.write("level" + std::to_string(level) + ".yml", kCascade + members({next.c_str()}));
    }
    const std::string top = (tree.path() / "conf/vultex/level1.yml").string();
    EXPECT_EQ(murn::vultex::createCapturer(top.c_str(), 0, nullptr, nullptr)->getType(), 0);
    tree.write("level9.yml", kStaticMesh);
    // Overwriting level8 with a cascade adds a ninth capturer to the same chain, one past the
    // limit, so creating the unchanged level1 now fails.
    tree.write("level8.yml", kCascade + members({"level9.yml"}));
    EXPECT_EQ(errorOf([&] { murn::vultex::createCapturer(top.c_str(), 0, nullptr, nullptr); }).code, 0x3c1f7a52u);
}

}  // namespace
