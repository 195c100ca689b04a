#pragma once
// Two ways of doing one job timed side by side on a machine whose speed drifts: each round
// times both, which goes first alternating, so that both meet the same speed. Medians of each
// side's wall times and of the rounds' ratios; the same of the calling thread's processor times,
// which leave out the time other processes hold the core (a loaded machine).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace test_support {

class PairedTiming {
public:
    template <class First, class Second>
    void round(First&& first, Second&& second) {
        const bool first_goes_first = first_.wall.size() % 2 == 0;
        if (!first_goes_first) second_.time(second);
        first_.time(first);
        if (first_goes_first) second_.time(second);
    }

    double firstMs() const { return median(first_.wall); }
    double secondMs() const { return median(second_.wall); }
    // The median over the rounds of the first's time over the second's.
    double firstOverSecond() const { return medianRatio(first_.wall, second_.wall); }
    // The same of the calling thread's processor times.
    double firstCpuMs() const { return median(first_.cpu); }
    double secondCpuMs() const { return median(second_.cpu); }
    double firstOverSecondCpu() const { return medianRatio(first_.cpu, second_.cpu); }

private:
    struct Side {
        std::vector<double> wall, cpu;

        template <class Job>
        void time(Job&& job) {
            const double cpu_start = threadCpuMs();
            const auto start = std::chrono::steady_clock::now();
            job();
            wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(threadCpuMs() - cpu_start);
        }
    };

    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
    static double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
        return median(ratios);
    }

    Side first_, second_;
};

}  // namespace test_support
