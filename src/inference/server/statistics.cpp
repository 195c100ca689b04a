/*
 * Keeps labelled timing series behind one mutex; a ScopedTimer adds its measure from its
 * destructor, so leaving a scope by an exception is timed as well.
 */
#include "inference/server/statistics.h"

namespace qel::inference {

void StatisticsCollector::add(const std::string& label, double value) {
    std::lock_guard<std::mutex> guard(_lock);
    _series[label].push_back(value);
}

std::vector<double> StatisticsCollector::series(const std::string& label) const {
    std::lock_guard<std::mutex> guard(_lock);
    const auto found = _series.find(label);
    // The copy is made while the lock is held, so a later add cannot disturb the caller.
    return found == _series.end() ? std::vector<double>() : found->second;
}

ScopedTimer::ScopedTimer(std::shared_ptr<StatisticsCollector> collector, std::string label)
    : _collector(std::move(collector)), _label(std::move(label)), _start(std::chrono::steady_clock::now()) {}

ScopedTimer::~ScopedTimer() {
    if (!_collector) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - _start);
    try {
        // For example, 1234 microseconds are stored as 1.234. An exception must not escape a
        // destructor, hence the catch.
        _collector->add(_label, static_cast<double>(elapsed.count()) * 0.001);
    } catch (...) {
        // A measure that cannot be stored (out of memory) is dropped.
    }
}

}  // namespace qel::inference
