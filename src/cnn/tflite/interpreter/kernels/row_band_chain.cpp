#include "cnn/tflite/interpreter/kernels/row_band_chain.h"

#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/aligned_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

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

namespace {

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
        shares_per_thread_ = 4;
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
        idle_levels_.clear();
    }

    void invoke(const NodeTensors& io) override {
        const RowWindow& last = windows_.back();
        const std::size_t total = static_cast<std::size_t>(last.images) * static_cast<std::size_t>(last.out_rows);
        if (total == 0) return;
        const std::size_t threads = static_cast<std::size_t>(io.threads());
        const std::size_t parts = std::min(threads > 1 ? threads * shares_per_thread_ : 1, total);
        const float* input = io.input(0).dataAs<float>();
        float* output = io.output(0).dataAs<float>();
        const auto run = [&](std::size_t part) {
            std::vector<Level> levels = takeLevels();
            const std::size_t begin = total * part / parts, end = total * (part + 1) / parts;
            for (std::size_t row = begin; row < end;) {
                const int image = static_cast<int>(row / static_cast<std::size_t>(last.out_rows));
                const std::size_t image_start = static_cast<std::size_t>(image) * static_cast<std::size_t>(last.out_rows);
                const std::size_t stop = std::min(end, image_start + static_cast<std::size_t>(last.out_rows));
                runImage(io, levels, image, input, output, static_cast<int>(row - image_start),
                         static_cast<int>(stop - image_start));
                row = stop;
            }
            giveLevels(std::move(levels));
        };
        if (parts == 1) return run(0);
        io.forEachRange(parts, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part) run(part);
        });
    }

private:
    // A set of row buffers for one share of the rows: one that a finished share gave back, or a
    // new one (a run makes no more sets than it has threads).
    std::vector<Level> takeLevels() {
        {
            std::lock_guard<std::mutex> guard(idle_lock_);
            if (!idle_levels_.empty()) {
                std::vector<Level> idle = std::move(idle_levels_.back());
                idle_levels_.pop_back();
                return idle;
            }
        }
        std::vector<Level> result(capacities_.size());
        for (std::size_t k = 0; k < result.size(); ++k)
            result[k].rows = cnn::kernels::alignedZeros(static_cast<std::size_t>(capacities_[k]) * windows_[k].out_row_values);
        return result;
    }

    void giveLevels(std::vector<Level> levels) {
        std::lock_guard<std::mutex> guard(idle_lock_);
        idle_levels_.push_back(std::move(levels));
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
        m.kernel->invokeRows(io.node(m.inputs, m.outputs), image, rows, first, end - first, out, begin, stop);
    }

    std::vector<BandMember> members_;
    std::vector<RowWindow> windows_;
    int band_rows_ = 1;
    std::size_t shares_per_thread_ = 1;
    std::vector<int> capacities_;            // rows of each member's buffer but the last's
    std::mutex idle_lock_;
    std::vector<std::vector<Level>> idle_levels_;  // row buffers that no share of a run holds
};

}  // namespace

std::unique_ptr<Kernel> makeRowBandChain(std::vector<BandMember> members) {
    return std::make_unique<RowBandChain>(std::move(members));
}

}  // namespace qel::tflite::kernels
