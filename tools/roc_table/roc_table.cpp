#include "roc_table/roc_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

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

}  // namespace

std::vector<double> rocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, int count) {
    if (count < 2) throw std::invalid_argument("rocTable: fewer than 2 points");
    const std::vector<double> g = checkedSorted(genuine), i = checkedSorted(impostor);
    const double largest = std::max(g.back(), i.back());
    const double step = thresholdStep(largest / (count - 1));
    const double least_far = std::min(1.0, 3.0 / static_cast<double>(i.size()));
    std::vector<double> table;
    for (int k = 0; k < count; ++k) {
        const double threshold = step * k;
        const double far = std::max(shareAtOrBelow(i, threshold), least_far);
        table.insert(table.end(), {threshold, far, shareAtOrBelow(g, threshold), far});
    }
    return table;
}

std::vector<double> blockRocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, float first,
                                  float last, double first_tar, double last_score) {
    constexpr int kPoints = 64;
    const std::vector<double> g = checkedSorted(genuine), i = checkedSorted(impostor);
    const double least_far = std::min(1.0, 3.0 / static_cast<double>(i.size()));
    const float step = (last - first) / static_cast<float>(kPoints - 1);
    std::vector<double> table;
    for (int k = 0; k < kPoints; ++k) {
        const float threshold = k == kPoints - 1 ? last : std::fma(static_cast<float>(k), step, first);
        if (k == 0) {
            table.insert(table.end(), {threshold, 0.0, first_tar, 0.0});
        } else if (k == kPoints - 1) {
            table.insert(table.end(), {threshold, 1.0, 1.0, last_score});
        } else {
            const double far = std::max(shareAtOrBelow(i, threshold), least_far);
            const double tar = std::clamp(shareAtOrBelow(g, threshold), first_tar, 1.0);
            table.insert(table.end(), {threshold, far, tar, std::min(far, last_score)});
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
