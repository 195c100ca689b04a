/*
 * Finds faces of many sizes with one fixed-range network by running it on ever smaller copies of
 * the image. The constructor reads the parameter block and then the network from one stream, so
 * its reads must keep the file's order. A detection derives the first and last scale from the
 * wanted face sizes; for each scale the network's outputs are checked, sorted into slots by level
 * and kind, and decoded into candidates in pixels of the original image. These gather in one list
 * across levels and scales, and a lock covers the whole run because network and workspace are
 * shared.
 */
#include "detector/retinaface/retinaface_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "detector/model_file.h"
#include "image/image_t.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel::detector {
namespace {

using utils::binaryio::loadFloatBin;
using utils::binaryio::loadIntBin;

constexpr int kRetinafaceLevels = 3;
constexpr int kOutputs = 9;
// The two labels enclose the parameter block; a misread block is likely to miss them, which stops
// the load before the network is read.
constexpr std::int32_t kRetinafaceStartLabel = 0x6ce70cfa;
constexpr std::int32_t kRetinafaceEndLabel = static_cast<std::int32_t>(0xe5bb47c3);

// Memory estimate of a pyramid step at scale t, in the unit of the memory limit.
double memoryEstimate(double t, const cv::Mat& image) { return (t * image.cols) * (t * image.rows) * 8.1122e-05 + 200.0; }

// Checks all fifteen values: the score, four box sides and five points of two coordinates.
bool finiteDetection(float score, const CornerBox& box, const std::array<cv::Point2f, 5>& points) {
    bool all = std::isfinite(score) && std::isfinite(box.x1) && std::isfinite(box.y1) && std::isfinite(box.x2) &&
               std::isfinite(box.y2);
    for (const cv::Point2f& p : points) all = all && std::isfinite(p.x) && std::isfinite(p.y);
    return all;
}

}  // namespace

RetinafaceCNNDetector::RetinafaceCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings) {
    QEL_ASSERT_BARE(loadIntBin(stream) == kRetinafaceStartLabel, 0x74c1453a);
    QEL_ASSERT_BARE(loadIntBin(stream) == 3, 0xb2282ff5);
    QEL_ASSERT_BARE(loadIntBin(stream) == 5, 0xb8dd4f59);
    QEL_ASSERT_BARE(loadIntBin(stream) == 3, 0x879130b3);
    for (int level = 0; level < kRetinafaceLevels; ++level) {
        params_.strides[level] = loadIntBin(stream);
        QEL_ASSERT_BARE(params_.strides[level] > 0, 0x64b2ad3f);
        QEL_ASSERT_BARE(loadIntBin(stream) == 2, 0x1a5227a8);
        for (auto& anchor : params_.anchors[level])
            for (std::int32_t& corner : anchor) corner = loadIntBin(stream);
    }
    params_.min_face_size = loadIntBin(stream);
    QEL_ASSERT_BARE(params_.min_face_size >= 1, 0x2b9c5e10);  // the scale loop needs a positive smallest size
    params_.max_face_size = loadIntBin(stream);
    QEL_ASSERT_BARE(params_.max_face_size > params_.min_face_size, 0xbed1f4c2);
    // The start size must lie between the smallest and largest face sizes, both ends allowed.
    params_.start_face_size = loadIntBin(stream);
    QEL_ASSERT_BARE(params_.start_face_size >= params_.min_face_size, 0xfd613c8f);
    QEL_ASSERT_BARE(params_.start_face_size <= params_.max_face_size, 0x209e4fd5);
    params_.scale_step = loadFloatBin(stream);
    QEL_ASSERT_BARE(std::isfinite(params_.scale_step) && params_.scale_step > 1, 0x6a3f0d27);  // else no end
    const std::int32_t order_count = loadIntBin(stream);
    QEL_ASSERT_BARE(order_count >= 1, 0x9a25adf7);
    QEL_ASSERT_BARE(order_count == kOutputs, 0x9a25adf7);
    output_order_.resize(kOutputs);
    for (std::int32_t& slot : output_order_) slot = loadIntBin(stream);
    // A sorted copy must read 0 to 8, which proves that each slot is named exactly once.
    // detectAtScale relies on this: it indexes its slot arrays with these values unchecked and
    // dereferences all nine entries.
    std::vector<std::int32_t> sorted = output_order_;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kOutputs; ++i) QEL_ASSERT_BARE(sorted[i] == i, 0x4d0e8c31);  // a permutation of the slots
    QEL_ASSERT_BARE(loadIntBin(stream) == kRetinafaceEndLabel, 0x878555aa);
    network_ = cnn::loadNetwork(stream, settings);
}

std::vector<RetinafaceCNNDetector::Detection> RetinafaceCNNDetector::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                                             float min_size, float max_size,
                                                                             float coarse_score_threshold,
                                                                             float nms_iou_threshold, float memory_limit) {
    QEL_ASSERT_BARE(image, 0x94937d60);
    QEL_ASSERT_BARE(min_size > 0, 0xfb029664);  // NaN too: the scale loop would not end
    std::lock_guard<std::mutex> guard(run_lock_);

    // min_size alone decides the unit for both limits: at 0.1 on a 640 pixel wide image the
    // smallest face is 64 pixels, and max_size is then multiplied by 640 as well. With min_size at
    // 1 or above, both are pixels.
    const float unit = min_size < 1 ? static_cast<float>(image->cols) : 1.f;
    const int largest = std::min({image->rows, image->cols, qel::utils::truncateToInt32(unit * max_size)});
    // No face fits a side limit below one pixel; a negative limit would make the smallest scale
    // negative, and the pyramid would never end.
    if (largest < 1) return {};
    // The last scale shrinks the largest face to min_face_size, the first brings the smallest
    // wanted face to start_face_size. For example, start size 20 and min_size 40 give 0.5, while
    // minimum 10 and largest 400 give 0.025; with a step of 2 the loop runs at 0.5, 0.25, 0.125,
    // 0.0625 and 0.03125.
    const float smallest_scale = static_cast<float>(params_.min_face_size) / static_cast<float>(largest);
    float scale = static_cast<float>(params_.start_face_size) / (unit * min_size);
    std::vector<Candidate> results;
    if (scale < smallest_scale) return {};

    cv::Mat bgr;
    if (image->colored)
        bgr = image->getBGR();
    else
        cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
    QEL_ASSERT_BARE(bgr.type() == CV_8UC3, 0x5e3e9028);
    for (; !(scale < smallest_scale); scale /= params_.scale_step)
        detectAtScale(bgr, scale, coarse_score_threshold, nms_iou_threshold, memory_limit, results);

    // Box corners are inclusive, hence the added 1: from 10 to 19 is a width of 10. The size is
    // taken from the unrounded corners and then truncated.
    std::vector<Detection> detections;
    detections.reserve(results.size());
    for (const Candidate& c : results)
        detections.push_back({c.score, qel::utils::truncateToInt32(c.box.x1), qel::utils::truncateToInt32(c.box.y1),
                              qel::utils::truncateToInt32(c.box.x2 - c.box.x1 + 1), qel::utils::truncateToInt32(c.box.y2 - c.box.y1 + 1), c.points});
    return detections;
}

void RetinafaceCNNDetector::detectAtScale(const cv::Mat& bgr, float scale, float coarse_score_threshold,
                                          float nms_iou_threshold, float memory_limit, std::vector<Candidate>& results) {
    float t = scale;
    if (memory_limit > 0 && static_cast<float>(memoryEstimate(scale, bgr)) > memory_limit) {
        // Skips this step if even the next one would exceed the limit; otherwise shrinks it by 5
        // percent at a time until it fits. The check also makes the loop end, since the estimate
        // never falls below 200. For 1000 x 1000 pixels at scale 1 with step 2 and limit 250, the
        // estimate is 281.1, the next step's is 220.3, and five shrinks reach 248.6.
        if (memoryEstimate(scale / params_.scale_step, bgr) > memory_limit) return;
        while (memoryEstimate(t, bgr) > memory_limit) t = static_cast<float>(t * 0.95);
    }
    // The size cv::resize gives for the factor t; a side of 0 pixels holds no face.
    const cv::Size scaled(cvRound(bgr.cols * double(t)), cvRound(bgr.rows * double(t)));
    if (scaled.width <= 0 || scaled.height <= 0) return;
    cv::Mat resized, rgb;
    cv::resize(bgr, resized, cv::Size(), t, t, cv::INTER_AREA);
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3, 1, 0);
    // The copy into the input tensor reads the pixels as one run, so there must be no gaps between
    // rows.
    QEL_ASSERT_BARE(rgb.isContinuous(), 0x59384916);

    const cnn::Size input_size{3, std::uint64_t(rgb.rows), std::uint64_t(rgb.cols)};
    std::vector<std::vector<int>> shapes;
    // The network is refitted to each step's size, which also yields the shapes of its outputs;
    // the tensor sizes below must be asked for after this.
    network_->resize_input(input_size, shapes, &workspace_);
    QEL_ASSERT_BARE(shapes.size() == kOutputs, 0x0c7f2e94);
    cnn::Tensor input, output;
    input.resize(network_->input_size(), &workspace_);
    std::copy_n(reinterpret_cast<const float*>(rgb.data), input_size.total(), input.data());
    output.resize(network_->output_size(), &workspace_);
    network_->forward(input, output, &workspace_);

    // Multi-output layout: nine counts, then the outputs one after another. Each count must
    // be its shape's element count and all of them must fit the tensor.
    const float* data = output.data();
    const std::uint64_t total = output.size().total();
    QEL_ASSERT_BARE(total >= kOutputs, 0x7b54c1e3);
    std::array<const float*, kOutputs> slot_data{};
    std::array<const std::vector<int>*, kOutputs> slot_shapes{};
    // The offset starts behind the nine counts and never exceeds the total, so the subtraction in
    // the bounds check cannot wrap around.
    std::uint64_t offset = kOutputs;
    for (int i = 0; i < kOutputs; ++i) {
        const std::vector<int>& shape = shapes[i];
        QEL_ASSERT_BARE(shape.size() == 4 && shape[0] == 1 && shape[1] >= 0 && shape[2] >= 0 && shape[3] >= 0, 0x2f6d90a8);
        const std::uint64_t count = std::uint64_t(shape[1]) * std::uint64_t(shape[2]) * std::uint64_t(shape[3]);
        QEL_ASSERT_BARE(static_cast<double>(data[i]) == static_cast<double>(count), 0x5b8e07f4);
        QEL_ASSERT_BARE(count <= total - offset, 0x7b54c1e3);
        // Output i of the network belongs in slot output_order_[i]. Slots go by level in threes:
        // scores, boxes, points; slot 4 holds the boxes of level 1.
        slot_data[output_order_[i]] = data + offset;
        slot_shapes[output_order_[i]] = &shape;
        offset += count;
    }
    for (int level = 0; level < kRetinafaceLevels; ++level) {
        const std::vector<int>& scores = *slot_shapes[3 * level];
        const std::vector<int>& boxes = *slot_shapes[3 * level + 1];
        const std::vector<int>& points = *slot_shapes[3 * level + 2];
        // The three outputs of a level must share one grid, with rows in [1] and columns in [2].
        // The last dimension covers both anchors: 2 x 2 scores, 2 x 4 box values and 2 x 10 point
        // values per cell.
        QEL_ASSERT_BARE(boxes[1] == scores[1] && points[1] == scores[1], 0x1f9485a0);
        QEL_ASSERT_BARE(boxes[2] == scores[2] && points[2] == scores[2], 0x64bc45da);
        QEL_ASSERT_BARE(scores[3] == 4, 0x95be418e);
        QEL_ASSERT_BARE(boxes[3] == 8, 0xf06612db);
        QEL_ASSERT_BARE(points[3] == 20, 0xa068f4df);
        // The factor comes from t, not scale, because the memory limit may have shrunk this step
        // further.
        decodeLevel(level, scores, slot_data[3 * level], slot_data[3 * level + 1], slot_data[3 * level + 2], 1.f / t,
                    coarse_score_threshold, nms_iou_threshold, results);
    }
}

void RetinafaceCNNDetector::decodeLevel(int level, const std::vector<int>& shape, const float* scores,
                                        const float* boxes, const float* points, float factor,
                                        float coarse_score_threshold, float nms_iou_threshold,
                                        std::vector<Candidate>& results) const {
    const std::int64_t stride = params_.strides[level];
    const float min_width = static_cast<float>(params_.min_face_size);
    const float max_width = static_cast<float>(params_.max_face_size);
    for (int i = 0; i < shape[1]; ++i) {
        for (int j = 0; j < shape[2]; ++j) {
            const std::int64_t cell = std::int64_t(i) * shape[2] + j;
            // Scores are grouped by class, with both anchors' first values before their second
            // ones, whereas boxes and points are grouped by anchor.
            const float* s = scores + cell * 4;
            for (int k = 0; k < 2; ++k) {
                const auto& a = params_.anchors[level][k];
                const float* d = boxes + cell * 8 + 4 * k;
                const float* q = points + cell * 20 + 10 * k;
                // The anchor is moved to its cell in 64 bits, so large strides and indices cannot
                // overflow. For corners -8 and 23, stride 16 and column 2, the box runs from 24 to
                // 55: width 32, centre 39.5.
                const std::int64_t x1 = a[0] + j * stride, y1 = a[1] + i * stride;
                const std::int64_t x2 = a[2] + j * stride, y2 = a[3] + i * stride;
                const float aw = static_cast<float>(std::int64_t(a[2]) - a[0] + 1);
                const float ah = static_cast<float>(std::int64_t(a[3]) - a[1] + 1);
                const float acx = static_cast<float>(x1 + x2) / 2, acy = static_cast<float>(y1 + y2) / 2;
                const float w = std::exp(d[2]) * aw;
                // Sizes are compared in pixels of the resized image, before the factor. A NaN
                // width passes both comparisons and is caught by finiteDetection further down.
                if (w < min_width || w > max_width) continue;
                const float h = std::exp(d[3]) * ah;
                const float cx = acx + d[0] * aw, cy = acy + d[1] * ah;
                Candidate c;
                // This is the softmax of the two class values, written with one exponential: 0
                // against 2 gives 1 / (0.135 + 1), about 0.88.
                c.score = 1.f / (std::exp(s[k] - s[k + 2]) + 1.f);
                // The factor brings boxes back to original image pixels, so candidates from
                // different scales can be compared during suppression.
                c.box = {(cx - w / 2) * factor, (cy - h / 2) * factor, (cx + w / 2) * factor, (cy + h / 2) * factor};
                for (int m = 0; m < 5; ++m) c.points[m] = {(acx + aw * q[2 * m]) * factor, (acy + ah * q[2 * m + 1]) * factor};
                // Network outputs are outside input: a candidate with a non-finite value is dropped.
                if (!finiteDetection(c.score, c.box, c.points)) continue;
                if (!(c.score > coarse_score_threshold)) continue;
                if (nms_iou_threshold < 0)
                    results.push_back(c);
                else
                    insertWithSuppression(results, c, nms_iou_threshold);
            }
        }
    }
}

cv::Ptr<RetinafaceCNNDetector> loadRetinafaceCNNDetector(const UniqueEngineKey& key) {
    // The settings' extra option is appended to the path as it stands, with no separator.
    const std::string path = key.path + key.settings.extra_option;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open() || !file.good()) utils::rassert::failWithText(path, 0xf48969e0);
    const std::string model_key = selectModelKey(key.key_id, {"refa-a"}, 0x9e521b14);
    utils::binaryio::bifstream stream(file, model_key.size(), reinterpret_cast<const unsigned char*>(model_key.data()));
    return cv::Ptr<RetinafaceCNNDetector>(new RetinafaceCNNDetector(stream, key.settings));
}

}  // namespace qel::detector
