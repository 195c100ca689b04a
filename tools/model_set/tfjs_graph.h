#pragma once
// A small reader of TensorFlow.js graph models (model.json and its weight file): the nodes
// with their inputs and attributes, and the float32 and int32 weights by name. Quantized
// weights and several weight files are refused.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::tools::model_set {

struct TfjsNode {
    std::string name, op;
    std::vector<std::string> inputs;
    std::map<std::string, std::string> strings;                   // string attributes, decoded
    std::map<std::string, std::vector<std::int64_t>> int_lists;   // list-of-int attributes
    std::map<std::string, std::vector<std::string>> string_lists; // list-of-string attributes, decoded
    std::map<std::string, bool> flags;                            // bool attributes
};

struct TfjsWeight {
    std::vector<int> shape;
    std::vector<float> floats;          // float32 weights
    std::vector<std::int32_t> ints;     // int32 weights
};

struct TfjsGraph {
    std::vector<TfjsNode> nodes;        // in the file's order, constants and placeholders included
    std::map<std::string, TfjsWeight> weights;

    const TfjsNode& node(const std::string& name) const;
    const TfjsWeight& weight(const std::string& name) const;
};

// `json` is the model.json text, `weights` the bytes of the one file it names.
TfjsGraph readTfjsGraph(const std::string& json, const std::vector<char>& weights);

}  // namespace qel::tools::model_set
