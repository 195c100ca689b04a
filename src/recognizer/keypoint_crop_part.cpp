/*
 * Brings a face's landmarks to one 21-point form, cuts a crop by them and runs a network on it,
 * and maps method names to the layouts that describe such a crop. When loading,
 * keyPointMethodLoader finds the layout and returns a function that loads the fitter, the network
 * and both heads into one extraction. When running, process first calls toFdaKeyPoints, which
 * refits unsuitable landmarks inside the square from fdaFitRegion, then cropMap, the warp, the
 * filling of the input tensor and the network. Besides the fixed layout table, the state shared by
 * all parts is a counter of refits.
 */
#include "recognizer/keypoint_crop_part.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "fitter/cnn_fitter.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "models/recognizer_hashes.h"
#include "recognizer/method_params.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex::cnnrimpl {
namespace crop_by_fda {
namespace {

using qel::fitter::QelKeyPoints;
using qel::utils::rassert::failAssertion;

// Process-wide and atomic, because parts may refit on several threads at once.
std::atomic<std::uint64_t> refits{0};

// A face position reduced to what fdaFitRegion needs: the direction of down gives the tilt, and
// its length is half the side of the fitting square.
struct Region {
    cv::Point2d centre;
    cv::Point2d down;  // from the eyes towards the chin
};

// Makes no range check of its own; the fixed indices in regionOf stay below the point count of
// their case.
cv::Point2d at(const QelKeyPoints& k, std::size_t i) { return {k.points[i].x, k.points[i].y}; }

// An index listed twice counts twice, which is how the callers weight points. With five indices on
// each side, 0.2 times the result is the difference of two weighted means.
cv::Point2d sumOf(const QelKeyPoints& k, std::initializer_list<int> plus, std::initializer_list<int> minus) {
    cv::Point2d s(0, 0);
    for (const int i : plus) s += at(k, static_cast<std::size_t>(i));
    for (const int i : minus) s -= at(k, static_cast<std::size_t>(i));
    return s;
}

// The point count alone does not tell what an index means, so each layout also has to name its
// source before its indices are used.
void requireSource(const QelKeyPoints& k, std::int32_t source, const char* expression, std::uint32_t code) {
    if (k.points_source != source) failAssertion(expression, code);
}

// The centre and the downward vector of the face by the set's number of points and source.
Region regionOf(const QelKeyPoints& k) {
    const std::size_t n = k.points.size();
    cv::Point2d m(0, 0);
    for (std::size_t i = 0; i < n; ++i) m += at(k, i);
    // An empty set would give NaN here, but it then reaches the default case and is refused;
    // toFdaKeyPoints stops it earlier.
    m /= static_cast<double>(n);
    // These are the float values of 0.8, 0.85 and 1.1 written out as doubles. Shorter literals
    // would shift the region slightly.
    constexpr double k08 = 0.800000011920929, k085 = 0.8500000238418579, k11f = 1.100000023841858;
    switch (n) {
    case 2: {
        requireSource(k, QelKeyPoints::PS_UNDEFINED, "keypoints.points_source == qel::fitter::QelKeyPoints::PS_UNDEFINED",
                      0x749f4782);
        // getPoint refuses a set without eye points.
        const cv::Point2d L = k.getPoint(QelKeyPoints::FF_LEFT_EYE), R = k.getPoint(QelKeyPoints::FF_RIGHT_EYE);
        // The eye line turned by a right angle, with y growing downwards. For L (100, 100) and R
        // (160, 100) it is (0, 60), so the centre moves from (130, 100) to (130, 130) and down
        // becomes about (0, 66), a square of side 132.
        const cv::Point2d across(L.y - R.y, R.x - L.x);
        return {m + 0.5 * across, k11f * across};
    }
    case 21:
        requireSource(k, QelKeyPoints::PS_FDA, "keypoints.points_source == qel::fitter::QelKeyPoints::PS_FDA", 0x842398cb);
        // The centre is half the mean of all points and a quarter each of points 12 and 16. Point
        // 20 carries three fifths of the lower mean, and the difference to the upper mean is
        // shortened to 0.8.
        return {(2.0 * m + at(k, 12) + at(k, 16)) / 4.0, 0.2 * k08 * sumOf(k, {20, 20, 20, 17, 19}, {6, 8, 9, 11, 14})};
    case 31: {
        requireSource(k, QelKeyPoints::PS_LBF29, "keypoints.points_source == qel::fitter::QelKeyPoints::PS_LBF29",
                      0x245149a8);
        // Points 23 and 25 weigh two fifths each and 26 one fifth. If c0 is (0, 100), the centre
        // moves 10 pixels down from the mean and the square's side is 220.
        const cv::Point2d c0 = 0.2 * (sumOf(k, {23, 23, 25, 25, 26}, {6, 11, 14, 17, 20}));
        return {m + 0.1 * c0, 1.1 * c0};
    }
    case 47:
        requireSource(k, QelKeyPoints::PS_ESR, "keypoints.points_source == qel::fitter::QelKeyPoints::PS_ESR", 0xa59c699d);
        return {m, 0.2 * k085 * sumOf(k, {22, 23, 37, 38, 39}, {8, 9, 10, 11, 21})};
    case 70:
    case 101:
        // Both sets share the indices used below, all under 70; they differ only in the source
        // they must name and in the failure code.
        if (n == 70)
            requireSource(k, QelKeyPoints::PS_LBF68, "keypoints.points_source == qel::fitter::QelKeyPoints::PS_LBF68",
                          0xdf94eef1);
        else
            requireSource(k, QelKeyPoints::PS_LBF68_29,
                          "keypoints.points_source == qel::fitter::QelKeyPoints::PS_LBF68_29", 0x6f1c444d);
        return {m, 0.2 * k08 * sumOf(k, {7, 8, 9, 48, 54}, {27, 36, 39, 42, 45})};
    case 470:
        requireSource(k, QelKeyPoints::PS_MESH, "keypoints.points_source == qel::fitter::QelKeyPoints::PS_MESH",
                      0x91e3434a);
        // No means are used here: point 5 is the centre itself, and its distance to point 175 is
        // half the side.
        return {at(k, 5), at(k, 175) - at(k, 5)};
    default:
        // A count without an index set of its own has no region, so the set is refused instead of
        // being cropped by a guess.
        failAssertion("false", 0xd3e8afbf);
    }
}

}  // namespace

// The square reaches one length of down from the centre to each side. The angle is in degrees and
// clockwise in the image: down (0, 66) gives 0, and down (-50, 50) gives atan2(50, 50), that is
// 45.
cv::RotatedRect fdaFitRegion(const QelKeyPoints& keypoints) {
    const Region r = regionOf(keypoints);
    const float side = static_cast<float>(2.0 * cv::norm(r.down));
    return {cv::Point2f(static_cast<float>(r.centre.x), static_cast<float>(r.centre.y)), cv::Size2f(side, side),
            static_cast<float>(std::atan2(-r.down.x, r.down.y) * 57.29577951308232)};
}

QelKeyPoints toFdaKeyPoints(const CnnT& part, const std::shared_ptr<imaget::ImageT>& image,
                            const QelKeyPoints& keypoints) {
    if (part.empty()) failAssertion("!empty()", 0x6f944fbd);
    QEL_ASSERT(!keypoints.empty(), 0x0fd4f1d5);
    keypoints.check();
    // All three conditions are needed, since cropMap reads points, visibilities and directions. An
    // FDA set lacking either extra is refitted too, through the 21-point case of regionOf.
    if (keypoints.points_source == QelKeyPoints::PS_FDA && keypoints.with_directions && keypoints.with_points_visibility)
        return keypoints;
    const cv::RotatedRect region = fdaFitRegion(keypoints);
    // Counted before the fit, so an attempt that throws is counted as well.
    ++refits;
    const QelKeyPoints result =
        part.fitter()->fit(image, region, 0.f)->getKeyPoints();
    // process and cropMap rely on these three properties, so a fitter that delivers less is
    // stopped here and not at the crop.
    QEL_ASSERT(result.points_source == qel::fitter::QelKeyPoints::PS_FDA, 0x2315aa2c);
    QEL_ASSERT(result.with_directions, 0xf4d94e4a);
    QEL_ASSERT(result.with_points_visibility, 0x85582bcc);
    return result;
}

std::uint64_t fdaRefitCount() { return refits.load(); }

// Fills a local part step by step and returns it only after the last check, so a failed load
// leaves no half-built part with the caller.
CnnT CnnT::load(const MethodParams& method, const KeyPointCropParams& params, const qel::cnn::RuntimeSettings& settings,
                const std::vector<std::string>& parts) {
    QEL_ASSERT(parts.size() == 2 || parts.size() == 3 || parts.size() == 4, 0x93a04bb1);
    CnnT result;
    result.unit_scale_ = params.unit_scale;
    result.rgb_input_ = params.rgb_input;
    // Ordered channels, rows, cols. process sizes its tensor and its crop from this value, which
    // is why the network's rows and cols are compared with the same parameters below.
    result.input_size_ = {params.rgb_input ? 3u : 1u, static_cast<std::uint64_t>(params.input_rows),
                          static_cast<std::uint64_t>(params.input_cols)};
    result.crop_type_ = params.crop_type;
    // Held by a shared pointer, so copies of the part use the same fitter.
    result.fda_fitter_ = std::make_shared<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, parts[0], true, false);
    // The fitter's expected value is kept per method, apart from fitter_hashes.
    const std::optional<std::int32_t> fda_mini_hash = qel::models::findRecognizerPartHash(method.impl_name, 0);
    // A method with no recorded value fails just like one with a different value.
    if (!fda_mini_hash || result.fda_fitter_->get_cnn_mini_hash() != *fda_mini_hash)
        failAssertion("result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash", 0x1024f38f);
    result.network_ = loadPartFile(method, params.network, settings, parts);
    const qel::cnn::Module& network = result.network_->get_cnn();
    util::checkPartHash(network, method, 1, 0x8b793055);
    const qel::cnn::Size input_size = network.input_size(), output_size = network.output_size();
    QEL_ASSERT(input_size.channels == 1 || input_size.channels == 3, 0x67194869);
    if (input_size.rows != static_cast<std::uint64_t>(params.input_rows))
        failAssertion("input_size.rows == input_rows_", 0x97fb40ba);
    if (input_size.cols != static_cast<std::uint64_t>(params.input_cols))
        failAssertion("input_size.cols == input_cols_", 0xdb33d18b);
    QEL_ASSERT(output_size.channels > 1, 0x99cda103);
    return result;
}

// Read from the network itself, so the check at the end of process compares against what the
// loaded file declares.
qel::cnn::Size CnnT::output_size() const {
    if (empty()) failAssertion("!empty()", 0x588e44e1);
    return network_->get_cnn().output_size();
}

cv::Mat CnnT::cropMap(const QelKeyPoints& fda) const {
    std::vector<cv::Point2f> points;
    std::vector<float> visibility;
    for (const QelKeyPoints::Point& p : fda.points) {
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        visibility.push_back(p.visibility_score);
    }
    // The axes are reordered on the way to getCropTransform: (x, y, z) goes in as (x, z, -y), so
    // (0.1, 0.9, 0.2) becomes (0.1, 0.2, -0.9). Both directions must be changed alike, or they no
    // longer describe one head pose.
    const cv::Point3f t = fda.top_direction, f = fda.front_direction;
    // The longer side sets the base size: a crop of 65 rows and 112 cols uses 112.
    const int base = static_cast<int>(std::max(input_size_.rows, input_size_.cols));
    return qel::crop_by_fda::getCropTransform(points, visibility, {t.x, t.z, -t.y}, {f.x, f.z, -f.y}, base, 0,
                                              crop_type_, false);
}

void CnnT::process(const std::shared_ptr<imaget::ImageT>& image, const QelKeyPoints& keypoints,
                   qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) const {
    if (empty()) failAssertion("!empty()", 0xe6900fa6);
    // From here on only the normalised set may be used; the caller's points may have another count
    // and index order.
    const QelKeyPoints fda = toFdaKeyPoints(*this, image, keypoints);
    if (fda.points_source != QelKeyPoints::PS_FDA)
        failAssertion("keypoints.points_source == qel::fitter::QelKeyPoints::PS_FDA", 0xbb897187);
    if (!fda.with_directions) failAssertion("keypoints.with_directions", 0x9a764c30);
    if (!fda.with_points_visibility) failAssertion("keypoints.with_points_visibility", 0xb93f558a);
    const cv::Mat map = cropMap(fda);
    const int rows = static_cast<int>(input_size_.rows), cols = static_cast<int>(input_size_.cols);
    // The map already leads from crop to image pixels. Without the inverse flag, OpenCV's warp
    // would take it as image to crop and invert it first.
    constexpr int kFlags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
    // Gray parts warp the image's gray form: one conversion per image, one plane per crop.
    const cv::Mat cv_input =
        rgb_input_ ? imaget::warpAffine(false, image, map, cv::Size(cols, rows), true, kFlags, cv::BORDER_CONSTANT,
                                        cv::Scalar(0))->getBGR()
                   : imaget::warpGrayForm(image, static_cast<cv::Matx23f>(map), cv::Size(cols, rows), true, kFlags,
                                          cv::BORDER_CONSTANT, cv::Scalar(0));
    qel::cnn::Tensor input;
    input.resize(input_size_, &workspace);
    // With unit scale, level 255 becomes about 1; otherwise levels keep their range of 0 to 255.
    const float s = unit_scale_ ? 0.003921569f : 1.f;
    float* values = input.data();
    if (rgb_input_) {
        // The loops below count pixels by the expected size and not by the image's, so a smaller
        // image would be read past its end.
        if (cv_input.rows != rows) failAssertion("cv_input.rows == input_size.rows", 0x6e8f1e99);
        if (cv_input.cols != cols) failAssertion("cv_input.cols == input_size.cols", 0xf058aa03);
        // One pointer runs through all rows without using the row step; padding between rows would
        // be taken for pixels.
        QEL_ASSERT(cv_input.isContinuous(), 0xdf07e417);
        const std::uint8_t* bytes = cv_input.ptr<std::uint8_t>();
        const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        if (cv_input.channels() > 1) {
            QEL_ASSERT(cv_input.type() == CV_8UC3, 0x731ffbba);
            // Image bytes are B, G, R and the tensor takes R, G, B side by side for each pixel, so
            // bytes 10, 20, 30 are stored as 30, 20, 10. A 65 x 112 crop fills 7280 pixels, or
            // 21840 floats.
            for (std::size_t i = 0; i < pixels; ++i, bytes += 3, values += 3) {
                values[0] = s * bytes[2];
                values[1] = s * bytes[1];
                values[2] = s * bytes[0];
            }
        } else {
            QEL_ASSERT(cv_input.type() == CV_8UC1, 0x59904079);
            // A one-channel image still has to fill three values per pixel, so its level is
            // repeated.
            for (std::size_t i = 0; i < pixels; ++i, values += 3) values[0] = values[1] = values[2] = s * bytes[i];
        }
    } else {
        QEL_ASSERT(cv_input.type() == CV_8UC1, 0x9104db6d);
        // A view over the tensor's memory: convertTo finds size and type already right and writes
        // straight into the network's input.
        cv::Mat gray_values(cv_input.rows, cv_input.cols, CV_32F, values);
        cv_input.convertTo(gray_values, CV_32F, s);
    }
    network_->get_cnn().forward(input, output, &workspace);
    QEL_ASSERT(output.size() == output_size(), 0xb772b728);
}

}  // namespace crop_by_fda

// The two heads are loaded after the part, so a failure in the fitter or the main network is
// reported first. The finished extraction takes over the part and both heads.
std::unique_ptr<Extraction> loadKeyPointExtraction(const MethodParams& method, const KeyPointLayout& layout,
                                                   const std::vector<std::string>& parts,
                                                   const qel::cnn::RuntimeSettings& settings) {
    crop_by_fda::CnnT part = crop_by_fda::CnnT::load(method, layout.crop, settings, parts);
    cv::Ptr<util::CNNLoader> head = loadHead(method, layout.head, settings, parts);
    cv::Ptr<util::CNNLoader> small_head = loadHead(method, layout.small_head, settings, parts);
    return std::make_unique<NetworkExtraction>(method, std::make_unique<KeyPointMainPart>(std::move(part)),
                                               std::move(head), std::move(small_head));
}

namespace {

// The key-point crop methods: a 200 x 200 gray crop of type 0 in values 0 to 1; the
// landmark-aligned members: a 112-wide colour crop (65 rows for the mask members, 112 for the
// others) in values 0 to 255. Parts 1 to 3 enciphered.
KeyPointLayout keyPointLayout(bool landmark_aligned, bool mask) {
    // The gray layout is the default of KeyPointCropParams, so only the landmark-aligned branch
    // changes the crop; mask has no effect outside it.
    KeyPointLayout layout;
    if (landmark_aligned) {
        layout.crop.input_rows = mask ? 65 : 112;
        layout.crop.input_cols = 112;
        layout.crop.crop_type = mask ? qel::crop_by_fda::MASK_CROP : qel::crop_by_fda::FACE_CROP_INSIGHTFACE;
        layout.crop.unit_scale = false;
        layout.crop.rgb_input = true;
    }
    // Replaces the default entries, which are marked as not enciphered. Part 0, the fitter's file,
    // has no entry because load passes its path to the fitter directly.
    layout.crop.network = PartFile{1, true};
    layout.head = PartFile{2, true};
    layout.small_head = PartFile{3, true};
    return layout;
}

// Built on the first call, which C++ makes safe when threads arrive together. The table is never
// destroyed, as the loader functions keep a layout pointer obtained from it and may be called
// late.
const std::vector<MethodLayout<KeyPointLayout>>& keyPointMethods() {
    static const qel::utils::NeverDestroyed<const std::vector<MethodLayout<KeyPointLayout>>> methods([] {
        // Three layouts cover the whole table, and each row holds its own copy. A new method needs
        // a row here, otherwise keyPointMethodLoader returns an empty function for it.
        const KeyPointLayout gray = keyPointLayout(false, false), face = keyPointLayout(true, false),
                             mask = keyPointLayout(true, true);
        return std::vector<MethodLayout<KeyPointLayout>>{
            {"method6v7", gray},      {"method7v7", gray},        {"method8v7", gray},
            {"method9v30", face},     {"method9v300", face},      {"method9v1000", face},
            {"method9v30mask", mask}, {"method9v300mask", mask},  {"method9v1000mask", mask},
            {"method10v30", face},    {"method10v100", face},     {"method10v1000", face},
            {"method11v1000", face},  {"method12v30", face},      {"method12v50", face},
            {"method12v100", face},   {"method12v1000", face},    {"method12v30m", face},
            {"method12v50m", face},   {"method12v100m", face},    {"method12v1000m", face}};
    }());
    return *methods;
}

}  // namespace

const KeyPointLayout* keyPointMethodLayout(const MethodParams& method) {
    return findLayout(keyPointMethods(), method.impl_name);
}

ExtractionLoader keyPointMethodLoader(const MethodParams& method) {
    const KeyPointLayout* layout = keyPointMethodLayout(method);
    // An empty function tests false, so a caller must test the result before calling it.
    if (!layout) return {};
    // Captures the layout pointer but not the method, which is passed in again at the call; the
    // returned function therefore does not depend on how long the argument above lives.
    return [layout](const MethodParams& m, const std::vector<std::string>& parts,
                    const qel::cnn::RuntimeSettings& settings) {
        return loadKeyPointExtraction(m, *layout, parts, settings);
    };
}

}  // namespace murn::vultex::cnnrimpl
