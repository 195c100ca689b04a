// The saved form of a face sample: version 3 written field by field, versions 0 to 3 read
// field by field (each read asks the stream for exactly the field's bytes, so samples stored
// back to back load in turn). Little-endian IEEE-754 hosts only; no byte swapping.
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api_base/streams.h"
#include "image/encoded_image.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "raw_sample/raw_sample.h"
#include "raw_sample/sample_bounds.h"
#include "utils/binaryio/binaryio.h"
#include "utils/host_endianness.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::fitter::QelKeyPoints;

// The sample types under the names the loader's check messages quote.
constexpr std::int32_t SAMPLE_TYPE_FRONTAL = RawSample::SAMPLE_TYPE_FRONTAL;
constexpr std::int32_t SAMPLE_TYPE_LEFT_PROFILE = RawSample::SAMPLE_TYPE_LEFT_PROFILE;
constexpr std::int32_t SAMPLE_TYPE_RIGHT_PROFILE = RawSample::SAMPLE_TYPE_RIGHT_PROFILE;

// Indexed by version. The saved form has no separate version number: the reader finds the version
// by matching the start label, then expects the end label at the same index.
constexpr std::uint32_t kStartLabels[] = {0xb07242e8, 0x407e9d71, 0xbe0aef55, 0x4958490d};
constexpr std::uint32_t kEndLabels[] = {0x929bf916, 0x9e58c767, 0x2a8d3904, 0x31f3f251};
constexpr int kWrittenVersion = 3;
// An exclusive limit: 999 points pass and 1000 are refused, in line with the reader's own check.
constexpr std::uint32_t kMaxKeypoints = 1000;
constexpr std::uint32_t kIrisPointsCount = 40;

// Indexed by the save format number, so the order is part of the interface. imencode picks its
// encoder from the extension.
const char* const kExtensions[] = {".jpg", ".png", ".tif", ".bmp"};

// Used for version 0 only, which does not store the points source, so it is derived from the
// number of points; a count not listed here gives PS_UNDEFINED.
std::int32_t pointsSourceOfCount(std::uint32_t count) {
    switch (count) {
        case 21: return QelKeyPoints::PS_FDA;
        case 31: return QelKeyPoints::PS_LBF29;
        case 47: return QelKeyPoints::PS_ESR;
        case 70: return QelKeyPoints::PS_LBF68;
        case 101: return QelKeyPoints::PS_LBF68_29;
        case 470: return QelKeyPoints::PS_MESH;
        default: return QelKeyPoints::PS_UNDEFINED;
    }
}

// Field writer over the caller's stream; doubles only after the host check.
class FieldWriter {
public:
    explicit FieldWriter(stl_wraps::WrapOStream& stream) : stream_(stream) {}

    // Writes the value's raw bytes, so its type decides the field's width in the stream. Most
    // calls name the type for that reason, and one-byte types such as bool do not compile.
    template <class T>
    void put(T value) {
        static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));
        if constexpr (std::is_same_v<T, float>) endianness_.detectFloat();
        if constexpr (std::is_same_v<T, double>) endianness_.detectDouble();
        stream_.write(&value, sizeof(T));
    }
    // A flag takes four bytes; the reader takes any non-zero value as true.
    void putBool(bool value) { put<std::uint32_t>(value ? 1 : 0); }
    void putBytes(const std::vector<std::uint8_t>& bytes) {
        if (!bytes.empty()) stream_.write(bytes.data(), bytes.size());
    }

private:
    stl_wraps::WrapOStream& stream_;
    qel::utils::HostEndianness endianness_;
};

// What save writes besides the image: the geometry in the chosen space.
struct SavedGeometry {
    // Holds image coordinates when the picture is saved with the sample, and coordinates in the
    // caller's space when it is not.
    cv::RotatedRect rrect;
    cv::Point offset;
    double scale;
    // Copies, so save can move the points while the sample itself stays unchanged.
    QelKeyPoints keypoints;
    QelKeyPoints iris;
};

// The order and widths here must match the block that the reader runs for version 1 and later,
// because the stream carries no field names to resynchronise on.
void writeKeypointsHeader(FieldWriter& out, const QelKeyPoints& set) {
    out.put<std::int32_t>(set.points_source);
    out.putBool(set.with_directions);
    for (float v : {set.top_direction.x, set.top_direction.y, set.top_direction.z}) out.put(v);
    for (float v : {set.front_direction.x, set.front_direction.y, set.front_direction.z}) out.put(v);
    out.putBool(set.with_face_visibility);
    out.put(set.face_visibility_score);
    out.putBool(set.with_points_visibility);
}

// What the reader refuses about the geometry, checked before anything is written.
void requireLoadable(const SavedGeometry& g, const RawSample::Angles& angles) {
    constexpr std::uint32_t kCode = 0x6b679c29;
    const std::string context = "RawSample::save";
    // Applied to the geometry after any space transform, since a transform can push a valid sample
    // out of range.
    requireBoundedRectangle(g.rrect, kCode, context);
    QEL_ASSERT_EXPLAINED(g.rrect.size.width > 0 && g.rrect.size.height > 0, 0x16dde2d5,
                         "RawSample::save error: the face rectangle has no area", "");
    QEL_ASSERT_EXPLAINED(g.keypoints.points.size() < kMaxKeypoints, 0x03b2d384,
                         "RawSample::save error: too many keypoints", "");
    QEL_ASSERT_EXPLAINED(g.iris.points.empty() || g.iris.points.size() == kIrisPointsCount, 0x2200e0db,
                         "RawSample::save error: iris keypoints count must be 0 or 40", "");
    for (const QelKeyPoints* set : {&g.keypoints, &g.iris}) {
        requireBoundedPoints(*set, kCode, context + ": landmark");
        for (const auto& p : set->points)
            QEL_ASSERT_EXPLAINED(std::isfinite(p.visibility_score), kCode, context + ": non-finite visibility", "");
        // The dot product of a vector with itself tests its three components at once: one NaN or
        // infinite component makes the result non-finite. A component so large that its square
        // overflows is refused too.
        const bool finite_header = std::isfinite(set->face_visibility_score) &&
                                   std::isfinite(set->top_direction.dot(set->top_direction)) &&
                                   std::isfinite(set->front_direction.dot(set->front_direction));
        QEL_ASSERT_EXPLAINED(finite_header, kCode, context + ": non-finite landmark header", "");
        set->check();
    }
    QEL_ASSERT_EXPLAINED(std::isfinite(angles.yaw) && std::isfinite(angles.pitch) && std::isfinite(angles.roll),
                         0x4cad5d46, "RawSample::save error: non-finite head angles", "");
}

}  // namespace

void RawSample::encodeImage(const cv::Mat& image, std::int32_t format, std::vector<std::uint8_t>& encoded) {
    // Also keeps the index into kExtensions within its four entries.
    QEL_ASSERT_EXPLAINED(format >= 0 && format < 4, 0xe76f4117,
                         "RawSample::encodeImage error: wrong save format. The following formats are currently "
                         "supported: 0 - `.jpg`, 1 - `.png`, 2 - `.tif`, 3 - `.bmp`",
                         "");
    if (image.empty() || !(image.type() == CV_8UC1 || image.type() == CV_8UC3))
        qel::utils::rassert::failExplained(
            "!image.empty() && (image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image.type() == (((0) & "
            "((1 << 3) - 1)) + (((3)-1) << 3)))",
            "RawSample::encodeImage error: the image must be non-empty and in CV_8UC1 or CV_8UC3 format", "",
            0x92e5cd87);
    // Pairs of key and value for several encoders in one list. Even at quality 100 JPEG is lossy,
    // so pixels loaded back from that format may differ slightly, while PNG compression affects
    // only size and speed.
    const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_PNG_COMPRESSION, 9,
                                     cv::IMWRITE_PXM_BINARY, 1};
    bool ok = false;
    // imencode can report failure by exception or by returning false; both end in the same engine
    // error below.
    try {
        ok = cv::imencode(kExtensions[format], image, encoded, params);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok || encoded.empty()) qel::utils::rassert::failWithText("encode error", 0x85b9bf49);
}

// Runs in the order check, encode, transform, check again, write. All that this function refuses
// is refused before the first field goes out, so a rejected sample leaves no partial record in the
// stream.
void RawSample::save(stl_wraps::WrapOStream& stream, std::int32_t format, bool save_without_image,
                     double space_translation_x, double space_translation_y, double space_scale) const {
    QEL_ASSERT(_image, 0xbc453917);
    // A space transform is accepted only without the picture. With it, moved coordinates would no
    // longer match the saved pixels.
    QEL_ASSERT(save_without_image || space_translation_x == 0, 0x033c491a);
    QEL_ASSERT(save_without_image || space_translation_y == 0, 0xe09b4f76);
    QEL_ASSERT(save_without_image || space_scale == 1.0, 0xb8e70100);
    QEL_ASSERT_EXPLAINED(std::isfinite(space_translation_x) && std::isfinite(space_translation_y) &&
                             std::isfinite(space_scale) && space_scale > 0,
                         0x31d58fe0, "RawSample::save error: the space transform must be finite with a positive scale",
                         "");
    QEL_ASSERT(_type == SAMPLE_TYPE_FRONTAL || _type == SAMPLE_TYPE_LEFT_PROFILE || _type == SAMPLE_TYPE_RIGHT_PROFILE,
               0xc2534cba);
    // The reader demands the same of frontal samples, so a sample without both eyes is stopped
    // here rather than when it is loaded.
    if (_type == SAMPLE_TYPE_FRONTAL) {
        QEL_ASSERT_EXPLAINED(!_keypoints.empty(), 0x9f8b9fca, "RawSample::save error: no keypoints", "");
        QEL_ASSERT(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0xf335fab3);
        QEL_ASSERT(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0x7d785718);
    }
    // Needed even when no picture is saved, because the type of this matrix is written to the
    // stream in either case.
    const cv::Mat bgr = _image->getBGR();
    std::vector<std::uint8_t> encoded;
    if (!save_without_image) encodeImage(bgr, format, encoded);

    // With the picture, coordinates go out as stored, together with the offset and scale that map
    // them to the frame.
    SavedGeometry g{_rrect, _image_offset, _image_scale, _keypoints, _iris_keypoints};
    if (save_without_image) {
        // Translates first, then scales, as the loader does. To undo a translation of 10 and a
        // scale of 2, load with -20 and 0.5: 5 is saved as 30 and comes back as (30 - 20) * 0.5 =
        // 5.
        const auto transformed = [&](double x, double y) {
            return cv::Point2d((x + space_translation_x) * space_scale, (y + space_translation_y) * space_scale);
        };
        for (QelKeyPoints* set : {&g.keypoints, &g.iris}) {
            std::vector<QelKeyPoints::Point> points = set->getPoints();
            for (auto& p : points) {
                // The point goes from image to frame and then to the caller's space. With image
                // scale 0.5, offset 450, translation -50 and space scale 2, x = 100 becomes 650
                // and then 1200.
                const cv::Point2d q = transformed(p.x / _image_scale + _image_offset.x,
                                                  p.y / _image_scale + _image_offset.y);
                p.x = q.x;
                p.y = q.y;
            }
            set->points = points;
        }
        const cv::Point2d frame_centre = toFrame(_rrect.center.x, _rrect.center.y);
        const cv::Point2f centre(static_cast<float>(frame_centre.x), static_cast<float>(frame_centre.y));
        // Sizes take both scales but no translation: a width of 60 at image scale 0.5 is 120 in
        // the frame, and a space scale of 2 makes it 240.
        const float width = static_cast<float>(_rrect.size.width / _image_scale);
        const float height = static_cast<float>(_rrect.size.height / _image_scale);
        const cv::Point2d moved = transformed(centre.x, centre.y);
        g.rrect.center = cv::Point2f(static_cast<float>(moved.x), static_cast<float>(moved.y));
        g.rrect.size = cv::Size2f(static_cast<float>(width * space_scale), static_cast<float>(height * space_scale));
        // The coordinates already refer to the whole frame. The reader insists on offset 0 and
        // scale 1 when it is given an image, so other values would make the record unloadable.
        g.offset = cv::Point(0, 0);
        g.scale = 1;
    }
    requireLoadable(g, _angles);

    FieldWriter out(stream);
    out.put<std::uint32_t>(kStartLabels[kWrittenVersion]);
    out.put<std::int32_t>(bgr.type());
    // A size of 0 marks a record without a picture; the loader then needs the image from its
    // caller.
    out.put<std::uint32_t>(static_cast<std::uint32_t>(encoded.size()));
    out.putBytes(encoded);
    out.put<std::int32_t>(_id);
    out.put<std::int32_t>(_frame_id);
    out.put<std::int32_t>(_type);
    // The rectangle is written as five floats and the angles as three doubles; the reader asks for
    // the same widths in the same order.
    for (float v : {g.rrect.center.x, g.rrect.center.y, g.rrect.size.width, g.rrect.size.height, g.rrect.angle})
        out.put(v);
    for (double v : {_angles.yaw, _angles.pitch, _angles.roll}) out.put(v);
    out.put<std::int32_t>(g.offset.x);
    out.put<std::int32_t>(g.offset.y);
    out.put(g.scale);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(g.keypoints.points.size()));
    // The reader takes 32 bytes per landmark: a 4-byte feature, three 8-byte coordinates and a
    // 4-byte visibility score.
    for (const auto& p : g.keypoints.points) {
        out.put<std::int32_t>(p.feature);
        out.put(p.x);
        out.put(p.y);
        out.put(p.z);
        out.put(p.visibility_score);
    }
    writeKeypointsHeader(out, g.keypoints);
    // Iris points have a shorter form than landmarks: only source and count in front, and no
    // visibility score per point, so the reader takes 28 bytes for each.
    out.put<std::int32_t>(g.iris.points_source);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(g.iris.points.size()));
    for (const auto& p : g.iris.points) {
        out.put<std::int32_t>(p.feature);
        out.put(p.x);
        out.put(p.y);
        out.put(p.z);
    }
    // Lets the loader notice that it has lost its place among the fields.
    out.put<std::uint32_t>(kEndLabels[kWrittenVersion]);
}

// Field reader: each value is read into a zeroed buffer with exactly its bytes; floats and
// doubles must be finite.
class RawSampleReader {
public:
    // The members keep the names of the loader's arguments: the check messages quote them.
    RawSampleReader(stl_wraps::WrapIStream& stream, const RawSample::ImagePtr& image_in, double space_translation_x,
                    double space_translation_y, double space_scale)
        : stream_(stream),
          image_in(image_in),
          space_translation_x(space_translation_x),
          space_translation_y(space_translation_y),
          space_scale(space_scale) {}

    RawSample read();

private:
    // The field name serves only the error message. The bytes are copied with memcpy because a
    // byte buffer need not be aligned for T. The finite check applies to floating-point types and
    // spares later steps from handling NaN.
    template <class T>
    T get(const char* field) {
        unsigned char bytes[sizeof(T)] = {};
        if constexpr (std::is_same_v<T, float>) endianness_.detectFloat();
        if constexpr (std::is_same_v<T, double>) endianness_.detectDouble();
        stream_.read(bytes, sizeof(T));
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        if constexpr (std::is_floating_point_v<T>)
            QEL_ASSERT_EXPLAINED(std::isfinite(value), 0x2d999239,
                                 std::string("VultexService::loadRawSample: non-finite ") + field, "");
        return value;
    }
    bool getBool(const char* field) { return get<std::uint32_t>(field) != 0; }
    // Same order as in save: translate, then scale. With translation 0 and scale 1, which read
    // requires when no image is given, the value stays as stored.
    double moveX(double x) const { return (x + space_translation_x) * space_scale; }
    double moveY(double y) const { return (y + space_translation_y) * space_scale; }
    // A moved point must stay bounded in the sample's image and in the frame.
    void requireBoundedPoint(double x, double y, std::uint32_t code, const char* what) const;
    void readImage(RawSample& sample, std::int32_t image_type);
    std::vector<QelKeyPoints::Point> readPoints(std::uint32_t count, bool with_z, bool with_visibility,
                                                std::uint32_t bound_code, const char* what);

    stl_wraps::WrapIStream& stream_;
    // A reference to the argument of load, so the reader must not outlive that call.
    const RawSample::ImagePtr& image_in;
    const double space_translation_x, space_translation_y, space_scale;
    qel::utils::HostEndianness endianness_;
    // Offset and scale of the sample being read, kept for requireBoundedPoint. They stay at 0 and
    // 1 until read has reached those fields.
    cv::Point offset_;
    double image_scale_ = 1;
};

// Tests the position in the image and also in the frame, because a small scale can turn a modest
// coordinate into a huge one: 2000 / 0.0001 is 20 million, beyond kMaxSampleCoordinate.
void RawSampleReader::requireBoundedPoint(double x, double y, std::uint32_t code, const char* what) const {
    const bool bounded = isBoundedCoordinate(x) && isBoundedCoordinate(y) &&
                         isBoundedCoordinate(x / image_scale_ + offset_.x) &&
                         isBoundedCoordinate(y / image_scale_ + offset_.y);
    QEL_ASSERT_EXPLAINED(bounded, code, std::string("VultexService::loadRawSample: ") + what + " out of range", "");
}

void RawSampleReader::readImage(RawSample& sample, std::int32_t image_type) {
    const std::uint32_t size = get<std::uint32_t>("image size");
    if (size > 0) {
        // The image has exactly one source: either the record holds it or the caller passes it.
        // Having both fails here and having neither fails in the other branch.
        QEL_ASSERT_EXPLAINED(!image_in, 0x38a1f41f,
                             "VultexService::loadRawSampleWithoutImage error: you are trying to load a sample with "
                             "saved image through loadRawSampleWithoutImage. Use VultexService::loadRawSample for "
                             "this.",
                             "");
        // The size comes from the stream, so it is limited before a buffer of that size is
        // allocated.
        QEL_ASSERT_EXPLAINED(size <= qel::utils::binaryio::kMaxUnsizedBlockBytes, 0x532019f2,
                             "VultexService::loadRawSample: the saved image is too large", "");
        std::vector<std::uint8_t> encoded(size, 0);
        stream_.read(encoded.data(), size);
        sample._image = imaget::fromEncodedImage(encoded.data(), static_cast<std::int32_t>(size), true,
                                                 "RawSample::load");
        // The decoded picture must have the type the record announced.
        QEL_ASSERT(sample._image->getOriginal().type() == image_type, 0x9da997a0);
    } else {
        if (!image_in)
            qel::utils::rassert::failWithText(
                "VultexService::loadRawSample error: you are trying to load a sample without saved image. Use "
                "VultexService::loadRawSampleWithoutImage for this.",
                0x2d9f12a5);
        sample._image = imaget::makeOwned(image_in);
        // The supplied image serves as both working image and original, sharing one object. A
        // sample loaded with its own picture has no original image, so getOriginalImage fails on
        // it until setOriginalImage is called.
        sample._original_image = sample._image;
    }
}

// The two switches follow the version: visibility scores exist from version 1 and z from version
// 2, and a field that is not stored keeps the default of a new point. Only x and y are moved into
// the caller's space. The count must be limited by the caller, as it sizes the vector at once.
std::vector<QelKeyPoints::Point> RawSampleReader::readPoints(std::uint32_t count, bool with_z, bool with_visibility,
                                                             std::uint32_t bound_code, const char* what) {
    std::vector<QelKeyPoints::Point> points(count);
    for (auto& p : points) {
        p.feature = get<std::int32_t>("feature");
        p.x = moveX(get<double>("x"));
        p.y = moveY(get<double>("y"));
        if (with_z) p.z = get<double>("z");
        if (with_visibility) p.visibility_score = get<float>("visibility score");
        requireBoundedPoint(p.x, p.y, bound_code, what);
    }
    return points;
}

// Reads the fields in their stored order, filling a local sample that is returned only once the
// end label has matched; a failed check before that gives the caller no sample.
RawSample RawSampleReader::read() {
    // With no image supplied the record must hold its own picture, and its coordinates have to
    // keep matching those pixels, so only the identity transform is accepted.
    QEL_ASSERT(image_in || space_translation_x == 0, 0x9344505b);
    QEL_ASSERT(image_in || space_translation_y == 0, 0x5d1742f3);
    QEL_ASSERT(image_in || space_scale == 1, 0x85602eb0);
    RawSample sample;

    const std::uint32_t start = get<std::uint32_t>("start label");
    int version = -1;
    // The position of the matching label is the version; if none matches, -1 remains and the load
    // fails.
    for (int v = 0; v < 4; ++v)
        if (kStartLabels[v] == start) version = v;
    if (version < 0)
        qel::utils::rassert::failWithText("VultexService::loadRawSample: wrong start label", 0xa72af9a0);

    const std::int32_t image_type = get<std::int32_t>("image type");
    QEL_ASSERT(image_type == CV_8UC1 || image_type == CV_8UC3, 0x49835b14);
    readImage(sample, image_type);

    sample._id = get<std::int32_t>("id");
    // Version 0 has no frame id, and the sample keeps 0.
    if (version >= 1) sample._frame_id = get<std::int32_t>("frame id");
    sample._type = get<std::int32_t>("type");
    QEL_ASSERT(sample._type == SAMPLE_TYPE_FRONTAL || sample._type == SAMPLE_TYPE_LEFT_PROFILE ||
                   sample._type == SAMPLE_TYPE_RIGHT_PROFILE,
               0xf986cee7);

    // Stored as centre x, centre y, width, height and angle. The centre is moved and scaled, the
    // size only scaled, and the angle taken as it is.
    float rect[5];
    for (float& v : rect) v = get<float>("face rectangle");
    sample._rrect =
        cv::RotatedRect(cv::Point2f(static_cast<float>(moveX(rect[0])), static_cast<float>(moveY(rect[1]))),
                        cv::Size2f(static_cast<float>(rect[2] * space_scale), static_cast<float>(rect[3] * space_scale)),
                        rect[4]);
    // Tested after scaling, so a positive stored width with a space scale of zero or less fails
    // here too.
    QEL_ASSERT(sample._rrect.size.width > 0, 0xcf9f1423);
    QEL_ASSERT(sample._rrect.size.height > 0, 0x0eed489e);

    sample._angles.yaw = get<double>("yaw");
    sample._angles.pitch = get<double>("pitch");
    sample._angles.roll = get<double>("roll");
    sample._image_offset.x = get<std::int32_t>("image offset");
    sample._image_offset.y = get<std::int32_t>("image offset");
    // A supplied image is the whole frame, so a record that describes a cut cannot be combined
    // with it; save writes offset 0 and scale 1 in its form without a picture.
    QEL_ASSERT(sample._image_offset.x == 0 || !image_in, 0xed5e45c0);
    QEL_ASSERT(sample._image_offset.y == 0 || !image_in, 0xafa24d33);
    QEL_ASSERT_EXPLAINED(isBoundedCoordinate(sample._image_offset.x) && isBoundedCoordinate(sample._image_offset.y),
                         0x1ef83fec, "VultexService::loadRawSample: image offset out of range", "");
    sample._image_scale = get<double>("image scale");
    // Must hold before the bounds checks below, which divide by the scale.
    QEL_ASSERT(sample._image_scale > 0, 0x8287a3d6);
    QEL_ASSERT(sample._image_scale == 1 || !image_in, 0xc805c834);
    // Has to be set before the first call of requireBoundedPoint; with the initial 0 and 1, frame
    // positions would be tested as if the image were uncut.
    offset_ = sample._image_offset;
    image_scale_ = sample._image_scale;
    const cv::RotatedRect& r = sample._rrect;
    requireBoundedPoint(r.center.x, r.center.y, 0x8caecb30, "face rectangle centre");
    // Sizes are tested in the image and in the frame like points, but without the offset, which
    // does not affect a length.
    const bool bounded_size = isBoundedCoordinate(r.size.width) && isBoundedCoordinate(r.size.height) &&
                              isBoundedCoordinate(r.size.width / image_scale_) &&
                              isBoundedCoordinate(r.size.height / image_scale_);
    QEL_ASSERT_EXPLAINED(bounded_size, 0x8caecb30, "VultexService::loadRawSample: face rectangle size out of range",
                         "");

    const std::uint32_t keypoints_count = get<std::uint32_t>("keypoints count");
    // Limits the count before readPoints allocates that many points.
    QEL_ASSERT(keypoints_count < 1000, 0xb35abeab);
    if (sample._type == SAMPLE_TYPE_FRONTAL) QEL_ASSERT(keypoints_count > 0, 0xffb3435f);
    const std::vector<QelKeyPoints::Point> points =
        readPoints(keypoints_count, version >= 2, version >= 1, 0xfc97c7c6, "landmark");

    QelKeyPoints& set = sample._keypoints;
    // From version 1 the landmark header follows the points; in version 0 the next field is
    // already the end label, so nothing may be read here.
    if (version >= 1) {
        set.points_source = get<std::int32_t>("points source");
        set.with_directions = getBool("with directions");
        set.top_direction.x = get<float>("top direction");
        set.top_direction.y = get<float>("top direction");
        set.top_direction.z = get<float>("top direction");
        set.front_direction.x = get<float>("front direction");
        set.front_direction.y = get<float>("front direction");
        set.front_direction.z = get<float>("front direction");
        set.with_face_visibility = getBool("with face visibility");
        set.face_visibility_score = get<float>("face visibility score");
        set.with_points_visibility = getBool("with points visibility");
    } else {
        set.points_source = pointsSourceOfCount(keypoints_count);
    }
    // Set after the header fields, so that check sees the complete set.
    set.setPoints(points);
    set.check();
    // The same rule that create enforces: profile samples have no landmarks, frontal ones have
    // both eyes.
    if (sample._type != SAMPLE_TYPE_FRONTAL) {
        QEL_ASSERT(sample._keypoints.empty(), 0xbe7e7c28);
    } else {
        QEL_ASSERT(!sample._keypoints.empty(), 0xe803fe58);
        QEL_ASSERT(sample._keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0x10397d69);
        QEL_ASSERT(sample._keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0x24314bd0);
    }

    // Iris points exist in version 3 only; samples from earlier versions get an empty set.
    if (version == 3) {
        sample._iris_keypoints.points_source = get<std::int32_t>("iris points source");
        const std::uint32_t iris_keypoints_count = get<std::uint32_t>("iris keypoints count");
        // Either no iris points or the full 40; this also limits what readPoints allocates.
        QEL_ASSERT(iris_keypoints_count == 0 || iris_keypoints_count == 40, 0xbd1a4f8f);
        sample._iris_keypoints.setPoints(readPoints(iris_keypoints_count, true, false, 0xcfe348ed, "iris landmark"));
        sample._iris_keypoints.check();
    }

    const std::uint32_t end = get<std::uint32_t>("end label");
    // A mismatch means the fields read do not line up with the record, so the whole load fails
    // even though each value passed its own check.
    if (end != kEndLabels[version])
        qel::utils::rassert::failExplained(
            "loadUInt(binary_stream) == RawSample::end_save_labels[serialization_version]",
            "VultexService::loadRawSample: wrong final label", "", 0x616dad03);
    return sample;
}

RawSample RawSample::load(stl_wraps::WrapIStream& stream, const ImagePtr& image_in, double space_translation_x,
                          double space_translation_y, double space_scale) {
    // Each call uses a fresh reader, so the offset and scale of one sample cannot carry over to
    // the next one in the stream.
    return RawSampleReader(stream, image_in, space_translation_x, space_translation_y, space_scale).read();
}

}  // namespace murn::vultex
