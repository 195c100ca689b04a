// The face fitter blocks of the build tree's installation ("mesh", "fda") on the shared photos,
// made by the block factory and checked against the hand marks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "fitter/photo_marks.h"
#include "modules/detection/detection_callers.h"
#include "modules/fitter/fitter_block_support.h"
#include "modules/functions/module_functions.h"
#include "block_factory/block_factory.h"
#include "modules/functions/image_functions.h"
#include "support/engine_error.h"
#include "support/same_tree.h"

namespace fitter_blocks_photos_test {

using fitter_block_test::boxObject;
using fitter_block_test::proj;
using qel::data::context::v2::Context;
using namespace fitter_test;

// Makes a face fitter through the block factory from the installation in the build directory. The
// key table is put in place first, before the block is constructed.
murn::vultex::zqu::ProcessingBlock fitterBlock(const std::string& modification) {
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string("FACE_FITTER");
    config["modification"] = modification;
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// The faces of `boxes` (pixels) fitted on a colour (BGR) or gray image; the block sees RGB.
Context fitted(murn::vultex::zqu::ProcessingBlock& block, const cv::Mat& image, const std::vector<cv::Rect>& boxes) {
    cv::Mat rgb;
    // The photos are in OpenCV's BGR order; a gray one becomes three equal channels, so the block
    // gets the same layout either way.
    cv::cvtColor(image, rgb, image.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
    Context ctx = fitter_block_test::imageContext(rgb);
    ctx["objects"] = Context::createArray();
    // Boxes become corner fractions of the image. The bottom right corner of a cv::Rect is one
    // past its last pixel: x = 9 with width 74 gives 83 / cols. The order of the boxes is kept,
    // which lets callers match result i to box i.
    for (const cv::Rect& b : boxes)
        ctx["objects"].push_back(boxObject(double(b.x) / rgb.cols, double(b.y) / rgb.rows, double(b.br().x) / rgb.cols,
                                           double(b.br().y) / rgb.rows));
    block.process(ctx);
    return ctx["objects"];
}

// A named landmark in pixels. The size must be that of the image the object was fitted on, since
// the stored position is a fraction of it.
cv::Point2d landmark(const Context& object, const char* name, const cv::Size& image) {
    const std::vector<double> p = proj(object.at("keypoints").at(name));
    return {p.at(0) * image.width, p.at(1) * image.height};
}

// The sign tells the side of a turn: positive towards the right of the image.
double yawOf(const Context& object) { return object.at("pose").at("yaw").get<double>(); }

TEST(FitterBlockPhotos, EyesOnThePortraitAndTurnsInTheGroup) {
    const cv::Mat portrait = detector_test::photo("portrait.jpg");
    const cv::Mat group = detector_test::photo("group_photo.jpg");
    ASSERT_FALSE(portrait.empty());
    ASSERT_FALSE(group.empty());
    std::vector<cv::Rect> group_boxes;
    for (const FaceMark& face : kGroupFaces) group_boxes.push_back(face.box);
    for (const char* modification : {"mesh", "fda"}) {
        SCOPED_TRACE(modification);
        auto block = fitterBlock(modification);
        const Context faces = fitted(block, portrait, {kPortraitFace.box});
        ASSERT_EQ(faces.size(), 1u);
        // The distance between the hand-marked pupils is the measure, so the tolerance follows the
        // size of the face: with pupils 60 pixels apart, each eye may be off by less than 6.
        const double d = cv::norm(kPortraitFace.right_pupil - kPortraitFace.left_pupil);
        EXPECT_LT(cv::norm(landmark(faces[0], "left_eye", portrait.size()) - cv::Point2d(kPortraitFace.left_pupil)), 0.1 * d);
        EXPECT_LT(cv::norm(landmark(faces[0], "right_eye", portrait.size()) - cv::Point2d(kPortraitFace.right_pupil)),
                  0.1 * d);
        EXPECT_GT(faces[0].at("visibility_score").get<double>(), 0.5);

        // The same block is used again here, now with several faces in one call.
        const Context turned = fitted(block, group, group_boxes);
        ASSERT_EQ(turned.size(), group_boxes.size());
        for (std::size_t i = 0; i < group_boxes.size(); ++i) {
            // A face marked without a turn has no expected sign, so it is skipped.
            if (kGroupFaces[i].turn == Turn::kNone) continue;
            const double sign = kGroupFaces[i].turn == Turn::kImageRight ? 1 : -1;
            // Only the direction is checked, not the size of the angle: a yaw of -20 on a face
            // turned to the left of the image becomes 20 and passes.
            EXPECT_GT(sign * yawOf(turned[std::int64_t(i)]), 0) << group_boxes[i];
        }
    }
}

// FDA against mesh on the 400 ORL faces (hand box x 9-82, y 11-100): named landmarks within 0.06
// of the mesh's eye distance on average, yaw and roll within 3 degrees and pitch within 4.
TEST(FitterBlockPhotos, FdaFollowsTheMeshOnOrlFaces) {
    auto mesh = fitterBlock("mesh");
    auto fda = fitterBlock("fda");
    // One box serves all the photos, so both fitters start from the same region and differ only in
    // what they make of it.
    const cv::Rect box(9, 11, 74, 90);
    double points = 0, yaw = 0, pitch = 0, roll = 0;
    int faces = 0;
    for (int person = 1; person <= 40; ++person)
        for (int shot = 1; shot <= 10; ++shot) {
            const cv::Mat gray = detector_test::orlFace(person, shot);
            ASSERT_FALSE(gray.empty());
            // Both results are held as values, because the array each one is taken from is a
            // temporary that ends with this statement.
            const Context m = fitted(mesh, gray, {box})[0], f = fitted(fda, gray, {box})[0];
            // The mesh's own eye distance is the unit, which makes the errors of faces of
            // different sizes comparable.
            const double eyes = cv::norm(landmark(m, "right_eye", gray.size()) - landmark(m, "left_eye", gray.size()));
            double sum = 0;
            for (const char* name : qel::modules::kNamedLandmarks)
                sum += cv::norm(landmark(m, name, gray.size()) - landmark(f, name, gray.size())) / eyes;
            // Each face adds the mean over its 21 landmarks, so every face counts the same in the
            // final average.
            points += sum / 21;
            const auto angle = [&](const char* a) {
                // Absolute differences are summed, so that errors of opposite sign cannot cancel
                // out over the set.
                return std::abs(m.at("pose").at(a).get<double>() - f.at("pose").at(a).get<double>());
            };
            yaw += angle("yaw");
            pitch += angle("pitch");
            roll += angle("roll");
            ++faces;
        }
    ASSERT_EQ(faces, 400);
    // The averages are printed even when the test passes, to show how much room is left below the
    // limits.
    std::printf("FDA against mesh on %d ORL faces: points %.4f of the eye distance, |dyaw| %.2f, |dpitch| %.2f, "
                "|droll| %.2f degrees\n",
                faces, points / faces, yaw / faces, pitch / faces, roll / faces);
    // The limits hold for the average over the 400 faces; a single face may exceed them. With eyes
    // 40 pixels apart, 0.06 means 2.4 pixels.
    EXPECT_LT(points / faces, 0.06);
    EXPECT_LT(yaw / faces, 3.0);
    EXPECT_LT(pitch / faces, 4.0);
    EXPECT_LT(roll / faces, 3.0);
}

// A fit of one kind after a fit of the other on the same face: the named landmarks, and the
// alignment the template extractor and the estimation crops read, are those the second fitter
// alone gives (its points follow the first fit's).
TEST(FitterBlockPhotos, NamedLandmarksAreTheLastFits) {
    const cv::Mat portrait = detector_test::photo("portrait.jpg");
    ASSERT_FALSE(portrait.empty());
    auto mesh = fitterBlock("mesh");
    auto fda = fitterBlock("fda");
    // Each pair is the first and the last fitter, so both orders are tried.
    const std::pair<murn::vultex::zqu::ProcessingBlock*, murn::vultex::zqu::ProcessingBlock*> orders[] = {{&fda, &mesh},
                                                                                                        {&mesh, &fda}};
    for (const auto& [first, last] : orders) {
        // The reference: the last fitter on a face that no other fitter has touched.
        const Context alone = fitted(*last, portrait, {kPortraitFace.box})[0];
        SCOPED_TRACE(alone.at("keypoints").at("fitter_type").get<std::string>() + " last");
        cv::Mat rgb;
        cv::cvtColor(portrait, rgb, cv::COLOR_BGR2RGB);
        Context ctx = fitter_block_test::imageContext(rgb);
        ctx["objects"] = Context::createArray();
        // The object goes in with all that the first fitter wrote, its points and named landmarks
        // included, and the last fitter works on top of that.
        ctx["objects"].push_back(fitted(*first, portrait, {kPortraitFace.box})[0]);
        last->process(ctx);
        const Context& both = ctx["objects"][0];
        // All 21 names are compared; one left over from the first fit would differ by far more
        // than this tolerance.
        for (const char* name : qel::modules::kNamedLandmarks)
            EXPECT_LT(cv::norm(landmark(both, name, portrait.size()) - landmark(alone, name, portrait.size())), 1e-6)
                << name;
        // Equal landmarks could still be equally misnamed, so the order down the face is checked
        // as well, with y growing downwards.
        EXPECT_GT(landmark(both, "nose", portrait.size()).y, landmark(both, "right_eye", portrait.size()).y);
        EXPECT_GT(landmark(both, "chin", portrait.size()).y, landmark(both, "mouth", portrait.size()).y);
        const cv::Mat aligned = qel::modules::getFaceAlignmentTransform(both.at("keypoints"), rgb, 112);
        const cv::Mat expected = qel::modules::getFaceAlignmentTransform(alone.at("keypoints"), rgb, 112);
        // The largest difference between any two matching entries of the transforms is compared,
        // so an error in a single entry cannot hide.
        EXPECT_LT(cv::norm(aligned, expected, cv::NORM_INF), 1e-4);
    }
}

// Float images of NaN, infinities or 1e30: the fitters and the single-face detector over them
// refuse the image before their networks run instead of reporting a face (a NaN presence once
// read as visibility 1).
TEST(FitterBlockPhotos, ImagesOfValuesThatAreNotFiniteAreRefused) {
    detector_test::useInstalledKeyTable();
    Context plain_config;
    plain_config["unit_type"] = std::string("FACE_DETECTOR");
    plain_config["modification"] = std::string("plain");
    murn::vultex::zqu::ProcessingBlock plain(plain_config, VULTEX_BINARY_DIR);
    auto mesh = fitterBlock("mesh");
    auto fda = fitterBlock("fda");
    // The value 1e30 is finite and so passes a test for NaN and infinity; it needs the separate
    // range check and has its own code below.
    for (const float value : {std::nanf(""), HUGE_VALF, -HUGE_VALF, 1e30f}) {
        SCOPED_TRACE(value);
        const cv::Mat image(120, 100, CV_32FC3, cv::Scalar::all(double(value)));
        for (auto* fitter : {&mesh, &fda}) {
            // Each fitter gets a fresh Context, so what one call does to it cannot affect the
            // next.
            Context ctx = fitter_block_test::imageContext(image);
            ctx["objects"] = Context::createArray();
            ctx["objects"].push_back(boxObject(0.2, 0.2, 0.8, 0.8));
            EXPECT_EQ(vultex_test::errorOf([&] { fitter->process(ctx); }).code,
                      std::isfinite(value) ? qel::modules::kImageOutOfRangeCode : qel::modules::kImageNotFiniteCode);
        }
        Context ctx = fitter_block_test::imageContext(image);
        // The detector gets no boxes, and here it only matters that an error is raised, not which
        // one.
        EXPECT_TRUE(vultex_test::errorOf([&] { plain.process(ctx); }).raised);
    }
}

// The group photo's eight faces as "uld" at precision level 3 finds them, then each refusal of a
// fitter, of one face or of the whole image: the caller's Context is as it was, no face emptied
// and none fitted.
TEST(FitterBlockPhotos, RefusalsLeaveTheCallersContext) {
    const cv::Mat group = detector_test::photo("group_photo.jpg");
    ASSERT_FALSE(group.empty());
    cv::Mat rgb;
    cv::cvtColor(group, rgb, cv::COLOR_BGR2RGB);
    Context config;
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = std::string("uld");
    config["precision_level"] = 3ll;
    murn::vultex::zqu::ProcessingBlock uld(config, VULTEX_BINARY_DIR);
    Context found = fitter_block_test::imageContext(rgb);
    uld.process(found);
    // The cases below spoil face 5, so the test stops here unless that face exists.
    ASSERT_EQ(found.at("objects").size(), 8u);

    const auto image = [&](const cv::Mat& replacement) {
        // The replacement is captured by value: the lambda runs long after the matrix passed in
        // has gone, and the captured header keeps the pixels alive.
        return [replacement](Context& ctx) { qel::data::cvMatToBsm(ctx["image"], replacement, true); };
    };
    // Face 5 is the sixth of eight, with sound faces before and after it. A fitter that wrote its
    // results face by face would have changed faces 0 to 4 before reaching the bad box, and the
    // comparison below would show it.
    const auto box = [](Context value) { return [value](Context& ctx) { ctx["objects"][5]["bbox"] = value; }; };
    // Takes any number of values, so that a box with too few can be made.
    const auto numbers = [](std::vector<double> values) {
        Context array = Context::createArray();
        for (const double v : values) array.push_back(v);
        return array;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::function<void(Context&)> spoil;
    } cases[] = {
        {"face 5's box inverted", box(numbers({0.6, 0.6, 0.5, 0.5}))},
        {"face 5's box of a NaN", box(numbers({nan, 0.2, 0.3, 0.4}))},
        {"face 5's box of three values", box(numbers({0.1, 0.2, 0.3}))},
        {"face 5's box as text", box(Context(std::string("0.1 0.2 0.3 0.4")))},
        {"an image of NaN", image(cv::Mat(rgb.size(), CV_32FC3, cv::Scalar::all(nan)))},
        {"an image of infinity", image(cv::Mat(rgb.size(), CV_32FC3, cv::Scalar::all(HUGE_VAL)))},
        {"a two-channel image", image(cv::Mat(rgb.size(), CV_8UC2, cv::Scalar::all(90)))},
    };
    for (const char* modification : {"mesh", "fda"}) {
        auto fitter = fitterBlock(modification);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(modification) + ", " + c.name);
            // Each case starts from the faces found above, so one spoiled entry is not carried
            // into the next.
            Context ctx = found;
            c.spoil(ctx);
            // Taken after the spoiling, so the comparison below shows only what the fitter itself
            // changed.
            const Context before = ctx;
            // Any error with a text counts as a refusal; the codes are not compared, as the cases
            // fail for different reasons.
            EXPECT_FALSE(vultex_test::errorText([&] { fitter.process(ctx); }).empty());
            EXPECT_TRUE(vultex_test::sameTree(ctx, before));
        }
    }
}

TEST(FitterBlockPhotos, PlainFindsTheSingleFaces) {
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = std::string("plain");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    for (const detector_test::PhotoFaces& photo : detector_test::photoFaces()) {
        // Only these two photos are used here, and each must give exactly one face, compared with
        // its first marked face.
        if (photo.name != "portrait.jpg" && photo.name != "liveness_image_T1.jpg") continue;
        const std::vector<cv::Rect> found = detection_test::facesOn(block, detector_test::photo(photo.name));
        ASSERT_EQ(found.size(), 1u) << photo.name;
        EXPECT_TRUE(detector_test::matches(photo.faces[0], found[0])) << photo.name << " " << found[0];
    }
    // The same hand box as in the comparison of the two fitters above.
    const cv::Rect orl_face(9, 11, 74, 90);
    int single = 0;
    for (int person = 1; person <= 40; ++person)
        for (int shot = 1; shot <= 10; ++shot) {
            const std::vector<cv::Rect> found = detection_test::facesOn(block, detector_test::orlFace(person, shot));
            // The box is read only when exactly one face was found, so an empty answer is never
            // indexed; no face, several faces or one in the wrong place all count as a miss.
            single += found.size() == 1 && detector_test::matches(orl_face, found[0]);
        }
    std::printf("plain: %d of 400 ORL photos with one face on the face\n", single);
    // At most 10 of the 400 photos may be missed.
    EXPECT_GE(single, 390);
}

}  // namespace fitter_blocks_photos_test
