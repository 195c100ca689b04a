// The body and object detectors of the build tree's installation on the shared and the demo
// photos, made by the block factory, counted with the hand-marked person boxes.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <iostream>
#include <map>

#include "detector/real_models.h"
#include "modules/detection/detection_callers.h"
#include "modules/detection/object_detection_module.h"
#include "modules/detection/photo_bodies.h"
#include "block_factory/block_factory.h"
#include "support/fetched_data.h"

namespace body_object_photos_test {

using qel::data::context::v2::Context;
using detector_test::Matches;
using detection_test::PhotoBodies;

// Fills the key table before the block is constructed, then overwrites "unit_type" and
// "modification" in its own copy of the configuration. Other settings the caller passes, such as
// "confidence_threshold", reach the block unchanged.
murn::vultex::zqu::ProcessingBlock installedBlock(const std::string& unit_type, Context config = Context()) {
    detector_test::useInstalledKeyTable();
    config["unit_type"] = unit_type;
    config["modification"] = std::string("ssyv");
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// One entry of a run's "objects", with its box scaled from fractions of the picture to pixels so
// that it can be compared with the hand-marked boxes.
struct Detection {
    std::string name;
    double score;
    cv::Rect2d box;  // pixels
};

// What the block finds on a BGR or gray photo, given to it in RGB.
std::vector<Detection> detectionsOn(murn::vultex::zqu::ProcessingBlock& block, const cv::Mat& image) {
    cv::Mat rgb;
    // A gray photo has one channel, which the BGR conversion would reject, so it is spread over
    // three equal channels instead.
    cv::cvtColor(image, rgb, image.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
    Context caller = detection_test::callerWith(rgb);
    block.process(caller);
    std::vector<Detection> found;
    for (const Context& object : caller.at("objects")) {
        // The box is two corners as fractions of the width and height. On a 640 pixel wide photo,
        // x from 0.25 to 0.75 becomes x1 = 160 and x2 = 480, stored below as a start of 160 and a
        // width of 320.
        const Context& b = object.at("bbox");
        const double x1 = b[0].get<double>() * rgb.cols, y1 = b[1].get<double>() * rgb.rows;
        const double x2 = b[2].get<double>() * rgb.cols, y2 = b[3].get<double>() * rgb.rows;
        found.push_back({object.at("class").get<std::string>(), object.at("score").get<double>(),
                         cv::Rect2d(x1, y1, x2 - x1, y2 - y1)});
    }
    return found;
}

// The matches of the detections named `name` over `photos` of `folder`.
Matches bodiesOn(murn::vultex::zqu::ProcessingBlock& block, const std::vector<PhotoBodies>& photos,
                     const std::string& folder, const std::string& name,
                     std::map<std::string, double>* best_by_class = nullptr) {
    Matches total;
    for (const PhotoBodies& photo : photos) {
        const cv::Mat image = cv::imread(folder + "/" + photo.name, cv::IMREAD_COLOR);
        // An unreadable photo fails the test but does not end it: the photo is skipped and the
        // rest are still counted. A fatal assertion could not be used here, because the function
        // returns a value.
        EXPECT_FALSE(image.empty()) << photo.name;
        if (image.empty()) continue;
        std::vector<cv::Rect2d> boxes;
        for (const Detection& d : detectionsOn(block, image)) {
            // Taken before the filter by name, so the map also gathers the classes that are not
            // counted. A class seen for the first time starts at 0.0, and the caller's map keeps
            // its scores from one call to the next.
            if (best_by_class) (*best_by_class)[d.name] = std::max((*best_by_class)[d.name], d.score);
            if (d.name == name) boxes.push_back(d.box);
        }
        // Matching is done photo by photo, since box coordinates mean nothing across photos; only
        // the counts are added up.
        const Matches m = detection_test::matchBodies(photo.bodies, boxes);
        total.found += m.found;
        total.false_boxes += m.false_boxes;
    }
    return total;
}

// The group photo and the single portraits are read from here, while the demo photos come from the
// folder that each test gets as `demo`.
const std::string kPhotos = detector_test::sharedPath("data/photos");
const char* const kSingles[] = {"portrait.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg",
                                "liveness_image_T1.jpg"};

// The bounds sit just under full success, at least 21 of the 22 marked bodies with at most one
// false box, while the harder group photo needs only 4 of 8. The counts are printed as well, so a
// drop that stays within the bounds can still be seen.
TEST(BodyDetectionPhotos, DemoGroupAndSinglePhotos) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    auto block = installedBlock("HUMAN_BODY_DETECTOR");
    const Matches on_demo = bodiesOn(block, detection_test::demoPhotoBodies(), demo, "body");
    EXPECT_GE(on_demo.found, 21);
    EXPECT_LE(on_demo.false_boxes, 1);
    const Matches on_group = bodiesOn(block, detection_test::groupPhotoBodies(), kPhotos, "body");
    EXPECT_GE(on_group.found, 4);
    std::cout << "bodies: demo photos " << on_demo.found << " of 22, " << on_demo.false_boxes
              << " false; group photo " << on_group.found << " of 8, " << on_group.false_boxes << " false\n";
    // A portrait must give exactly one box: a second box on the same person, or none at all,
    // fails.
    for (const char* name : kSingles) {
        const std::vector<Detection> found = detectionsOn(block, detector_test::photo(name));
        EXPECT_EQ(found.size(), 1u) << name;
        for (const Detection& d : found) EXPECT_EQ(d.name, "body");
    }
}

// Counts persons with the general detector, whose person class is also reported as "body". Its
// false boxes are printed but not bounded here.
TEST(ObjectDetectionPhotos, PersonsOnTheDemoPhotosAndTheGroupPhotosLaptop) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    auto block = installedBlock("OBJECT_DETECTOR", Context::createObject({{"confidence_threshold", Context(0.3)}}));
    std::map<std::string, double> best;
    const Matches on_demo = bodiesOn(block, detection_test::demoPhotoBodies(), demo, "body", &best);
    EXPECT_GE(on_demo.found, 20);
    // At a low threshold on the group photo: every class named, the laptop's score reported.
    auto low = installedBlock("OBJECT_DETECTOR", Context::createObject({{"confidence_threshold", Context(0.05)}}));
    // `best` still holds the scores of the demo run at 0.3, so the checks below cover the classes
    // of both runs.
    const Matches on_group = bodiesOn(low, detection_test::groupPhotoBodies(), kPhotos, "body", &best);
    const auto& names = qel::modules::objectClassNames();
    for (const auto& [name, score] : best)
        EXPECT_TRUE(!name.empty() && std::find(names.begin(), names.end(), name) != names.end()) << name;
    // If no laptop was reported, the lookup inserts 0.0 and the comparison fails instead of
    // throwing.
    EXPECT_GT(best["laptop"], 0.0);
    std::cout << "objects: demo photos " << on_demo.found << " of 22 bodies, " << on_demo.false_boxes
              << " other boxes; group photo at 0.05 " << on_group.found << " of 8; best laptop score "
              << best["laptop"] << "\n";
    for (const auto& [name, score] : best) std::cout << "  " << name << " " << score << "\n";
}

// The detectors report the part of each box the picture holds (on liveness_image_T1 the object
// detector's person reaches 30 pixels beyond the left edge), and a picture of nothing an empty
// array.
TEST(ObjectDetectionPhotos, BoxesWithinThePictureAndNothingAnEmptyArray) {
    for (const char* unit : {"OBJECT_DETECTOR", "HUMAN_BODY_DETECTOR"}) {
        SCOPED_TRACE(unit);
        auto block = installedBlock(unit);
        for (const char* name : kSingles) {
            cv::Mat rgb;
            cv::cvtColor(detector_test::photo(name), rgb, cv::COLOR_BGR2RGB);
            Context caller = detection_test::callerWith(rgb);
            block.process(caller);
            // Without at least one object the loop over the edges would check nothing and pass.
            EXPECT_GT(caller.at("objects").size(), 0u) << name;
            for (const Context& object : caller.at("objects"))
                for (const Context& edge : object.at("bbox")) {
                    EXPECT_GE(edge.get<double>(), 0.0) << name;
                    EXPECT_LE(edge.get<double>(), 1.0) << name;
                }
        }
        // The caller already holds one earlier object, so a size of 0 shows that the run replaced
        // the list and did not merely leave it alone.
        Context blank = detection_test::callerWith(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128)));
        block.process(blank);
        EXPECT_TRUE(blank.at("objects").isArray());
        EXPECT_EQ(blank.at("objects").size(), 0u);
    }
}

}  // namespace body_object_photos_test
