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
// genuine distances at or below it) and the score column (the false-accept rate). Four numbers
// per point, in the order of the configuration's "roc" list.
//
// The false-accept rate: from the smallest of the n impostor distances up, the share of them at
// or below the threshold. Below it no pair was seen, and the rate follows the tail of the
// lowest ones: log10 of the share k / n of the k-th smallest distance, fitted by least squares as
// a line in the distance over the lowest 300 (or all n), extended downwards; never below 1e-9
// (the score formula's floor, a score of 1) nor above the share at the smallest distance, and
// exactly 1e-9 at distance 0, so that identical templates score 1 and no point has a rate of 0.
// The last point below the smallest distance is raised where needed so that interpolating the
// score column (log10 of the rate) towards the next point gives that pair no better score than
// its share. A tail that does not rise is the line from 1e-9 at 0 to that share.
// Throws std::invalid_argument on an empty side, a count below 2 or a distance that is
// negative or not a number.
std::vector<double> rocTable(const std::vector<double>& genuine, const std::vector<double>& impostor, int count = 64);

// The blocks' form of a table: 64 points on the grid the blocks' check expects, thresholds
// `first` + i x step as fused multiply-adds in float with step = (`last` - `first`) / 63 in
// float, the last exactly `last`. Row 0 has the true-accept rate `first_tar` and row 63 is {last,
// 1, 1, `last_score`}; the false-accept rates are measured as rocTable's (below the smallest
// impostor distance the fitted tail, never below its floor, so row 0 is above 0), the
// true-accept rates kept between the end rows, and the score column is the object interface's
// fitted score of the false-accept rate (fitScoreColumn), between 0 and `last_score`: a score
// means the same rate on both interfaces. Throws as rocTable.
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
