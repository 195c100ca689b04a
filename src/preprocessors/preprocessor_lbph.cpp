/*
 * Turns a face image and its landmarks into one row of local binary pattern counts, and stores or
 * restores the settings that shape that row. The number of landmark points selects a static table
 * of areas; an area's two anchors fix a similarity transform, and its landmarks say where cells
 * are cut. For each area and scale pass, preprocess warps the source once, passes the cell
 * rectangles to the extractor and appends the histograms in the same order. The size arithmetic
 * there relies on the bounds that load checks before it accepts stored geometry.
 */
#include "preprocessors/preprocessor_lbph.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "image/image_geometry.h"
#include "utils/binaryio/binaryio.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"

namespace qel::preprocessors {
namespace {

namespace bio = qel::utils::binaryio;

constexpr std::int32_t kStartLabel = 0x16ed03e8;
constexpr std::int32_t kEndLabel = 0x0e5d4c85;
// save writes only the full pair of labels. load also accepts this short pair, whose record holds
// just the two flags between the labels.
constexpr std::int32_t kShortStartLabel = static_cast<std::int32_t>(0xe8a98b87);
constexpr std::int32_t kShortEndLabel = 0x3ff09607;

// Stored geometry is outside input: the cut around one landmark and the descriptor stay
// below these bounds.
constexpr std::int64_t kMaxCutSide = 4096;
// 16777216 values keep the descriptor length and every column index within int, the type of matrix
// sizes and of CellDescription::range.
constexpr std::int64_t kMaxDescriptorValues = std::int64_t{1} << 24;
// The 47-point table sets it: 8 + 8 + 4 + 4 = 24, against 22 for 31 points and 18 for the other
// two. A table with more landmarks needs a higher value here, or checkGeometry would underestimate
// the descriptor.
constexpr std::int64_t kMaxLandmarksCount = 24;  // the largest M of the known sets

// All indices refer to QelKeyPoints::points of the set the table belongs to. The transform puts
// the anchors base_size * scale pixels apart while cells keep their pixel size, so a larger
// base_size makes each cell cover a smaller part of the face.
struct Area {
    int anchor_a;
    int anchor_b;
    float base_size;
    std::vector<int> landmarks;
};

// areas_count repeats areas.size() and is what the index checks compare against, so the two must
// change together. Zero marks an unknown set.
struct LandmarksDescription {
    std::int32_t areas_count = 0;
    std::vector<Area> areas;
};

// Only the point count is looked at, so two different sets of equal size could not be told apart.
// An unmatched count, an empty set included, yields the entry with no areas, which
// knownDescription refuses.
const LandmarksDescription& describe(const qel::fitter::QelKeyPoints& landmarks) {
    using Kept = qel::utils::NeverDestroyed<const LandmarksDescription>;
    static const Kept unknown;
    static const Kept esr47({4,
                             {{8, 10, 30, {8, 10, 12, 13, 0, 2, 4, 5}},
                              {11, 9, 30, {9, 11, 14, 15, 1, 3, 6, 7}},
                              {18, 19, 25, {18, 19, 20, 21}},
                              {22, 23, 50, {22, 23, 25, 34}}}});
    static const Kept set31({4,
                             {{11, 14, 30, {11, 14, 12, 15, 0, 1, 2}},
                              {17, 20, 30, {17, 20, 19, 22, 3, 4, 5}},
                              {8, 10, 25, {8, 9, 10, 7}},
                              {23, 25, 50, {23, 25, 24, 26}}}});
    static const Kept fda21({4,
                             {{6, 8, 30, {6, 7, 8, 0, 1, 2}},
                              {9, 11, 30, {9, 10, 11, 3, 4, 5}},
                              {13, 15, 25, {13, 14, 15}},
                              {17, 19, 50, {17, 18, 19}}}});
    static const Kept mesh470({4,
                               {{33, 133, 30, {33, 468, 133, 70, 105, 107}},
                                {263, 362, 30, {263, 469, 362, 300, 334, 336}},
                                {218, 294, 25, {218, 1, 294}},
                                {78, 308, 50, {78, 14, 308}}}});
    switch (landmarks.points.size()) {
        case 47: return *esr47;
        case 31: return *set31;
        case 21: return *fda21;
        case 470: return *mesh470;
        default: return *unknown;
    }
}

const LandmarksDescription& knownDescription(const qel::fitter::QelKeyPoints& landmarks) {
    const LandmarksDescription& ld = describe(landmarks);
    const std::int32_t areas_count = ld.areas_count;
    QEL_ASSERT(areas_count > 0, 0xcd304289);
    return ld;
}

cv::Point2f pointAt(const qel::fitter::QelKeyPoints& landmarks, int index) {
    return landmarks.points[index].toPoint2f();
}

// The read order must match the order in which save writes these fields, because the record
// carries no field names.
PreprocessorLBPH::Geometry readGeometry(std::ifstream& file) {
    PreprocessorLBPH::Geometry g;
    g.scale = bio::loadFloatBin(file);
    g.scale_factor = bio::loadFloatBin(file);
    g.scales_count = bio::loadIntBin(file);
    g.cell_size = bio::loadIntBin(file);
    g.cell_begin = bio::loadIntBin(file);
    g.cell_end = bio::loadIntBin(file);
    return g;
}

// Refuses geometry that would give no cells, a degenerate transform or oversized buffers. NaN and
// infinity fail the isfinite tests, and cell_end must exceed cell_begin so that at least one cell
// exists per side.
void checkGeometry(const PreprocessorLBPH::Geometry& g, std::int32_t histogram_size) {
    QEL_ASSERT(std::isfinite(g.scale) && g.scale > 0, 0xcc10af30);
    QEL_ASSERT(std::isfinite(g.scale_factor) && g.scale_factor > 0, 0x74e580c5);
    QEL_ASSERT(g.scales_count >= 1, 0x2643b86b);
    QEL_ASSERT(g.cell_size >= 1, 0xc55abdf5);
    QEL_ASSERT(g.cell_end > g.cell_begin, 0x9320e27a);
    // The cells around a landmark span from min(begin, 0) to max(end, 0) cells, plus the border.
    const std::int64_t cells_span = std::int64_t{std::max(g.cell_end, 0)} - std::min(g.cell_begin, 0);
    // The defaults give 4 * 10 + 2 = 42. The 64-bit arithmetic holds even for the extreme int
    // values of all three fields, so the bound is tested on the true span.
    const std::int64_t cut_side = cells_span * g.cell_size + 2;
    QEL_ASSERT(cut_side <= kMaxCutSide, 0xb8760374);
    const auto cells = static_cast<std::uint64_t>(std::int64_t{g.cell_end} - g.cell_begin);
    // The defaults with 59 bins give 59 * 24 * 5 * 4 * 4 = 113280. A huge scales_count could push
    // a plain product past 64 bits and wrap it below the limit, hence the saturating product.
    const std::uint64_t descriptor_values = bio::saturatedProduct(
        {static_cast<std::uint64_t>(histogram_size), kMaxLandmarksCount, static_cast<std::uint64_t>(g.scales_count), cells, cells});
    QEL_ASSERT(descriptor_values <= kMaxDescriptorValues, 0x6c982167);
}

}  // namespace

IPreprocessor::~IPreprocessor() = default;
PreprocessorLandmarkBased::~PreprocessorLandmarkBased() = default;

PreprocessorLBPH::PreprocessorLBPH(bool uniform, bool sqrt)
    : _extractor(cv::makePtr<LBPHExtractor>(uniform)), _sqrt(sqrt), _uniform(uniform) {}

PreprocessorLBPH::~PreprocessorLBPH() = default;

cv::Mat PreprocessorLBPH::preprocess(const std::shared_ptr<imaget::ImageT>&, const cv::Point2f&,
                                     const cv::Point2f&) const {
    throw std::runtime_error("preprocess(ImageT, point, point) not implemented.");
}

cv::Mat PreprocessorLBPH::preprocess(const std::shared_ptr<imaget::ImageT>& image,
                                     const qel::fitter::QelKeyPoints& landmarks) const {
    return preprocess(image, landmarks, nullptr);
}

cv::Mat PreprocessorLBPH::preprocess(const std::shared_ptr<imaget::ImageT>& source,
                                     const qel::fitter::QelKeyPoints& landmarks,
                                     std::vector<CellDescription>* descriptions) const {
    QEL_ASSERT(source, 0);
    const Geometry& g = _geometry;
    const std::int32_t histogram_size = _extractor->getHistogramSize();
    const std::int32_t cells_per_side = g.cell_end - g.cell_begin;
    // An unknown landmark count already fails in this expression, before the result is allocated
    // or descriptions is cleared.
    const std::int64_t result_size = std::int64_t{histogram_size} * getLandmarksCount(landmarks) * g.scales_count *
                                     cells_per_side * cells_per_side;
    cv::Mat result(1, static_cast<int>(result_size), _sqrt ? CV_32FC1 : CV_8UC1);
    if (descriptions) descriptions->clear();
    std::int64_t result_idx = 0;

    const std::int32_t areas_count = getAreasCount(landmarks);
    for (std::int32_t area = 0; area < areas_count; ++area) {
        // The scale restarts for each area; the defaults give passes at 1, 0.8, 0.64, 0.512 and
        // 0.4096.
        float scale = g.scale;
        for (std::int32_t pass = 0; pass < g.scales_count; ++pass, scale *= g.scale_factor) {
            cv::Mat transform = getAreaTransform(landmarks, area, scale);
            cv::Matx23f t(transform.ptr<float>(0)[0], transform.ptr<float>(0)[1], transform.ptr<float>(0)[2],
                          transform.ptr<float>(1)[0], transform.ptr<float>(1)[1], transform.ptr<float>(1)[2]);
            const float unit = scale * 30.0f;

            std::vector<cv::Rect> rects;
            const std::size_t first_description = descriptions ? descriptions->size() : 0;
            // The bounds start at the origin of the normalised image, so the cut always contains
            // it. This also keeps lo_x and lo_y at or below zero, and subtracting them never makes
            // a rectangle's position negative.
            std::int64_t lo_x = 0, lo_y = 0, hi_x = 0, hi_y = 0;
            for (const cv::Point2f& p : getAreaPoints(landmarks, area)) {
                const float px = t(0, 0) * p.x + t(0, 1) * p.y + t(0, 2);
                const float py = t(1, 0) * p.x + t(1, 1) * p.y + t(1, 2);
                // Landmarks and scales come from outside: a cut past the bound is refused
                // before any coordinate becomes an integer.
                QEL_ASSERT(std::abs(px) <= kMaxCutSide && std::abs(py) <= kMaxCutSide, 0x1275b57f);
                // Rounds to the nearest pixel, then steps back one for the border that pattern
                // codes need. With px = -15 this gives -16; the cell l = -2 of size 10 starts at
                // -36 and its counted pixels are -35..-26.
                const int x0 = static_cast<int>(std::floor(px + 0.5f)) - 1;
                const int y0 = static_cast<int>(std::floor(py + 0.5f)) - 1;
                for (std::int32_t k = g.cell_begin; k < g.cell_end; ++k) {
                    for (std::int32_t l = g.cell_begin; l < g.cell_end; ++l) {
                        // Two border pixels are added per side, so neighbouring rectangles overlap
                        // by two pixels while their counted interiors adjoin without overlap.
                        const cv::Rect cell(x0 + l * g.cell_size, y0 + k * g.cell_size, g.cell_size + 2,
                                            g.cell_size + 2);
                        rects.push_back(cell);
                        lo_x = std::min<std::int64_t>(lo_x, cell.x);
                        lo_y = std::min<std::int64_t>(lo_y, cell.y);
                        hi_x = std::max<std::int64_t>(hi_x, std::int64_t{cell.x} + cell.width - 1);
                        hi_y = std::max<std::int64_t>(hi_y, std::int64_t{cell.y} + cell.height - 1);
                        if (descriptions) {
                            CellDescription d;
                            d.area = area;
                            d.scale = pass;
                            // Dividing by the pass's scale makes landmark positions comparable
                            // between passes: an anchor of an area with base size 30 lies at x =
                            // -0.5 or 0.5 in each of them. With px = -15, l = -2 and scale 1, the
                            // cell centre is (-15 - 15) / 30 = -1.
                            d.x = static_cast<float>(((l + 0.5) * g.cell_size + px) / unit);
                            d.y = static_cast<float>(((k + 0.5) * g.cell_size + py) / unit);
                            descriptions->push_back(d);
                        }
                    }
                }
            }
            std::int64_t width = hi_x - lo_x + 1, height = hi_y - lo_y + 1;
            width += width % 2;
            height += height % 2;
            QEL_ASSERT(width <= kMaxCutSide && height <= kMaxCutSide, 0x1275b57f);
            for (cv::Rect& r : rects) {
                r.x -= static_cast<int>(lo_x);
                r.y -= static_cast<int>(lo_y);
            }
            // The transform moves by the same offset as the rectangles; shifting only one of them
            // would cut the cells from the wrong place.
            t(0, 2) -= static_cast<float>(lo_x);
            t(1, 2) -= static_cast<float>(lo_y);

            const cv::Size dst_size(static_cast<int>(width), static_cast<int>(height));
            const cv::Mat dst = imaget::warpAffine(true, source, t, dst_size, false, cv::INTER_LINEAR,
                                                   cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0))
                                    ->getGray();
            QEL_ASSERT(!dst.empty(), 0);
            // The expression evaluates to 0, which is CV_8UC1.
            QEL_ASSERT(dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0);
            QEL_ASSERT(dst.size() == dst_size, 0);

            const std::vector<std::vector<int>> histograms = _extractor->computeHistograms(dst, rects);
            QEL_ASSERT(histograms.size() == rects.size(), 0);
            for (std::size_t n = 0; n < histograms.size(); ++n) {
                // Rectangles and descriptions were appended together, so histogram n belongs to
                // the nth record added in this pass.
                if (descriptions)
                    (*descriptions)[first_description + n].range =
                        cv::Rect(static_cast<int>(result_idx), 0, histogram_size, 1);
                for (const int value : histograms[n]) {
                    // The counts of a cell add up to cell_size squared, 100 by default. From
                    // cell_size 16 on, a uniform patch can put 256 pixels into one bin, which no
                    // longer fits a byte and is refused, in the square root variant too.
                    QEL_ASSERT(value >= 0 && value < 256, 0);
                    if (_sqrt)
                        result.ptr<float>()[result_idx] = std::sqrt(static_cast<float>(value));
                    else
                        result.ptr<std::uint8_t>()[result_idx] = static_cast<std::uint8_t>(value);
                    ++result_idx;
                }
            }
        }
    }
    QEL_ASSERT(result_size == result_idx, 0);
    return result;
}

// Writes the full record regardless of which form was loaded; a short record therefore comes back
// with its default geometry spelled out.
void PreprocessorLBPH::save(std::ofstream& file) const {
    QEL_ASSERT(file.is_open() && file.good(), 0);
    bio::saveIntBin(kStartLabel, file);
    bio::saveIntBin(_uniform ? 1 : 0, file);
    bio::saveIntBin(_sqrt ? 1 : 0, file);
    bio::saveFloatBin(file, _geometry.scale);
    bio::saveFloatBin(file, _geometry.scale_factor);
    bio::saveIntBin(_geometry.scales_count, file);
    bio::saveIntBin(_geometry.cell_size, file);
    bio::saveIntBin(_geometry.cell_begin, file);
    bio::saveIntBin(_geometry.cell_end, file);
    bio::saveIntBin(kEndLabel, file);
}

void PreprocessorLBPH::load(std::ifstream& file) {
    QEL_ASSERT(file.is_open() && file.good(), 0);
    const std::int32_t start_label = bio::loadIntBin(file);
    bool uniform = false, sqrt = false;
    Geometry geometry;
    if (start_label == kStartLabel) {
        uniform = bio::loadIntBin(file) != 0;
        sqrt = bio::loadIntBin(file) != 0;
        geometry = readGeometry(file);
        QEL_ASSERT(qel::utils::binaryio::loadIntBin(file) == 0x0e5d4c85, 0);
    } else if (start_label == kShortStartLabel) {
        uniform = bio::loadIntBin(file) != 0;
        sqrt = bio::loadIntBin(file) != 0;
        QEL_ASSERT(qel::utils::binaryio::loadIntBin(file) == 0x3ff09607, 0);
    } else {
        // The label is already known to differ here, so this assertion always fails and rejects
        // the record.
        QEL_ASSERT(start_label == 0x16ed03e8, 0);
    }
    // Built before the check because the flag decides between 59 and 256 bins, which enters the
    // descriptor bound.
    auto extractor = cv::makePtr<LBPHExtractor>(uniform);
    checkGeometry(geometry, extractor->getHistogramSize());
    _extractor = extractor;
    _uniform = uniform;
    _sqrt = sqrt;
    _geometry = geometry;
}

std::int32_t getAreasCount(const qel::fitter::QelKeyPoints& landmarks) {
    return knownDescription(landmarks).areas_count;
}

std::int32_t getLandmarksCount(const qel::fitter::QelKeyPoints& landmarks) {
    std::int32_t count = 0;
    for (const Area& area : knownDescription(landmarks).areas) count += static_cast<std::int32_t>(area.landmarks.size());
    return count;
}

// With base size 30 and scale 0.8, w is 24 and the anchors land at (-12, 0) and (12, 0).
cv::Mat getAreaTransform(const qel::fitter::QelKeyPoints& landmarks, std::int32_t area_index, float scale) {
    const LandmarksDescription& ld = knownDescription(landmarks);
    QEL_ASSERT(area_index >= 0 && area_index < ld.areas_count, 0xa14983d6);
    const Area& area = ld.areas[area_index];
    const float w = area.base_size * scale;
    return utils::similarityTransformByTwoPoints(pointAt(landmarks, area.anchor_a), pointAt(landmarks, area.anchor_b),
                                                 cv::Point2d(-w / 2, 0), cv::Point2d(w / 2, 0));
}

std::vector<cv::Point2f> getAreaPoints(const qel::fitter::QelKeyPoints& landmarks, std::int32_t area_index) {
    const LandmarksDescription& ld = knownDescription(landmarks);
    QEL_ASSERT(area_index >= 0 && area_index < ld.areas_count, 0x0dc061b7);
    std::vector<cv::Point2f> points;
    for (const int index : ld.areas[area_index].landmarks) points.push_back(pointAt(landmarks, index));
    return points;
}

}  // namespace qel::preprocessors
