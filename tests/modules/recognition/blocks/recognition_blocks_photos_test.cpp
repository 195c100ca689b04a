// The installed "1000" template extractor (the build tree's model set) with the verification,
// template index and matcher blocks on real faces: the ORL people s21-s40, each photo fitted by the
// "mesh" block in the hand box (the heads' mean was taken from other people, but the ROC rows were
// measured on these faces too, so the false-accept figures below are in-sample); the faces of the
// fetched group photos, each pair of two people in one photo (also in the rows); and the shared
// group photo through "uld", "mesh" and the extractor. The figures checked are what the installed
// rows and heads give today: a head that is not normalised or a coarser 4-bit scale moves the
// distances off the rows and fails the false-accept rates. A score means the false-accept rate that
// the object interface's fitted score gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "models/model_keys.h"
#include "modules/recognition/blocks/block_runs.h"
#include "recognizer/recognizer_test_support.h"
#include "recognizer/roc_curve.h"
#include "support/fetched_data.h"
#include "support/template_streams.h"
#include "recognizer_conf/recognizer_conf.h"
#include "template_tables/block_faces.h"
#include "template_tables/orl_block_faces.h"

namespace recognition_blocks_photos_test {

using qel::data::Template;
using qel::data::context::v2::Context;
using qel::tools::template_tables::BlockFaces;
using qel::tools::template_tables::installedBlock;
using qel::tools::template_tables::OrlBlockFaces;

constexpr int kFirst = 21, kPeople = 20, kShots = 10;

// The build tree's blocks with the source tree's ROC file: the tree's share/ and a conf/vultex/
// holding conf/block_roc_tables.xml; the build tree's key table (other tests of the binary set
// theirs).
const std::string& installation() {
    qel::models::setModelKeyTablePath("");
    static const std::string root = [] {
        const std::string dir = test_support::uniqueTempPath("recognition_photos");
        std::filesystem::create_directories(dir + "/conf/vultex");
        std::filesystem::copy_file(std::string(VULTEX_SOURCE_DIR) + "/conf/block_roc_tables.xml",
                                   dir + "/conf/vultex/block_roc_tables.xml");
        std::filesystem::create_directory_symlink(std::string(VULTEX_BINARY_DIR) + "/share", dir + "/share");
        return dir;
    }();
    return root;
}

std::string orlDirectory() { return std::string(VULTEX_SHARED_DIR) + "/data/orl-faces"; }

struct Face {
    int person;
    Context object;  // the face object with its "face_template"
};

const Template& templateOf(const Context& object) {
    return *object.at("face_template").at("template").get<const std::shared_ptr<Template>&>();
}

std::string bytesOf(const Template& t) {
    return std::string(reinterpret_cast<const char*>(t.getData()), static_cast<std::size_t>(t.size()));
}

// Templates of the people s21-s40, shot by shot.
std::vector<Face> orlTemplates(murn::vultex::zqu::ProcessingBlock& extractor) {
    OrlBlockFaces faces(installation(), orlDirectory());
    std::vector<Face> out;
    for (int p = kFirst; p < kFirst + kPeople; ++p)
        for (int s = 1; s <= kShots; ++s) {
            Context face = faces.face(p, s);
            extractor.process(face);
            out.push_back({p, face.at("objects")[0]});
        }
    return out;
}

TEST(RecognitionBlocksPhotos, OrlVerificationSearchAndReruns) {
    const std::string& root = installation();
    auto extractor = installedBlock(root, "FACE_TEMPLATE_EXTRACTOR", "1000");
    const std::vector<Face> faces = orlTemplates(extractor);
    ASSERT_EQ(faces.size(), 200u);
    for (const Face& f : faces) ASSERT_EQ(templateOf(f.object).size(), 296);

    // Verification: every pair once. The share of impostor pairs at or below each reported
    // false-accept rate lies within a factor 2 of it.
    auto verification = installedBlock(root, "VERIFICATION_MODULE", "1000");
    std::vector<double> genuine, impostor, impostor_far;
    int impostors_scoring_half = 0;
    double widest_score_gap = 0;
    for (std::size_t a = 0; a < faces.size(); ++a)
        for (std::size_t b = a + 1; b < faces.size(); ++b) {
            Context data;
            data["template1"] = faces[a].object.at("face_template");
            data["template2"] = faces[b].object.at("face_template");
            verification.process(data);
            const double distance = data.at("result").at("distance").get<double>();
            if (faces[a].person == faces[b].person) {
                genuine.push_back(distance);
            } else {
                impostor.push_back(distance);
                const double far = data.at("result").at("far").get<double>(),
                             score = data.at("result").at("score").get<double>();
                impostor_far.push_back(far);
                impostors_scoring_half += score >= 0.5;
                const double object_score = murn::vultex::util::clampRate(1 - murn::vultex::util::fitScoreColumn(far));
                widest_score_gap = std::max(widest_score_gap, std::abs(score - object_score));
            }
        }
    // The score the object interface gives the same rate, within what interpolating the rows'
    // columns between two grid points changes; a score of 0.5 means a rate of 1e-4.
    std::printf("ORL s21-s40: %d impostor pairs score 0.5 or more; widest gap to the object interface's score %.3f\n",
                impostors_scoring_half, widest_score_gap);
    EXPECT_LE(impostors_scoring_half, 190);  // 1 %
    EXPECT_LE(widest_score_gap, 0.05);
    {
        Context data;
        data["template1"] = faces[0].object.at("face_template");
        data["template2"] = faces[0].object.at("face_template");
        verification.process(data);
        EXPECT_EQ(data.at("result").at("distance").get<double>(), 0.0);
        EXPECT_GT(data.at("result").at("far").get<double>(), 0.0);  // no pair of templates is beyond doubt
        EXPECT_GT(data.at("result").at("score").get<double>(), 0.8);
    }
    ASSERT_EQ(genuine.size(), 900u);
    ASSERT_EQ(impostor.size(), 19000u);
    for (const double reported : {1e-3, 1e-2}) {
        const auto at = std::count_if(impostor_far.begin(), impostor_far.end(), [&](double f) { return f <= reported; });
        const double measured = static_cast<double>(at) / static_cast<double>(impostor_far.size());
        std::printf("ORL s21-s40: reported far %g, measured %.3g\n", reported, measured);
        EXPECT_GE(measured, reported / 2) << reported;
        EXPECT_LE(measured, reported * 2) << reported;
    }
    std::vector<double> sorted = impostor;
    std::sort(sorted.begin(), sorted.end());
    const double threshold = sorted[18];  // FAR 1e-3
    const auto accepted = std::count_if(genuine.begin(), genuine.end(), [&](double d) { return d < threshold; });
    const double tar = static_cast<double>(accepted) / static_cast<double>(genuine.size());
    std::printf("ORL s21-s40: TAR %.4f below the 19th smallest impostor distance %.0f\n", tar, threshold);
    EXPECT_GE(tar, 0.98);

    // Search: shot 1 of each person in an index, the other 180 shots as queries.
    auto indexer = installedBlock(root, "TEMPLATE_INDEX", "1000");
    Context gallery;
    for (const Face& f : faces)
        if ((&f - faces.data()) % kShots == 0) gallery["templates"].push_back(f.object.at("face_template"));
    indexer.process(gallery);
    auto matcher = installedBlock(root, "MATCHER_MODULE", "1000");
    int first = 0, queries = 0;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (i % kShots == 0) continue;
        Context data;
        data["template_index"] = gallery.at("template_index");
        data["queries"] = faces[i].object.at("face_template").at("template");
        data["knn"] = 1LL;
        matcher.process(data);
        const std::string found = data.at("results")[0].at("uuid").get<std::string>();
        const std::string expected = faces[i - i % kShots].object.at("face_template").at("uuid").get<std::string>();
        first += found == expected;
        ++queries;
    }
    ASSERT_EQ(queries, 180);
    std::printf("ORL s21-s40: rank-1 %.4f of 180 queries against shot 1\n", first / 180.0);
    EXPECT_GE(first / 180.0, 0.99);

    // A second run of the same photos: the same bytes, new identifiers.
    const std::vector<Face> again = orlTemplates(extractor);
    std::set<std::string> uuids;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(bytesOf(templateOf(again[i].object)), bytesOf(templateOf(faces[i].object))) << i;
        uuids.insert(faces[i].object.at("face_template").at("uuid").get<std::string>());
        uuids.insert(again[i].object.at("face_template").at("uuid").get<std::string>());
    }
    EXPECT_EQ(uuids.size(), 400u);

    // A matching-only "method12v1000" recognizer loads the block's templates and measures the
    // block's distance.
    const recognizer_test::ConfTree tree;
    const auto recognizer = recognizer_test::create(tree.method("m.yml", "method12v1000"), murn::vultex::kMatchingFlag);
    ASSERT_TRUE(recognizer);
    const auto load = [&](const Template& t) {
        const std::string bytes = bytesOf(t);
        test_support::BytesStream stream(test_support::Bytes(bytes.begin(), bytes.end()));
        void* exception = nullptr;
        murn::vultex::apiObject* loaded = recognizer->loadTemplate(stream, &exception);
        EXPECT_FALSE(recognizer_test::reported(exception).raised) << recognizer_test::reported(exception).message;
        return std::unique_ptr<murn::vultex::apiObject>(loaded);
    };
    for (const auto& [a, b] : {std::pair<std::size_t, std::size_t>{0, 1}, {0, 10}, {57, 143}}) {
        const auto ta = load(templateOf(faces[a].object)), tb = load(templateOf(faces[b].object));
        double distance = -1, far, frr, score;
        void* exception = nullptr;
        recognizer->verifyMatch(ta.get(), tb.get(), &distance, &far, &frr, &score, &exception);
        ASSERT_FALSE(recognizer_test::reported(exception).raised);
        Context data;
        data["template1"] = faces[a].object.at("face_template");
        data["template2"] = faces[b].object.at("face_template");
        verification.process(data);
        EXPECT_EQ(distance, data.at("result").at("distance").get<double>()) << a << " " << b;
    }
}

// The faces at least 40 px wide of the six fetched group photos ("uld" at precision level 3,
// "mesh"): of the pairs of two people in one photo, at most one reported at far 1e-3 or less.
TEST(RecognitionBlocksPhotos, GroupPhotoStrangersAreNotAccepted) {
    VULTEX_FETCHED_DATA(group_photos, "VULTEX_GROUP_PHOTOS");
    const std::string& root = installation();
    BlockFaces source(root, orlDirectory());
    auto extractor = installedBlock(root, "FACE_TEMPLATE_EXTRACTOR", "1000");
    auto verification = installedBlock(root, "VERIFICATION_MODULE", "1000");
    int faces = 0, pairs = 0, accepted = 0;
    double lowest_far = 1;
    for (const std::string& photo : qel::tools::recognizer_conf::photosIn(group_photos)) {
        std::vector<qel::tools::template_tables::BlockFace> found = source.found(photo);
        for (auto& f : found) extractor.process(f.face);
        faces += static_cast<int>(found.size());
        for (std::size_t a = 0; a < found.size(); ++a)
            for (std::size_t b = a + 1; b < found.size(); ++b, ++pairs) {
                Context data;
                data["template1"] = found[a].face.at("objects")[0].at("face_template");
                data["template2"] = found[b].face.at("objects")[0].at("face_template");
                verification.process(data);
                const double far = data.at("result").at("far").get<double>();
                accepted += far <= 1e-3;
                lowest_far = std::min(lowest_far, far);
            }
    }
    std::printf("group photos: %d faces, %d of %d pairs at far 1e-3 or less, lowest far %.3g\n", faces, accepted, pairs,
                lowest_far);
    EXPECT_EQ(faces, 22);
    EXPECT_EQ(pairs, 31);
    EXPECT_LE(accepted, 1);
}

TEST(RecognitionBlocksPhotos, GroupPhotoThroughDetectorFitterAndExtractor) {
    const std::string& root = installation();
    Context detector_config;
    detector_config["unit_type"] = std::string("FACE_DETECTOR");
    detector_config["modification"] = std::string("uld");
    detector_config["precision_level"] = 3LL;
    murn::vultex::zqu::ProcessingBlock detector(detector_config, root);
    auto fitter = installedBlock(root, "FACE_FITTER", "mesh");
    auto extractor = installedBlock(root, "FACE_TEMPLATE_EXTRACTOR", "1000");
    const cv::Mat group = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/group_photo.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(group.empty());
    cv::Mat rgb;
    cv::cvtColor(group, rgb, cv::COLOR_BGR2RGB);
    Context data;
    qel::data::cvMatToBsm(data["image"], rgb, true);
    detector.process(data);
    fitter.process(data);
    extractor.process(data);
    int templates = 0;
    for (const Context& object : data.at("objects"))
        templates += object.contains("face_template") && templateOf(object).size() == 296;
    EXPECT_EQ(templates, 8);
}

}  // namespace recognition_blocks_photos_test
