/*
 * Runs a one-shot face detector in two steps around the model call. preprocess stretches the image
 * into a float buffer owned by the run; postprocess decodes both outputs against the anchors,
 * suppresses overlapping candidates and writes the face records. The anchors are read and checked
 * once at construction, and decoding relies on that check for its bounds. xScale and yScale carry
 * the stretch from preprocess to postprocess, so both calls must belong to the same run.
 */
#include "modules/detection/blf_detection_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detector/box_suppression.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules::BLFDetection {
namespace {

using data::context::v2::Context;

// Four box values (centre offset x and y, width, height), then six key points of two values each:
// 4 + 6 * 2 = 16.
constexpr long long kRegressionValues = 16;

// The clamped box serves only the empty-box test and the suppression; the face box written out is
// rebuilt from the points, which stay unclamped.
struct Candidate {
    detector::CornerBox box;
    float score;
    std::array<cv::Point2f, 6> points;  // fractions of the model input
};

// |a - b|: the difference in float, the length in double, stored as float.
float distance(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return static_cast<float>(std::sqrt(double(dx) * double(dx) + double(dy) * double(dy)));
}

// The condition is what must hold, not the reason to refuse: false fails with the model code.
void refuseModel(bool condition, const std::string& what) {
    QEL_ASSERT_EXPLAINED_NOEXPR(condition, kBlfModelCode, what, "");
}

// The anchors of the extra data, checked against the model's input and outputs.
std::vector<Anchor> readAnchors(const inference::ProcessingServer& server) {
    const std::vector<long long>& input = server.getInputShapes().at(0);
    // The size test comes first so that no missing dimension is read; preprocess relies on the
    // three channels when it lays out its buffer.
    refuseModel(input.size() == 4 && input[0] == 1 && input[1] > 0 && input[2] > 0 && input[3] == 3,
                "the BLF model must take one [1, H, W, 3] input");
    const inference::Shapes& outputs = server.inferSession()->outputShapes();
    const auto is = [](const std::vector<long long>& shape, long long last) {
        return shape.size() == 3 && shape[0] == 1 && shape[2] == last;
    };
    refuseModel(outputs.size() == 2 && ((is(outputs[0], kRegressionValues) && is(outputs[1], 1)) ||
                                        (is(outputs[0], 1) && is(outputs[1], kRegressionValues))) &&
                    outputs[0][1] == outputs[1][1],
                "the BLF model must give [1, N, 16] regressions and [1, N, 1] scores");
    const unsigned char* extra = server.getExtraData();
    const std::size_t size = server.getExtraDataSize();
    std::int32_t count = 0;
    if (extra && size >= sizeof(count)) std::memcpy(&count, extra, sizeof(count));
    // With no extra data, or fewer than four bytes, count stays 0 and the first test fails before
    // size - 4 can wrap around. Dividing the bytes instead of multiplying the count avoids
    // overflow: 36 bytes leave 32 after the count, room for at most 2 anchors.
    refuseModel(count >= 1 && std::uint64_t(count) <= (size - sizeof(count)) / sizeof(Anchor),
                "the BLF model file must hold at least one anchor, each of 16 bytes");
    refuseModel(count == outputs[0][1],
                "the BLF model gives " + std::to_string(outputs[0][1]) + " rows for " + std::to_string(count) + " anchors");
    std::vector<Anchor> anchors(static_cast<std::size_t>(count));
    // The records are copied as raw bytes, so the order of the fields in Anchor is the file
    // layout; copying also spares the source from having to be aligned for floats.
    std::memcpy(anchors.data(), extra + sizeof(count), anchors.size() * sizeof(Anchor));
    return anchors;
}

}  // namespace

template <class T>
BLFDetectionInference<T>::BLFDetectionInference(const Context& config) : LegacyInferenceModule<T>(config) {
    minSize = config.getRetypedOrDefault<double>("min_size", 0);
    maxSize = config.getRetypedOrDefault<double>("max_size", 0);
    anchors = readAnchors(*this->server);
}

template <class T>
BLFDetectionInference<T>::~BLFDetectionInference() = default;

template <class T>
void BLFDetectionInference<T>::preprocess(Context& run) {
    const cv::Mat image = blockImage(imageEntry(run), kDetectorImageDepthCode, kSignedUnitImageRange);
    QEL_ASSERT_EXPLAINED_NOEXPR(image.channels() == 1 || image.channels() == 3 || image.channels() == 4, kBlfImageCode,
                                "the BLF detector takes images of 1, 3 or 4 channels, not " +
                                    std::to_string(image.channels()),
                                "");
    QEL_ASSERT_EXPLAINED_NOEXPR(!image.empty(), kBlfEmptyImageCode, "the BLF detector's image has no pixels", "");
    const std::vector<long long>& shape = this->server->getInputShapes().at(0);
    const long long height = shape[1], width = shape[2], channels = shape[3];
    // Each axis has its own scale, so the aspect ratio is not kept: a 640 x 480 image for a 128 x
    // 128 input gives 0.2 and about 0.267.
    xScale = static_cast<float>(double(width) * (1.0 / image.cols));
    yScale = static_cast<float>(double(height) * (1.0 / image.rows));
    cv::Mat resized;  // the block's own pixels: the caller's are never written
    // An empty size makes OpenCV derive the result's size from the scales by rounding, hence the
    // check that follows.
    cv::resize(image, resized, cv::Size(), xScale, yScale, cv::INTER_AREA);
    if (!(resized.rows == height && resized.cols == width))
        utils::rassert::failAssertion("image.rows == shape.front()[1] && image.cols == shape.front()[2]", 0xbe2486cc);
    cv::Mat rgb;
    if (resized.channels() == 1) {
        cv::cvtColor(resized, rgb, cv::COLOR_GRAY2RGB);
    } else {
        cv::cvtColor(resized, rgb, resized.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB);
    }
    const std::size_t bytes = sizeof(float) * std::size_t(width * height * channels);
    inference::ByteBuffer input = inference::allocateBytes(bytes);
    // This matrix is a view of the input buffer. The writes below land in that buffer because size
    // and type already match; with any other size or type OpenCV would allocate new pixels and
    // leave the buffer unfilled.
    cv::Mat values(int(height), int(width), CV_32FC3, input.get());
    if (rgb.depth() == CV_8U)
        rgb.convertTo(values, CV_32F, 0.00784313725490196, -1);
    else
        rgb.copyTo(values);
    run["objects@input"][0]["input_ptr"] = std::move(input);
}

template <class T>
void BLFDetectionInference<T>::postprocess(inference::ByteBuffer output, Context& run) {
    // Without output the run is left as it is, including any earlier "objects".
    if (!output) return;
    const inference::Shapes& shapes = this->server->inferSession()->outputShapes();
    const std::vector<long long>& first = shapes.at(0);
    if (first.empty() || first[0] != 1) utils::rassert::failWithText("batch output not supported yet", 0x7b64809c);
    if (first.size() != 3 || (first.back() != kRegressionValues && first.back() != 1) ||
        first[1] != static_cast<long long>(anchors.size()))
        utils::rassert::failWithText("unsupported output shape", 0x7b64809c);
    const std::size_t n = anchors.size();
    const auto* values = reinterpret_cast<const float*>(output.get());
    // The outputs lie back to back in model order. For 100 anchors the scores start at float 1600
    // when the regressions come first; otherwise the regressions start at float 100.
    const float* regressions = first.back() == kRegressionValues ? values : values + n;
    const float* scores = first.back() == kRegressionValues ? values + n * kRegressionValues : values;

    const std::vector<long long>& shape = this->server->getInputShapes().at(0);
    const float W = float(shape[2]), H = float(shape[1]);
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const Anchor& a = anchors[i];
        const float* r = regressions + kRegressionValues * std::ptrdiff_t(i);
        // Offsets are in input pixels, scaled by the anchor: r[0] = 12.8 with W = 128, x scale 1
        // and centre 0.5 gives 0.6.
        const float cx = r[0] / W * a.xScale + a.cx, cy = r[1] / H * a.yScale + a.cy;
        const float w = r[2] / W * a.xScale, h = r[3] / H * a.yScale;
        Candidate c;
        c.box = {std::clamp(cx - w / 2, 0.f, 1.f), std::clamp(cy - h / 2, 0.f, 1.f), std::clamp(cx + w / 2, 0.f, 1.f),
                 std::clamp(cy + h / 2, 0.f, 1.f)};
        // Written as a negated test so that NaN corners, which pass through the clamp, are dropped
        // along with boxes lying wholly outside the input.
        if (!(c.box.x2 - c.box.x1 > 0 && c.box.y2 - c.box.y1 > 0)) continue;
        const float logit = std::clamp(scores[i], -100.f, 100.f);
        // Sigmoid of the raw score: 0 gives 0.5, 1 gives about 0.73. A NaN fails the threshold
        // test below and is dropped.
        c.score = static_cast<float>(1.0 / (1.0 + double(std::exp(-logit))));
        for (std::size_t j = 0; j < 6; ++j)
            c.points[j] = {r[4 + 2 * j] / W * a.xScale + a.cx, r[5 + 2 * j] / H * a.yScale + a.cy};
        if (!(c.score > confidenceThreshold)) continue;
        if (iouThreshold < 0)
            kept.push_back(c);
        else
            detector::insertWithSuppression(kept, c, iouThreshold);
    }

    // Undoes the stretch, 128 / 0.2 = 640, so that the distances below are measured in the
    // caller's pixels and not in the distorted input.
    const float image_width = W / xScale, image_height = H / yScale;
    Context objects = Context::createArray();
    objects.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::array<cv::Point2f, 6> p;
        for (std::size_t j = 0; j < 6; ++j)
            p[j] = {kept[k].points[j].x * image_width, kept[k].points[j].y * image_height};
        const float e1 = distance(p[5], p[4]), e2 = distance(p[5], p[2]), e3 = distance((p[0] + p[1]) / 2, p[3]);
        // With p[0] = (100, 100), p[5].x = 90, e1 = 80, e2 = 60 and e3 = 40: left is min(80, 90) =
        // 80, top 70, width 80 and height 86.
        const float left = std::min(p[0].x - 0.25f * e1, p[5].x), top = p[0].y - 0.75f * e3;
        const float box_width = std::max(e1, e2), box_height = 2.15f * e3;
        Context face;
        face["id"] = static_cast<long long>(k);
        face["class"] = std::string("face");
        face["confidence"] = double(kept[k].score);
        face["bbox"] = Context::createArray({Context(double(left / image_width)), Context(double(top / image_height)),
                                             Context(double((left + box_width) / image_width)),
                                             Context(double((top + box_height) / image_height))});
        // The id is the index before this filter, so dropped faces leave gaps in the ids.
        if (checkBoxSize(face, int(image_width), int(image_height), minSize, maxSize)) objects.push_back(std::move(face));
    }
    run["objects"] = std::move(objects);
}

// The member definitions are in this source file, so they are instantiated here for other files to
// link against.
template class BLFDetectionInference<BLFDetectionModule>;

}  // namespace qel::modules::BLFDetection

namespace qel::modules {

BLFDetectionModule::BLFDetectionModule(const data::context::v2::Context& config) : BLFDetectionInference(config) {
    // Set after the base constructor has read the sizes and anchors; these replace the member
    // defaults.
    confidenceThreshold = static_cast<float>(config.get<double>("confidence_threshold", 0.67));
    iouThreshold = static_cast<float>(config.get<double>("iou_threshold", 0.5));
}

BLFDetectionModule::~BLFDetectionModule() = default;

inference::ModelKeyProvider BLFDetectionModule::modelKeyProvider() {
    return inference::tableKeyProvider("blf_detection");
}

}  // namespace qel::modules
