// The installed face-attributes estimators on real faces of the default capturer: the photos,
// copies with a drawn mask, closed lids or a replaced background, and the ORL faces (x3).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "data/context/v2/ndarray.h"
#include "estimators/attributes_estimator.h"
#include "estimators/drawn_faces.h"
#include "estimators/estimator_factories.h"
#include "face_geometry/aligned_crop.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "block_factory/block_factory.h"
#include "raw_sample/raw_sample.h"

namespace {

using namespace murn::vultex;

// A tree with a copy of the installed configuration and two capturers opened from it. The tests
// share one instance; estimators are built anew from the same tree by each test.
class Installed {
public:
    Installed() {
        // The copy comes first, since the capturers below are opened by the names of files in that
        // tree.
        tree_.copyInstalledConf();
        capturer_ = tree_.open("common_capturer_uld_mesh.xml");
        fda_capturer_ = tree_.open("common_capturer_uld_fda.xml");
    }

    // The largest face of an image, or null; with `fda` of the FDA capturer (21 named points).
    std::unique_ptr<RawSample> largestFace(const cv::Mat& bgr, bool fda = false) const {
        // The capturer is fed encoded bytes. PNG is lossless, so it works on exactly the pixels
        // that a test drew.
        std::vector<std::uint8_t> png;
        cv::imencode(".png", bgr, png);
        capturer_test::Samples samples = capturer_test::captureEncoded(fda ? *fda_capturer_ : *capturer_, png);
        std::unique_ptr<RawSample> best;
        // The comparison is strict, so of two faces with equal area the first is kept. Without
        // samples the loop does not run and the result is null, which callers must check before
        // dereferencing.
        for (auto& s : samples)
            if (!best || s->rrect().size.area() > best->rrect().size.area()) best = std::move(s);
        return best;
    }

    // A negative threshold means no override: the pair count passed is 0 and the configuration's
    // own value stands. With 0.3 the count is 1 and score_threshold is set to 0.3; 0 is an
    // override too.
    std::unique_ptr<FaceAttributesEstimator> estimator(const std::string& name, double threshold = -1) const {
        const std::string path = tree_.confPath(name);
        const char* key = "score_threshold";
        auto made = createFaceAttributesEstimator(path.c_str(), threshold < 0 ? 0 : 1, &key, &threshold);
        return std::unique_ptr<FaceAttributesEstimator>(static_cast<FaceAttributesEstimator*>(made.release()));
    }

    // A local static is built on the first call, so a filtered run pays for the capturers only if
    // a selected test needs them. It is const, which limits the tests to the const methods.
    static const Installed& shared() {
        static const Installed installed;
        return installed;
    }

private:
    // Declared before the capturers and therefore destroyed after them, so the tree outlives what
    // was opened from it.
    capturer_test::CapturerTree tree_;
    std::unique_ptr<Capturer> capturer_, fda_capturer_;
};

// imread reports a missing or unreadable file by an empty matrix and not by an exception. The
// colour flag gives three channels in blue-green-red order, which the drawing helpers and
// largestFace receive.
cv::Mat photo(const std::string& name) {
    return cv::imread(image_test::sharedPath("data/photos/" + name), cv::IMREAD_COLOR);
}

using drawn_faces::meshPoints;
using drawn_faces::withClosedLids;
using drawn_faces::withDrawnMask;

struct Mask {
    float score;
    bool verdict;
};

// Runs the estimator through the object interface. An error fails the test but does not stop it:
// the score and verdict then keep their starting zeros unless the call wrote them.
Mask maskOf(FaceAttributesEstimator& estimator, const RawSample& sample) {
    Mask m{0, false};
    std::int32_t verdict = 0;
    void* exception = nullptr;
    estimator.estimateMaskedFace(&sample, &verdict, &m.score, &exception);
    EXPECT_EQ(exception, nullptr);
    // The verdict is the estimator's own and not derived from the score, so the tests can check
    // one against the other.
    m.verdict = verdict != 0;
    return m;
}

struct Eyes {
    float left, right;
    bool left_open, right_open;
};

// The scores go straight into the result, while the verdicts pass through integers because the
// interface writes them as 32-bit values and not as bool.
Eyes eyesOf(FaceAttributesEstimator& estimator, const RawSample& sample) {
    Eyes e{0, 0, false, false};
    std::int32_t l = 0, r = 0;
    void* exception = nullptr;
    estimator.estimateEyesOpenness(&sample, &l, &r, &e.left, &e.right, &exception);
    EXPECT_EQ(exception, nullptr);
    e.left_open = l != 0;
    e.right_open = r != 0;
    return e;
}

// Returns the score and gives the verdict through `uniform`, which is overwritten on each call; a
// test must check it before the next call.
float backgroundOf(FaceAttributesEstimator& estimator, const RawSample& sample, bool& uniform) {
    std::int32_t verdict = 0;
    float score = 0;
    void* exception = nullptr;
    estimator.estimateBackgroundUniform(&sample, &verdict, &score, &exception);
    EXPECT_EQ(exception, nullptr);
    uniform = verdict != 0;
    return score;
}

TEST(FaceAttributesPhotos, MaskOnPhotosAndDrawnMasks) {
    const Installed& installed = Installed::shared();
    const auto estimator = installed.estimator("face_mask_estimator.xml");
    for (const char* name : {"portrait.jpg", "liveness_image_T1.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg"}) {
        const cv::Mat bgr = photo(name);
        const auto face = installed.largestFace(bgr);
        ASSERT_TRUE(face) << name;
        const Mask plain = maskOf(*estimator, *face);
        // The drawn picture goes through the capturer again, so the landmarks are those found on
        // the covered face and not those of the plain one.
        const auto masked_face = installed.largestFace(withDrawnMask(bgr, *face));
        ASSERT_TRUE(masked_face) << name;
        const Mask masked = maskOf(*estimator, *masked_face);
        std::printf("mask %s: %.4f, drawn mask %.4f\n", name, plain.score, masked.score);
        EXPECT_LE(plain.score, 0.1f) << name;
        EXPECT_FALSE(plain.verdict) << name;
        // A raised verdict is required on these two pictures. For the other two the drawn mask's
        // score is printed without a bound, though a face must still be found.
        if (std::string(name) == "portrait.jpg" || std::string(name) == "liveness_image_T1.jpg") {
            EXPECT_GE(masked.score, 0.5f) << name;
            EXPECT_TRUE(masked.verdict) << name;
        }
    }
}

TEST(FaceAttributesPhotos, EyesOpenAndWithClosedLids) {
    const Installed& installed = Installed::shared();
    // Two independent estimators see the same samples, so the four results of a picture differ by
    // method and not by input.
    const auto cnn = installed.estimator("eyes_openness_v2_estimator.xml");
    const auto iris = installed.estimator("eyes_openness_estimator.xml");
    for (const char* name : {"portrait.jpg", "liveness_image_T1.jpg"}) {
        const cv::Mat bgr = photo(name);
        const auto face = installed.largestFace(bgr);
        ASSERT_TRUE(face) << name;
        // Captured again after drawing, like the masks: the landmarks have to follow the closed
        // lids.
        const auto closed = installed.largestFace(withClosedLids(bgr, *face));
        ASSERT_TRUE(closed) << name;
        const Eyes open_cnn = eyesOf(*cnn, *face), closed_cnn = eyesOf(*cnn, *closed);
        const Eyes open_iris = eyesOf(*iris, *face), closed_iris = eyesOf(*iris, *closed);
        std::printf("eyes %s: cnn %.3f %.3f, closed %.3f %.3f; iris %.3f %.3f, closed %.3f %.3f\n", name, open_cnn.left,
                    open_cnn.right, closed_cnn.left, closed_cnn.right, open_iris.left, open_iris.right, closed_iris.left,
                    closed_iris.right);
        EXPECT_TRUE(open_cnn.left_open && open_cnn.right_open) << name;
        EXPECT_FALSE(closed_cnn.left_open || closed_cnn.right_open) << name;
        EXPECT_TRUE(open_iris.left_open && open_iris.right_open) << name;
        EXPECT_FALSE(closed_iris.left_open || closed_iris.right_open) << name;
        EXPECT_LE(closed_iris.left, 0.4f) << name;
        EXPECT_LE(closed_iris.right, 0.4f) << name;
        // A second condition besides the limit of 0.4: the score must also drop by more than 0.2.
        // With an open eye at 0.5 the closed one has to be below 0.3, which the limit alone would
        // not demand.
        EXPECT_LT(closed_iris.left, open_iris.left - 0.2f) << name;
        EXPECT_LT(closed_iris.right, open_iris.right - 0.2f) << name;
    }
}

// The build tree's estimation blocks (made by the factory) on the largest face of the FDA
// capturer, as RawSample::toContext gives it: the block's object keys of one face.
qel::data::context::v2::Context blockObject(const char* unit, long long version, const cv::Mat& bgr,
                                           const char* modification = "light") {
    using qel::data::context::v2::Context;
    const auto face = Installed::shared().largestFace(bgr, true);
    // ASSERT macros need a function returning void, so the failure is recorded with EXPECT and the
    // function leaves with an empty context.
    EXPECT_TRUE(face);
    if (!face) return Context();
    Context ctx;
    cv::Mat rgb;
    // OpenCV pictures are blue-green-red; the block is given red-green-blue, so the channels are
    // swapped before the image is stored.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    // Indexing creates the list and its first element, and the face is written into it. One face
    // is passed, so the results are read back from index 0.
    face->toContext(ctx["objects"][0]);
    Context config;
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    config["version"] = version;
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    // The block works in place: it adds its results to the object that already carries the face.
    block.process(ctx);
    return ctx.at("objects")[0];
}

// The factory's medical-mask block (version 1) on a face's 112 x 112 aligned crop in red-green-blue
// order, given without objects: the first face's confidence.
float blockMaskOnAlignedCrop(const RawSample& sample) {
    using qel::data::context::v2::Context;
    cv::Mat transform;
    // Must use the same crop kind, size and channel order as the version_2.0 estimator, because
    // the results are compared for exact equality in EstimationBlocksOnPhotos.
    cv::Mat crop = qel::crop_by_fda::alignedCrop(sample.image()->getRGB(), sample.keypoints(), 112,
                                                 qel::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, true);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], crop, true);
    Context config;
    config["unit_type"] = std::string("MASK_ESTIMATOR");
    config["modification"] = std::string("light");
    config["version"] = 1LL;
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    block.process(ctx);
    // No object was passed in, so the block itself creates objects[0]. Its confidence is a double;
    // narrowing it to float matches the type of the interface's score, without which an exact
    // comparison could fail on rounding.
    return static_cast<float>(ctx.at("objects")[0].at("has_medical_mask").at("confidence").get<double>());
}

TEST(FaceAttributesPhotos, EstimationBlocksOnPhotos) {
    for (const char* name : {"portrait.jpg", "liveness_image_T1.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg"}) {
        const cv::Mat bgr = photo(name);
        // The three versions must agree on each picture.
        for (long long version : {1LL, 2LL, 3LL})
            EXPECT_EQ(blockObject("GENDER_ESTIMATOR", version, bgr).at("gender").get<std::string>(), "FEMALE") << name;
        const long long age = blockObject("AGE_ESTIMATOR", 1, bgr).at("age").get<long long>();
        const double mask = blockObject("MASK_ESTIMATOR", 1, bgr).at("has_medical_mask").at("confidence").get<double>();
        std::printf("blocks %s: age %lld, mask %.4f\n", name, age, mask);
        EXPECT_LE(mask, 0.1) << name;
        // A wide range: it catches a broken age output, not a moderately inaccurate one.
        EXPECT_GT(age, 10) << name;
        EXPECT_LT(age, 70) << name;
    }
    for (const char* name : {"portrait.jpg", "liveness_image_T1.jpg"}) {
        const cv::Mat bgr = photo(name);
        // This face comes from the default capturer and serves the drawing and the crop.
        // blockObject looks for the face again with the FDA capturer, so the two sets of landmarks
        // are not mixed.
        const auto face = Installed::shared().largestFace(bgr);
        ASSERT_TRUE(face) << name;
        // The object interface's "version_2.0" mask estimator runs the block on its aligned crop:
        // the block's score exactly.
        const auto v2 = Installed::shared().estimator("face_mask_estimator_v2.xml");
        const auto drawn = Installed::shared().largestFace(withDrawnMask(bgr, *face));
        ASSERT_TRUE(drawn) << name;
        const Mask plain_v2 = maskOf(*v2, *face), drawn_v2 = maskOf(*v2, *drawn);
        std::printf("version_2.0 %s: %.4f, drawn mask %.4f\n", name, plain_v2.score, drawn_v2.score);
        // Equality without tolerance is intended: both sides run the same block on the same crop,
        // so a difference means that the crop or the channel order has diverged.
        EXPECT_EQ(plain_v2.score, blockMaskOnAlignedCrop(*face)) << name;
        EXPECT_EQ(drawn_v2.score, blockMaskOnAlignedCrop(*drawn)) << name;
        EXPECT_LE(plain_v2.score, 0.1f) << name;
        EXPECT_FALSE(plain_v2.verdict) << name;
        EXPECT_GE(drawn_v2.score, 0.5f) << name;
        // The comparison is strict: a score of exactly 0.5 satisfies the bound above but must come
        // with a false verdict.
        EXPECT_EQ(drawn_v2.verdict, drawn_v2.score > 0.5f) << name;
        for (long long version : {1LL, 2LL}) {
            // The mask is drawn first and the face then sought in the drawn picture, so this also
            // requires the FDA capturer to find a covered face.
            const double masked = blockObject("MASK_ESTIMATOR", version, withDrawnMask(bgr, *face))
                                      .at("has_medical_mask").at("confidence").get<double>();
            std::printf("blocks %s: drawn mask %.4f (version %lld)\n", name, masked, version);
            EXPECT_GE(masked, 0.5) << name << " version " << version;
        }
        // The glasses block is asked for with its own modification in place of the default
        // "light".
        const qel::data::context::v2::Context glasses = blockObject("GLASSES_ESTIMATOR", 1, bgr, "anyglasses").at("glasses");
        std::printf("blocks %s: glasses %.3f\n", name, glasses.at("confidence").get<double>());
        EXPECT_FALSE(glasses.at("value").get<bool>()) << name;
        const auto open = blockObject("EYE_OPENNESS_ESTIMATOR", 1, bgr);
        const auto closed = blockObject("EYE_OPENNESS_ESTIMATOR", 1, withClosedLids(bgr, *face));
        std::printf("blocks %s: eyes open %.3f %.3f, closed lids %.3f %.3f\n", name,
                    open.at("is_left_eye_open").at("confidence").get<double>(),
                    open.at("is_right_eye_open").at("confidence").get<double>(),
                    closed.at("is_left_eye_open").at("confidence").get<double>(),
                    closed.at("is_right_eye_open").at("confidence").get<double>());
        for (const char* eye : {"is_left_eye_open", "is_right_eye_open"}) {
            EXPECT_TRUE(open.at(eye).at("value").get<bool>()) << name << " " << eye;
            EXPECT_FALSE(closed.at(eye).at("value").get<bool>()) << name << " " << eye;
        }
    }
}

TEST(FaceAttributesPhotos, BackgroundOfWallOfficeAndReplacedBackgrounds) {
    const Installed& installed = Installed::shared();
    const auto estimator = installed.estimator("background_uniformity_estimator.xml");
    float scores[4] = {};
    const char* names[] = {"portrait.jpg", "liveness_image_T1.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg"};
    for (int i = 0; i < 4; ++i) {
        const auto face = installed.largestFace(photo(names[i]));
        ASSERT_TRUE(face) << names[i];
        bool uniform = false;
        scores[i] = backgroundOf(*estimator, *face, uniform);
        std::printf("background %s: %.4f %s\n", names[i], scores[i], uniform ? "uniform" : "not uniform");
    }
    bool uniform = false;
    // The results are dereferenced unchecked here; the loop above has already asserted that these
    // pictures yield a face.
    backgroundOf(*estimator, *installed.largestFace(photo("portrait.jpg")), uniform);
    EXPECT_TRUE(uniform);
    backgroundOf(*estimator, *installed.largestFace(photo("liveness_image_T1.jpg")), uniform);
    EXPECT_FALSE(uniform);

    // The portrait with its background replaced: flat gray, then the group photo.
    const cv::Mat portrait = photo("portrait.jpg");
    const auto face = installed.largestFace(portrait);
    // The points serve only to give a bounding box, so their order does not matter.
    const std::vector<cv::Point> head = meshPoints(
        *face, {10, 338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152, 148, 176,
                149, 150, 136, 172, 58, 132, 93, 234, 127, 162, 21, 54, 103, 67, 109});
    cv::Mat keep = cv::Mat::zeros(portrait.size(), CV_8UC1);
    const cv::Rect box = cv::boundingRect(head);
    // The half axes are 7/10 of the box's width and 9/10 of its height. A box of 100 x 120 gives
    // 70 and 108, an ellipse of 140 x 216, so a margin around the landmarks is kept as well.
    cv::ellipse(keep, (box.tl() + box.br()) / 2, cv::Size(box.width * 7 / 10, box.height * 9 / 10), 0, 0, 360,
                cv::Scalar(255), cv::FILLED);
    // Keeps what lies below the face, half a box width further out on each side: a box at x = 200
    // with width 100 keeps columns 150 to 349. The height reaches past the picture's edge, where
    // drawing is clipped.
    cv::rectangle(keep, cv::Rect(box.x - box.width / 2, box.y + box.height, box.width * 2, portrait.rows), cv::Scalar(255),
                  cv::FILLED);
    cv::Mat gray_background(portrait.size(), CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat group;
    // Stretched to the portrait's exact size, without regard to proportions. copyTo would
    // reallocate a destination of another size, and the background would be lost.
    cv::resize(photo("group_photo.jpg"), group, portrait.size());
    for (const auto& [background, expected] : {std::pair<cv::Mat, bool>{gray_background, true}, {group, false}}) {
        // Copies of a cv::Mat share their pixels, so the background is cloned before the portrait
        // is written over it. Where `keep` is 0 the background stays.
        cv::Mat replaced = background.clone();
        portrait.copyTo(replaced, keep);
        const auto replaced_face = installed.largestFace(replaced);
        ASSERT_TRUE(replaced_face);
        const float score = backgroundOf(*estimator, *replaced_face, uniform);
        std::printf("background of the portrait replaced (%s): %.4f\n", expected ? "gray" : "group photo", score);
        EXPECT_EQ(uniform, expected);
    }
}

// The 400 ORL faces at three times their size, the largest face of each: masks and eyes.
TEST(FaceAttributesOrlLong, MasksAndEyes) {
    const Installed& installed = Installed::shared();
    const auto mask = installed.estimator("face_mask_estimator.xml");
    const auto cnn = installed.estimator("eyes_openness_v2_estimator.xml");
    const auto iris = installed.estimator("eyes_openness_estimator.xml");
    // Person and shot of the images treated as having closed eyes. The printed "of 8" and the
    // bound of 7 at the end depend on this list having eight entries.
    const std::set<std::string> closed_images = {"s8/7", "s11/4", "s11/9", "s22/6", "s24/8", "s26/6", "s27/6", "s36/5"};
    int faces = 0, masked_plain = 0, drawn_above = 0, drawn_masked = 0;
    int open_cnn = 0, open_iris = 0, closed_cnn = 0, closed_iris = 0, other_eyes = 0;
    for (int person = 1; person <= 40; ++person) {
        for (int shot = 1; shot <= 10; ++shot) {
            const std::string id = "s" + std::to_string(person) + "/" + std::to_string(shot);
            const cv::Mat gray = cv::imread(image_test::sharedPath("data/orl-faces/" + id + ".pgm"), cv::IMREAD_GRAYSCALE);
            ASSERT_FALSE(gray.empty()) << id;
            cv::Mat large, bgr;
            cv::resize(gray, large, {}, 3, 3, cv::INTER_LINEAR);
            cv::cvtColor(large, bgr, cv::COLOR_GRAY2BGR);
            const bool closed = closed_images.count(id) > 0;
            // Counted before the face is sought, so an image without a found face lowers the share
            // of open eyes. The total is 392 images x 2 = 784.
            if (!closed) other_eyes += 2;
            const auto face = installed.largestFace(bgr);
            // Images without a face are skipped and not failed. They still weigh on the lower
            // bounds at the end, which are set against the full number of images.
            if (!face) continue;
            ++faces;
            const Mask plain = maskOf(*mask, *face);
            bool low = false;
            // Unlike in the photo tests, the drawn picture is not captured again. The sample is
            // assembled from the plain face's landmarks and rectangle, so a mask that hides the
            // face from the detector cannot remove it from the count. The landmarks are taken in
            // the coordinates of the original image because the sample holds the whole picture.
            const RawSample drawn = RawSample::create(imaget::fromMat(withDrawnMask(bgr, *face), false, true),
                                                      face->keypointsInOriginalImage(), face->rrect(), -1, 0, low, {},
                                                      0, 0, 0, 1, 0);
            const Mask covered = maskOf(*mask, drawn);
            // The bool values add as 0 or 1. The drawn mask is counted in two ways: by its
            // verdict, and by whether it raised this same face's score at all.
            masked_plain += plain.verdict;
            drawn_masked += covered.verdict;
            drawn_above += covered.score > plain.score;
            const Eyes by_cnn = eyesOf(*cnn, *face), by_iris = eyesOf(*iris, *face);
            if (closed) {
                // Counts images, not eyes: one eye called closed is enough, so the maximum is 8.
                // The open branch below counts eyes, up to two for an image.
                closed_cnn += !by_cnn.left_open || !by_cnn.right_open;
                closed_iris += !by_iris.left_open || !by_iris.right_open;
            } else {
                open_cnn += by_cnn.left_open + by_cnn.right_open;
                open_iris += by_iris.left_open + by_iris.right_open;
            }
        }
    }
    std::printf("ORL: %d of 400 faces; mask at 0.5 or more %d, drawn mask above the original %d, drawn mask at 0.5 or "
                "more %d\n",
                faces, masked_plain, drawn_above, drawn_masked);
    std::printf("ORL eyes called open of the %d eyes of open images: cnn %d, iris %d; closed images with an eye called "
                "closed: cnn %d of 8, iris %d of 8\n",
                other_eyes, open_cnn, open_iris, closed_cnn, closed_iris);
    EXPECT_LE(masked_plain, 8);             // 2 % of 400
    // An absolute count, so at least 380 faces have to be found for it to hold. The number of
    // drawn masks with a positive verdict is printed above but has no bound.
    EXPECT_GE(drawn_above, 380);            // 95 %
    // At least 90 % in whole numbers: with 784 eyes, open_cnn x 10 must reach 7056, that is 706
    // eyes. The iris estimator's counts are printed without a bound.
    EXPECT_GE(open_cnn * 10, other_eyes * 9);
    // One miss among the eight is tolerated, whether the eyes were called open or the face was not
    // found.
    EXPECT_GE(closed_cnn, 7);
}

}  // namespace
