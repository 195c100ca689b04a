// The saved form: round trips, older versions, the space transform, refused saves and
// malformed streams.
#include <gtest/gtest.h>

#include <functional>

#include "image/image_t.h"
#include "raw_sample/sample_fixtures.h"
#include "support/engine_error.h"

namespace {

using namespace sample_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// A 21-point set with directions and point visibilities, and a full iris set.
RawSample richSample(const std::shared_ptr<imaget::ImageT>& image) {
    std::vector<cv::Point2f> points;
    std::vector<float> visibility;
    for (int i = 0; i < 21; ++i) {
        // Steps of 3.25 and 2.5 are exact in float, so the coordinates survive a save and load
        // without rounding.
        points.emplace_back(80.f + 3.25f * i, 60.f + 2.5f * (i % 7));
        // The remainder keeps the visibility below 1: point 19 gets 0.95 and point 20 starts again
        // at 0.
        visibility.push_back(0.05f * (i % 20));
    }
    QelKeyPoints set = QelKeyPoints::fromFdaPoints(points, visibility);
    // Directions and face visibility each have a flag beside their values. Both are set so that
    // the round trips carry these optional parts too.
    set.with_directions = true;
    set.top_direction = {0, -1, 0};
    set.front_direction = {0, 0, 1};
    set.with_face_visibility = true;
    set.face_visibility_score = 0.75f;
    std::vector<cv::Point2f> iris_points;
    // The saved form takes either no iris points or exactly 40, so a full set needs 40.
    for (int i = 0; i < 40; ++i) iris_points.emplace_back(100.f + i, 70.f + 0.5f * i);
    const QelKeyPoints iris = QelKeyPoints::fromIrisPoints(iris_points, {});
    bool fail_low_size = false;
    RawSample sample = RawSample::create(image, set, cv::RotatedRect({110, 80}, {90, 100}, 12.5f), 42, 0, fail_low_size,
                                         iris, 1.25, -2.5, 7.75, 0.9f, 0.6f);
    // The frame id isn't among the arguments of create. The 42 passed there is the sample's id, a
    // separate value.
    sample.setFrameId(17);
    return sample;
}

// Saves into a fresh stream and returns the bytes. The default translation and scale change
// nothing, and these are the values a save that includes the picture must use.
std::vector<std::uint8_t> saved(const RawSample& sample, int format, bool without_image = false, double tx = 0,
                                double ty = 0, double scale = 1) {
    MemoryOStream out;
    sample.save(out, format, without_image, tx, ty, scale);
    return out.data;
}

// Loads one sample and also expects the reader to stop exactly at the last byte, so each test
// using this helper checks that nothing is left unread. A stream holding several samples has to be
// read through MemoryIStream directly.
RawSample loaded(const std::vector<std::uint8_t>& bytes, const std::shared_ptr<imaget::ImageT>& image = nullptr,
                 double tx = 0, double ty = 0, double scale = 1) {
    MemoryIStream in(bytes);
    RawSample sample = RawSample::load(in, image, tx, ty, scale);
    EXPECT_EQ(in.position, bytes.size());
    return sample;
}

// The bytes after the image block (offset 12 + encoded size).
std::vector<std::uint8_t> afterImage(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t size;
    // The encoded size is the third 32-bit word of the form. Copying it out avoids reading an
    // integer through a byte pointer that may not be aligned for it.
    std::memcpy(&size, bytes.data() + 8, 4);
    return {bytes.begin() + 12 + size, bytes.end()};
}

TEST(RawSampleSavedForm, RoundTripsByteForByte) {
    const auto image = plainImage(240, 200);
    const RawSample sample = richSample(image);
    for (int format : {1, 2, 3}) {
        const auto first = saved(sample, format);
        const RawSample back = loaded(first);
        // Comparing the bytes of a second save covers the stored fields at once, including those
        // with no check of their own below.
        EXPECT_EQ(saved(back, format), first) << format;
        EXPECT_EQ(cv::norm(back.image()->getBGR(), image->getBGR(), cv::NORM_INF), 0) << format;
    }
    // Format 0 is lossy, so encoding the decoded picture again may change its bytes and even its
    // size. The comparison therefore starts after the image block, where the rest must still
    // match.
    const auto jpeg = saved(sample, 0);
    EXPECT_EQ(afterImage(saved(loaded(jpeg), 0)), afterImage(jpeg));

    // Without the picture the format isn't used, so -1 is accepted here, though the same value is
    // refused when the picture is saved. The caller must then supply the image at load.
    const auto bare = saved(sample, -1, true);
    const RawSample back = loaded(bare, image);
    EXPECT_EQ(saved(back, -1, true), bare);
    EXPECT_TRUE(back.hasOriginalImage());
    EXPECT_EQ(back.id(), 42);
    EXPECT_EQ(back.frameId(), 17);
    // These comparisons are exact on purpose: the values are stored in full precision, so a
    // tolerance would hide a field that was narrowed or rounded.
    EXPECT_EQ(back.rrect().angle, 12.5f);
    EXPECT_EQ(back.angles().roll, 7.75);
    EXPECT_EQ(back.keypoints().points[20].visibility_score, sample.keypoints().points[20].visibility_score);
    EXPECT_EQ(back.keypoints().front_direction, sample.keypoints().front_direction);
    EXPECT_EQ(back.irisKeypoints().points.size(), 40u);
    EXPECT_EQ(back.irisKeypoints().points_source, QelKeyPoints::PS_IRIS);
}

TEST(RawSampleSavedForm, GraySamplesAndProfilesRoundTrip) {
    // A one-channel picture has to come back as one channel, since the loader compares the decoded
    // type with the stored one.
    const RawSample gray = frontal(plainImage(200, 160, 1), {80, 80}, {120, 80});
    const auto bytes = saved(gray, 1);
    EXPECT_EQ(saved(loaded(bytes), 1), bytes);
    const RawSample side = profile(plainImage(200, 160), cv::RotatedRect({100, 80}, {60, 80}, 0), 2);
    for (bool without_image : {false, true}) {
        const auto side_bytes = saved(side, 1, without_image);
        // The image is passed in only when the form has none. Passing one along with a stored
        // picture is refused, and so is having neither.
        const RawSample back = loaded(side_bytes, without_image ? side.image() : nullptr);
        EXPECT_EQ(back.type(), 2);
        EXPECT_EQ(saved(back, 1, without_image), side_bytes);
    }
}

TEST(RawSampleSavedForm, OlderVersionsLoadWithDefaults) {
    for (int version : {0, 1, 2}) {
        SavedSample form;
        // Each version has its own pair of start and end labels. The start label tells the loader
        // which layout follows, and the end label must belong to the same version.
        form.start_label = std::vector<std::uint32_t>{0xb07242e8, 0x407e9d71, 0xbe0aef55}[version];
        form.end_label = std::vector<std::uint32_t>{0x929bf916, 0x9e58c767, 0x2a8d3904}[version];
        form.points.clear();
        // A frontal sample needs both eyes, so features 10 and 11 go to points 7 and 10, and the
        // other points have no feature. Depth 2 and visibility 0.5 differ from the defaults, which
        // shows whether a version stored them.
        for (int i = 0; i < 21; ++i) form.points.push_back({i == 7 ? 10 : i == 10 ? 11 : -1, 50.0 + i, 60, 2, 0.5f});
        form.points_source = 4;
        form.image = png(cv::Mat(160, 200, CV_8UC3, cv::Scalar(1, 2, 3)));
        const RawSample sample = loaded(form.bytes(version));
        const auto& set = sample.keypoints();
        EXPECT_EQ(set.points_source, QelKeyPoints::PS_FDA) << version;
        // Version 0 has neither frame id nor visibility, so they load as 0 and -1. Version 1
        // brings both, and version 2 adds the depth, which is 0 before that.
        EXPECT_EQ(sample.frameId(), version >= 1 ? 3 : 0);
        EXPECT_EQ(set.points[3].z, version >= 2 ? 2 : 0);
        EXPECT_EQ(set.points[3].visibility_score, version >= 1 ? 0.5f : -1.f);
        EXPECT_TRUE(sample.irisKeypoints().empty());
        const auto again = saved(sample, 1);
        // The second save is compared with the first one and not with the older bytes: after one
        // load and save the form must no longer change.
        EXPECT_EQ(saved(loaded(again), 1), again);
    }
    SavedSample two_points;
    two_points.start_label = 0xb07242e8;
    two_points.end_label = 0x929bf916;
    two_points.image = png(cv::Mat(160, 200, CV_8UC3));
    // The 21 points above load as an FDA set even from version 0, but two points from that version
    // leave the source undefined.
    EXPECT_EQ(loaded(two_points.bytes(0)).keypoints().points_source, QelKeyPoints::PS_UNDEFINED);
}

TEST(RawSampleSavedForm, SamplesStoredBackToBackLoadInTurn) {
    const auto image = plainImage(240, 200);
    auto bytes = saved(richSample(image), 1);
    const auto second = saved(frontal(image, {60, 100}, {110, 100}), 3);
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The stream is read directly because the first load must stop in the middle of the bytes,
    // right after its own end label. One byte too many or too few would make the second start
    // label wrong.
    MemoryIStream in(bytes);
    EXPECT_EQ(RawSample::load(in, nullptr, 0, 0, 1).id(), 42);
    // The second sample was saved in another picture format, and load isn't told which one, so the
    // two can be mixed in a stream.
    EXPECT_EQ(RawSample::load(in, nullptr, 0, 0, 1).getLeftEye(), cv::Point2f(60, 100));
    EXPECT_EQ(in.position, bytes.size());
}

TEST(RawSampleSavedForm, SpaceTransformOfSaveAndLoad) {
    SavedSample form;
    form.offset[0] = 100, form.offset[1] = 40, form.scale = 0.5;
    form.points = {{10, 10, 20, 0, -1}, {11, 30, 20, 0, -1}};
    const RawSample downscaled = loadedWith(form);
    // Saving without the picture first takes the points to the frame, then applies the given
    // scale. For x this is (10 / 0.5 + 100) * 2 = 240, and for y (20 / 0.5 + 40) * 2 = 160.
    const auto bare = saved(downscaled, -1, true, 0, 0, 2);
    const auto image = plainImage(600, 400);
    const RawSample frame_sample = loaded(bare, image);
    EXPECT_EQ(frame_sample.keypoints().points[0].x, 240);
    EXPECT_EQ(frame_sample.keypoints().points[0].y, 160);
    // The saved points already include the old offset and scale, so these return to 0 and 1.
    // Keeping them would apply the same shift twice.
    EXPECT_EQ(frame_sample.imageOffset(), cv::Point(0, 0));
    EXPECT_EQ(frame_sample.imageScale(), 1);
    // Loading adds the translation before it scales: (240 - 100) * 0.5 = 70 and (160 - 40) * 0.5 =
    // 60. The other order would give 20 and 40.
    const RawSample moved = loaded(bare, image, -100, -40, 0.5);
    EXPECT_EQ(moved.keypoints().points[0].x, 70);
    EXPECT_EQ(moved.keypoints().points[0].y, 60);
    // Sizes follow the scale but not the translation, so the moved width is 240 * 0.5 = 120.
    EXPECT_EQ(frame_sample.rrect().size.width, 240);
    EXPECT_EQ(moved.rrect().size.width, 120);
}

TEST(RawSampleSavedForm, RefusedSavesWriteNothing) {
    const auto image = plainImage(240, 200);
    const RawSample good = richSample(image);
    // One point more than the 999 the saved form allows. Two of them are marked as eyes so that
    // create accepts the sample and the refusal comes from save.
    std::vector<QelKeyPoints::Point> many(1000);
    many[0] = {10, 50, 50, 0, -1};
    many[1] = {11, 90, 50, 0, -1};
    QelKeyPoints big;
    big.setPoints(many);
    bool f = false;
    const RawSample too_many = RawSample::create(image, big, {{70, 50}, {120, 120}, 0}, 0, 0, f, {}, 0, 0, 0, 1, 0);
    QelKeyPoints iris39;
    // The 39 iris points are accepted when the sample is created. The rule of none or 40 is
    // applied on saving.
    iris39.setPoints(std::vector<QelKeyPoints::Point>(39));
    const RawSample short_iris = frontal(image, {80, 80}, {120, 80}, iris39);
    QelKeyPoints source7 = eyes({80, 80}, {120, 80});
    source7.points_source = 7;
    const RawSample unknown_source =
        RawSample::create(image, source7, eyesRect({80, 80}, {120, 80}), 0, 0, f, {}, 0, 0, 0, 1, 0);
    const RawSample nan_angle =
        RawSample::create(image, eyes({80, 80}, {120, 80}), eyesRect({80, 80}, {120, 80}), 0, 0, f, {}, 0, kNaN, 0, 1, 0);
    // One refused save: a name to print on failure, the call to make and the code it must raise.
    // The call takes the stream as an argument so that the loop can give each case a new one.
    struct Case {
        const char* name;
        std::function<void(MemoryOStream&)> save;
        std::uint32_t code;
    };
    // Picture formats run from 0 to 3. A translation or scale is allowed only without the picture,
    // because the transform moves coordinates and not pixels. Without it, the numbers must be
    // finite and the scale not zero, and the results are bounded as well: the centre 110 times 1e6
    // is 1.1e8, far above 2^24 = 16777216.
    const Case cases[] = {
        {"no image", [&](MemoryOStream& o) { RawSample().save(o, 1, false, 0, 0, 1); }, 0xbc453917},
        {"format 4", [&](MemoryOStream& o) { good.save(o, 4, false, 0, 0, 1); }, 0xe76f4117},
        {"format -1 with image", [&](MemoryOStream& o) { good.save(o, -1, false, 0, 0, 1); }, 0xe76f4117},
        {"translation with image", [&](MemoryOStream& o) { good.save(o, 1, false, 1, 0, 1); }, 0x033c491a},
        {"scale with image", [&](MemoryOStream& o) { good.save(o, 1, false, 0, 0, 2); }, 0xb8e70100},
        {"NaN scale", [&](MemoryOStream& o) { good.save(o, -1, true, 0, 0, kNaN); }, 0x31d58fe0},
        {"zero scale", [&](MemoryOStream& o) { good.save(o, -1, true, 0, 0, 0); }, 0x31d58fe0},
        {"infinite translation", [&](MemoryOStream& o) { good.save(o, -1, true, INFINITY, 0, 1); }, 0x31d58fe0},
        {"result beyond 2^24", [&](MemoryOStream& o) { good.save(o, -1, true, 0, 0, 1e6); }, 0x6b679c29},
        {"1000 key points", [&](MemoryOStream& o) { too_many.save(o, 1, false, 0, 0, 1); }, 0x03b2d384},
        {"39 iris points", [&](MemoryOStream& o) { short_iris.save(o, 1, false, 0, 0, 1); }, 0x2200e0db},
        {"points source 7", [&](MemoryOStream& o) { unknown_source.save(o, 1, false, 0, 0, 1); }, 0xdc64400e},
        {"NaN pitch", [&](MemoryOStream& o) { nan_angle.save(o, -1, true, 0, 0, 1); }, 0x4cad5d46},
    };
    for (const Case& c : cases) {
        MemoryOStream out;
        EXPECT_EQ(errorOf([&] { c.save(out); }).code, c.code) << c.name;
        // No write at all means the checks are finished before the first byte goes out. A check
        // placed after a write would leave a broken piece of a sample in the caller's stream, in
        // front of whatever is saved next.
        EXPECT_EQ(out.writes, 0) << c.name;
    }
}

// Messages of the two check shapes the loader uses.
std::string failed(const std::string& expression, const std::string& code) {
    return "Assertion '" + expression + "' failed, error code: " + code + ".";
}
// The space before the closing bracket is part of the message. The texts are compared in full, so
// it has to stay.
std::string explained(const std::string& expression, const std::string& explanation, const std::string& code) {
    return "Assertion '" + expression + "' failed (" + explanation + " ), error code: " + code + ".";
}
// One code serves for non-finite values in general, so the field name in the message is what tells
// them apart.
std::string nonFinite(const std::string& field) {
    return explained("std::isfinite(value)", "VultexService::loadRawSample: non-finite " + field, "0x2d999239");
}
// Range checks have a code for each kind of value, so the caller passes it along with the text.
std::string outOfRange(const std::string& what, const std::string& code) {
    return explained("bounded", "VultexService::loadRawSample: " + what + " out of range", code);
}

TEST(RawSampleSavedForm, MalformedStreamsAreRefused) {
    const auto image = plainImage(64, 48);
    const std::vector<std::uint8_t> good_png = png(image->getBGR());
    // Leaves the form valid, for cases where the fault lies in the arguments of load and not in
    // the stream.
    const auto keep = [](SavedSample&) {};
    // One bad load: a change to a valid form, then the code and message expected. The defaults
    // describe an ordinary load of a version 3 stream with its own picture, so most rows leave
    // them out. The version chooses the layout that is written, while the start label is set by
    // the change, so a row must keep the two in step.
    struct Case {
        const char* name;
        std::function<void(SavedSample&)> change;
        std::uint32_t code;
        std::string message;
        int version = 3;
        bool with_image_in = false;
        double tx = 0, ty = 0, scale = 1;
    };
    const std::string wrong_end = explained("loadUInt(binary_stream) == RawSample::end_save_labels[serialization_version]",
                                            "VultexService::loadRawSample: wrong final label", "0x616dad03");
    // Each row should break one rule and keep the earlier ones, or another check would answer
    // first. A scale of 1e-300, for example, is finite and above 0, so it passes the scale checks
    // and fails only when the rectangle centre is divided by it. The offset 1 << 25 = 33554432 is
    // twice the limit of 2^24. With the caller's image the stored offset must be 0 and the scale
    // 1, because that image is taken as the whole frame.
    const Case cases[] = {
        {"translation x without the caller's image", keep, 0x9344505b,
         failed("image_in || space_translation_x == 0", "0x9344505b"), 3, false, 1, 0, 1},
        {"translation y without the caller's image", keep, 0x5d1742f3,
         failed("image_in || space_translation_y == 0", "0x5d1742f3"), 3, false, 0, 1, 1},
        {"scale without the caller's image", keep, 0x85602eb0, failed("image_in || space_scale == 1", "0x85602eb0"), 3,
         false, 0, 0, 2},
        {"wrong start label", [](SavedSample& s) { s.start_label = 1; }, 0xa72af9a0,
         "Assertion failed (VultexService::loadRawSample: wrong start label), error code: 0xa72af9a0."},
        {"wrong end label", [](SavedSample& s) { s.end_label = 1; }, 0x616dad03, wrong_end},
        {"version 2 with the version 3 end", [](SavedSample& s) { s.start_label = 0xbe0aef55; }, 0x616dad03, wrong_end,
         2},
        {"image type 24", [](SavedSample& s) { s.image_type = 24; }, 0x49835b14,
         failed("image_type == CV_8UC1 || image_type == CV_8UC3", "0x49835b14")},
        {"image size 0xFFFFFFFF", [](SavedSample& s) { s.image_size = 0xFFFFFFFF, s.image.clear(); }, 0x532019f2,
         explained("size <= qel::utils::binaryio::kMaxUnsizedBlockBytes",
                   "VultexService::loadRawSample: the saved image is too large", "0x532019f2")},
        {"undecodable image", [](SavedSample& s) { s.image = {1, 2, 3, 4, 5}; }, 0x9fc40b20,
         explained("!cv_image.empty()", "RawSample::load: image decode failed", "0x9fc40b20")},
        {"gray type of a colour image", [](SavedSample& s) { s.image_type = 0; }, 0x9da997a0,
         failed("sample._image->getOriginal().type() == image_type", "0x9da997a0")},
        {"type 3", [](SavedSample& s) { s.type = 3; }, 0xf986cee7,
         failed("sample._type == SAMPLE_TYPE_FRONTAL || sample._type == SAMPLE_TYPE_LEFT_PROFILE || sample._type == "
                "SAMPLE_TYPE_RIGHT_PROFILE",
                "0xf986cee7")},
        {"NaN width", [](SavedSample& s) { s.rect[2] = NAN; }, 0x2d999239, nonFinite("face rectangle")},
        {"infinite centre", [](SavedSample& s) { s.rect[0] = INFINITY; }, 0x2d999239, nonFinite("face rectangle")},
        {"zero width", [](SavedSample& s) { s.rect[2] = 0; }, 0xcf9f1423,
         failed("sample._rrect.size.width > 0", "0xcf9f1423")},
        {"zero height", [](SavedSample& s) { s.rect[3] = 0; }, 0x0eed489e,
         failed("sample._rrect.size.height > 0", "0x0eed489e")},
        {"NaN angle", [](SavedSample& s) { s.angles[1] = NAN; }, 0x2d999239, nonFinite("pitch")},
        {"zero scale", [](SavedSample& s) { s.scale = 0; }, 0x8287a3d6, failed("sample._image_scale > 0", "0x8287a3d6")},
        {"infinite scale", [](SavedSample& s) { s.scale = INFINITY; }, 0x2d999239, nonFinite("image scale")},
        {"tiny scale maps beyond 2^24", [](SavedSample& s) { s.scale = 1e-300; }, 0x8caecb30,
         outOfRange("face rectangle centre", "0x8caecb30")},
        {"centre beyond 2^24", [](SavedSample& s) { s.rect[0] = 3e7f; }, 0x8caecb30,
         outOfRange("face rectangle centre", "0x8caecb30")},
        {"offset beyond 2^24", [](SavedSample& s) { s.offset[0] = 1 << 25; }, 0x1ef83fec,
         explained("isBoundedCoordinate(sample._image_offset.x) && isBoundedCoordinate(sample._image_offset.y)",
                   "VultexService::loadRawSample: image offset out of range", "0x1ef83fec")},
        {"point beyond 2^24", [](SavedSample& s) { s.points[0].x = -1e8; }, 0xfc97c7c6,
         outOfRange("landmark", "0xfc97c7c6")},
        {"NaN point", [](SavedSample& s) { s.points[1].y = NAN; }, 0x2d999239, nonFinite("y")},
        {"NaN visibility", [](SavedSample& s) { s.points[1].visibility = NAN; }, 0x2d999239,
         nonFinite("visibility score")},
        {"key point count 0", [](SavedSample& s) { s.points.clear(); }, 0xffb3435f,
         failed("keypoints_count > 0", "0xffb3435f")},
        {"key point count 1000", [](SavedSample& s) { s.points_count = 1000; }, 0xb35abeab,
         failed("keypoints_count < 1000", "0xb35abeab")},
        {"points without eyes", [](SavedSample& s) { s.points[0].feature = 3; }, 0x10397d69,
         failed("sample._keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE)", "0x10397d69")},
        {"no right eye", [](SavedSample& s) { s.points[1].feature = -1; }, 0x24314bd0,
         failed("sample._keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE)", "0x24314bd0")},
        {"a duplicate feature", [](SavedSample& s) { s.points[1].feature = 10; }, 0x947ba12b,
         failed("feature2index[p.feature] == -1", "0x947ba12b")},
        {"feature 20", [](SavedSample& s) { s.points[1].feature = 20; }, 0x9378433e,
         failed("p.feature >= 0 && p.feature < FEATURES_COUNT", "0x9378433e")},
        {"points source 7", [](SavedSample& s) { s.points_source = 7; }, 0xdc64400e,
         failed("points_source < PS_COUNT", "0xdc64400e")},
        {"profile with points", [](SavedSample& s) { s.type = 1; }, 0xbe7e7c28,
         failed("sample._keypoints.empty()", "0xbe7e7c28")},
        {"iris count 39", [](SavedSample& s) { s.iris_count = 39; }, 0xbd1a4f8f,
         failed("iris_keypoints_count == 0 || iris_keypoints_count == 40", "0xbd1a4f8f")},
        {"iris point beyond 2^24",
         [](SavedSample& s) { s.iris.assign(40, {-1, 1, 1, 0, 0}), s.iris[3].x = 1e9, s.iris_source = 6; },
         0xcfe348ed, outOfRange("iris landmark", "0xcfe348ed")},
        {"stored image through the without-image load", keep, 0x38a1f41f,
         explained("!image_in",
                   "VultexService::loadRawSampleWithoutImage error: you are trying to load a sample with saved image "
                   "through loadRawSampleWithoutImage. Use VultexService::loadRawSample for this.",
                   "0x38a1f41f"),
         3, true},
        {"no image through the image load", [](SavedSample& s) { s.image.clear(); }, 0x2d9f12a5,
         "Assertion failed (VultexService::loadRawSample error: you are trying to load a sample without saved image. "
         "Use VultexService::loadRawSampleWithoutImage for this.), error code: 0x2d9f12a5."},
        {"offset x with the caller's image", [](SavedSample& s) { s.image.clear(), s.offset[0] = 4; }, 0xed5e45c0,
         failed("sample._image_offset.x == 0 || !image_in", "0xed5e45c0"), 3, true},
        {"offset y with the caller's image", [](SavedSample& s) { s.image.clear(), s.offset[1] = 4; }, 0xafa24d33,
         failed("sample._image_offset.y == 0 || !image_in", "0xafa24d33"), 3, true},
        {"scale with the caller's image", [](SavedSample& s) { s.image.clear(), s.scale = 0.5; }, 0xc805c834,
         failed("sample._image_scale == 1 || !image_in", "0xc805c834"), 3, true},
    };
    for (const Case& c : cases) {
        SavedSample form;
        // The valid picture goes in before the change runs, because some changes clear or replace
        // it.
        form.image = good_png;
        c.change(form);
        MemoryIStream in(form.bytes(c.version));
        const EngineError e = errorOf([&] { RawSample::load(in, c.with_image_in ? image : nullptr, c.tx, c.ty, c.scale); });
        EXPECT_EQ(e.code, c.code) << c.name;
        // The code alone can't separate some rows, such as the non-finite fields, so the message
        // is compared too.
        EXPECT_EQ(e.message, c.message) << c.name;
    }
}

TEST(RawSampleSavedForm, EveryTruncationIsRefused) {
    SavedSample form;
    form.image = png(cv::Mat(24, 32, CV_8UC3, cv::Scalar(5, 6, 7)));
    // A full iris set is included so that the cuts below also fall inside the iris part.
    form.iris.assign(40, {-1, 1, 1, 0, 0});
    form.iris_source = 6;
    const auto bytes = form.bytes(3);
    {
        // The whole stream has to load first. Otherwise the shorter ones could fail for a reason
        // unrelated to their length.
        MemoryIStream whole(bytes);
        EXPECT_NO_THROW(RawSample::load(whole, nullptr, 0, 0, 1));
    }
    // The list of field ends is used after bytes has built the stream. The last end is left out
    // because a cut there keeps the whole form, and writing i + 1 on the left avoids a wrap below
    // zero if the list is empty.
    for (std::size_t i = 0; i + 1 < form.field_ends.size(); ++i) {
        MemoryIStream in({bytes.begin(), bytes.begin() + form.field_ends[i]});
        // Only the fact of an error is checked, since the check that fails first depends on where
        // the cut falls.
        EXPECT_TRUE(errorOf([&] { RawSample::load(in, nullptr, 0, 0, 1); }).raised) << "cut after field " << i;
    }
}

TEST(RawSampleSavedForm, KeyPointCountBound) {
    SavedSample form;
    form.image = png(cv::Mat(24, 32, CV_8UC3));
    // The largest count accepted, next to the refused 1000 in the table above. The points may
    // share one place and the feature -1, but the two eyes must be present and different.
    form.points.assign(999, {-1, 5, 5, 0, -1});
    form.points[0].feature = 10;
    form.points[1].feature = 11;
    EXPECT_EQ(loaded(form.bytes(3)).keypoints().points.size(), 999u);
}

TEST(RawSampleEncodeImage, RefusesFormatsAndImages) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(errorOf([&] { RawSample::encodeImage(cv::Mat(4, 4, CV_8UC3), 4, out); }).code, 0xe76f4117u);
    EXPECT_EQ(errorOf([&] { RawSample::encodeImage(cv::Mat(4, 4, CV_8UC3), -1, out); }).code, 0xe76f4117u);
    // A picture with four channels is refused, as the saved form knows one or three. An empty Mat
    // raises the same code, although its type reads as one 8-bit channel, so a look at the type
    // alone would let it through.
    EXPECT_EQ(errorOf([&] { RawSample::encodeImage(cv::Mat(4, 4, CV_8UC4), 1, out); }).code, 0x92e5cd87u);
    EXPECT_EQ(errorOf([&] { RawSample::encodeImage(cv::Mat(), 1, out); }).code, 0x92e5cd87u);
}

}  // namespace
