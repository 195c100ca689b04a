#pragma once
// Timing series by label, and the timer that adds one measure to them. Thread-safe.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::inference {

class StatisticsCollector {
public:
    void add(const std::string& label, double value);
    // A copy of the series of `label` (empty when there is none).
    std::vector<double> series(const std::string& label) const;

private:
    mutable std::mutex _lock;
    std::map<std::string, std::vector<double>> _series;
};

// Adds the milliseconds between construction and destruction under `label` (whole
// microseconds times 0.001); does nothing without a collector.
class ScopedTimer {
public:
    ScopedTimer(std::shared_ptr<StatisticsCollector> collector, std::string label);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::shared_ptr<StatisticsCollector> _collector;
    std::string _label;
    std::chrono::steady_clock::time_point _start;
};

}  // namespace qel::inference
