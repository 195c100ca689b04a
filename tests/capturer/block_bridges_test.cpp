// The detector and fitter over processing blocks ("pb_fd", "pb_ff") on stub blocks: the block
// configuration made of a component configuration, the images handed to the blocks and the
// records and shapes made of their answers.
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/core/persistence.hpp>

#include "capturer/block_bridges.h"
#include "capturer/capturer_tree.h"
#include "config/config_with_overrides.h"
#include "data/context/v2/ndarray.h"
#include "detector/photo_faces.h"
#include "fitter/cnn_fitter.h"
#include "image/image_test_data.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "support/function_block.h"

namespace {

using murn::vultex::ConfigWithOverrides;
using murn::vultex::ProcessingBlockFaceDetector;
using murn::vultex::ProcessingBlockFaceFitter;
using qel::data::context::v2::Context;


// Keeps a parsed YAML body together with the configuration built on it, so a test can name the
// keys it needs in one string. The zero and the two null pointers mean that no override is laid
// over the file's values.
struct YamlConfig {
    explicit YamlConfig(const std::string& body)
        : storage(capturer_test::yaml(body), cv::FileStorage::READ | cv::FileStorage::MEMORY),
          config(&storage, 0, nullptr, nullptr) {}
    // Must stay declared before config. Members are constructed in declaration order, and config
    // is handed the address of this storage, so the reverse order would pass it an object not yet
    // constructed.
    cv::FileStorage storage;
    ConfigWithOverrides config;
};

// A box as the stub blocks answer it: two opposite corners as fractions of the picture's width and
// height, not pixels. The corners may come in either order.
Context bbox(double x1, double y1, double x2, double y2) {
    return Context::createArray({Context(x1), Context(y1), Context(x2), Context(y2)});
}

// Checks how a component's keys become the block's configuration, first with nearly nothing given,
// then with every optional key set.
TEST(ProcessingBlockFaceDetector, BlockConfiguration) {
    const struct {
        int min_size;
        // The pairs sit on the edges of the steps: 24 still gives level 4 and 25 gives 3, while
        // 150 and 1000 both give 1. A negative size counts by its magnitude, so -24 gives 4 like
        // 24, and -30 falls in the same step as 25 to 49.
        long long level;
    } levels[] = {{0, 4}, {24, 4}, {25, 3}, {49, 3}, {100, 2}, {150, 1}, {1000, 1}, {-24, 4}, {-30, 3}};
    for (const auto& l : levels) EXPECT_EQ(ProcessingBlockFaceDetector::precisionLevel(l.min_size), l.level) << l.min_size;

    // Names no option besides the detector type, so the values read below are the bridge's own
    // defaults. Precision level 4 is the level the table above gives for min_size 0.
    const YamlConfig bare("detector_type: pb_fd\n");
    const Context plain = ProcessingBlockFaceDetector::blockConfig("/root/", bare.config);
    EXPECT_EQ(plain.at("unit_type").get<std::string>(), "FACE_DETECTOR");
    EXPECT_EQ(plain.at("@sdk_path").get<std::string>(), "/root/");
    EXPECT_EQ(plain.at("modification").get<std::string>(), "");
    EXPECT_EQ(plain.at("version").get<long long>(), 1);
    EXPECT_EQ(plain.at("precision_level").get<long long>(), 4);
    EXPECT_FALSE(plain.at("use_cuda").get<bool>());
    // Absent thresholds are left to the block's defaults.
    for (const char* key : {"confidence_threshold", "iou_threshold", "coarse_confidence_threshold"})
        EXPECT_FALSE(plain.contains(key)) << key;

    // min_size 100 has to come out as precision_level 2, as in the table. use_cuda is given as 2
    // to show that a number other than 1 also turns into a true boolean.
    const YamlConfig full("modification: uld\nversion: 2\nmin_size: 100\nconfidence_threshold: 0.6\n"
                          "iou_threshold: 0.25\ncoarse_confidence_threshold: 0.4\nuse_cuda: 2\nuse_legacy: 1\n");
    const Context given = ProcessingBlockFaceDetector::blockConfig("/root/", full.config);
    EXPECT_EQ(given.at("modification").get<std::string>(), "uld");
    EXPECT_EQ(given.at("version").get<long long>(), 2);
    EXPECT_EQ(given.at("precision_level").get<long long>(), 2);
    EXPECT_EQ(given.at("confidence_threshold").get<double>(), 0.6);
    EXPECT_EQ(given.at("iou_threshold").get<double>(), 0.25);
    EXPECT_EQ(given.at("coarse_confidence_threshold").get<double>(), 0.4);
    EXPECT_TRUE(given.at("use_cuda").get<bool>());
    EXPECT_TRUE(given.at("use_legacy").get<bool>());
}

// Runs the detector on a stub block whose answer the test changes between calls, and follows both
// directions: the pixels the block receives and the records made of its boxes.
TEST(ProcessingBlockFaceDetector, RecordsFromTheBlocksBoxes) {
    // On a 100 x 50 picture the corners are (60, 25) and (20, 5). They are put in order first,
    // giving x 20, y 5, width 60 - 20 = 40 and height 25 - 5 = 20; without that the size would be
    // negative.
    EXPECT_EQ(ProcessingBlockFaceDetector::rectangle(bbox(0.6, 0.5, 0.2, 0.1), 100, 50), cv::Rect(20, 5, 40, 20));
    // 0.125 * 100 is 12.5, which must become 13. cvRound would give 12, since it rounds halves to
    // the even number. Both corners share that x, and the box of zero width is kept.
    EXPECT_EQ(ProcessingBlockFaceDetector::rectangle(bbox(0.125, 0, 0.125, 1), 100, 50), cv::Rect(13, 0, 0, 50));

    Context answer;
    cv::Mat seen;
    // The lambda holds answer and seen by reference, so assigning to answer later changes what the
    // same detector gets from its block. Both variables are declared ahead of the detector and so
    // outlive it. While answer is none, the block leaves "objects" out altogether.
    auto block = std::make_unique<vultex_test::FunctionBlock>([&](Context& c) {
        seen = qel::data::bsmToCvMat(c.at("image"), true);
        if (!answer.isNone()) c["objects"] = answer;
    });
    ProcessingBlockFaceDetector detector(std::move(block));
    // A red image in the container's blue, green, red order reaches the block as RGB.
    const cv::Mat red(50, 100, CV_8UC3, cv::Scalar(0, 0, 255));
    const auto image = imaget::fromMat(red, false, true);

    // Starts with two stale records, so the empty list below proves that detect clears its output.
    // A block that answers without "objects" counts as a successful detection of no faces.
    std::vector<qel::DetectedRect> records(2);
    EXPECT_TRUE(detector.detect(image, records, false));
    EXPECT_TRUE(records.empty());
    ASSERT_EQ(seen.type(), CV_8UC3);
    EXPECT_EQ(seen.at<cv::Vec3b>(10, 10), cv::Vec3b(255, 0, 0));
    cv::Rect first;
    // The overload for a single rectangle reports the same empty answer differently: it returns
    // false, because it has no face to give.
    EXPECT_FALSE(detector.detect(image, first, false));
    // A gray image reaches it as three equal channels.
    EXPECT_TRUE(detector.detect(imaget::fromMat(cv::Mat(50, 100, CV_8UC1, cv::Scalar(77)), false, false), records, false));
    ASSERT_EQ(seen.type(), CV_8UC3);
    EXPECT_EQ(seen.at<cv::Vec3b>(10, 10), cv::Vec3b(77, 77, 77));

    // The first box has its corners swapped and the ids are 7 and 3, out of numeric order. The
    // checks below thus show that corners are sorted while the records keep the block's order and
    // ids.
    Context a, b;
    a["bbox"] = bbox(0.6, 0.5, 0.2, 0.1);
    a["id"] = 7ll;
    a["confidence"] = 0.875;
    b["bbox"] = bbox(0.1, 0.1, 0.3, 0.5);
    b["id"] = 3ll;
    b["confidence"] = 0.5;
    answer.push_back(a);
    answer.push_back(b);
    // Two leftovers again: a result of exactly two records means that they were replaced, since
    // appending would leave four.
    records.resize(2);
    EXPECT_TRUE(detector.detect(image, records, false));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rect, cv::Rect(20, 5, 40, 20));
    EXPECT_EQ(records[0].id, 7);
    EXPECT_EQ(records[0].score, 0.875f);
    // From the fractions (0.1, 0.1) to (0.3, 0.5): x runs from 10 to 30 and y from 5 to 25, hence
    // a 20 x 20 square at (10, 5).
    EXPECT_EQ(records[1].rect, cv::Rect(10, 5, 20, 20));
    EXPECT_EQ(records[1].id, 3);

    // The engine-side detection: base angle 0 keeps the rectangles; a quarter turn maps them back
    // from the turned image, whose width is the frame's height.
    qel::detector::DetectionParams params;
    // The cast makes the call look up detect in the base class, where the overload taking
    // DetectionParams is declared.
    const auto faces = static_cast<qel::detector::FaceDetector&>(detector).detect(image, params, cv::Mat());
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].rect, cv::Rect(20, 5, 40, 20));
    EXPECT_EQ(faces[0].score, 0.875f);
    params.base_angle = 1;
    const auto turned = static_cast<qel::detector::FaceDetector&>(detector).detect(image, params, cv::Mat());
    ASSERT_EQ(turned.size(), 2u);
    // cv::Size is width by height: the 100 x 50 frame reached the block as 50 x 100, so the
    // picture itself was turned before detection.
    EXPECT_EQ(seen.size(), cv::Size(50, 100));
    // Intersecting with the frame must leave a rectangle as it was, which holds when it lies
    // wholly inside 100 x 50. This checks that the boxes come back within the frame, not their
    // exact places.
    for (const auto& face : turned) EXPECT_EQ(face.rect & cv::Rect(0, 0, 100, 50), face.rect);

    // Malformed answers fail with the Context's errors.
    answer = Context();
    // Has a box and a confidence but no "id", so the missing key is what makes detect throw. The
    // answer was reset just before, which leaves this object alone in the array.
    Context no_id;
    no_id["bbox"] = bbox(0, 0, 1, 1);
    no_id["confidence"] = 1.0;
    answer.push_back(no_id);
    EXPECT_ANY_THROW(detector.detect(image, records, false));
}

// Checks the fitter's block configuration, then one fit on a stub block: what the fitter puts into
// the container beforehand and how it turns the block's answer into a shape and a pose.
TEST(ProcessingBlockFaceFitter, ShapeFromTheBlocksFace) {
    const YamlConfig bare("fitter_type: pb_ff\nuse_cuda: 2\n");
    const Context config = ProcessingBlockFaceFitter::blockConfig("/root/", bare.config);
    EXPECT_EQ(config.at("unit_type").get<std::string>(), "FACE_FITTER");
    EXPECT_EQ(config.at("modification").get<std::string>(), "fda");
    // Without a "backend" key in the file none is passed on; the second configuration below shows
    // the key copied when it is there.
    EXPECT_FALSE(config.contains("backend"));
    EXPECT_TRUE(config.at("use_cuda").get<bool>());
    EXPECT_FALSE(config.at("use_legacy").get<bool>());
    EXPECT_TRUE(config.at("extra_output").get<bool>());
    const YamlConfig with_backend("backend: gpu\n");
    EXPECT_EQ(ProcessingBlockFaceFitter::blockConfig("/root/", with_backend.config).at("backend").get<std::string>(),
              "gpu");

    cv::Mat seen;
    cv::RotatedRect region_seen;
    auto block = std::make_unique<vultex_test::FunctionBlock>([&](Context& c) {
        seen = qel::data::bsmToCvMat(c.at("image"), true);
        // The fitter must have placed this object before running the block: at() below reads its
        // "rrect" and "name". The stub then adds its answer to the same object, where the fitter
        // looks for it.
        Context& object = c["objects"][0];
        region_seen = object.at("rrect").get<cv::RotatedRect>();
        EXPECT_EQ(object.at("name").get<std::string>(), "face");
        object["visibility_score"] = 0.75;
        // The block's angles are in degrees and the shape's pose is in radians: 90 becomes
        // 1.570796 and -45 becomes -0.785398 in the checks below.
        object["pose"]["yaw"] = 90.0;
        object["pose"]["pitch"] = 0.0;
        object["pose"]["roll"] = -45.0;
        Context& points = object["keypoints"]["points"];
        // Point 0 differs from the other twenty, so a swap of x and y or a wrong order shows up.
        // Projections are fractions of the whole picture, not of the face region.
        for (int i = 0; i < 21; ++i) {
            Context point;
            point["proj"] = Context::createArray({Context(i == 0 ? 0.5 : 0.25), Context(i == 0 ? 0.25 : 0.5)});
            points.push_back(std::move(point));
            object["points_visibility"].push_back(Context(0.5f));
        }
        object["top_direction_to_shape"] = cv::Point3f(0, -1, 0);
        object["front_direction_to_shape"] = cv::Point3f(0, 0, 1);
    });
    ProcessingBlockFaceFitter fitter(std::move(block));
    const cv::Mat blue(480, 640, CV_8UC3, cv::Scalar(255, 0, 0));
    const auto image = imaget::fromMat(blue, false, true);
    const cv::RotatedRect region({320, 240}, {200, 200}, 10);
    const auto shape = fitter.fit(image, region, qel::fitter::QelKeyPoints(), 0.0f);
    ASSERT_TRUE(shape);
    // The colour picture reaches this block as a single gray channel, unlike the detector's block,
    // which is given three channels even for a gray picture.
    EXPECT_EQ(seen.type(), CV_8UC1);
    EXPECT_EQ(region_seen.angle, 10.0f);
    const auto points = shape->getPoints();
    ASSERT_EQ(points.size(), 21u);
    // On the 640 x 480 picture (0.5, 0.25) becomes (320, 120), and the other points' (0.25, 0.5)
    // become (160, 240).
    EXPECT_EQ(points[0], cv::Point2f(320, 120));
    EXPECT_EQ(points[1], cv::Point2f(160, 240));
    const qel::fitter::ShapePose pose = shape->getPose();
    EXPECT_NEAR(pose.roll, -0.785398, 1e-6);
    EXPECT_NEAR(pose.yaw, 1.570796, 1e-6);
    EXPECT_EQ(pose.pitch, 0.0f);
    // The pose's position is the mean of the 21 points: x is (320 + 3200) / 21, about 167.6, and y
    // is (120 + 4800) / 21, about 234.3.
    EXPECT_NEAR(pose.x, (320 + 20 * 160) / 21.0, 1e-3);
    EXPECT_NEAR(pose.y, (120 + 20 * 240) / 21.0, 1e-3);
    // Starting key points change nothing.
    const auto again = fitter.fit(image, region, qel::fitter::QelKeyPoints::fromEyes({1, 2}, {3, 4}), 0.0f);
    EXPECT_EQ(again->getPoints(), points);
}

}  // namespace

namespace {

// The installed blocks through the bridges (the Release build runs these).
class BlockBridgesPhotos : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the configuration files are copied into a
    // fresh tree before either test opens or writes one.
    void SetUp() override { tree.copyInstalledConf(); }
    capturer_test::CapturerTree tree;
};

// "pb_fd" over the "uld" block in the FLD capturer finds every hand-marked face of the shared
// photos with at most one false box a photo.
TEST_F(BlockBridgesPhotos, BlockDetectorFindsEveryMarkedFace) {
    tree.write("pb_fd_capturer.yml",
               "capturer_impl_name: fld_capturer\ncapturer_type: frontal\ndownscale_rawsamples_to_preferred_size: 0\n"
               "detector_type: pb_fd\nmodification: uld\nfitter_type: fda\n"
               "fda_file: share/vultex/models/fitter_fda.bin\n");
    const auto capturer = tree.open("pb_fd_capturer.yml");
    for (const auto& photo : detector_test::photoFaces()) {
        const capturer_test::Samples samples = capturer_test::captureEncoded(*capturer, capturer_test::photoFile(photo.name));
        // A marked face can be matched once. A second box on the same face finds it taken and,
        // unless it fits another free face, counts as false, so duplicates use up the allowance of
        // one.
        std::vector<bool> taken(photo.faces.size(), false);
        int found = 0, false_boxes = 0;
        for (const auto& sample : samples) {
            bool matched = false;
            for (std::size_t f = 0; f < photo.faces.size() && !matched; ++f)
                if (!taken[f] && detector_test::matches(photo.faces[f], sample->getRectangle())) taken[f] = matched = true;
            found += matched;
            false_boxes += !matched;
        }
        std::printf("pb_fd on %s: %d of %zu faces, %d false boxes\n", photo.name.c_str(), found, photo.faces.size(),
                    false_boxes);
        EXPECT_EQ(found, static_cast<int>(photo.faces.size())) << photo.name;
        EXPECT_LE(false_boxes, 1) << photo.name;
    }
}

// "pb_ff" puts the 21 points within 0.05 eye distances (mean) of the FDA fitter's on the same
// regions: the portrait's face and the first image of each ORL person.
TEST_F(BlockBridgesPhotos, BlockFitterFollowsTheFdaFitter) {
    const auto capturer = tree.open("common_capturer_uld_fda.xml");
    // The trailing slash is needed because the model's relative path is appended to this string
    // directly.
    const std::string root = tree.path().string() + "/";
    const YamlConfig none("fitter_type: pb_ff\n");
    ProcessingBlockFaceFitter block_fitter(root, none.config);
    qel::fitter::CNNFitter fitter(qel::fitter::FITTER_ID_FDA, root + "share/vultex/models/fitter_fda.bin", false, false);
    // The portrait and 40 ORL pictures make 41 images in all.
    std::vector<std::vector<std::uint8_t>> images{capturer_test::photoFile("portrait.jpg")};
    for (int p = 1; p <= 40; ++p)
        images.push_back(image_test::readFile(
            image_test::sharedPath("data/orl-faces/s" + std::to_string(p) + "/1.pgm")));
    int compared = 0;
    double worst = 0;
    for (const auto& encoded : images) {
        const capturer_test::Samples samples = capturer_test::captureEncoded(*capturer, encoded);
        // A picture in which the capturer finds no face gives no region to compare on. It is
        // passed over here, and the count at the end limits how often that may happen.
        if (samples.empty()) continue;
        const auto image = samples[0]->image();
        const cv::RotatedRect region = samples[0]->rrect();
        // Both fitters get the very same image and region, taken from the first sample, so a
        // difference in points comes from the fitters and not from detection.
        const auto ours = block_fitter.fit(image, region, 0.0f)->getPoints();
        const auto theirs = fitter.fit(image, region, 0.0f)->getPoints();
        ASSERT_EQ(ours.size(), 21u);
        ASSERT_EQ(theirs.size(), 21u);
        // Points 7 and 10 of the FDA shape set the unit, which makes the limit independent of face
        // size: with 60 pixels between them, the mean deviation may be 3 pixels. The size checks
        // above must come first, as these indices and the loop rely on 21 points.
        const double eyes = cv::norm(theirs[7] - theirs[10]);
        double sum = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) sum += cv::norm(ours[i] - theirs[i]);
        const double mean = sum / 21 / eyes;
        worst = std::max(worst, mean);
        // The number counts compared faces, not positions in images: once a picture has been
        // skipped, the two differ.
        EXPECT_LE(mean, 0.05) << "image " << compared;
        ++compared;
    }
    std::printf("pb_ff against the FDA fitter on %d faces: mean point distance at most %.4f eye distances\n",
                compared, worst);
    // Keeps the test from passing on too few faces: of the 41 pictures at most three may go
    // without a detected one.
    EXPECT_GE(compared, 38);
}

}  // namespace
