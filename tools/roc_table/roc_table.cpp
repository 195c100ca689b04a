#include "roc_table/roc_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "recognizer/roc_curve.h"

namespace qel::tools::roc_table {
namespace {

// Share of `sorted` at or below `threshold`.
double shareAtOrBelow(const std::vector<double>& sorted, double threshold) {
    const auto end = std::upper_bound(sorted.begin(), sorted.end(), threshold);
    return static_cast<double>(end - sorted.begin()) / static_cast<double>(sorted.size());
}

std::vector<double> checkedSorted(std::vector<double> distances) {
    if (distances.empty()) throw std::invalid_argument("rocTable: no distances");
    for (double d : distances)
        if (!(d >= 0)) throw std::invalid_argument("rocTable: a distance is negative or not a number");
    std::sort(distances.begin(), distances.end());
    return distances;
}

// The least step at or above `wanted` that the text holds exactly: a whole number from 1 up,
// below 1 a decimal of three significant digits.
double thresholdStep(double wanted) {
    if (wanted >= 1) return std::ceil(wanted);
    if (!(wanted > 0)) return 1;
    const double unit = std::pow(10.0, std::floor(std::log10(wanted)) - 2);
    return std::ceil(wanted / unit - 1e-9) * unit;
}

constexpr double kLeastFar = 1e-9;       // the score formula's floor
constexpr std::size_t kTailPairs = 300;  // the lowest impostor distances the tail is fitted to

// log10 of the false-accept rate as a line in the distance below the smallest of the sorted
// impostor distances `sorted`: least squares of log10 (k / n) on the k-th smallest distance,
// k = 1 to 300; a line that does not rise becomes the line from the floor at 0 to the share at
// the smallest distance.
struct Tail {
    double intercept, slope;
};
Tail fitTail(const std::vector<double>& sorted) {
    const double n = static_cast<double>(sorted.size());
    const std::size_t pairs = std::min(kTailPairs, sorted.size());
    const auto logShare = [n](std::size_t k) { return std::log10(static_cast<double>(k + 1) / n); };
    double mean_d = 0, mean_log = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        mean_d += sorted[k];
        mean_log += logShare(k);
    }
    mean_d /= static_cast<double>(pairs);
    mean_log /= static_cast<double>(pairs);
    double covariance = 0, variance = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        covariance += (sorted[k] - mean_d) * (logShare(k) - mean_log);
        variance += (sorted[k] - mean_d) * (sorted[k] - mean_d);
    }
    const double slope = variance > 0 ? covariance / variance : 0;
    if (slope > 0 || !(sorted.front() > 0)) return {mean_log - slope * mean_d, slope};
    const double floor = std::log10(kLeastFar);
    return {floor, (std::log10(shareAtOrBelow(sorted, sorted.front())) - floor) / sorted.front()};
}

// The false-accept rates at `thresholds` (rising) of the sorted impostor distances `sorted`.
std::vector<double> farColumn(const std::vector<double>& sorted, const std::vector<double>& thresholds) {
    const double smallest = sorted.front(), least_share = shareAtOrBelow(sorted, smallest);
    const Tail line = fitTail(sorted);
    const auto tail = [&](double t) {
        return t > 0 ? std::clamp(std::pow(10.0, line.intercept + line.slope * t), kLeastFar, least_share) : kLeastFar;
    };
    std::vector<double> far;
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        const double t = thresholds[k];
        if (t >= smallest) {
            far.push_back(shareAtOrBelow(sorted, t));
        } else if (k + 1 < thresholds.size() && thresholds[k + 1] >= smallest) {
            // The last point below the smallest distance: high enough that the log-scale
            // interpolation towards the next point gives that pair no less than its share.
            const double next = shareAtOrBelow(sorted, thresholds[k + 1]);
            const double w = (smallest - t) / (thresholds[k + 1] - t);
            const double needed = w < 1 ? (std::log10(least_share) - w * std::log10(next)) / (1 - w) : -HUGE_VAL;
            far.push_back(std::clamp(std::max(tail(t), std::pow(10.0, needed)), kLeastFar, least_share));
        } else {
            far.push_back(tail(t));
        }
    }
    return far;
}

}  // namespace

std::vector<double> rocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, int count) {
    if (count < 2) throw std::invalid_argument("rocTable: fewer than 2 points");
    const std::vector<double> g = checkedSorted(genuine), i = checkedSorted(impostor);
    const double largest = std::max(g.back(), i.back());
    const double step = thresholdStep(largest / (count - 1));
    std::vector<double> thresholds;
    for (int k = 0; k < count; ++k) thresholds.push_back(step * k);
    const std::vector<double> far = farColumn(i, thresholds);
    std::vector<double> table;
    for (int k = 0; k < count; ++k) {
        const auto at = static_cast<std::size_t>(k);
        table.insert(table.end(), {thresholds[at], far[at], shareAtOrBelow(g, thresholds[at]), far[at]});
    }
    return table;
}

std::vector<double> blockRocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, float first,
                                  float last, double first_tar, double last_score) {
    constexpr int kPoints = 64;
    const std::vector<double> g = checkedSorted(genuine), i = checkedSorted(impostor);
    const float step = (last - first) / static_cast<float>(kPoints - 1);
    std::vector<double> thresholds;
    for (int k = 0; k < kPoints; ++k)
        thresholds.push_back(k == kPoints - 1 ? last : std::fma(static_cast<float>(k), step, first));
    const std::vector<double> far = farColumn(i, thresholds);
    // The score column of the object interface's fitted scores, kept below the last row's.
    const auto scoreColumn = [last_score](double rate) {
        return std::clamp(murn::vultex::util::fitScoreColumn(rate), 0.0, last_score);
    };
    std::vector<double> table;
    for (int k = 0; k < kPoints; ++k) {
        const auto at = static_cast<std::size_t>(k);
        if (k == kPoints - 1) {
            table.insert(table.end(), {thresholds[at], 1.0, 1.0, last_score});
        } else {
            const double tar = k == 0 ? first_tar : std::clamp(shareAtOrBelow(g, thresholds[at]), first_tar, 1.0);
            table.insert(table.end(), {thresholds[at], far[at], tar, scoreColumn(far[at])});
        }
    }
    return table;
}

std::string rocXmlNode(const std::vector<double>& table) {
    std::string node = "<roc>";
    char number[32];
    for (std::size_t k = 0; k < table.size(); ++k) {
        std::snprintf(number, sizeof number, "%s%.9g", k % 4 ? " " : "\n    ", table[k]);
        node += number;
    }
    return node + "</roc>";
}

std::string rocLine(const std::vector<double>& table) {
    std::string line = "roc: [";
    char number[32];
    for (std::size_t k = 0; k < table.size(); ++k) {
        std::snprintf(number, sizeof number, "%s%.9g", k ? ", " : "", table[k]);
        line += number;
    }
    return line + "]\n";
}

std::string blockRocTablesXml(const std::map<std::string, std::vector<double>>& tables) {
    std::string text = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<tables>\n";
    for (const auto& [method, table] : tables) {
        text += "  <_>\n    <method>\"" + method + "\"</method>\n    " + rocXmlNode(table) + "</_>\n";
    }
    return text + "</tables>\n</opencv_storage>\n";
}

}  // namespace qel::tools::roc_table
