/*
 * Reads a TensorFlow.js graph model, a JSON text plus one binary weight file, into nodes and named
 * weights that can be looked up. The JSON gives the nodes with their attributes and a manifest of
 * weights; the binary data has no markers of its own, so the manifest's order and shapes alone
 * decide which bytes belong to which weight. Lookups by name throw when nothing matches, so
 * callers get a reference and never a null.
 */
#include "model_set/tfjs_graph.h"

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qel::tools::model_set {
namespace {

// Collects 6 bits per character and emits a byte once 8 are waiting. For "TWE=", T (19) and W (22)
// give 1238, whose upper 8 bits are 77, 'M', with 4 bits left; E (4) completes 97, 'a'. The
// padding ends the loop and the 2 spare bits are dropped.
std::string base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos) throw std::runtime_error("tfjs graph: a string attribute is not base64");
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// Keeps string, bool, integer list and string list attributes and ignores other kinds. An empty
// list leaves no entry under its key.
TfjsNode readNode(const nlohmann::json& j) {
    TfjsNode node;
    node.name = j.at("name").get<std::string>();
    node.op = j.at("op").get<std::string>();
    if (j.contains("input"))
        for (const auto& input : j.at("input")) node.inputs.push_back(input.get<std::string>());
    if (!j.contains("attr")) return node;
    for (const auto& [key, value] : j.at("attr").items()) {
        if (value.contains("s")) node.strings[key] = base64(value.at("s").get<std::string>());
        if (value.contains("b")) node.flags[key] = value.at("b").get<bool>();
        if (!value.contains("list")) continue;
        const auto& list = value.at("list");
        // The integers arrive as JSON strings, the usual JSON form of 64-bit protobuf numbers.
        if (list.contains("i"))
            for (const auto& i : list.at("i")) node.int_lists[key].push_back(std::stoll(i.get<std::string>()));
        if (list.contains("s"))
            for (const auto& s : list.at("s")) node.string_lists[key].push_back(base64(s.get<std::string>()));
    }
    return node;
}

}  // namespace

const TfjsNode& TfjsGraph::node(const std::string& name) const {
    for (const TfjsNode& n : nodes)
        if (n.name == name) return n;
    throw std::runtime_error("tfjs graph: no node '" + name + "'");
}

const TfjsWeight& TfjsGraph::weight(const std::string& name) const {
    const auto found = weights.find(name);
    if (found == weights.end()) throw std::runtime_error("tfjs graph: no weight '" + name + "'");
    return found->second;
}

TfjsGraph readTfjsGraph(const std::string& json, const std::vector<char>& weights) {
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
    // turns into this reader's own error.
    const nlohmann::json model = nlohmann::json::parse(json, nullptr, false);
    if (model.is_discarded() || !model.is_object() || !model.contains("modelTopology") ||
        !model.contains("weightsManifest"))
        throw std::runtime_error("tfjs graph: model.json is not a graph model");
    TfjsGraph graph;
    try {
        for (const auto& node : model.at("modelTopology").at("node")) graph.nodes.push_back(readNode(node));
        const auto& manifest = model.at("weightsManifest");
        // One running offset covers the whole buffer, which works for a single file only.
        if (manifest.size() != 1 || manifest.at(0).at("paths").size() != 1)
            throw std::runtime_error("tfjs graph: the weights must be one file");
        std::size_t offset = 0;
        for (const auto& entry : manifest.at(0).at("weights")) {
            // Quantized values take fewer bytes than the 4 per element counted here.
            if (entry.contains("quantization")) throw std::runtime_error("tfjs graph: quantized weights");
            TfjsWeight w;
            // Starts at 1 so that a scalar, whose shape is empty, takes one element.
            std::size_t count = 1;
            for (const auto& d : entry.at("shape")) {
                const int v = d.get<int>();
                if (v < 0 || v > (1 << 24)) throw std::runtime_error("tfjs graph: a weight has a bad dimension");
                w.shape.push_back(v);
                count *= static_cast<std::size_t>(v);
            }
            // The first test bounds `count`, so that `count * 4` in the second cannot wrap around.
            if (count > weights.size() / 4 || offset + count * 4 > weights.size())
                throw std::runtime_error("tfjs graph: the weight file is shorter than its manifest");
            const std::string dtype = entry.at("dtype").get<std::string>();
            if (dtype == "float32") {
                w.floats.resize(count);
                std::memcpy(w.floats.data(), weights.data() + offset, count * 4);
            } else if (dtype == "int32") {
                w.ints.resize(count);
                std::memcpy(w.ints.data(), weights.data() + offset, count * 4);
            } else {
                throw std::runtime_error("tfjs graph: weights of type " + dtype);
            }
            offset += count * 4;
            graph.weights[entry.at("name").get<std::string>()] = std::move(w);
        }
        // The sizes must add up exactly: shapes [2, 3] and [4] need 24 + 16 = 40 bytes. A surplus
        // means that manifest and file do not belong together.
        if (offset != weights.size()) throw std::runtime_error("tfjs graph: the weight file is longer than its manifest");
    } catch (const nlohmann::json::exception& e) {
        // Missing keys and wrong JSON types, including those met in readNode, become runtime_error
        // here; the errors thrown above with their own text pass through unchanged.
        throw std::runtime_error(std::string("tfjs graph: ") + e.what());
    }
    return graph;
}

}  // namespace qel::tools::model_set
