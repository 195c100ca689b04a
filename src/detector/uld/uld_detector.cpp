#include "detector/uld/uld_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "cnn/network/load_network.h"
#include "cnn/tflite/interpreter/worker_pool.h"
#include "detector/model_file.h"
#include "image/image_t.h"
#include "image/linear_row_scaling.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::detector {
namespace {

constexpr float kCenterVariance = 0.1f;
constexpr float kSizeVariance = 0.2f;
constexpr int kUldLevels = 4;

// Prior sizes in pixels per feature level.
const std::vector<float> kMinBoxes[kUldLevels] = {{10, 16, 24}, {32, 48}, {64, 96}, {128, 192, 256}};

struct InputTable {
    int width;
    float nominal_width, nominal_height;
    std::array<float, kUldLevels> map_widths, map_heights;
};

const InputTable kInputTables[] = {
    {320, 320, 240, {40, 20, 10, 5}, {30, 15, 8, 4}},
    {640, 640, 480, {80, 40, 20, 10}, {60, 30, 15, 8}},
    {1280, 1280, 960, {160, 80, 40, 20}, {120, 60, 30, 15}},
};

// The networks' value of an 8-bit level: (v - 127) / 128 (exact in float).
const std::array<float, 256>& levelValues() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[std::size_t(v)] = (float(v) - 127.0f) / 128.0f;
        return t;
    }();
    return table;
}

// Where an image goes in the letterbox: the factor, the scaled size (the size cv::resize
// gives for the factor) and the offsets. No size when a scaled side would be 0 pixels.
struct Placement {
    float scale;
    int cols, rows, left, top;
};

Placement place(const cv::Size& image, int width, int height) {
    const float scale = std::min(float(height) / float(image.height), float(width) / float(image.width));
    const int cols = cvRound(image.width * double(scale)), rows = cvRound(image.height * double(scale));
    if (cols <= 0 || rows <= 0) return {scale, 0, 0, 0, 0};
    return {scale, cols, rows, (width - cols) / 2, (height - rows) / 2};
}

// The letterbox's offsets and scaled size of a placement, without its image.
Letterbox placedBox(const Placement& at) {
    Letterbox box;
    box.left = float(at.left);
    box.top = float(at.top);
    box.width = float(at.cols);
    box.height = float(at.rows);
    return box;
}

// Scaled by the factor itself (not by the rounded size) into `scaled`, which must have the
// placement's size.
void scaleInto(const cv::Mat& image, const Placement& at, cv::Mat& scaled) {
    const uchar* data = scaled.data;
    cv::resize(image, scaled, cv::Size(), at.scale, at.scale, cv::INTER_LINEAR);
    QEL_ASSERT_BARE(scaled.data == data, 0x4c1b7e53);
}

}  // namespace

Letterbox letterbox(const cv::Mat& image, int width, int height) {
    const Placement at = place(image.size(), width, height);
    if (at.cols <= 0) return {};
    Letterbox box = placedBox(at);
    box.image = cv::Mat::zeros(height, width, image.type());
    cv::Mat scaled = box.image(cv::Rect(at.left, at.top, at.cols, at.rows));
    scaleInto(image, at, scaled);
    return box;
}

UldCNNDetector::UldCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (const int threads = std::min(settings.num_threads, cores); threads > 1)
        pool_ = std::make_unique<tflite::WorkerPool>(threads);
    first_ = cnn::loadNetwork(stream, settings);
    second_ = cnn::loadNetwork(stream, settings);
    const cnn::Size input = first_->input_size();
    // The tables know three input widths; both networks take that input and give six values per prior.
    QEL_ASSERT_BARE(input.cols == 320 || input.cols == 640 || input.cols == 1280, 0x6f1d2c48);
    QEL_ASSERT_BARE(input.channels == 3, 0x3a90e6b1);
    QEL_ASSERT_BARE(second_->input_size() == input, 0x3a90e6b1);
    width_ = std::int32_t(input.cols);
    height_ = std::int32_t(input.rows);
    generatePriors();
    QEL_ASSERT_BARE(first_->output_size().total() == 6 * priors_.size(), 0x5c7e21d3);
    QEL_ASSERT_BARE(second_->output_size().total() == 6 * priors_.size(), 0x5c7e21d3);
}

UldCNNDetector::~UldCNNDetector() = default;

void UldCNNDetector::writeInput(const cv::Mat& image, float scale, const cv::Rect& placed, float* values) {
    // The scaled rows are made where they are written, unless cv::resize takes a path of its own
    // for the factor: then the image is scaled whole first.
    const imaget::LinearRowScaling scaling(image.size(), 3, scale);
    const bool by_rows = scaling.rowwise();
    QEL_ASSERT_BARE(!by_rows || scaling.size() == placed.size(), 0x4c1b7e54);
    if (!by_rows) {
        scaled_.create(placed.size(), CV_8UC3);
        scaleInto(image, {scale, placed.width, placed.height, placed.x, placed.y}, scaled_);
    }
    const int left = placed.x, top = placed.y;
    const std::array<float, 256>& table = levelValues();
    const std::size_t row_values = std::size_t(width_) * 3;
    const auto write_rows = [&](int begin, int end) {
        std::optional<imaget::LinearRowScaling::Cursor> cursor;
        if (by_rows) cursor.emplace(scaling);
        for (int r = begin; r < end; ++r) {
            float* out = values + std::size_t(r) * row_values;
            if (r < top || r >= top + placed.height) {
                std::fill(out, out + row_values, table[0]);
                continue;
            }
            // RGB order from the BGR image.
            const uchar* p = cursor ? cursor->row(image, r - top) : scaled_.ptr<uchar>(r - top);
            out = std::fill_n(out, std::size_t(left) * 3, table[0]);
            for (int k = 0; k < placed.width; ++k, p += 3, out += 3) {
                out[0] = table[p[2]];
                out[1] = table[p[1]];
                out[2] = table[p[0]];
            }
            std::fill(out, values + std::size_t(r + 1) * row_values, table[0]);
        }
    };
    if (!pool_ || pool_->threads() == 1) return write_rows(0, height_);
    // Blocks of rows, shared out as the threads come: the padding rows cost next to nothing.
    constexpr int kBlockRows = 16;
    tflite::runEach(pool_.get(), (height_ + kBlockRows - 1) / kBlockRows, [&](int block) {
        write_rows(block * kBlockRows, std::min(height_, (block + 1) * kBlockRows));
    });
}

void UldCNNDetector::generatePriors() {
    const InputTable& table = *std::find_if(std::begin(kInputTables), std::end(kInputTables),
                                            [&](const InputTable& t) { return t.width == width_; });
    const float W = float(width_), H = float(height_);
    for (int level = 0; level < kUldLevels; ++level) {
        const float fw = table.map_widths[level], fh = table.map_heights[level];
        if (fh <= 0) continue;
        const float scale_w = W / (table.nominal_width / fw);
        const float scale_h = H / (table.nominal_height / fh);
        for (int j = 0; j < fh; ++j)
            for (int i = 0; i < fw; ++i) {
                const float cy = static_cast<float>(std::clamp((j + 0.5) / scale_h, 0.0, 1.0));
                const float cx = static_cast<float>(std::clamp((i + 0.5) / scale_w, 0.0, 1.0));
                for (float k : kMinBoxes[level])
                    priors_.push_back({cx, cy, std::clamp(k / W, 0.f, 1.f), std::clamp(k / H, 0.f, 1.f)});
            }
    }
}

std::vector<ScoredBox> UldCNNDetector::detect(const std::shared_ptr<imaget::ImageT>& image, float score_threshold,
                                              float nms_threshold, float gate_first, float gate_second, int threads) {
    QEL_ASSERT_BARE(image, 0x75ac89a9);
    std::lock_guard<std::mutex> guard(run_lock_);
    if (pool_) pool_->setThreads(threads > 0 ? threads : pool_->capacity());
    workspace_.run_threads = threads;
    std::vector<ScoredBox> boxes;
    if (gate_first < 1 || gate_second < 1) {
        cv::Mat bgr;
        if (image->colored)
            bgr = image->getBGR();
        else
            cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
        QEL_ASSERT_BARE(bgr.type() == CV_8UC3, 0x2dbeec93);
        // Both networks take the same input: the image is letterboxed once.
        const Placement at = place(bgr.size(), width_, height_);
        if (at.cols > 0) {
            cnn::Tensor input;
            input.resize(first_->input_size(), &workspace_);
            writeInput(bgr, at.scale, {at.left, at.top, at.cols, at.rows}, input.data());
            const Letterbox box = placedBox(at);
            if (gate_first < 1) detectWithNetwork(*first_, input, box, bgr.size(), score_threshold, boxes);
            if (gate_second < 1) detectWithNetwork(*second_, input, box, bgr.size(), score_threshold, boxes);
        }
    }
    std::vector<ScoredBox> merged;
    nmsBoxes(boxes, merged, 2, nms_threshold);
    return merged;
}

void UldCNNDetector::detectWithNetwork(cnn::Module& network, const cnn::Tensor& input, const Letterbox& box,
                                       const cv::Size& image, float score_threshold, std::vector<ScoredBox>& boxes) {
    cnn::Tensor output;
    output.resize(network.output_size(), &workspace_);
    network.forward(input, output, &workspace_);

    const float W = float(width_), H = float(height_);
    const float ox = box.left / W, oy = box.top / H, sw = box.width / W, sh = box.height / H;
    const float cols = float(image.width), rows = float(image.height);
    const float* row = output.data();
    for (const Prior& p : priors_) {
        const float* v = row;
        row += 6;
        if (!(v[1] > score_threshold)) continue;
        const float cx = p.cx + v[2] * kCenterVariance * p.width, cy = p.cy + v[3] * kCenterVariance * p.height;
        const float w = p.width * std::exp(v[4] * kSizeVariance), h = p.height * std::exp(v[5] * kSizeVariance);
        const CornerBox normalised = {std::clamp(cx - w / 2, 0.f, 1.f), std::clamp(cy - h / 2, 0.f, 1.f),
                                      std::clamp(cx + w / 2, 0.f, 1.f), std::clamp(cy + h / 2, 0.f, 1.f)};
        const ScoredBox b = {{(normalised.x1 - ox) / sw * cols, (normalised.y1 - oy) / sh * rows,
                              (normalised.x2 - ox) / sw * cols, (normalised.y2 - oy) / sh * rows},
                             std::clamp(v[1], 0.f, 1.f)};
        // Network outputs are outside input: a box with a non-finite value is dropped.
        if (!std::isfinite(b.box.x1) || !std::isfinite(b.box.y1) || !std::isfinite(b.box.x2) || !std::isfinite(b.box.y2))
            continue;
        boxes.push_back(b);
    }
}

cv::Ptr<UldCNNDetector> loadUldCNNDetector(const EngineKey& key) {
    const std::string path = key.path + key.settings.extra_option;
    std::ifstream file(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0xbca0be1d, path, "");
    const std::string model_key = selectModelKey(key.key_id, {"uld-part1", "uld-part2", "uld-part3"}, 0x7683120c);
    utils::binaryio::bifstream stream(file, model_key.size(), reinterpret_cast<const unsigned char*>(model_key.data()));
    return cv::Ptr<UldCNNDetector>(new UldCNNDetector(stream, key.settings));
}

}  // namespace qel::detector
