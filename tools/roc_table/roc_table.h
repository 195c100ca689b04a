#pragma once
// ROC tables of the recognition methods, made from measured template distances: distances of
// genuine pairs (two templates of one person) and of impostor pairs (two people).
#include <map>
#include <string>
#include <vector>

namespace qel::tools::roc_table {

// `count` points at thresholds evenly spaced from 0 to the largest distance (a whole-number
// step, or below 1 a decimal step of three significant digits, so the thresholds are exact in
// the configuration's text), each with the false-accept rate, the true-accept rate (share of
// genuine distances at or below it) and the score column (the false-accept rate). The
// false-accept rate is the share of the n impostor distances at or below the threshold, but
// never less than 3 / n (at most 1): where no impostor pair was accepted, the rate is only
// known to lie below that one-sided 95 % upper bound, so a table never claims a rate of 0 (nor
// a score of 1) that its pairs cannot show. Four numbers per point, in the order of the
// configuration's "roc" list. Throws std::invalid_argument on an empty side, a count below 2
// or a distance that is negative or not a number.
std::vector<double> rocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, int count = 64);

// The blocks' form of a table: 64 points on the grid the blocks' check expects, thresholds
// `first` + i x step as fused multiply-adds in float with step = (`last` - `first`) / 63 in
// float, the last exactly `last`. Row 0 is {first, 0, `first_tar`, 0} and row 63 {last, 1, 1,
// `last_score`}; the rows between are measured as rocTable's (far never below 3 / n, the score
// column the far), each column kept between its end rows. Throws as rocTable.
std::vector<double> blockRocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, float first,
                                  float last, double first_tar, double last_score);

// The "roc" line of a recognizer configuration (YAML) holding `table`.
std::string rocLine(const std::vector<double>& table);
// The same as an XML element, one point a line.
std::string rocXmlNode(const std::vector<double>& table);

// The recognition blocks' ROC file (conf/vultex/block_roc_tables.xml): a list "tables" of
// entries, each the method's name and its table as a "roc" node.
std::string blockRocTablesXml(const std::map<std::string, std::vector<double>>& tables);

}  // namespace qel::tools::roc_table
