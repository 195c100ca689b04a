// The face detectors of the build tree's installation on the shared photos, made by the block
// factory ("ssyv", "ssyv_light", "uld", "blf_front", "blf_back", "cascade"), counted with the
// photos' marks and matching rule.
#include <gtest/gtest.h>

#include <cstdio>

#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "modules/detection/detection_callers.h"
#include "block_factory/block_factory.h"
#include "support/fetched_data.h"

namespace face_detector_photos_test {

using qel::data::context::v2::Context;
using detector_test::Matches;
using detector_test::PhotoFaces;

murn::vultex::zqu::ProcessingBlock detectorBlock(const std::string& modification, Context config = Context()) {
    detector_test::useInstalledKeyTable();
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = modification;
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// The counts over `photos` of `folder`.
Matches matchesOn(murn::vultex::zqu::ProcessingBlock& block, const std::vector<PhotoFaces>& photos,
                  const std::string& folder) {
    Matches total;
    for (const PhotoFaces& photo : photos) {
        const cv::Mat image = cv::imread(folder + "/" + photo.name, cv::IMREAD_COLOR);
        EXPECT_FALSE(image.empty()) << photo.name;
        if (image.empty()) continue;
        const Matches m = detector_test::matchFaces(photo.faces, detection_test::facesOn(block, image));
        total.found += m.found;
        total.false_boxes += m.false_boxes;
    }
    return total;
}

const std::vector<PhotoFaces> kGroup(detector_test::photoFaces().begin(), detector_test::photoFaces().begin() + 1);
const std::vector<PhotoFaces> kSingles(detector_test::photoFaces().begin() + 1, detector_test::photoFaces().end());
const std::string kPhotos = detector_test::sharedPath("data/photos");

// Each framed face of the group photo inside a black square of four times its size.
std::vector<cv::Mat> groupCuts(std::vector<cv::Rect>& faces) {
    const cv::Mat group = cv::imread(kPhotos + "/group_photo.jpg", cv::IMREAD_COLOR);
    std::vector<cv::Mat> cuts;
    for (const cv::Rect& face : detector_test::photoFaces().front().faces) {
        const int s = 4 * std::max(face.width, face.height);
        const cv::Rect square(face.x + face.width / 2 - s / 2, face.y + face.height / 2 - s / 2, s, s);
        cv::Mat cut(s, s, CV_8UC3, cv::Scalar::all(0));
        const cv::Rect inside = square & cv::Rect(0, 0, group.cols, group.rows);
        group(inside).copyTo(cut(inside - square.tl()));
        cuts.push_back(cut);
        faces.push_back(face - square.tl());
    }
    return cuts;
}

// The BLF detectors: each single face, and each group face in a cut four times its size.
TEST(BlfDetectionPhotos, SinglesAndGroupCuts) {
    std::vector<cv::Rect> faces;
    const std::vector<cv::Mat> cuts = groupCuts(faces);
    for (const char* modification : {"blf_front", "blf_back"}) {
        auto block = detectorBlock(modification);
        for (const PhotoFaces& photo : kSingles) {
            const Matches m = matchesOn(block, {photo}, kPhotos);
            EXPECT_EQ(m.found, 1) << modification << " " << photo.name;
            EXPECT_EQ(m.false_boxes, 0) << modification << " " << photo.name;
        }
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const Matches m = detector_test::matchFaces({faces[i]}, detection_test::facesOn(block, cuts[i]));
            EXPECT_EQ(m.found, 1) << modification << " group face " << i;
            EXPECT_EQ(m.false_boxes, 0) << modification << " group face " << i;
        }
    }
}

// The cascade [blf_front, uld]: the portrait from blf_front, the group photo (where blf_front,
// made for faces near the camera, finds nothing) from uld at level 3.
TEST(CascadeDetectionPhotos, PortraitFromBlfGroupFromUld) {
    Context config;
    config["face_detectors"] = Context::createArray(
        {Context::createObject({{"modification", Context(std::string("blf_front"))}}),
         Context::createObject({{"modification", Context(std::string("uld"))}, {"precision_level", Context(3ll)}})});
    auto cascade = detectorBlock("cascade", config);
    auto front = detectorBlock("blf_front");
    const cv::Mat portrait = cv::imread(kPhotos + "/portrait.jpg", cv::IMREAD_COLOR);
    const std::vector<cv::Rect> from_cascade = detection_test::facesOn(cascade, portrait);
    EXPECT_EQ(from_cascade, detection_test::facesOn(front, portrait));
    EXPECT_EQ(detector_test::matchFaces(kSingles.front().faces, from_cascade).found, 1);

    const cv::Mat group = cv::imread(kPhotos + "/group_photo.jpg", cv::IMREAD_COLOR);
    EXPECT_TRUE(detection_test::facesOn(front, group).empty());
    const Matches m = matchesOn(cascade, kGroup, kPhotos);
    EXPECT_EQ(m.found, 8);
    EXPECT_LE(m.false_boxes, 1);
}

// The ssyv detectors: the group photo, each single face, and the demo's 22 faces.
TEST(FaceDetectionPhotos, SharedAndDemoPhotos) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    struct Case {
        const char* modification;
        std::vector<PhotoFaces> photos;
        std::string folder;
        int least_found, most_false;
    };
    const std::vector<Case> cases = {
        {"ssyv", kGroup, kPhotos, 7, 1},
        {"ssyv", kSingles, kPhotos, 4, 0},
        {"ssyv", detector_test::groupPhotoFaces(), demo, 21, 1},
        {"ssyv_light", kSingles, kPhotos, 4, 0},
        {"ssyv_light", detector_test::groupPhotoFaces(), demo, 18, 1},
    };
    for (const Case& c : cases) {
        auto block = detectorBlock(c.modification);
        const Matches m = matchesOn(block, c.photos, c.folder);
        EXPECT_GE(m.found, c.least_found) << c.modification << " " << c.photos[0].name;
        EXPECT_LE(m.false_boxes, c.most_false) << c.modification << " " << c.photos[0].name;
    }
}

// ORL photos (92 x 112, gray) with exactly one detection, on the face (its central 80 %).
TEST(FaceDetectionPhotos, OrlFaces) {
    auto block = detectorBlock("ssyv");
    const cv::Rect face(9, 11, 74, 90);
    int single = 0;
    for (int person = 1; person <= 40; ++person)
        for (int shot = 1; shot <= 10; ++shot) {
            const cv::Mat gray = detector_test::orlFace(person, shot);
            ASSERT_FALSE(gray.empty());
            const std::vector<cv::Rect> found = detection_test::facesOn(block, gray);
            single += found.size() == 1 && detector_test::matches(face, found[0]);
        }
    EXPECT_GE(single, 340);
}

TEST(UldDetectionPhotos, GroupAtLevelThreeSinglesAtLevelOne) {
    auto deep = detectorBlock("uld", Context::createObject({{"precision_level", Context(3.0)}}));
    EXPECT_EQ(deep.completedConfig().at("precision_level").get<long long>(), 3);
    const Matches group = matchesOn(deep, kGroup, kPhotos);
    EXPECT_EQ(group.found, 8);
    EXPECT_LE(group.false_boxes, 1);

    auto quick = detectorBlock("uld");
    EXPECT_EQ(quick.completedConfig().at("precision_level").get<long long>(), 1);
    // The first level runs one network of the three: the group photo's faces, about 20 pixels
    // wide, are mostly beneath it (a limit the README states).
    EXPECT_EQ(matchesOn(quick, kGroup, kPhotos).found, 3);
    for (const PhotoFaces& photo : kSingles) {
        const Matches m = matchesOn(quick, {photo}, kPhotos);
        EXPECT_EQ(m.found, 1) << photo.name;
        EXPECT_EQ(m.false_boxes, 0) << photo.name;
    }
}

// Photos 1, 5 and 10 of the 40 ORL people at every level: one box a face, the networks' boxes
// of half a face or an eye with its brow left out.
TEST(UldDetectionPhotos, OrlOneBoxAFace) {
    for (const double level : {1.0, 3.0}) {
        auto block = detectorBlock("uld", Context::createObject({{"precision_level", Context(level)}}));
        int one_face = 0;
        for (int person = 1; person <= 40; ++person)
            for (const int shot : {1, 5, 10}) one_face += detection_test::facesOn(block, detector_test::orlFace(person, shot)).size() == 1;
        std::printf("uld at level %.0f: one face on %d of 120 ORL photos\n", level, one_face);
        EXPECT_GE(one_face, 118) << "level " << level;
    }
}

}  // namespace face_detector_photos_test
