#include "cnn/tflite/interpreter/kernels/row_band_chain.h"

#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/aligned_buffer.h"

#include <algorithm>
#include <cstring>

namespace qel::tflite::kernels {

std::size_t bandBudgetBytes() { return cnn::secondLevelCacheBytes() / 2; }

std::size_t bandWorkingBytes(const std::vector<RowWindow>& windows, int band_rows) {
    if (windows.empty()) return 0;
    std::size_t rows = static_cast<std::size_t>(band_rows);
    std::size_t bytes = rows * windows.back().out_row_values * sizeof(float);
    for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
        const std::size_t overlap = static_cast<std::size_t>(std::max(0, w->extent - w->stride));
        const std::size_t read = std::min(static_cast<std::size_t>(w->in_rows), rows * w->stride + overlap);
        bytes += read * w->in_row_values * sizeof(float);
        rows = std::min(static_cast<std::size_t>(w->in_rows), rows * w->stride);
    }
    return bytes;
}

void findUniformColumns(Tensor& value) {
    value.uniform_columns[0] = value.uniform_columns[1] = {};
    if (value.type != TensorType::kFloat32 || value.dims.size() != 4 || !value.data) return;
    const int images = value.dims[0], rows = value.dims[1], cols = value.dims[2];
    const std::size_t pixel = static_cast<std::size_t>(value.dims[3]) * sizeof(float);
    if (cols < 2 || pixel == 0) return;
    const char* data = static_cast<const char*>(value.data);
    int left = cols, right = 0;  // [0, left) and [right, cols) repeat a pixel in every row so far
    for (std::size_t row = 0; row < static_cast<std::size_t>(images) * static_cast<std::size_t>(rows); ++row) {
        const char* values = data + row * static_cast<std::size_t>(cols) * pixel;
        const auto at = [&](int x) { return values + static_cast<std::size_t>(x) * pixel; };
        // Each pixel of a run equal to its neighbour: most rows keep the runs so far whole.
        if (std::memcmp(at(1), at(0), static_cast<std::size_t>(left - 1) * pixel) != 0) {
            int x = 1;
            while (x < left && std::memcmp(at(x), at(0), pixel) == 0) ++x;
            left = x;
        }
        if (right < cols - 1 && std::memcmp(at(right), at(right + 1), static_cast<std::size_t>(cols - 1 - right) * pixel) != 0) {
            int x = cols - 2;
            while (x >= right && std::memcmp(at(x), at(cols - 1), pixel) == 0) --x;
            right = x + 1;
        }
    }
    value.uniform_columns[0] = {0, left};
    value.uniform_columns[1] = {std::max(left, right), cols};
}

namespace {

// The runs of output columns of a window whose input columns lie within one of `in`'s runs.
void windowRuns(const RowWindow& w, const UniformColumns (&in)[2], UniformColumns (&out)[2]) {
    for (int k = 0; k < 2; ++k) {
        out[k] = {};
        if (w.col_extent <= 0 || in[k].empty()) continue;
        // Column x reads [x * stride - pad, x * stride - pad + extent).
        const int low = in[k].begin + w.col_pad_before, high = in[k].end - w.col_extent + w.col_pad_before;
        if (high < 0) continue;
        const int begin = (low + w.col_stride - 1) / w.col_stride, end = std::min(w.out_cols, high / w.col_stride + 1);
        if (begin < end) out[k] = {begin, end};
    }
}

// The rows [base, have) of one member's output that the next member still reads, at the
// start of `rows` (room for `capacity` rows).
struct Level {
    cnn::kernels::AlignedBuffer rows;
    int base = 0, have = 0;
};

class RowBandChain : public Kernel {
public:
    explicit RowBandChain(std::vector<BandMember> members) : members_(std::move(members)) {}

    void prepare(const NodeTensors& io) override {
        windows_.clear();
        for (BandMember& m : members_) {
            const NodeTensors node = io.node(m.inputs, m.outputs);
            m.kernel->prepare(node);
            RowWindow w;
            if (!m.kernel->rowWindow(node, &w)) fail("an operator of a row band chain has no row window");
            if (!windows_.empty() && (w.images != windows_.back().images || w.in_rows != windows_.back().out_rows ||
                                      w.in_row_values != windows_.back().out_row_values))
                fail("the rows of a row band chain's operators do not follow on");
            windows_.push_back(w);
        }
        // Shares of rows cost recomputed rows where a later member's windows overlap; where none
        // do, each thread takes several smaller shares, so that threads that get ahead take
        // over the shares of those held back.
        shares_per_thread_ = 8;
        for (std::size_t k = 1; k < windows_.size(); ++k)
            if (windows_[k].extent > windows_[k].stride) shares_per_thread_ = 1;
        const int rows = windows_.back().out_rows;
        band_rows_ = 1;
        while (band_rows_ < rows && bandWorkingBytes(windows_, band_rows_ * 2) <= bandBudgetBytes()) band_rows_ *= 2;
        band_rows_ = std::max(1, std::min(band_rows_, rows));
        // The rows one request of a band can need of each buffer (its first, with the whole
        // window overlap to compute).
        capacities_.assign(windows_.size() - 1, 0);
        int requested = band_rows_;
        for (std::size_t k = windows_.size() - 1; k > 0; --k) {
            const RowWindow& w = windows_[k];
            requested = std::min(w.in_rows, (requested - 1) * w.stride + w.extent);
            capacities_[k - 1] = requested;
        }
        levels_.clear();
    }

    void invoke(const NodeTensors& io) override {
        findRuns(io);
        const RowWindow& last = windows_.back();
        const std::size_t total = static_cast<std::size_t>(last.images) * static_cast<std::size_t>(last.out_rows);
        if (total == 0) return;
        const std::size_t threads = static_cast<std::size_t>(io.threads());
        const std::size_t parts = std::min(threads > 1 ? threads * shares_per_thread_ : 1, total);
        const float* input = io.input(0).dataAs<float>();
        float* output = io.output(0).dataAs<float>();
        if (levels_.size() < threads) levels_.resize(threads);
        const auto run = [&](std::size_t part, int thread) {
            std::vector<Level>& levels = levelsOf(thread);
            const std::size_t begin = total * part / parts, end = total * (part + 1) / parts;
            for (std::size_t row = begin; row < end;) {
                const int image = static_cast<int>(row / static_cast<std::size_t>(last.out_rows));
                const std::size_t image_start = static_cast<std::size_t>(image) * static_cast<std::size_t>(last.out_rows);
                const std::size_t stop = std::min(end, image_start + static_cast<std::size_t>(last.out_rows));
                runImage(io, levels, image, input, output, static_cast<int>(row - image_start),
                         static_cast<int>(stop - image_start));
                row = stop;
            }
        };
        if (parts == 1) return run(0, 0);
        io.forEachRange(parts, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part) run(part, io.currentThread());
        });
    }

private:
    // The runs of repeated columns of each member's output, and the columns of each run that are
    // read after it: those the next member's windows of computed columns reach, every column of
    // the last member's (the chain's output is whole). The chain's output keeps the last runs.
    void findRuns(const NodeTensors& io) {
        runs_.resize(windows_.size());
        for (std::size_t k = 0; k < windows_.size(); ++k)
            windowRuns(windows_[k], k == 0 ? io.input(0).uniform_columns : runs_[k - 1].columns, runs_[k].columns);
        for (std::size_t k = 0; k < windows_.size(); ++k)
            runs_[k].left_out = windows_[k].pixel_work >= kLeftOutWork &&
                                (!runs_[k].columns[0].empty() || !runs_[k].columns[1].empty());
        for (std::size_t k = 0; k < windows_.size(); ++k)
            for (int r = 0; r < 2; ++r) {
                const UniformColumns& run = runs_[k].columns[r];
                Runs::Read& read = runs_[k].read[r];
                read = {run.end, run.end};
                if (k + 1 == windows_.size() || !runs_[k + 1].left_out || runs_[k + 1].columns[r].empty()) continue;
                const RowWindow& next = windows_[k + 1];
                const UniformColumns& after = runs_[k + 1].columns[r];
                read.head_end = std::min(run.end, after.begin * next.col_stride - next.col_pad_before + next.col_extent);
                read.tail_begin = std::max(read.head_end, after.end * next.col_stride - next.col_pad_before);
            }
        std::copy(std::begin(runs_.back().columns), std::end(runs_.back().columns), io.output(0).uniform_columns);
    }

    // The row buffers of one of the interpreter's threads, made by that thread on its first
    // share. Each thread keeps its own: taken from a common stack of sets, a set's rows moved
    // between the cores' caches at nearly every share, which cost the back detector's 128-row
    // chains about a tenth of their time on four threads.
    std::vector<Level>& levelsOf(int thread) {
        std::vector<Level>& levels = levels_[static_cast<std::size_t>(thread)];
        if (levels.empty()) {
            levels.resize(capacities_.size());
            for (std::size_t k = 0; k < levels.size(); ++k)
                levels[k].rows = cnn::kernels::alignedZeros(static_cast<std::size_t>(capacities_[k]) * windows_[k].out_row_values);
        }
        return levels;
    }

    void runImage(const NodeTensors& io, std::vector<Level>& levels, int image, const float* input, float* output,
                  int begin, int stop) {
        for (Level& level : levels) level.base = level.have = 0;
        for (int row = begin; row < stop; row += band_rows_)
            produce(io, levels, image, input, output, members_.size() - 1, row, std::min(stop, row + band_rows_));
    }

    // Member k's output rows [begin, stop) of `image`, into the output or its level's buffer.
    void produce(const NodeTensors& io, std::vector<Level>& levels, int image, const float* input, float* output,
                 std::size_t k, int begin, int stop) {
        const RowWindow& w = windows_[k];
        const int first = w.firstInputRow(begin), end = w.endInputRow(stop);
        const float* rows;
        if (k == 0) {
            rows = input + (static_cast<std::size_t>(image) * w.in_rows + first) * w.in_row_values;
        } else {
            Level& from = levels[k - 1];
            if (from.have < first) from.base = from.have = first;
            if (from.have < end) {
                // Rows before `first` are read by nobody any more.
                if (from.base < first) {
                    std::memmove(from.rows.get(), from.rows.get() + static_cast<std::size_t>(first - from.base) * w.in_row_values,
                                 static_cast<std::size_t>(from.have - first) * w.in_row_values * sizeof(float));
                    from.base = first;
                }
                produce(io, levels, image, input, output, k - 1, from.have, end);
                from.have = end;
            }
            rows = from.rows.get() + static_cast<std::size_t>(first - from.base) * w.in_row_values;
        }
        float* out = k + 1 == members_.size()
                         ? output + (static_cast<std::size_t>(image) * w.out_rows + begin) * w.out_row_values
                         : levels[k].rows.get() + static_cast<std::size_t>(begin - levels[k].base) * w.out_row_values;
        BandMember& m = members_[k];
        const NodeTensors node = io.node(m.inputs, m.outputs);
        // The first column of each run, and the columns between the runs.
        int column = 0;
        for (int r = 0; r < 2 && runs_[k].left_out; ++r) {
            const UniformColumns& run = runs_[k].columns[r];
            if (run.empty()) continue;
            m.kernel->invokeRows(node, image, rows, first, end - first, out, begin, stop, {column, run.begin + 1});
            for (int row = begin; row < stop; ++row)
                repeatPixel(out + static_cast<std::size_t>(row - begin) * w.out_row_values, w, run, runs_[k].read[r]);
            column = run.end;
        }
        if (column < w.out_cols)
            m.kernel->invokeRows(node, image, rows, first, end - first, out, begin, stop, {column, w.out_cols});
    }

    // Members of less work a pixel compute their runs whole: leaving the columns out costs more
    // calls of their kernel, each on less of a row.
    static constexpr std::size_t kLeftOutWork = 200;

    struct Runs {
        // Columns [head_end, tail_begin) of a run are read by nobody.
        struct Read {
            int head_end = 0, tail_begin = 0;
        };
        UniformColumns columns[2];
        Read read[2];
        bool left_out = false;  // the member computes each run's first column only
    };

    // The pixel at the run's first column of a row copied to the run's columns that are read.
    static void repeatPixel(float* row, const RowWindow& w, const UniformColumns& run, const Runs::Read& read) {
        const std::size_t pixel = w.out_row_values / static_cast<std::size_t>(w.out_cols);
        const float* first = row + static_cast<std::size_t>(run.begin) * pixel;
        const auto fill = [&](int from, int to) {
            if (from >= to) return;
            float* start = row + static_cast<std::size_t>(from) * pixel;
            std::memcpy(start, first, pixel * sizeof(float));
            const std::size_t count = static_cast<std::size_t>(to - from);
            for (std::size_t done = 1; done < count; done *= 2)
                std::memcpy(start + done * pixel, start, std::min(done, count - done) * pixel * sizeof(float));
        };
        fill(run.begin + 1, read.head_end);
        fill(read.tail_begin, run.end);
    }

    std::vector<BandMember> members_;
    std::vector<RowWindow> windows_;
    std::vector<Runs> runs_;  // of each member's output in this invoke
    int band_rows_ = 1;
    std::size_t shares_per_thread_ = 1;
    std::vector<int> capacities_;            // rows of each member's buffer but the last's
    std::vector<std::vector<Level>> levels_;  // row buffers of each thread (levelsOf)
};

}  // namespace

std::unique_ptr<Kernel> makeRowBandChain(std::vector<BandMember> members) {
    return std::make_unique<RowBandChain>(std::move(members));
}

}  // namespace qel::tflite::kernels
