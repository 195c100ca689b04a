/*
 * Builds a detector from a model stream and runs it on images. The constructor reads options and
 * anchors first and the network after them from the same stream, then checks that the network's
 * two output blocks fit the number of anchors. A detection stretches the image to the network
 * input, runs the network, decodes the blocks into normalised candidates and scales those that
 * remain back to image pixels. The options and anchors stay fixed after construction, while the
 * workspace is reused by each run and is guarded by the lock.
 */
#include "detector/blf/blf_detector.h"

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

// Markers that readOptions expects before the anchor count and after the last anchor, so that
// reading out of step is noticed before the network is loaded.
constexpr std::int32_t kAnchorLabel = 0x6836c7c4;
constexpr std::int32_t kBlfEndLabel = static_cast<std::int32_t>(0xa5de8ca0);
// Four box values (centre offset x and y, width, height) and six x, y pairs: 4 + 12 = 16 for each
// anchor.
constexpr int kRegressionValues = 16;

const char* const kFileOpenHint =
    "Model loading error. If you are using a CUDA/AVX2: make sure the `Zelvano` component was selected when "
    "installing the distribution. Alternatively, you can re-download or reinstall Orvane.";

bool finiteBoxAndPoints(const CornerBox& box, const std::array<cv::Point2f, 6>& points) {
    bool all = std::isfinite(box.x1) && std::isfinite(box.y1) && std::isfinite(box.x2) && std::isfinite(box.y2);
    for (const cv::Point2f& p : points) all = all && std::isfinite(p.x) && std::isfinite(p.y);
    return all;
}

// |a - b|: the difference in float, the length in double, stored as float.
float distance(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return static_cast<float>(std::sqrt(double(dx) * double(dx) + double(dy) * double(dy)));
}

}  // namespace

BlfCNNDetector::BlfCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings) {
    readOptions(stream);
    // The setting can only switch scores_first on; the file's own value stands otherwise. It must
    // be applied before the expected block sizes are worked out below.
    if (settings.aux_switch_1) options_.scores_first = true;
    network_ = cnn::loadNetwork(stream, settings);
    // The network must take the input size and give the two blocks in the order the options say.
    const cnn::Size input{3, std::uint64_t(options_.input_size_height), std::uint64_t(options_.input_size_width)};
    QEL_ASSERT_BARE(network_->input_size() == input, 0x1d6b43e0);
    std::vector<std::vector<int>> shapes;
    network_->resize_input(input, shapes, &workspace_);
    QEL_ASSERT_BARE(shapes.size() == 2, 0x47c2a9b5);
    std::array<std::int64_t, 2> counts{};
    for (std::size_t block = 0; block < 2; ++block) {
        // Only the number of elements counts, not how the shape divides them. With 100 anchors and
        // scores_first set, the blocks must hold 100 and 1600 values; without it, 1600 and 100.
        counts[block] = 1;
        for (const int d : shapes[block]) counts[block] *= d;
    }
    const std::int64_t n = std::int64_t(anchors_.size());
    const std::array<std::int64_t, 2> expected =
        options_.scores_first ? std::array<std::int64_t, 2>{n, kRegressionValues * n} : std::array<std::int64_t, 2>{kRegressionValues * n, n};
    QEL_ASSERT_BARE(counts == expected, 0x47c2a9b5);
}

void BlfCNNDetector::readOptions(utils::binaryio::bifstream& stream) {
    {
        // The label as the unsigned value the check names.
        const auto loadIntBin = [](utils::binaryio::bifstream& s) { return std::uint32_t(utils::binaryio::loadIntBin(s)); };
        QEL_ASSERT_EXPLAINED(0xe8bc3484 == loadIntBin(stream), 0x0616033c, "blf file is broken",
                             "Try to re-download or reinstall Orvane.");
    }
    options_.option_2 = loadFloatBin(stream);
    options_.option_3 = loadFloatBin(stream);
    options_.input_size_height = loadIntBin(stream);
    options_.input_size_width = loadIntBin(stream);
    // decode divides by both sizes, and the constructor converts them to unsigned, so zero and
    // negative values must stop here.
    QEL_ASSERT_BARE(options_.input_size_height >= 1 && options_.input_size_width >= 1, 0x1d6b43e0);
    options_.option_6 = loadFloatBin(stream);
    options_.option_7 = loadFloatBin(stream);
    options_.option_8 = loadIntBin(stream);
    options_.option_9 = loadIntBin(stream);
    options_.option_10 = loadIntBin(stream);
    options_.option_11 = loadIntBin(stream);
    options_.option_12 = loadFloatBin(stream);
    options_.option_13 = loadIntBin(stream) != 0;
    options_.option_14 = loadFloatBin(stream);
    options_.option_15 = loadIntBin(stream) != 0;
    options_.scores_first = loadIntBin(stream) != 0;
    QEL_ASSERT_BARE(loadIntBin(stream) == kAnchorLabel, 0xad586be7);
    const std::int32_t count = loadIntBin(stream);
    // A count of zero or less leaves the anchor list empty, and the end marker is then expected at
    // once.
    if (count > 0) {
        // Each anchor takes 16 bytes, so 100 anchors need 1600. The check comes before the resize
        // so that a damaged count is not first turned into a large allocation; the 64-bit product
        // cannot overflow.
        utils::binaryio::requireReadable(stream, std::uint64_t(count) * 4 * sizeof(float));
        anchors_.resize(std::size_t(count));
        for (Anchor& a : anchors_) {
            a.cx = loadFloatBin(stream);
            a.cy = loadFloatBin(stream);
            a.width = loadFloatBin(stream);
            a.height = loadFloatBin(stream);
        }
    }
    QEL_ASSERT_BARE(loadIntBin(stream) == kBlfEndLabel, 0x5afc0284);
}

std::vector<BlfCNNDetector::Detection> BlfCNNDetector::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                               float score_threshold, float nms_threshold) {
    QEL_ASSERT_BARE(image, 0x78447771);
    // Held to the end of the call, since the tensors and the network's run use the one workspace_.
    std::lock_guard<std::mutex> guard(run_lock_);
    cv::Mat bgr;
    if (image->colored)
        bgr = image->getBGR();
    else
        cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
    QEL_ASSERT_BARE(bgr.type() == CV_8UC3, 0xa19772f5);
    const Options& options = options_;
    // The two factors are independent, so the image is stretched to the input without keeping its
    // proportions. The same floats go to faceFromKeyPoints later to undo the scaling.
    const float fx = static_cast<float>(options.input_size_width * (1.0 / bgr.cols));
    const float fy = static_cast<float>(options.input_size_height * (1.0 / bgr.rows));
    cv::Mat cur_image;  // a new matrix: the image's own pixels are never written
    // With an empty size OpenCV rounds cols * fx and rows * fy itself: 1000 columns and an input
    // width of 128 give fx = 0.128 and 128 columns. The check after it confirms that rounding hit
    // the input size exactly, which the copy into the tensor relies on.
    cv::resize(bgr, cur_image, cv::Size(), fx, fy, cv::INTER_AREA);
    QEL_ASSERT(cur_image.rows == options.input_size_height && cur_image.cols == options.input_size_width, 0xbe2486cc);
    cv::cvtColor(cur_image, cur_image, cv::COLOR_BGR2RGB);
    // Maps bytes 0 to 255 onto -1 to 1: 0 gives -1 and 255 gives 1.
    cur_image.convertTo(cur_image, CV_32FC3, 1 / 127.5, -1);

    cnn::Tensor input, output;
    input.resize(network_->input_size(), &workspace_);
    // One copy is enough because convertTo has just allocated a continuous matrix; the values go
    // in row by row with R, G and B interleaved.
    std::copy_n(reinterpret_cast<const float*>(cur_image.data), input.size().total(), input.data());
    output.resize(network_->output_size(), &workspace_);
    network_->forward(input, output, &workspace_);

    // Two counts, then the two blocks; each must hold what the anchors need, inside the tensor.
    const float* data = output.data();
    const std::uint64_t n = anchors_.size();
    const std::uint64_t first = options.scores_first ? n : kRegressionValues * n;
    const std::uint64_t second = options.scores_first ? kRegressionValues * n : n;
    QEL_ASSERT_BARE(output.size().total() >= 2 + first + second, 0x47c2a9b5);
    QEL_ASSERT_BARE(double(data[0]) == double(first) && double(data[1]) == double(second), 0x47c2a9b5);
    // The blocks start after the two counts. With 100 anchors and scores first, scores begin at 2
    // and regressions at 102; otherwise regressions begin at 2 and scores at 1602.
    const float* scores = options.scores_first ? data + 2 : data + 2 + first;
    const float* regressions = options.scores_first ? data + 2 + first : data + 2;

    std::vector<Candidate> kept;
    decode(scores, regressions, score_threshold, nms_threshold, kept);
    std::vector<Detection> detections;
    detections.reserve(kept.size());
    for (const Candidate& c : kept) detections.push_back(faceFromKeyPoints(c, fx, fy));
    return detections;
}

void BlfCNNDetector::decode(const float* scores, const float* regressions, float score_threshold, float nms_threshold,
                            std::vector<Candidate>& kept) const {
    const float W = static_cast<float>(options_.input_size_width);
    const float H = static_cast<float>(options_.input_size_height);
    for (std::size_t i = 0; i < anchors_.size(); ++i) {
        const Anchor& a = anchors_[i];
        const float* r = regressions + kRegressionValues * i;
        // Regressions are in input pixels, so they are divided by the input size and scaled by the
        // anchor. With W = 128, a.cx = 0.5 and a.width = 1, r[0] = 12.8 gives cx = 0.6, and r[2] =
        // 25.6 gives w = 0.2, a box from 0.5 to 0.7.
        const float cx = a.cx + r[0] / W * a.width, cy = a.cy + r[1] / H * a.height;
        const float w = r[2] / W * a.width, h = r[3] / H * a.height;
        Candidate c;
        c.box = {std::clamp(cx - 0.5f * w, 0.f, 1.f), std::clamp(cy - 0.5f * h, 0.f, 1.f),
                 std::clamp(cx + 0.5f * w, 0.f, 1.f), std::clamp(cy + 0.5f * h, 0.f, 1.f)};
        // Clamping flattens a box wholly outside the image, such as 1.1 to 1.3, to zero width, and
        // a negative width inverts it; both are dropped. NaN passes these comparisons and is left
        // to the finite test below.
        if (c.box.x1 > c.box.x2 || c.box.y1 > c.box.y2 || (c.box.x2 - c.box.x1) * (c.box.y2 - c.box.y1) == 0) continue;
        // Point 0 uses r[4] and r[5], point 5 uses r[14] and r[15], each an offset from the
        // anchor's centre like the box centre.
        for (int j = 0; j < 6; ++j)
            c.points[std::size_t(j)] = {a.cx + r[4 + 2 * j] / W * a.width, a.cy + r[5 + 2 * j] / H * a.height};
        // An infinite score is clipped and ends up near 1 or 0, but clamping does not remove a
        // NaN, so the test below looks at the raw score. The sigmoid turns 0 into 0.5 and 2 into
        // about 0.88.
        const float logit = std::clamp(scores[i], -score_clip_, score_clip_);
        c.score = static_cast<float>(1.0 / (1.0 + double(std::exp(-logit))));
        // Network outputs are outside input: a candidate with a non-finite value is dropped.
        if (std::isnan(scores[i]) || !finiteBoxAndPoints(c.box, c.points)) continue;
        // Tested before the suppression, so that a candidate too weak to be reported cannot affect
        // the others.
        if (c.score <= score_threshold) continue;
        if (nms_threshold < 0)
            kept.push_back(c);
        else
            insertWithSuppression(kept, c, nms_threshold);
    }
}

// The regressed box c.box plays no part here; the result comes from the key points alone. Dividing
// the input size by the resize factor gives the image size back: 128 / 0.128 = 1000.
BlfCNNDetector::Detection BlfCNNDetector::faceFromKeyPoints(const Candidate& c, float fx, float fy) const {
    const float sx = static_cast<float>(options_.input_size_width) / fx;
    const float sy = static_cast<float>(options_.input_size_height) / fy;
    Detection d;
    d.score = c.score;
    for (std::size_t j = 0; j < 6; ++j) d.points[j] = {c.points[j].x * sx, c.points[j].y * sy};
    const auto& k = d.points;
    const float d45 = distance(k[5], k[4]);
    const float d25 = distance(k[5], k[2]);
    const float dm = distance((k[0] + k[1]) / 2, k[3]);
    // For example, k[0] at (100, 100), k[5].x = 80, d45 = 100, d25 = 52 and dm = 40 give x =
    // min(80, 75) = 75, y = 100 - 30 = 70, width 100 and height 86. When points 4 and 5 lie close
    // together, d25 sets the width instead.
    d.x = qel::utils::truncateToInt32(std::min(k[5].x, static_cast<float>(double(k[0].x) - 0.25 * d45)));
    d.y = qel::utils::truncateToInt32(double(k[0].y) - 0.75 * dm);
    d.width = qel::utils::truncateToInt32(std::max(d45, d25));
    d.height = qel::utils::truncateToInt32(2.15 * dm);
    return d;
}

cv::Ptr<BlfCNNDetector> loadBlfCNNDetector(const EngineKey& key) {
    // extra_option is appended as it stands, without a separator, so it must carry any it needs.
    const std::string path = key.path + key.settings.extra_option;
    std::ifstream file(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0xf48969e0, path, kFileOpenHint);
    const std::string model_key = selectModelKey(key.key_id, {"blf-front", "blf-back"}, 0xc2d6d83f);
    utils::binaryio::bifstream stream(file, model_key.size(), reinterpret_cast<const unsigned char*>(model_key.data()));
    return cv::Ptr<BlfCNNDetector>(new BlfCNNDetector(stream, key.settings));
}

}  // namespace qel::detector
