// The key-point crop methods on writer-made networks with the build tree's FDA file: the
// construction checks in order, the conversion of the sample's landmarks to FDA points (refit
// only when they are not complete FDA points), the crop against OpenCV's warp, the landmark
// sets refused, and a template of each method; the landmark-aligned members' colour crops too.
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/imgproc.hpp>

#include "face_geometry/aligned_crop.h"
#include "fitter/cnn_fitter_model.h"
#include "image/image_t.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/keypoint_crop_part.h"
#include "recognizer/method_params.h"
#include "keypoint_parts_support.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using namespace keypoint_parts_test;
using cnnrimpl::crop_by_fda::CnnT;
using cnnrimpl::crop_by_fda::fdaRefitCount;
using qel::fitter::QelKeyPoints;
using recognizer_test::reported;
using test_support::Bytes;
using test_support::RecordingStream;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// `count` points around the portrait's face, the eyes at 0 and 1, of `source`.
QelKeyPoints pointSet(int count, std::int32_t source) {
    std::vector<QelKeyPoints::Point> points(static_cast<std::size_t>(count));
    // Spreads the points without random numbers: x stays within 300 to 389 and y within 150 to
    // 269. Point 13, for example, lies at (301, 173), since 91 % 90 = 1 and 143 % 120 = 23.
    for (int i = 0; i < count; ++i) points[static_cast<std::size_t>(i)] = {-1, 300.0 + (i * 7) % 90, 150.0 + (i * 11) % 120};
    // Needs a `count` of at least 2, as both eyes are set without a check.
    points[0].feature = QelKeyPoints::FF_LEFT_EYE;
    points[1].feature = QelKeyPoints::FF_RIGHT_EYE;
    QelKeyPoints set;
    set.setPoints(points);
    set.points_source = source;
    return set;
}

}  // namespace

// Each case breaks one rule and leaves the earlier ones intact, so the error shows which check
// fired. The numbers of files read show how far construction had come, which pins the order of the
// checks as well as their texts.
TEST(KeyPointConstruction, ChecksInOrderWithTheirCodesAndTexts) {
    fdaKey();
    struct Case {
        const char* what;
        // Writes the case's files into the given set and returns the path of the configuration to
        // create from.
        std::function<std::string(PartSet&)> config;
        EngineError error;
        // Networks loaded through `CNNLoader` before the error, in one attempt. Reads of the
        // fitter have their own counter and are not included.
        std::uint64_t files_read;
    };
    const auto network = [](PartSet& set, const std::string& bytes, const char* impl = "method8v7") {
        return set.part(impl, 1, "n.bin", bytes, true);
    };
    // A landmark-aligned member's fitter and crop network of `input`, with `outputs` values.
    const auto member = [&](PartSet& set, const char* impl, eye_parts_test::Shape input, int outputs = 64) {
        // Two paths pass the check on the number of parts. A member that also needs a main head is
        // refused only when that head's index is looked up, after its crop network has been read.
        return set.config("c.yml", impl, {installFda(set, impl), network(set, eyeNetwork(outputs, 1, input), impl)});
    };
    const Case cases[] = {
        {"five paths",
         [&](PartSet& set) {
             // None of these files exists. Getting the count error instead of a file error shows
             // that the paths are counted before one is opened.
             return set.config("c.yml", "method8v7", {"share/none0", "share/none1", "share/none2", "share/none3", "share/none4"});
         },
         {0x93a04bb1, "Assertion 'parts.size() == 2 || parts.size() == 3 || parts.size() == 4' failed, error code: "
                      "0x93a04bb1."},
         0},
        {"fitter of another check value",
         [&](PartSet& set) {
             const std::string fda = installFda(set, "method8v7");
             // Changes the value expected of part 0 while the fitter file itself stays good. The
             // paths after it don't exist, so the error also shows that the fitter is checked
             // before the others are opened.
             set.expectHash("method8v7", 0, 12345);
             return set.config("c.yml", "method8v7", {fda, "share/none1", "share/none2", "share/none3"});
         },
         {0x1024f38f, "Assertion 'result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash' failed, error code: "
                      "0x1024f38f."},
         0},
        {"network of another check value",
         [&](PartSet& set) {
             const std::string n = network(set, eyeNetwork(64));
             // The file holds one network and the expected value is that of another, made with a
             // different third argument. The value can be compared only once the file is read,
             // hence one load in this case.
             set.expectHash("method8v7", 1, networkHash(eyeNetwork(64, 2)));
             return set.config("c.yml", "method8v7", {installFda(set, "method8v7"), n});
         },
         {0x8b793055, "Error 'error creating Recognizer: wrong part hash', error code: 0x8b793055."},
         1},
        {"2 input channels",
         [&](PartSet& set) {
             // The shape is channels, rows, columns. This network passes its hash check and is
             // refused for having neither 1 nor 3 channels.
             return set.config("c.yml", "method8v7", {installFda(set, "method8v7"), network(set, eyeNetwork(64, 1, {2, 200, 200}))});
         },
         {0x67194869, "Assertion 'input_size.channels == 1 || input_size.channels == 3' failed, error code: 0x67194869."},
         1},
        {"199 rows",
         [&](PartSet& set) {
             // One row short of the 200 this method crops; the channel count is right, so the row
             // check is the one reached.
             return set.config("c.yml", "method8v7", {installFda(set, "method8v7"), network(set, eyeNetwork(64, 1, {1, 199, 200}))});
         },
         {0x97fb40ba, "Assertion 'input_size.rows == input_rows_' failed, error code: 0x97fb40ba."},
         1},
        {"landmark-aligned fitter of another check value",
         [&](PartSet& set) {
             const std::string fda = installFda(set, "method12v50m");
             // The same fitter check as for "method8v7", here for a landmark-aligned member: both
             // kinds give the same code and text.
             set.expectHash("method12v50m", 0, 12345);
             return set.config("c.yml", "method12v50m", {fda, "share/none1", "share/none2", "share/none3"});
         },
         {0x1024f38f, "Assertion 'result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash' failed, error code: "
                      "0x1024f38f."},
         0},
        {"two paths: the main head's index", [&](PartSet& set) { return member(set, "method10v30", {3, 112, 112}); },
         {0x84cf9cc6, "Assertion 'NnT::part_index < (int) parts.size()' failed, error code: 0x84cf9cc6."},
         1},
        {"mask member, 112 x 112", [&](PartSet& set) { return member(set, "method9v300mask", {3, 112, 112}); },
         {0x97fb40ba, "Assertion 'input_size.rows == input_rows_' failed, error code: 0x97fb40ba."},
         1},
        {"mask member, 112 rows and 65 columns", [&](PartSet& set) { return member(set, "method9v30mask", {3, 112, 65}); },
         {0x97fb40ba, "Assertion 'input_size.rows == input_rows_' failed, error code: 0x97fb40ba."},
         1},
        {"one output channel", [&](PartSet& set) { return member(set, "method11v1000", {3, 112, 112}, 1); },
         {0x99cda103, "Assertion 'output_size.channels > 1' failed, error code: 0x99cda103."},
         1},
    };
    for (const Case& c : cases) {
        // A fresh set for each case keeps one case's files and expected hashes from reaching the
        // next.
        PartSet set;
        const std::string path = c.config(set);
        // Twice: a failed construction keeps nothing it loaded, so the second reads the same files.
        for (int round = 0; round < 2; ++round) {
            // Both counters run on across the whole process, so only the differences from here
            // mean anything.
            const std::uint64_t before = util::CNNLoader::loadCount(), fitters = qel::fitter::cnnFitterModelReads();
            EXPECT_EQ(errorOf([&] { create(path, kProcessingFlag | kMatchingFlag); }), c.error) << c.what;
            EXPECT_EQ(util::CNNLoader::loadCount() - before, c.files_read) << c.what;
            // The count of paths is checked before the fitter is read, so that case reads none.
            // Each of the others reads the fitter once, even when a later part is at fault.
            EXPECT_EQ(qel::fitter::cnnFitterModelReads() - fitters, c.error.code == 0x93a04bb1 ? 0u : 1u) << c.what;
        }
    }
}

// The engine ties a network path to the key it was first loaded with. Two members with different
// keys that name the same file are therefore refused, and the order of the calls below shows that
// the tie outlasts the recognizer.
TEST(KeyPointConstruction, OneFileNamedByTwoMembersIsRefusedAlsoAfterTheFirstIsGone) {
    fdaKey();
    PartSet set;
    // Written for "method10v30" and so under that member's key. Both configurations below name
    // this one file as their crop network.
    const std::string shared = set.part("method10v30", 1, "shared.bin", eyeNetwork(64, 1, {3, 112, 112}), true);
    set.part("method10v100", 1, "own.bin", eyeNetwork(64, 1, {3, 112, 112}), true);  // its key in the table
    const auto config = [&](const char* impl) {
        // The heads get names of their own for each member, so the crop network is the one network
        // file they share and the refusal can't come from a head.
        const std::string head = std::string(impl) + "_head.bin", small = std::string(impl) + "_small.bin";
        const MethodParams& m = method(impl);
        // The four parts in order: the fitter, the crop network, the main head and the small head.
        // The heads take {64, 1, 1} because the crop network gives 64 values, and their output
        // sizes come from the method's own parameters.
        return set.config(std::string(impl) + ".yml", impl,
                          {installFda(set, impl), shared,
                           set.part(impl, 2, head, headNetwork(static_cast<int>(m.feature_size), {64, 1, 1}), true),
                           set.part(impl, 3, small, headNetwork(static_cast<int>(m.small_feature_size), {64, 1, 1}, 9), true)});
    };
    const std::string first = config("method10v30"), second = config("method10v100");
    // Has to stay alive during the first refusal, which covers the case of the file being in use.
    auto holder = create(first, kProcessingFlag);
    const EngineError refused{0x81c86175, "Assertion '(b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && "
                                          "b.key_data_len == a.key_data_len)' failed, error code: 0x81c86175."};
    EXPECT_EQ(errorOf([&] { create(second, kProcessingFlag); }), refused);
    holder.reset();
    // With the holder gone the refusal must be the same, so the record of path and key may not be
    // dropped together with the network.
    EXPECT_EQ(errorOf([&] { create(second, kProcessingFlag); }), refused);
}

TEST(KeyPointConversion, FitRegionByCountAndSource) {
    QelKeyPoints mesh = pointSet(470, QelKeyPoints::PS_MESH);
    // Point 5 at (10, 20) and point 175 at (50, 20) are 40 px apart. The expected region is
    // centred on point 5 and has a side of 80, twice that distance.
    mesh.points[5].x = 10, mesh.points[5].y = 20;
    mesh.points[175].x = 50, mesh.points[175].y = 20;  // the chin to the right: turned by -90 degrees
    QelKeyPoints manual = pointSet(2, QelKeyPoints::PS_UNDEFINED);
    // The eyes are 40 px apart with their midpoint at (120, 100). Half of 40 further down gives
    // the centre (120, 120), and the side is 2 * 1.1 * 40 = 88.
    manual.points[0].x = 100, manual.points[0].y = 100;
    manual.points[1].x = 140, manual.points[1].y = 100;
    QelKeyPoints turned = manual;  // the right eye above the left one: the chin to the right
    // The midpoint is now (100, 80). "Below" follows the face and not the image, so the centre
    // moves 20 px to the right, to (120, 80), and the side stays 88.
    turned.points[1].x = 100, turned.points[1].y = 60;
    struct Case {
        const char* what;
        QelKeyPoints keypoints;
        cv::Point2f centre;
        float side, angle;
    };
    // Two points: centre half an eye distance below their midpoint, side 2 x 1.1 eye distances.
    const Case cases[] = {{"mesh", mesh, {10, 20}, 80, -90},
                          {"two points", manual, {120, 120}, 88, 0},
                          {"two points turned", turned, {120, 80}, 88, -90}};
    for (const Case& c : cases) {
        // Called directly, without an image or a network, so a wrong region shows here and not as
        // a poor fit in the later tests.
        const cv::RotatedRect region = cnnrimpl::crop_by_fda::fdaFitRegion(c.keypoints);
        EXPECT_NEAR(region.center.x, c.centre.x, 1e-3) << c.what;
        EXPECT_NEAR(region.center.y, c.centre.y, 1e-3) << c.what;
        EXPECT_NEAR(region.size.width, c.side, 1e-3) << c.what;
        EXPECT_NEAR(region.size.height, c.side, 1e-3) << c.what;
        EXPECT_NEAR(region.angle, c.angle, 1e-3) << c.what;
    }
}

TEST(KeyPointExtraction, EachMethodMakesItsKindOfTemplate) {
    fdaKey();
    const RawSample sample = CapturedSamples().orl(5, 3);
    for (const char* impl : {"method6v7", "method7v7", "method8v7"}) {
        PartSet set;
        const MethodParams& m = method(impl);
        const auto r = create(keyPointSet(set, m, eyeNetwork(64), 64), kProcessingFlag | kMatchingFlag);
        const Bytes t = templateBytes(*r, sample);
        EXPECT_EQ(t.size(), 536u) << impl;
        // Processing the same sample again must give the same bytes, so nothing of the first run
        // may leak into the second.
        EXPECT_EQ(templateBytes(*r, sample), t) << impl;
    }
}

TEST(KeyPointExtraction, CompleteFdaSetsAreNotRefittedAndCropsEqualOpenCVsWarp) {
    fdaKey();
    const CapturedSamples captured;
    std::vector<RawSample> samples{captured.portrait()};
    // The image number runs from 1 to 10 with the person: person 9 gives image 10 and person 10
    // gives image 1. With the portrait this makes 41 samples.
    for (int person = 1; person <= 40; ++person) samples.push_back(captured.orl(person, 1 + person % 10));
    PartSet set;
    // The key-point crop method's gray 200 x 200 crop of type 0 in values 0 to 1, a
    // landmark-aligned member's colour 112 x 112 crop of type 3 and a mask member's colour crop of
    // 65 rows of type 4 (the first rows of its 112 x 112 crop), both in values 0 to 255.
    struct Probe {
        const char* impl;
        // `side` is the width of the square crop and `rows` how many of its rows, from the top,
        // the network takes. They differ only for the mask member.
        int side, rows, channels;
        qel::crop_by_fda::CropType type;
        // Brings the probe's output back to the range 0 to 255 for the comparison: 255 for the
        // method that feeds values from 0 to 1, and 1 for the others.
        float scale;
        CnnT part;
    };
    std::vector<Probe> probes{{"method8v7", 200, 200, 1, qel::crop_by_fda::FACE_CROP_FULL, 255.f, {}},
                              {"method10v30", 112, 112, 3, qel::crop_by_fda::FACE_CROP_INSIGHTFACE, 1.f, {}},
                              {"method9v30mask", 112, 65, 3, qel::crop_by_fda::MASK_CROP, 1.f, {}}};
    // Filled in after the list is made, since each part is built from its method's name and the
    // shared set.
    for (Probe& p : probes) p.part = probePart(set, p.impl);
    qel::cnn::Workspace workspace;
    for (const RawSample& sample : samples) {
        // The counter is shared by all parts, so it is read afresh for each sample and only its
        // growth is checked.
        const std::uint64_t fits = fdaRefitCount();
        // The captured samples carry mesh points, which are not FDA points, so the conversion has
        // to run the fitter exactly once.
        const QelKeyPoints fitted = cnnrimpl::crop_by_fda::toFdaKeyPoints(probes[0].part, sample.image(), sample.keypoints());
        EXPECT_EQ(fdaRefitCount(), fits + 1);
        ASSERT_EQ(fitted.points.size(), 21u);
        // Fitted in the region the mesh points give: the eyes land on the mesh's eyes.
        const cv::Point2d eyes[] = {sample.keypoints().getPoint(QelKeyPoints::FF_LEFT_EYE),
                                    sample.keypoints().getPoint(QelKeyPoints::FF_RIGHT_EYE)};
        const double eye_distance = cv::norm(eyes[0] - eyes[1]);
        // The eye's constant minus the left eye's is used as an index into `eyes`. This relies on
        // the right eye's constant directly following the left eye's.
        for (const std::int32_t eye : {QelKeyPoints::FF_LEFT_EYE, QelKeyPoints::FF_RIGHT_EYE})
            EXPECT_LT(cv::norm(fitted.getPoint(eye) - eyes[eye - QelKeyPoints::FF_LEFT_EYE]), 0.15 * eye_distance);
        // The same image with the fitted points in place of the mesh, so that the three parts get
        // a complete FDA set.
        const RawSample fda_sample = withKeyPoints(sample.image(), fitted);
        for (const Probe& p : probes) {
            SCOPED_TRACE(p.impl);
            qel::cnn::Tensor output;
            p.part.process(fda_sample.image(), fda_sample.keypoints(), output, workspace);
            EXPECT_EQ(fdaRefitCount(), fits + 1);  // complete FDA points: no fit
            // The output is one flat column: 1 * 200 * 200 = 40000 values for the gray crop, 3 *
            // 112 * 112 = 37632 for the colour one and 3 * 65 * 112 = 21840 for the mask member.
            ASSERT_EQ(output.size(), (qel::cnn::Size{static_cast<std::uint64_t>(p.channels * p.rows * p.side), 1, 1}));

            const cv::Mat image = p.channels == 1 ? sample.image()->getGray() : sample.image()->getBGR();
            cv::Mat transform;
            // Called for `transform` alone; the crop it makes is not used. The engine and the
            // reference therefore share one transform, and the comparison covers the warping and
            // channel order, not the alignment.
            qel::crop_by_fda::alignedCrop(image, fitted, p.side, p.type, transform, false, true);
            cv::Mat reference = openCvWarp(image, cv::Matx23f(cv::Mat(transform)), p.side);
            if (p.channels == 3) cv::cvtColor(reference, reference, cv::COLOR_BGR2RGB);  // the network reads R, G, B
            // The reference is warped at the full side and then cut, as the mask member's crop is.
            // For the other two, `rows` equals `side` and nothing is cut.
            reference = reference.rowRange(0, p.rows);
            reference.convertTo(reference, CV_32FC(p.channels));
            cv::Mat ours;  // the probe's output holds the crop channel by channel
            std::vector<cv::Mat> planes;
            // Channel c starts at c * rows * side in the output. Multiplying by the scale makes a
            // new matrix, so the output itself stays as it was.
            for (int c = 0; c < p.channels; ++c)
                planes.push_back(cv::Mat(p.rows, p.side, CV_32F, output.data() + c * p.rows * p.side) * p.scale);
            cv::merge(planes, ours);
            double max_difference = 0;
            const cv::Mat difference = cv::abs(ours - reference);
            // `minMaxLoc` takes a single channel, so the colour difference is viewed as one
            // channel with three times the columns.
            cv::minMaxLoc(difference.reshape(1), nullptr, &max_difference);
            // Allows one gray level of rounding between the two warps; the extra 1e-3 is for the
            // float scaling from 0 to 1 up to 255.
            EXPECT_LE(max_difference, 1.0 + 1e-3);
            // Two black crops would agree as well, so the reference has to show some picture.
            EXPECT_GT(cv::mean(reference)[0], 30);
        }
        // The mesh sample itself is refitted once by a part.
        qel::cnn::Tensor output;
        // Brings the sample's total to two fits: the direct conversion above and this one inside
        // the part. The earlier fit must not be remembered for the sample.
        probes[1].part.process(sample.image(), sample.keypoints(), output, workspace);
        EXPECT_EQ(fdaRefitCount(), fits + 2);
    }
}

TEST(KeyPointExtraction, LandmarkSetsTheConversionRefuses) {
    fdaKey();
    // The portrait with its marked eyes as a manual two-point set.
    const auto image = imaget::fromMat(cv::imread(photo("portrait.jpg"), cv::IMREAD_COLOR), false, true);
    const cv::Point2f left(PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y), right(PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y);
    QelKeyPoints manual = QelKeyPoints::fromEyes(left, right);
    // Two points are accepted only from an undefined source. The first refused case below keeps
    // the source `fromEyes` sets and fails for that reason alone.
    manual.points_source = QelKeyPoints::PS_UNDEFINED;
    PartSet set;
    // Starts as a good fitted set. The copy with too high a visibility has to be taken before the
    // visibilities are set to 0 further down.
    QelKeyPoints unseen = cnnrimpl::crop_by_fda::toFdaKeyPoints(probePart(set, "method8v7"), image, manual);
    const auto r = create(keyPointSet(set, method("method8v7"), eyeNetwork(64), 64), kProcessingFlag);
    // A complete FDA set with a visibility above 1 fails its own check instead of being used as it is.
    QelKeyPoints overseen = unseen;
    // One point out of range is enough for the refusal. The other points keep their fitted
    // visibilities.
    overseen.points[3].visibility_score = 2.f;
    EXPECT_EQ(errorOf([&] { cnnrimpl::crop_by_fda::toFdaKeyPoints(probePart(set, "method8v7"), image, overseen); }).code,
              0x5ddba1f7u);
    // Leaves the number of points and the source complete, so only the sum of the visibilities can
    // be the reason for the refusal.
    for (QelKeyPoints::Point& p : unseen.points) p.visibility_score = 0.f;
    struct Case {
        const char* what;
        QelKeyPoints keypoints;
        // An empty message means that only the code is compared. The full texts carry a wrap code
        // and the SDK version because these errors come out of processing and not of construction.
        EngineError error;
    };
    const Case cases[] = {
        {"2 points of another source", QelKeyPoints::fromEyes({300, 170}, {390, 170}),
         {0x749f4782, "Assertion 'keypoints.points_source == qel::fitter::QelKeyPoints::PS_UNDEFINED' failed, error code: "
                      "0x749f4782. wrap code: 0x98864ff8. sdk version: 3.25.0."}},
        {"70 points not PS_LBF68", pointSet(70, QelKeyPoints::PS_UNDEFINED),
         {0xdf94eef1, "Assertion 'keypoints.points_source == qel::fitter::QelKeyPoints::PS_LBF68' failed, error code: "
                      "0xdf94eef1. wrap code: 0x98864ff8. sdk version: 3.25.0."}},
        {"5 points", pointSet(5, QelKeyPoints::PS_UNDEFINED),
         {0xd3e8afbf, "Assertion 'false' failed, error code: 0xd3e8afbf. wrap code: 0x98864ff8. sdk version: 3.25.0."}},
        {"visibilities adding to 0", unseen,
         {0x2b9e41d6, ""}},
    };
    for (const Case& c : cases) {
        // One recognizer takes each of the refused sets in turn and is used again below, so a
        // refusal must leave it able to work.
        const EngineError e = processingError(*r, withKeyPoints(image, c.keypoints));
        EXPECT_EQ(e.code, c.error.code) << c.what << ": " << e.message;
        if (!c.error.message.empty()) {
            EXPECT_EQ(e.message, c.error.message) << c.what;
        }
    }
    // A manual two-point sample is refitted.
    const std::uint64_t fits = fdaRefitCount();
    // The same two points that were refused above with another source now give a full template.
    EXPECT_EQ(templateBytes(*r, withKeyPoints(image, manual)).size(), 536u);
    EXPECT_EQ(fdaRefitCount(), fits + 1);
    // Fitted in the region the two points give: the FDA eyes land on the portrait's marked eyes.
    const QelKeyPoints refitted = cnnrimpl::crop_by_fda::toFdaKeyPoints(probePart(set, "method8v7"), image, manual);
    // The limit is 10 px in the photo's own pixels, measured from eyes marked by hand and not from
    // another fit.
    EXPECT_LT(cv::norm(refitted.getPoint(QelKeyPoints::FF_LEFT_EYE) - cv::Point2d(left)), 10);
    EXPECT_LT(cv::norm(refitted.getPoint(QelKeyPoints::FF_RIGHT_EYE) - cv::Point2d(right)), 10);
    // No eye points: the sample's own check.
    bool fail_low_size = false;
    const RawSample no_eyes =
        RawSample::create(image, {}, cv::RotatedRect({340, 200}, {300, 300}, 0), 0, 1, fail_low_size, {}, 0, 0, 0, 1, 0);
    // This code differs from those of the conversion cases: the sample itself reports the missing
    // eyes before a count or source of points matters.
    EXPECT_EQ(processingError(*r, no_eyes).code, 0x229242c5u);
}

// Construction accepts 1 or 3 input channels without comparing them with the method's crop. The
// mismatch therefore has to come up when the first sample is processed.
TEST(KeyPointExtraction, ANetworkOfTheOtherChannelCountLoadsThenFailsOnItsInputSize) {
    fdaKey();
    const RawSample sample = CapturedSamples().orl(5, 3);
    // Three channels where the crop is gray, one where it is colour.
    const std::pair<const char*, eye_parts_test::Shape> cases[] = {{"method7v7", {3, 200, 200}},
                                                                    {"method12v1000", {1, 112, 112}}};
    for (const auto& [impl, input] : cases) {
        PartSet set;
        // Creation is expected to succeed here, which is half of what the test shows.
        const auto r = create(keyPointSet(set, method(impl), eyeNetwork(64, 1, input), 64), kProcessingFlag);
        // The network's own check of its input, reported by processing.
        EXPECT_EQ(processingError(*r, sample),
                  (EngineError{0, "Assertion 'input.size() == _input_size' failed, error code: 0x00000000. wrap code: "
                                  "0x98864ff8. sdk version: 3.25.0."}))
            << impl;
    }
}
