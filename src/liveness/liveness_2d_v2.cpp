/*
 * Judges colour pictures with the two-network model. The landmarks are reduced to a square inside
 * the image, the colour content of that square is checked, and only then does the model score it
 * against the threshold. The square computed here must meet the model's own preconditions, which
 * is why clamping and truncation matter.
 */
#include "liveness/liveness_2d_v2.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "config/runtime_settings.h"
#include "config/config_with_overrides.h"
#include "liveness/liveness_2d_model_v2.h"
#include "raw_sample/raw_sample.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

Liveness2DEstimatorV2::Liveness2DEstimatorV2(const ConfigWithOverrides& config, const std::string& root) {
    const ModelSource source = modelSource(config, root, 0xac3e46c1, 0x1b14c57c);
    _score_threshold = openUnitValue(config, "liveness_2d_score_threshold", "_score_threshold", 0xdebc0dcb, 0xc4953597);
    _model = cv::makePtr<qel::Liveness2DModelV2>(source.filepath, source.impl, runtimeSettings(config));
}

Liveness2DEstimatorV2::~Liveness2DEstimatorV2() = default;

// Takes the landmarks' bounding box, clamps it to the image and keeps a square of the shorter side
// at its top left corner. Landmarks spanning x 100..180 and y 50..170 give {100, 50, 80, 80},
// leaving out the lowest 40 rows. With no points the seeds remain, the side is negative, and the
// model refuses the rectangle.
cv::Rect Liveness2DEstimatorV2::faceSquare(const std::vector<cv::Point2d>& points, const cv::Size& image_size) {
    cv::Point2f low(1000000.0f, 1000000.0f), high(0.0f, 0.0f);
    for (const cv::Point2d& p : points) {
        const cv::Point2f q(static_cast<float>(p.x), static_cast<float>(p.y));
        low = {std::min(low.x, q.x), std::min(low.y, q.y)};
        high = {std::max(high.x, q.x), std::max(high.y, q.y)};
    }
    low = {std::max(low.x, 0.0f), std::max(low.y, 0.0f)};
    high = {std::min(high.x, static_cast<float>(image_size.width - 1)),
            std::min(high.y, static_cast<float>(image_size.height - 1))};
    const float width = high.x - low.x, height = high.y - low.y;
    const float side = height < width ? height : width;
    // Truncation only shrinks the sum of corner and side, so it stays at or below the clamped high
    // edge and a non-empty square cannot leave the image.
    return {static_cast<int>(low.x), static_cast<int>(low.y), static_cast<int>(side), static_cast<int>(side)};
}

namespace {

// The median chroma (largest channel minus smallest, 0 to 255) of a BGR region. A gray picture
// with a few coloured pixels, a coloured border or a small coloured mark keeps a median of 0.
int medianChroma(const cv::Mat& bgr) {
    std::array<std::int64_t, 256> counts{};
    for (int y = 0; y < bgr.rows; ++y) {
        const cv::Vec3b* row = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x)
            ++counts[static_cast<std::size_t>(std::max({row[x][0], row[x][1], row[x][2]}) -
                                              std::min({row[x][0], row[x][1], row[x][2]}))];
    }
    // Rounds up, so the median is an actual pixel's value: for chromas 0, 0, 0, 40, 90 half is 3,
    // and the running count reaches it at 0. With an even count the lower middle value is taken.
    const std::int64_t half = (static_cast<std::int64_t>(bgr.total()) + 1) / 2;
    std::int64_t seen = 0;
    for (int chroma = 0; chroma < 256; ++chroma)
        if ((seen += counts[static_cast<std::size_t>(chroma)]) >= half) return chroma;
    return 0;
}

}  // namespace

Liveness2DEstimatorImpl::Result Liveness2DEstimatorV2::estimateLiveness(const RawSample& sample) const {
    const cv::Mat image = sample.image()->getBGR();
    const cv::Rect detection = faceSquare(sample.keypoints().getPoints2d(), image.size());
    // The networks learnt colour pictures: they call every gray face a fake. A square outside
    // the image is the model's to refuse.
    const cv::Rect region = detection & cv::Rect({0, 0}, image.size());
    // The flag is tested first, which spares the pixel count for pictures already marked gray. An
    // empty region passes on purpose, so the failure reported is the model's about the rectangle,
    // not the one about colour.
    const bool colour =
        sample.image()->colored && (region.empty() || medianChroma(image(region)) >= kLeastFaceChroma);
    QEL_ASSERT_EXPLAINED(colour, kGrayPictureCode,
                         "the 2D liveness estimator judges colour pictures: this picture is gray (its three channels "
                         "are equal)",
                         "");
    const float score = _model->estimate(image, detection);
    // Strict comparison: a score equal to the threshold is FAKE. High means live here, the reverse
    // of the infrared network's score.
    return {score > _score_threshold ? REAL : FAKE, score};
}

}  // namespace murn::vultex
