#pragma once
// Two ways of doing one job timed side by side on a machine whose speed drifts: each round
// times both, which goes first alternating, so that both meet the same speed. Medians of each
// side's wall times and of the rounds' ratios.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace test_support {

class PairedTiming {
public:
    template <class First, class Second>
    void round(First&& first, Second&& second) {
        const bool first_goes_first = first_ms_.size() % 2 == 0;
        if (!first_goes_first) second_ms_.push_back(wallMs(second));
        first_ms_.push_back(wallMs(first));
        if (first_goes_first) second_ms_.push_back(wallMs(second));
    }

    double firstMs() const { return median(first_ms_); }
    double secondMs() const { return median(second_ms_); }
    // The median over the rounds of the first's time over the second's.
    double firstOverSecond() const {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < first_ms_.size(); ++i) ratios.push_back(first_ms_[i] / second_ms_[i]);
        return median(ratios);
    }

private:
    template <class Job>
    static double wallMs(Job&& job) {
        const auto start = std::chrono::steady_clock::now();
        job();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }

    std::vector<double> first_ms_, second_ms_;
};

}  // namespace test_support
