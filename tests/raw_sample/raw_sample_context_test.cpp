// The face sample's Context form.
#include <gtest/gtest.h>

#include "data/context/v2/context.h"
#include "raw_sample/sample_fixtures.h"
#include "support/engine_error.h"

namespace {

using namespace sample_test;
using qel::data::context::v2::Context;
using vultex_test::errorOf;

// Builds a frontal sample whose landmark source follows from the count: 21 points become an FDA
// set, which is flat and drops the depth of 0.5, and other counts become a mesh set. Points run in
// rows of 40, and y keeps growing by a tenth per point.
RawSample withPoints(const std::shared_ptr<imaget::ImageT>& image, int count) {
    std::vector<cv::Point3f> points;
    for (int i = 0; i < count; ++i) points.emplace_back(200.f + (i % 40), 150.f + i / 10.f, 0.5f);
    QelKeyPoints set;
    if (count == 21) {
        std::vector<cv::Point2f> flat;
        for (const auto& p : points) flat.emplace_back(p.x, p.y);
        set = QelKeyPoints::fromFdaPoints(flat, {});
    } else {
        set = QelKeyPoints::fromMeshPoints(points, {});
    }
    bool f = false;
    // The box spans 240 - 80 = 160 to 320 in x and 192 - 96 = 96 to 288 in y. The layout test
    // derives its fractions from these corners.
    return RawSample::create(image, set, cv::RotatedRect({240, 192}, {160, 192}, 0), -1, 0, f, {}, 3.5, -2, 0.5, 0.98f,
                             0);
}

TEST(RawSampleContext, FdaSampleLayout) {
    const RawSample sample = withPoints(plainImage(640, 480), 21);
    Context context;
    sample.toContext(context);
    const Context& bbox = context["bbox"];
    // The box is stored as left, top, right, bottom, in fractions of the frame. The far edges
    // count the last pixel in, giving 321 / 640 and 289 / 480. The division is done in float and
    // then widened, so the exact checks compare with 0.2f and not with 0.2.
    EXPECT_EQ(bbox[0].get<double>(), 0.25);
    EXPECT_EQ(bbox[1].get<double>(), static_cast<double>(0.2f));
    EXPECT_EQ(bbox[2].get<double>(), static_cast<double>(321.f / 640.f));
    EXPECT_EQ(bbox[3].get<double>(), static_cast<double>(289.f / 480.f));
    EXPECT_NEAR(bbox[2].get<double>(), 0.5015625, 1e-7);
    EXPECT_NEAR(bbox[3].get<double>(), 0.6020833, 1e-7);
    EXPECT_EQ(context["confidence"].get<double>(), static_cast<double>(0.98f));
    EXPECT_EQ(context["class"].get<std::string>(), "face");
    EXPECT_EQ(context["id"].get<long long>(), -1);  // the 64-bit integer every reader of a Context takes
    EXPECT_EQ(context["pose"]["yaw"].get<double>(), 3.5);
    EXPECT_EQ(context["pose"]["roll"].get<double>(), 0.5);
    const Context& keypoints = context["keypoints"];
    // The 23 entries are 21 named points plus fitter_type and points.
    EXPECT_EQ(keypoints.size(), 23u);
    EXPECT_EQ(keypoints["fitter_type"].get<std::string>(), "fda");
    EXPECT_EQ(keypoints["points"].size(), 21u);
    const QelKeyPoints frame = sample.keypointsInOriginalImage();
    // Landmarks are divided in double, unlike the box, so the expected value uses 640.0. The names
    // are tied to positions: left_eye is point 7 and chin is point 20.
    EXPECT_EQ(keypoints["left_eye"]["proj"][0].get<double>(), frame.points[7].x / 640.0);
    EXPECT_EQ(keypoints["chin"]["proj"][1].get<double>(), frame.points[20].y / 480.0);
    EXPECT_EQ(keypoints["points"][20]["proj"][1].get<double>(), frame.points[20].y / 480.0);
}

TEST(RawSampleContext, NamesFollowPositionsAndStopAt21) {
    Context mesh;
    withPoints(plainImage(640, 480), 470).toContext(mesh);
    // Points after the first 21 get no name, so 470 points still give 23 entries, while the points
    // list keeps them all.
    EXPECT_EQ(mesh["keypoints"].size(), 23u);
    EXPECT_EQ(mesh["keypoints"]["points"].size(), 470u);
    Context two;
    frontal(plainImage(640, 480), {100, 100}, {160, 100}).toContext(two);
    // The two points are the eyes by feature, yet they take the names of positions 0 and 1. The
    // name left_eye belongs to position 7, which this set doesn't reach.
    EXPECT_TRUE(two["keypoints"].contains("left_eye_brow_up"));
    EXPECT_FALSE(two["keypoints"].contains("left_eye"));
}

TEST(RawSampleContext, DownscaledSampleNormalisesByItsFrame) {
    const RawSample source = frontal(plainImage(1280, 720), {500, 300}, {720, 300});
    const RawSample small = source.downscaleToPreferredSize();
    ASSERT_LT(small.imageScale(), 1);
    Context a, b;
    source.toContext(a);
    small.toContext(b);
    // The box may differ by two pixels of the 720 frame height after downscaling. The landmark
    // check below is far tighter, at 1e-6.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a["bbox"][i].get<double>(), b["bbox"][i].get<double>(), 2.0 / 720) << i;
    EXPECT_NEAR(a["keypoints"]["points"][1]["proj"][0].get<double>(),
                b["keypoints"]["points"][1]["proj"][0].get<double>(), 1e-6);
}

TEST(RawSampleContext, ACutWithoutItsFrameSizeIsRefused) {
    // A downscaled sample saved with its picture loads with its crop, offset and scale but
    // without the frame size: its Context form is refused before anything is written.
    // So is a face at the frame's corner, cut there without scaling.
    const auto savedAndLoaded = [](const RawSample& sample) {
        // Saves the picture along with the sample and loads it with no image from the caller,
        // using the neutral transform that saving with a picture requires.
        MemoryOStream saved;
        sample.save(saved, 1, false, 0, 0, 1);
        MemoryIStream in(saved.data);
        return RawSample::load(in, nullptr, 0, 0, 1);
    };
    const RawSample loaded =
        savedAndLoaded(frontal(plainImage(1280, 720), {500, 300}, {720, 300}).downscaleToPreferredSize());
    ASSERT_LT(loaded.imageScale(), 1);
    const RawSample corner_face = frontal(plainImage(1280, 720), {40, 50}, {100, 50});
    const RawSample corner = corner_face.downscaleToPreferredSize();
    // The offset alone doesn't give this cut away, since it is the same as for a whole frame. The
    // narrower picture shows that a cut was made.
    ASSERT_EQ(corner.imageOffset(), cv::Point(0, 0));
    ASSERT_LT(corner.image()->cols, 1280);
    Context whole, cut;
    corner_face.toContext(whole);
    corner.toContext(cut);
    // Before saving, the cut sample still gives exactly the box of the whole frame. No tolerance
    // is needed because nothing was scaled.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(whole["bbox"][i].get<double>(), cut["bbox"][i].get<double>()) << i;
    SavedSample offset_only;
    // A shift in x alone is enough to be refused.
    offset_only.offset[0] = 40;
    const std::string refused =
        "Assertion '_downscaled || (_image_scale == 1 && _image_offset == cv::Point(0, 0))' failed (RawSample::toContext "
        "error: the frame size of this sample is unknown ), error code: 0x501e702c.";
    for (const RawSample& sample : {loaded, savedAndLoaded(corner), loadedWith(offset_only)}) {
        Context context;
        EXPECT_EQ(errorOf([&] { sample.toContext(context); }), (vultex_test::EngineError{0x501e702c, refused}));
        // The size is checked after the failure because a caller may reuse the Context: a refused
        // call must not leave half a sample in it.
        EXPECT_EQ(context.size(), 0u);
    }
}

TEST(RawSampleContext, ProfileSampleIsRefused) {
    Context context;
    // A profile sample carries no key points, and it is refused under a different code from the
    // one for an unknown frame size.
    const RawSample sample = profile(plainImage(400, 300), cv::RotatedRect({200, 150}, {80, 100}, 0));
    EXPECT_EQ(errorOf([&] { sample.toContext(context); }).code, 0x229242c5u);
}

}  // namespace
