/*
 * Detects faces with two networks that share one letterboxed input and one set of priors. The
 * constructor keeps the deciphered bytes, builds a first runner from them and derives the priors
 * from its input size. A detection borrows a runner, writes the scaled and normalised image into
 * its input tensor, runs the networks whose gates allow it, decodes their rows against the priors
 * and merges the boxes. Runners hold all state that a detection changes, so detections can
 * overlap; the lock guards just the idle list and the count, and further runners are built when
 * none is idle.
 */
#include "detector/uld/uld_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "cnn/tflite/interpreter/worker_pool.h"
#include "detector/model_file.h"
#include "detector/uld/uld_input_kernels.h"
#include "image/image_t.h"
#include "image/linear_row_scaling.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::detector {
namespace {

// Network offsets are multiplied by these before use: the centre moves in tenths of the prior's
// size, and the size changes by exp(0.2 v).
constexpr float kCenterVariance = 0.1f;
constexpr float kSizeVariance = 0.2f;
constexpr int kUldLevels = 4;

// Prior sizes in pixels per feature level: the first `count` of `sizes`.
struct LevelBoxes {
    int count;
    float sizes[3];
};
// The counts fix the number of priors per cell and thereby the number of output rows the networks
// must have.
constexpr LevelBoxes kMinBoxes[kUldLevels] = {{3, {10, 16, 24}}, {2, {32, 48}}, {2, {64, 96}}, {3, {128, 192, 256}}};

struct InputTable {
    int width;
    float nominal_width, nominal_height;
    std::array<float, kUldLevels> map_widths, map_heights;
};

// Map sides are the nominal sides divided by 8, 16, 32 and 64, rounded up: 480 / 64 = 7.5 gives 8
// rows.
const InputTable kInputTables[] = {
    {320, 320, 240, {40, 20, 10, 5}, {30, 15, 8, 4}},
    {640, 640, 480, {80, 40, 20, 10}, {60, 30, 15, 8}},
    {1280, 1280, 960, {160, 80, 40, 20}, {120, 60, 30, 15}},
};

// The networks' value of the letterbox's padding, level 0: (0 - 127) / 128.
constexpr float kPaddingValue = -127.0f / 128.0f;

// Where an image goes in the letterbox: the factor, the scaled size (the size cv::resize
// gives for the factor) and the offsets. No size when a scaled side would be 0 pixels.
struct Placement {
    float scale;
    int cols, rows, left, top;
};

// The smaller factor makes the whole image fit: 1920 x 1080 in 640 x 480 takes 1/3 rather than
// 0.444, so it becomes 640 x 360 with 60 rows of padding above and below.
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
    // cv::resize allocates a new buffer when the size or type differs. The result would then miss
    // the memory the caller passed in, so a changed pointer is an error.
    QEL_ASSERT_BARE(scaled.data == data, 0x4c1b7e53);
}

}  // namespace

Letterbox letterbox(const cv::Mat& image, int width, int height) {
    const Placement at = place(image.size(), width, height);
    if (at.cols <= 0) return {};
    Letterbox box = placedBox(at);
    box.image = cv::Mat::zeros(height, width, image.type());
    // A view into the zeroed image, so scaling into it fills the letterbox in place.
    cv::Mat scaled = box.image(cv::Rect(at.left, at.top, at.cols, at.rows));
    scaleInto(image, at, scaled);
    return box;
}

// Everything one detection changes while it runs. Networks are loaded anew for each runner, so two
// detections never run the same module.
struct UldCNNDetector::Runner {
    cv::Ptr<cnn::Module> first;
    cv::Ptr<cnn::Module> second;
    cnn::Workspace workspace;
    cv::Mat scaled;  // the last image scaled whole, its buffer reused
    std::unique_ptr<tflite::WorkerPool> pool;  // null on one thread
};

UldCNNDetector::UldCNNDetector(utils::binaryio::bifstream& stream, const cnn::RuntimeSettings& settings)
    : settings_(settings) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads_ = std::max(1, std::min(settings.num_threads, cores));
    // The networks are read from the deciphered bytes, which stay for the runners made later.
    const std::optional<std::uint64_t> remaining = stream.remainingBytes();
    QEL_ASSERT_BARE(remaining.has_value(), 0x1e5b7d62);
    bytes_.resize(static_cast<std::size_t>(*remaining));
    stream.read(bytes_.data(), bytes_.size());
    // The first runner serves to learn the input size and then becomes the first idle one.
    std::unique_ptr<Runner> runner = makeRunner();
    const cnn::Size input = runner->first->input_size();
    // The tables know three input widths; both networks take that input and give six values per prior.
    QEL_ASSERT_BARE(input.cols == 320 || input.cols == 640 || input.cols == 1280, 0x6f1d2c48);
    QEL_ASSERT_BARE(input.channels == 3, 0x3a90e6b1);
    QEL_ASSERT_BARE(runner->second->input_size() == input, 0x3a90e6b1);
    width_ = std::int32_t(input.cols);
    height_ = std::int32_t(input.rows);
    generatePriors();
    // Needs the priors, so generatePriors comes first. A width of 640 gives 14400 + 2400 + 600 +
    // 240 = 17640 priors, hence 105840 values; decoding reads six per prior without further bounds
    // checks.
    QEL_ASSERT_BARE(runner->first->output_size().total() == 6 * priors_.size(), 0x5c7e21d3);
    QEL_ASSERT_BARE(runner->second->output_size().total() == 6 * priors_.size(), 0x5c7e21d3);
    idle_runners_.push_back(std::move(runner));
    runners_count_ = 1;
}

UldCNNDetector::~UldCNNDetector() = default;

std::unique_ptr<UldCNNDetector::Runner> UldCNNDetector::makeRunner() const {
    auto runner = std::make_unique<Runner>();
    std::istringstream bytes(bytes_);
    // No key here: the kept bytes are already deciphered. The two networks follow each other, so
    // the loads must stay in this order.
    utils::binaryio::bifstream stream(bytes);
    runner->first = cnn::loadNetwork(stream, settings_);
    runner->second = cnn::loadNetwork(stream, settings_);
    if (threads_ > 1) runner->pool = std::make_unique<tflite::WorkerPool>(threads_);
    return runner;
}

std::unique_ptr<UldCNNDetector::Runner> UldCNNDetector::takeRunner() {
    {
        std::lock_guard<std::mutex> guard(runners_lock_);
        if (!idle_runners_.empty()) {
            std::unique_ptr<Runner> runner = std::move(idle_runners_.back());
            idle_runners_.pop_back();
            return runner;
        }
    }
    // Made outside the lock: the other detections go on meanwhile.
    std::unique_ptr<Runner> runner = makeRunner();
    // Counted after it has been built, so a makeRunner that throws leaves the count unchanged.
    std::lock_guard<std::mutex> guard(runners_lock_);
    // Room for every runner among the idle ones, so that giving one back never allocates.
    idle_runners_.reserve(++runners_count_);
    return runner;
}

// Runs in a destructor, possibly while an exception is passing, which is why the room is reserved
// beforehand in takeRunner.
void UldCNNDetector::giveBack(std::unique_ptr<Runner> runner) {
    std::lock_guard<std::mutex> guard(runners_lock_);
    idle_runners_.push_back(std::move(runner));
}

std::size_t UldCNNDetector::runnersCount() const {
    std::lock_guard<std::mutex> guard(runners_lock_);
    return runners_count_;
}

void UldCNNDetector::writeInput(Runner& runner, const cv::Mat& image, float scale, const cv::Rect& placed,
                                float* values) const {
    // The scaled rows are made where they are written, unless cv::resize takes a path of its own
    // for the factor: then the image is scaled whole first.
    const imaget::LinearRowScaling scaling(image.size(), 3, scale);
    const bool by_rows = scaling.rowwise();
    QEL_ASSERT_BARE(!by_rows || scaling.size() == placed.size(), 0x4c1b7e54);
    if (!by_rows) {
        // Gives the buffer the exact size scaleInto demands; create keeps the memory when size and
        // type are unchanged.
        runner.scaled.create(placed.size(), CV_8UC3);
        scaleInto(image, {scale, placed.width, placed.height, placed.x, placed.y}, runner.scaled);
    }
    const int left = placed.x, top = placed.y;
    const UldInputRow input_row = fastestUldInputRow();
    const std::size_t row_values = std::size_t(width_) * 3;
    const auto write_rows = [&](int begin, int end) {
        // Each call has its own cursor, so blocks running on different threads share no scaling
        // state.
        std::optional<imaget::LinearRowScaling::Cursor> cursor;
        if (by_rows) cursor.emplace(scaling);
        for (int r = begin; r < end; ++r) {
            float* out = values + std::size_t(r) * row_values;
            if (r < top || r >= top + placed.height) {
                std::fill(out, out + row_values, kPaddingValue);
                continue;
            }
            const uchar* p = cursor ? cursor->row(image, r - top) : runner.scaled.ptr<uchar>(r - top);
            out = std::fill_n(out, std::size_t(left) * 3, kPaddingValue);
            input_row(p, placed.width, out);
            // out still points at the row's first image value, so the right padding starts one
            // image width later and ends where the next row begins. With width 640, left 80 and
            // 480 image columns, the row is 240 + 1440 + 240 = 1920 values.
            std::fill(out + std::size_t(placed.width) * 3, values + std::size_t(r + 1) * row_values, kPaddingValue);
        }
    };
    tflite::WorkerPool* pool = runner.pool.get();
    if (!pool || pool->threads() == 1) return write_rows(0, height_);
    // Blocks of rows, shared out as the threads come: the padding rows cost next to nothing.
    constexpr int kBlockRows = 16;
    // The block count is rounded up and the last block cut at the height: 250 rows make 16 blocks,
    // the last with 10 rows.
    tflite::runEach(pool, (height_ + kBlockRows - 1) / kBlockRows, [&](int block) {
        write_rows(block * kBlockRows, std::min(height_, (block + 1) * kBlockRows));
    });
}

void UldCNNDetector::generatePriors() {
    // The search cannot come up empty, because the constructor has admitted just the three widths
    // in the table.
    const InputTable& table = *std::find_if(std::begin(kInputTables), std::end(kInputTables),
                                            [&](const InputTable& t) { return t.width == width_; });
    const float W = float(width_), H = float(height_);
    for (int level = 0; level < kUldLevels; ++level) {
        const float fw = table.map_widths[level], fh = table.map_heights[level];
        if (fh <= 0) continue;
        // At the nominal size this equals the number of cells across, so centres are fractions of
        // the input: for 80 cells the first is 0.5 / 80 = 0.00625, or 4 pixels of 640.
        const float scale_w = W / (table.nominal_width / fw);
        const float scale_h = H / (table.nominal_height / fh);
        for (int j = 0; j < fh; ++j)
            for (int i = 0; i < fw; ++i) {
                const float cy = static_cast<float>(std::clamp((j + 0.5) / scale_h, 0.0, 1.0));
                const float cx = static_cast<float>(std::clamp((i + 0.5) / scale_w, 0.0, 1.0));
                // Priors are appended by level, row, column and size. The output rows are matched
                // to them by position alone, so this order must not change.
                for (int b = 0; b < kMinBoxes[level].count; ++b) {
                    const float k = kMinBoxes[level].sizes[b];
                    priors_.push_back({cx, cy, std::clamp(k / W, 0.f, 1.f), std::clamp(k / H, 0.f, 1.f)});
                }
            }
    }
}

std::vector<ScoredBox> UldCNNDetector::detect(const std::shared_ptr<imaget::ImageT>& image, float score_threshold,
                                              float nms_threshold, float gate_first, float gate_second, int threads) {
    QEL_ASSERT_BARE(image, 0x75ac89a9);
    // Back to the idle runners however the detection ends.
    struct Held {
        UldCNNDetector& engine;
        std::unique_ptr<Runner> runner;
        ~Held() { engine.giveBack(std::move(runner)); }
    } held{*this, takeRunner()};
    Runner& runner = *held.runner;
    // Set on each detection, since a reused runner may still carry the lower count of an earlier
    // one.
    if (runner.pool) runner.pool->setThreads(threads > 0 ? threads : runner.pool->capacity());
    runner.workspace.run_threads = threads;
    std::vector<ScoredBox> boxes;
    // Scores are clamped to at most 1, so a gate of 1 or more switches its network off; with both
    // off, the image is not even converted.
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
            input.resize(runner.first->input_size(), &runner.workspace);
            writeInput(runner, bgr, at.scale, {at.left, at.top, at.cols, at.rows}, input.data());
            const Letterbox box = placedBox(at);
            if (gate_first < 1)
                detectWithNetwork(*runner.first, input, runner.workspace, box, bgr.size(), score_threshold, boxes);
            if (gate_second < 1)
                detectWithNetwork(*runner.second, input, runner.workspace, box, bgr.size(), score_threshold, boxes);
        }
    }
    std::vector<ScoredBox> merged;
    // Type 2 is used here regardless of the adapter's own choice, which applies to its merge
    // across engines.
    nmsBoxes(boxes, merged, 2, nms_threshold);
    return merged;
}

void UldCNNDetector::detectWithNetwork(cnn::Module& network, const cnn::Tensor& input, cnn::Workspace& workspace,
                                       const Letterbox& box, const cv::Size& image, float score_threshold,
                                       std::vector<ScoredBox>& boxes) const {
    cnn::Tensor output;
    output.resize(network.output_size(), &workspace);
    network.forward(input, output, &workspace);

    const float W = float(width_), H = float(height_);
    const float ox = box.left / W, oy = box.top / H, sw = box.width / W, sh = box.height / H;
    const float cols = float(image.width), rows = float(image.height);
    const float* row = output.data();
    for (const Prior& p : priors_) {
        const float* v = row;
        // Advanced before the checks, so that a skipped prior still keeps rows and priors in step.
        row += 6;
        // Written as a negation so that a NaN score is dropped too.
        if (!(v[1] > score_threshold)) continue;
        // Offsets are relative to the prior: with width 0.1, a value of 1 moves the centre by
        // 0.01, and a size value of 5 multiplies the width by e.
        const float cx = p.cx + v[2] * kCenterVariance * p.width, cy = p.cy + v[3] * kCenterVariance * p.height;
        const float w = p.width * std::exp(v[4] * kSizeVariance), h = p.height * std::exp(v[5] * kSizeVariance);
        // Clamped to the network input, not to the image, so a box reaching into the padding may
        // end up outside the image. With 60 of 480 rows above a 1080 row image, oy is 0.125 and sh
        // 0.75: y = 0.5 maps to 540, but y = 0 to -180. A NaN passes the clamp and is dropped
        // below.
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
    // One loader serves the adapter's three engines, so it accepts all three key identifiers,
    // whichever position the engine has.
    const std::string model_key = selectModelKey(key.key_id, {"uld-part1", "uld-part2", "uld-part3"}, 0x7683120c);
    utils::binaryio::bifstream stream(file, model_key.size(), reinterpret_cast<const unsigned char*>(model_key.data()));
    return cv::Ptr<UldCNNDetector>(new UldCNNDetector(stream, key.settings));
}

}  // namespace qel::detector
