/*
 * Cuts a proposal out of a feature map and resamples it to the fixed cell grid of a head input.
 * ROIAlign picks the pyramid level by proposal size, obtains its values as floats from the first
 * stage and reads the grid size off the target. cropAndResize then chooses how values are stored,
 * while one shared loop does the sampling. Interpolation is done in float even for a quantised
 * target, so rounding happens once, at the store.
 */
#include "detector/mask_rcnn/roi_align.h"

#include "cnn/tflite/interpreter/tensor.h"
#include "detector/mask_rcnn/tflite_proxy.h"

#include <cmath>
#include <stdexcept>

namespace qel::processing {

using qel::tflite::Tensor;
using qel::tflite::TensorType;

// Each halving of the box's side moves one level down. With 4 levels, a 0.2 x 0.2 box has
// log2(0.2) = -2.32, floored to -3, giving 3 - 3 + 1 = level 1.
int roiAlignLevel(const Box& box, int levels) {
    const double level = levels - 1 + (std::floor(std::log2(std::sqrt(static_cast<double>(box.width) * box.height))) + 1);
    // Written as a negation so that NaN, from a negative area, also lands on level 0, as does the
    // minus infinity of a zero area. Neither may reach the cast to int.
    if (!(level > 0)) return 0;
    return static_cast<int>(std::min(level, static_cast<double>(levels - 1)));
}

// cv::Size takes width first, hence the higher dimension index comes before the lower one.
cv::Size poolSize(const Tensor& target) {
    if (target.dims.size() == 4) return cv::Size(target.dims[2], target.dims[1]);
    if (target.dims.size() == 5) return cv::Size(target.dims[3], target.dims[2]);
    throw std::runtime_error("Not able to deduct pooling size");
}

namespace {

// Sample positions of one axis; `inside` is false where the position leaves the map.
struct Axis {
    std::vector<float> at;
    std::vector<bool> inside;
};

// Spreads the cells evenly with the first on `start` and the last on `end`. For 0.25 to 0.75 on 33
// map cells and 5 pool cells the step is 0.5 * 32 / 4 = 4, giving 8, 12, 16, 20, 24; a single cell
// takes the midpoint, 16.
Axis sampleAxis(float start, float end, int size, int cells) {
    Axis axis;
    const float last = static_cast<float>(size - 1);
    const float step = cells > 1 ? (end - start) * last / static_cast<float>(cells - 1) : 0.0f;
    for (int i = 0; i < cells; ++i) {
        const float at = cells > 1 ? start * last + static_cast<float>(i) * step
                                   : static_cast<float>(0.5 * (static_cast<double>(start) + end) * last);
        axis.at.push_back(at);
        // Being at most `last` also keeps the rounded-up neighbour within the map. NaN fails the
        // test and counts as outside.
        axis.inside.push_back(at >= 0.0f && at <= last);
    }
    return axis;
}

template <class Store>
void crop(const FeatureMap& map, const Box& box, cv::Size pool, Store store) {
    const Axis rows = sampleAxis(box.y, box.y + box.height, map.height, pool.height);
    const Axis cols = sampleAxis(box.x, box.x + box.width, map.width, pool.width);
    const std::size_t channels = static_cast<std::size_t>(map.channels);
    auto pixel = [&](int y, int x) { return map.data + (static_cast<std::size_t>(y) * map.width + x) * channels; };
    std::size_t out = 0;
    for (int i = 0; i < pool.height; ++i)
        for (int j = 0; j < pool.width; ++j) {
            // This must come before the floor and ceil below, whose results index the map
            // unchecked. The zeros are still stored so that `out` stays in step with the cell.
            if (!rows.inside[i] || !cols.inside[j]) {
                for (std::size_t c = 0; c < channels; ++c) store(out++, 0.0f);
                continue;
            }
            const float in_y = rows.at[i], in_x = cols.at[j];
            // On a whole position both neighbours are the same cell and the fraction is 0, so the
            // map value comes through unchanged.
            const int top = static_cast<int>(std::floor(in_y)), bottom = static_cast<int>(std::ceil(in_y));
            const int left = static_cast<int>(std::floor(in_x)), right = static_cast<int>(std::ceil(in_x));
            const float fy = in_y - static_cast<float>(top), fx = in_x - static_cast<float>(left);
            const float *tl = pixel(top, left), *tr = pixel(top, right), *bl = pixel(bottom, left), *br = pixel(bottom, right);
            for (std::size_t c = 0; c < channels; ++c) {
                const float upper = tl[c] + fx * (tr[c] - tl[c]);
                const float lower = bl[c] + fx * (br[c] - bl[c]);
                store(out++, upper + fy * (lower - upper));
            }
        }
}

}  // namespace

void cropAndResize(const FeatureMap& map, const Box& box, cv::Size pool, Tensor& target) {
    if (target.type == TensorType::kFloat32) {
        float* out = target.dataAs<float>();
        crop(map, box, pool, [out](std::size_t i, float value) { out[i] = value; });
    } else if (target.type == TensorType::kUInt8) {
        std::uint8_t* out = target.dataAs<std::uint8_t>();
        const float r = utils::inverseScale(target.params.scale);
        const std::int32_t zero = target.params.zero_point;
        // The zeros of outside cells pass through here too and are stored as the tensor's zero
        // point, the byte that stands for a real 0.
        crop(map, box, pool, [=](std::size_t i, float value) { out[i] = utils::quantizeValue(value, r, zero); });
    } else {
        throw std::runtime_error("Invalid target tensor type in ROIAlign operation");
    }
}

// `levels` must not be empty, since the smallest level chosen is 0. A uint8 level is converted
// whole on each call; the proxy owns that array and the map only borrows it for this crop.
void ROIAlign(const Box& box, Tensor& target, const std::vector<FPNTensor>& levels, utils::TFLiteProxy& firstStage) {
    const FPNTensor& level = levels[static_cast<std::size_t>(roiAlignLevel(box, static_cast<int>(levels.size())))];
    const FeatureMap map{firstStage.getFloatData(level.index), level.height, level.width, level.tensor->dims[3]};
    cropAndResize(map, box, poolSize(target), target);
}

}  // namespace qel::processing
