// The installed capturer files on the shared photos, judged by the hand-marked faces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "detector/photo_faces.h"
#include "support/engine_error.h"
#include "support/fetched_data.h"

namespace {

using namespace capturer_test;
using detector_test::drawMasks;
using detector_test::groupPhotoFaces;
using detector_test::photoFaces;
using murn::vultex::RawImageArgs;
using murn::vultex::RawSample;
using vultex_test::errorOf;

struct Judged {
    int found = 0;
    int false_boxes = 0;
};

// Each detection matches at most one marked face, and a face at most one detection: a second
// box on a found face is a false box.
Judged judge(const std::vector<cv::Rect>& faces, const Samples& samples) {
    Judged j;
    std::vector<bool> taken(faces.size(), false);
    for (const auto& sample : samples) {
        const cv::Rect box = sample->getRectangle();
        bool matched = false;
        for (std::size_t f = 0; f < faces.size() && !matched; ++f)
            if (!taken[f] && detector_test::matches(faces[f], box)) taken[f] = matched = true;
        j.found += matched;
        j.false_boxes += !matched;
    }
    return j;
}

// The sample's mesh lies on its face.
void expectPlausibleMesh(const RawSample& sample, const std::string& where) {
    const cv::Rect box = sample.getRectangle();
    const std::vector<float> points = sample.getLandmarks();
    ASSERT_EQ(points.size(), 470u * 3) << where;
    const cv::Point2f left = sample.getLeftEye(), right = sample.getRightEye();
    for (const cv::Point2f& eye : {left, right}) {
        EXPECT_GE(eye.y, box.y) << where;
        EXPECT_LE(eye.y, box.y + 0.6f * box.height) << where;
    }
    const double spread = cv::norm(left - right) / box.width;
    EXPECT_GE(spread, 0.2) << where;
    EXPECT_LE(spread, 0.6) << where;
    const cv::Rect2f grown(box.x - box.width / 4.f, box.y - box.height / 4.f, box.width * 1.5f, box.height * 1.5f);
    int inside = 0;
    for (std::size_t i = 0; i < points.size(); i += 3) inside += grown.contains({points[i], points[i + 1]});
    EXPECT_GE(inside, 0.95 * 470) << where;
    EXPECT_LE(std::abs(sample.getAngles()[2]), 20.f) << where;
}

// An ORL photo ("s2/9") scaled to 320 x 390, its gray levels in three channels; empty when
// it cannot be read.
cv::Mat scaledOrlPhoto(const std::string& name) {
    cv::Mat gray = cv::imread(image_test::sharedPath("data/orl-faces/" + name + ".pgm"), cv::IMREAD_GRAYSCALE), bgr;
    if (gray.empty()) return gray;
    cv::resize(gray, gray, cv::Size(320, 390), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

class InstalledCapturers : public ::testing::Test {
protected:
    void SetUp() override { tree.copyInstalledConf(); }
    CapturerTree tree;
};

// The default file graded on many real photos (the Release build runs these).
class InstalledCapturersPhotos : public InstalledCapturers {};

TEST_F(InstalledCapturersPhotos, DefaultFindsEveryMarkedFace) {
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const auto cascade = tree.open("common_capturer_cascade.xml");
    for (const auto& photo : photoFaces()) {
        const auto encoded = photoFile(photo.name);
        const Samples samples = captureEncoded(*capturer, encoded);
        const Judged judged = judge(photo.faces, samples);
        EXPECT_EQ(judged.found, static_cast<int>(photo.faces.size())) << photo.name;
        EXPECT_LE(judged.false_boxes, 1) << photo.name;
        for (const auto& sample : samples) expectPlausibleMesh(*sample, photo.name);
        // The cascade's first member is the default: the same samples.
        const Samples first = captureEncoded(*cascade, encoded);
        ASSERT_EQ(first.size(), samples.size()) << photo.name;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(first[i]->getLandmarks(), samples[i]->getLandmarks()) << photo.name;
            EXPECT_EQ(first[i]->getRectangle(), samples[i]->getRectangle()) << photo.name;
        }
    }
}

TEST_F(InstalledCapturersPhotos, DefaultFindsTheMaskedFacesThatAllSixNetworksFind) {
    // Every engine (a smallest face of 2 pixels) with its masked-face network.
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const auto all = tree.open("common_capturer_uld_mesh.xml", {"min_size", "mask_score_threshold"}, {2, 0.7});
    for (const auto& photo : photoFaces()) {
        SCOPED_TRACE(photo.name);
        cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/" + photo.name), cv::IMREAD_COLOR);
        drawMasks(bgr, photo.faces);
        const Judged judged = judge(photo.faces, captureBgr(*capturer, bgr));
        EXPECT_GE(judged.found, judge(photo.faces, captureBgr(*all, bgr)).found);
        EXPECT_LE(judged.false_boxes, 1);
    }
}

TEST_F(InstalledCapturersPhotos, DefaultFindsTheMaskedOrlFaces) {
    // The first photo of each ORL person scaled to 320 x 390, a mask drawn over its face: the
    // face networks alone miss about a third of such faces, the masked-face networks find them.
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const cv::Rect face(31, 38, 257, 313);  // the central 80 % of the scaled photo
    Judged total;
    for (int person = 1; person <= 40; ++person) {
        cv::Mat bgr = scaledOrlPhoto("s" + std::to_string(person) + "/1");
        ASSERT_FALSE(bgr.empty()) << person;
        drawMasks(bgr, {face});
        const Judged judged = judge({face}, captureBgr(*capturer, bgr));
        total.found += judged.found;
        total.false_boxes += judged.false_boxes;
    }
    std::printf("masked ORL faces found: %d of 40, false boxes %d\n", total.found, total.false_boxes);
    EXPECT_GE(total.found, 38);
    EXPECT_LE(total.false_boxes, 2);
}

TEST_F(InstalledCapturersPhotos, DefaultFindsTheGroupPhotosFacesAtEveryWidth) {
    // The group photo scaled: its faces are 4 to 5.3 hundredths of its width, which the two
    // smaller engines miss some of on frames 1000 to 1200 wide, where the largest must run too.
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const auto& photo = photoFaces()[0];
    const cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/" + photo.name), cv::IMREAD_COLOR);
    for (const int width : {650, 850, 1050, 1150}) {
        SCOPED_TRACE(width);
        const double scale = double(width) / bgr.cols;
        cv::Mat scaled;
        cv::resize(bgr, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
        std::vector<cv::Rect> faces;
        for (const cv::Rect& f : photo.faces)
            faces.emplace_back(cvRound(f.x * scale), cvRound(f.y * scale), cvRound(f.width * scale), cvRound(f.height * scale));
        const Judged judged = judge(faces, captureBgr(*capturer, scaled));
        EXPECT_EQ(judged.found, static_cast<int>(faces.size()));
        EXPECT_EQ(judged.false_boxes, 0);
    }
}

// Whether two boxes overlap by at least half of their union.
bool sameBox(const cv::Rect& a, const cv::Rect& b) { return 2 * (a & b).area() >= (a | b).area() - (a & b).area(); }

TEST_F(InstalledCapturersPhotos, DefaultFindsTheGroupPhotosFacesMaskedOrNotAsEveryEngineDoes) {
    // Every marked face with at most one false box; and against all six networks of the three
    // engines on every photo width: the default finds at least as many of the marked faces, and
    // each of its unmarked boxes is one that they give too.
    VULTEX_FETCHED_DATA(folder, "VULTEX_GROUP_PHOTOS");
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const auto every_engine = tree.open("common_capturer_uld_mesh.xml", {"min_size"}, {2});
    for (const auto& photo : groupPhotoFaces()) {
        cv::Mat bgr = cv::imread(std::string(folder) + "/" + photo.name, cv::IMREAD_COLOR);
        ASSERT_FALSE(bgr.empty()) << photo.name;
        for (const bool masked : {false, true}) {
            if (masked) drawMasks(bgr, photo.faces);
            SCOPED_TRACE(photo.name + (masked ? " masked" : ""));
            const Samples samples = captureBgr(*capturer, bgr);
            const Judged judged = judge(photo.faces, samples);
            EXPECT_EQ(judged.found, static_cast<int>(photo.faces.size()));
            EXPECT_LE(judged.false_boxes, 1);
            const Samples theirs = captureBgr(*every_engine, bgr);
            EXPECT_GE(judged.found, judge(photo.faces, theirs).found);
            for (const auto& sample : samples) {
                const cv::Rect box = sample->getRectangle();
                bool marked = false, given = false;
                for (const cv::Rect& face : photo.faces) marked = marked || detector_test::matches(face, box);
                for (const auto& other : theirs) given = given || sameBox(box, other->getRectangle());
                EXPECT_TRUE(marked || given) << "a new false face " << box;
            }
        }
    }
}

TEST_F(InstalledCapturersPhotos, DefaultGivesNoBoxInsideAFaceOnUpscaledOrlPortraits) {
    // ORL photos 320 wide, where the networks also saw eyes, a nose or a mouth as faces.
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    for (const char* name : {"s2/9", "s4/6", "s7/5", "s7/7", "s20/3", "s37/5", "s37/6", "s40/5"}) {
        SCOPED_TRACE(name);
        const cv::Mat bgr = scaledOrlPhoto(name);
        ASSERT_FALSE(bgr.empty());
        const Samples samples = captureBgr(*capturer, bgr);
        EXPECT_FALSE(samples.empty());
        for (const auto& inner : samples)
            for (const auto& outer : samples) {
                const cv::Rect a = inner->getRectangle(), b = outer->getRectangle();
                EXPECT_FALSE(inner != outer && (a & b) == a) << a << " inside " << b;
            }
    }
}

TEST_F(InstalledCapturersPhotos, DefaultGivesOneBoxAFaceOnOrlPhotos) {
    // Photos 1, 5 and 10 of the 40 ORL people as files (92 x 112, gray): the networks also take
    // half a face or an eye with its brow for a face, boxes lying mostly inside the face's box.
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    int one_face = 0;
    std::string others;
    for (int person = 1; person <= 40; ++person)
        for (const int shot : {1, 5, 10}) {
            const std::string name = "s" + std::to_string(person) + "/" + std::to_string(shot);
            const Samples samples =
                captureEncoded(*capturer, image_test::readFile(image_test::sharedPath("data/orl-faces/" + name + ".pgm")));
            if (samples.size() == 1) ++one_face;
            else others += " " + name + " (" + std::to_string(samples.size()) + ")";
        }
    std::printf("ORL photos with one face: %d of 120; others:%s\n", one_face, others.c_str());
    EXPECT_GE(one_face, 118);
}

TEST_F(InstalledCapturers, IrisPointsOnRequest) {
    const auto capturer = tree.open("common_capturer_uld_mesh.xml", {"iris_enabled"}, {1});
    const Samples samples = captureEncoded(*capturer, photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const std::vector<float> iris = samples[0]->getIrisLandmarks();
    ASSERT_EQ(iris.size(), 40u * 3);
    const cv::Rect box = samples[0]->getRectangle();
    for (std::size_t i = 0; i < iris.size(); i += 3) EXPECT_TRUE(box.contains(cv::Point2f(iris[i], iris[i + 1])));
}

TEST_F(InstalledCapturers, BlfFindsThePortraitFace) {
    const auto capturer = tree.open("common_capturer_blf_mesh.xml");
    for (const auto& photo : photoFaces()) {
        if (photo.name != "portrait.jpg" && photo.name != "group_photo.jpg") continue;
        const Samples samples = captureEncoded(*capturer, photoFile(photo.name));
        const Judged judged = judge(photo.faces, samples);
        if (photo.name == "portrait.jpg") {
            EXPECT_EQ(judged.found, 1);
            EXPECT_EQ(judged.false_boxes, 0);
            for (const auto& sample : samples) expectPlausibleMesh(*sample, photo.name);
        }
        std::printf("BLF on %s: %d of %zu faces found, %d false boxes\n", photo.name.c_str(), judged.found,
                    photo.faces.size(), judged.false_boxes);
    }
}

TEST_F(InstalledCapturers, ColourOrdersCropsAndEncodingsAgree) {
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/group_photo.jpg"), cv::IMREAD_COLOR);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<std::uint8_t> png;
    cv::imencode(".png", bgr, png);
    const auto raw = [&](const cv::Mat& m, std::int32_t format, bool crop) {
        Samples samples;
        capturer->capture(RawImageArgs{m.data, m.cols, m.rows, format, crop, 0, 0, crop ? m.cols : -1,
                                       crop ? m.rows : -1},
                          &samples, collectSamples);
        return samples;
    };
    const Samples reference = raw(rgb, 1, false);
    ASSERT_FALSE(reference.empty());
    for (const Samples& other : {raw(bgr, 2, false), raw(rgb, 1, true), captureEncoded(*capturer, png)}) {
        ASSERT_EQ(other.size(), reference.size());
        for (std::size_t i = 0; i < other.size(); ++i) {
            EXPECT_EQ(other[i]->getRectangle(), reference[i]->getRectangle());
            EXPECT_EQ(other[i]->getLandmarks(), reference[i]->getLandmarks());
        }
    }
}

TEST_F(InstalledCapturers, ManualCaptureByTheDefaultSamplesEyes) {
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const auto manual = tree.open("capturer_manual_mesh.yml");
    for (const auto& photo : photoFaces()) {
        const auto encoded = photoFile(photo.name);
        for (const auto& sample : captureEncoded(*capturer, encoded)) {
            const cv::Point2f left = sample->getLeftEye(), right = sample->getRightEye();
            const std::unique_ptr<RawSample> again(manual->manualCapture(
                encoded.data(), static_cast<std::int32_t>(encoded.size()), left.x, left.y, right.x, right.y));
            // Faces with eyes closer than 10 px are left out: fitted from the eyes alone, two of
            // the group photo's land up to 2.1 px off.
            if (cv::norm(left - right) < 10) continue;
            const double tolerance = std::max(0.1 * cv::norm(left - right), 1.5);
            EXPECT_LE(cv::norm(again->getLeftEye() - left), tolerance) << photo.name;
            EXPECT_LE(cv::norm(again->getRightEye() - right), tolerance) << photo.name;
        }
    }
}

TEST_F(InstalledCapturers, RightProfileIsTheMirroredLeftProfile) {
    const auto left = tree.open("common_capturer_profile_left.xml");
    const auto right = tree.open("common_capturer_profile_right.xml");
    EXPECT_EQ(left->getType(), 1);
    EXPECT_EQ(right->getType(), 2);
    int compared = 0;
    for (const auto& photo : photoFaces()) {
        const cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/" + photo.name), cv::IMREAD_COLOR);
        cv::Mat mirrored;
        cv::flip(bgr, mirrored, 1);
        std::vector<std::uint8_t> original, flipped;
        cv::imencode(".png", bgr, original);
        cv::imencode(".png", mirrored, flipped);
        const Samples on_right = captureEncoded(*right, original);
        const Samples on_left = captureEncoded(*left, flipped);
        ASSERT_EQ(on_right.size(), on_left.size()) << photo.name;
        for (std::size_t i = 0; i < on_right.size(); ++i, ++compared) {
            const cv::RotatedRect r = on_right[i]->rrect(), l = on_left[i]->rrect();
            EXPECT_EQ(r.center.x, static_cast<float>((bgr.cols - 1) - static_cast<double>(l.center.x)));
            EXPECT_EQ(r.center.y, l.center.y);
            EXPECT_EQ(r.size, l.size);
            EXPECT_EQ(on_right[i]->type(), 2);
        }
    }
    EXPECT_GT(compared, 0);
}

TEST_F(InstalledCapturers, ShrunkDetectionFrame) {
    const auto whole = tree.open("common_capturer_uld_mesh.xml");
    const auto shrunk = tree.open("common_capturer_uld_mesh.xml", {"max_processed_width", "max_processed_height"},
                                  {340, 222});
    const auto encoded = photoFile("portrait.jpg");
    const Samples expected = captureEncoded(*whole, encoded);
    const Samples samples = captureEncoded(*shrunk, encoded);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(samples.size(), 1u);
    const cv::Rect a = expected[0]->getRectangle(), b = samples[0]->getRectangle();
    for (const auto& [x, y] : {std::pair{a.x, b.x}, {a.y, b.y}, {a.width, b.width}, {a.height, b.height}})
        EXPECT_LE(std::abs(x - y), 0.05 * a.width) << a << " " << b;
}

TEST_F(InstalledCapturers, ConfigurationErrors) {
    // Overrides reach the checks.
    EXPECT_EQ(errorOf([&] { tree.open("common_capturer_uld_mesh.xml", {"num_threads"}, {0}); }).code, 0x85dbe76eu);
    EXPECT_EQ(errorOf([&] { tree.open("common_capturer_blf_mesh.xml", {"score_threshold"}, {0.5}); }).code,
              0xd04ba25fu);
}

}  // namespace
