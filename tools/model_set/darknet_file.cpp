/*
 * Turns a network text and its raw weights into an ONNX model in a single walk over the sections.
 * readDarknetCfg splits the text, then Converter's constructor appends graph nodes section by
 * section and records one Output per section, so that route and shortcut can refer back by index.
 * WeightReader hands out floats during the same walk, which makes the section order the reading
 * order of the weights. A yolo section only leaves a Head behind; bytes() later adds the decoding
 * nodes and joins the rows. Without weights the same walk runs on zeros and yields just the shape.
 */
#include "model_set/darknet_file.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <onnx/onnx_pb.h>

#include "model_set/onnx_edit.h"
#include "model_set/onnx_layers.h"

namespace qel::tools::model_set {

namespace {

// Carriage returns count as blanks, so a text with CRLF line ends reads like one with LF. The
// early return is needed because substr would throw on a start of npos.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Being noreturn lets callers use a looked-up pointer right after the check, and lets integerOf
// end without a return value.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("darknet network: " + what); }

// The values of one section, read with their defaults; every key must be one the converter knows.
class Section {
public:
    // The two keys added here are accepted in sections of any type; a key outside the completed
    // list stops the conversion. The members are set before the body runs, so where() can already
    // be used in the message.
    Section(const DarknetSection& section, int index, std::vector<std::string> known) : s(section), index(index) {
        known.insert(known.end(), {"batch_normalize", "activation"});
        for (const auto& [key, value] : s.values) {
            bool listed = false;
            for (const std::string& k : known) listed = listed || k == key;
            if (!listed) refuse(where() + " has the setting '" + key + "', which is not converted");
        }
    }

    // The pointer leads into the section's own values and is null when the key is absent. Of a
    // repeated key the first entry wins.
    const std::string* find(const std::string& key) const {
        for (const auto& [k, v] : s.values)
            if (k == key) return &v;
        return nullptr;
    }
    // The whole value must be consumed: "3x" leaves used at 1 against a size of 2 and is refused,
    // and an empty or overflowing value makes stoi throw, which leaves used at 0. The fallback
    // applies to an absent key, not to an unreadable one.
    int integer(const std::string& key, int fallback) const {
        const std::string* v = find(key);
        if (!v) return fallback;
        std::size_t used = 0;
        int value = 0;
        try {
            value = std::stoi(*v, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != v->size()) refuse(where() + ": '" + key + "' is not a whole number");
        return value;
    }
    // Unlike integer() this has no fallback, so the key is required. Blanks around items are
    // dropped, "1,,2" is refused for its empty item, and an empty value gives an empty list.
    std::vector<int> integers(const std::string& key) const {
        const std::string* v = find(key);
        if (!v) refuse(where() + " has no '" + key + "'");
        std::vector<int> values;
        std::stringstream in(*v);
        for (std::string item; std::getline(in, item, ',');) {
            item = trimmed(item);
            std::size_t used = 0;
            try {
                values.push_back(std::stoi(item, &used));
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != item.size()) refuse(where() + ": '" + key + "' is not a list of whole numbers");
        }
        return values;
    }
    std::string text(const std::string& key, const std::string& fallback) const {
        const std::string* v = find(key);
        return v ? *v : fallback;
    }
    // The index counts [net] as section 0, so it is one higher than the layer number that route
    // and shortcut use.
    std::string where() const { return "section " + std::to_string(index) + " [" + s.type + "]"; }

private:
    // Held by reference: the parsed sections must outlive this object.
    const DarknetSection& s;
    int index;
};

// The floats of a .weights file after its header, taken in order.
class WeightReader {
public:
    // The header is three 32-bit version numbers and the image counter, 20 bytes in the wide form
    // and 16 in the other. Choosing the wrong width would shift the floats that follow by four
    // bytes. Version 0.1 gives 0 * 10 + 1 = 1 and is narrow, 0.2 gives 2 and is wide.
    explicit WeightReader(const std::vector<char>& bytes) : bytes(bytes) {
        std::int32_t version[3];
        take(version, sizeof(version));
        // Files of version 0.2 and later count the images seen in 64 bits, older ones in 32.
        const bool wide = version[0] * 10 + version[1] >= 2 && version[0] < 1000 && version[1] < 1000;
        std::uint64_t seen = 0;
        // The counter is read just to move past it; its value is not used.
        take(&seen, wide ? 8 : 4);
    }
    // The values come from the current position, so calls must follow the order in which the file
    // stores them. NaN and infinity are refused here, before they can be folded into other
    // weights.
    std::vector<float> floats(std::size_t count) {
        std::vector<float> values(count);
        take(values.data(), count * sizeof(float));
        for (const float v : values)
            if (!std::isfinite(v)) refuse("the weights file holds a value that is not finite");
        return values;
    }
    // Called after the last section. Bytes left over mean that the text and the weights describe
    // different networks, even if every read so far succeeded.
    void requireEnd() const {
        if (at != bytes.size())
            refuse("the weights file has " + std::to_string(bytes.size() - at) + " bytes more than the network reads");
    }

private:
    // The test subtracts instead of adding because at never exceeds the size, so the difference
    // cannot wrap, while at + count could.
    void take(void* out, std::size_t count) {
        if (bytes.size() - at < count) refuse("the weights file is shorter than the network");
        std::memcpy(out, bytes.data() + at, count);
        at += count;
    }
    // Not a copy: the caller's bytes must stay alive while sections are being converted.
    const std::vector<char>& bytes;
    std::size_t at = 0;
};

// A value of the graph with its channels and size.
struct Output {
    // Name of the graph value to read. For a section that adds no node, such as dropout, it is the
    // name of an earlier value.
    std::string name;
    int channels = 0, height = 0, width = 0;
};

// What a yolo section leaves for decode(): the raw value to read and how to interpret it. Height
// and width count grid cells, not pixels.
struct Head {
    std::string input;
    int height, width, classes;
    std::vector<float> anchors;  // (width, height) in input pixels per anchor of the head
};

// After construction the layers are in the graph and the heads are known, but nothing is decoded
// yet. That state is enough for rowCount(); bytes() completes the model.
class Converter {
public:
    Converter(const std::vector<DarknetSection>& sections, const std::vector<char>* weights, YoloRows rows)
        : rows(rows) {
        // Stays null when only the shape is wanted; convolution() then fills in zeros and reads
        // nothing.
        if (weights) reader = std::make_unique<WeightReader>(*weights);
        if (sections.empty() || (sections[0].type != "net" && sections[0].type != "network"))
            refuse("the text does not begin with [net]");
        width = integerOf(sections[0], "width");
        height = integerOf(sections[0], "height");
        channels = integerOf(sections[0], "channels");
        if (width < 1 || height < 1 || channels < 1 || width > 8192 || height > 8192 || channels > 64)
            refuse("[net] has an input size out of range");
        // The node forms used below depend on this opset: at 13 Slice takes its bounds as inputs,
        // while ReduceMax still takes its axes as an attribute.
        model.set_ir_version(7);
        model.add_opset_import()->set_version(13);
        graph = model.mutable_graph();
        graph->set_name("darknet");
        std::string input = "input";
        // The first layer then reads the scaled value, so a pixel of 255 reaches it as 1. The
        // graph's input keeps the name "input" in both modes.
        if (rows == YoloRows::kObjects) {
            addFloatInitializer(*graph, "input_scale", {1}, {1.0f / 255.0f});
            addNode(*graph, "Mul", {"input", "input_scale"}, "input_scaled");
            input = "input_scaled";
        }
        // The network input stands in as the value before layer 0. It is not put into outputs, so
        // a route cannot name it.
        previous = {input, channels, height, width};
        // Layer numbers leave out [net]: section 1 is layer 0, which is what absolute references
        // in the text count from.
        for (std::size_t i = 1; i < sections.size(); ++i) layer(sections[i], int(i) - 1);
        if (reader) reader->requireEnd();
        if (heads.empty()) refuse("the network has no [yolo] head");
    }

    // Adds nodes to the graph, so it may run once per converter; a second call would define the
    // same names again. With three anchors, heads of 10 x 10 and 20 x 20 cells give 300 + 1200 =
    // 1500 rows.
    std::string bytes() {
        std::vector<std::string> parts;
        int total = 0;
        for (std::size_t h = 0; h < heads.size(); ++h) {
            parts.push_back(decode(heads[h], "head" + std::to_string(h)));
            total += int(heads[h].anchors.size() / 2) * heads[h].height * heads[h].width;
        }
        addAttribute(addNode(*graph, "Concat", parts, "rows"), "axis", onnx::AttributeProto::INT)->set_i(1);
        setInputAndOutput(*graph, "input", {1, channels, height, width}, "rows", {1, total, 6});
        return deterministicBytes(model);
    }

    // Must use the same formula as the total in bytes(), since callers size their buffers by the
    // shape without building the decoding nodes.
    int rowCount() const {
        int total = 0;
        for (const Head& h : heads) total += int(h.anchors.size() / 2) * h.height * h.width;
        return total;
    }
    int width = 0, height = 0, channels = 0;

private:
    // [net] is read here and not through Section, whose key check would refuse the training
    // settings it usually carries.
    static int integerOf(const DarknetSection& section, const std::string& key) {
        for (const auto& [k, v] : section.values)
            if (k == key) {
                try {
                    return std::stoi(v);
                } catch (const std::exception&) {
                    break;
                }
            }
        refuse("[" + section.type + "] has no whole number '" + key + "'");
    }

    // Negative numbers count back from the current layer: at layer 10, -4 means layer 6, while 8
    // means layer 8 itself. At this point outputs holds exactly index entries, so the range check
    // also bounds the access. The reference lasts until layer() appends its result.
    const Output& layerAt(int relative_or_absolute, int index, const Section& s) const {
        const int at = relative_or_absolute < 0 ? index + relative_or_absolute : relative_or_absolute;
        if (at < 0 || at >= index) refuse(s.where() + " refers to a layer that is not before it");
        return outputs[std::size_t(at)];
    }

    void layer(const DarknetSection& section, int index) {
        const std::string name = "l" + std::to_string(index);
        // Starts as a copy of the previous value; a branch changes just the parts that differ.
        Output out = previous;
        out.name = name;
        if (section.type == "convolutional") {
            const Section s(section, index + 1, {"filters", "size", "stride", "pad", "padding", "groups"});
            out = convolution(s, name);
        } else if (section.type == "maxpool") {
            const Section s(section, index + 1, {"size", "stride", "padding"});
            // Size falls back to the stride and padding to size - 1, the amount that keeps the
            // picture's size at stride 1.
            const int stride = s.integer("stride", 1), size = s.integer("size", stride);
            const int padding = s.integer("padding", size - 1);
            if (stride != 1 || size < 1 || size % 2 == 0 || padding != size - 1)
                refuse(s.where() + " is not a stride-1 pooling of odd size with same padding");
            // An odd size makes the padding even, so both sides get the same: size 5 has padding
            // 4, split 2 and 2. Height and width stay as copied from the previous value.
            const int before = padding / 2, after = padding - before;
            onnx::NodeProto& pool = addNode(*graph, "MaxPool", {previous.name}, name);
            setWindow(pool, {before, before, after, after}, stride, size);
        } else if (section.type == "route") {
            const Section s(section, index + 1, {"layers"});
            std::vector<std::string> parts;
            out.channels = 0;
            for (const int l : s.integers("layers")) {
                const Output& from = layerAt(l, index, s);
                // The first layer sets the size; later ones must match it, as a Concat over
                // channels needs equal height and width.
                if (!parts.empty() && (from.height != out.height || from.width != out.width))
                    refuse(s.where() + " joins layers of different sizes");
                out.height = from.height;
                out.width = from.width;
                out.channels += from.channels;
                parts.push_back(from.name);
            }
            if (parts.size() == 1) {
                // A route to one layer adds no node: its result is that layer's value under its
                // existing name.
                out.name = parts[0];
            } else {
                addAttribute(addNode(*graph, "Concat", parts, name), "axis", onnx::AttributeProto::INT)->set_i(1);
            }
        } else if (section.type == "shortcut") {
            const Section s(section, index + 1, {"from"});
            if (s.text("activation", "linear") != "linear") refuse(s.where() + " has an activation other than linear");
            const Output& from = layerAt(s.integer("from", 0), index, s);
            // Checked here because ONNX Add broadcasts: a one-channel value would be added to many
            // channels without an error.
            if (from.channels != previous.channels || from.height != previous.height || from.width != previous.width)
                refuse(s.where() + " adds layers of different shapes");
            addNode(*graph, "Add", {previous.name, from.name}, name);
        } else if (section.type == "upsample") {
            const Section s(section, index + 1, {"stride"});
            const int stride = s.integer("stride", 2);
            if (stride < 1 || stride > 16) refuse(s.where() + " has a stride out of range");
            addFloatInitializer(*graph, name + "_scales", {4}, {1, 1, float(stride), float(stride)});
            // The empty second name leaves out the optional region input, so that the scales land
            // in third place.
            onnx::NodeProto& resize = addNode(*graph, "Resize", {previous.name, "", name + "_scales"}, name);
            addAttribute(resize, "mode", onnx::AttributeProto::STRING)->set_s("nearest");
            // Together with "floor" below, output pixel x reads input pixel floor(x / stride): at
            // stride 2, pixels 0 and 1 read 0, and 2 and 3 read 1. This repeats pixels without any
            // half-pixel shift.
            addAttribute(resize, "coordinate_transformation_mode", onnx::AttributeProto::STRING)->set_s("asymmetric");
            addAttribute(resize, "nearest_mode", onnx::AttributeProto::STRING)->set_s("floor");
            out.height *= stride;
            out.width *= stride;
        } else if (section.type == "dropout") {
            const Section s(section, index + 1, {"probability"});
            out.name = previous.name;
        } else if (section.type == "yolo") {
            // The long list lets training and suppression settings through; yolo() reads only
            // mask, anchors, classes and scale_x_y.
            yolo(Section(section, index + 1,
                         {"mask", "anchors", "classes", "num", "jitter", "ignore_thresh", "truth_thresh", "random",
                          "scale_x_y", "iou_thresh", "cls_normalizer", "iou_normalizer", "iou_loss", "nms_kind",
                          "beta_nms"}));
            out.name = previous.name;
        } else {
            refuse("section " + std::to_string(index + 1) + " [" + section.type + "] is not converted");
        }
        // One entry per section, also for those that add no node; skipping one would shift the
        // layer numbers of later references.
        outputs.push_back(out);
        previous = out;
    }

    Output convolution(const Section& s, const std::string& name) {
        // These reads come before any weights are taken, so a refused setting leaves the reader
        // untouched.
        const int filters = s.integer("filters", 1), size = s.integer("size", 1), stride = s.integer("stride", 1);
        const int groups = s.integer("groups", 1);
        // An explicit padding wins over the pad flag, which stands for half the kernel: size 3
        // gives 1, size 5 gives 2.
        const int padding = s.find("padding") ? s.integer("padding", 0) : (s.integer("pad", 0) ? size / 2 : 0);
        const bool normalized = s.integer("batch_normalize", 0) != 0;
        // An absent activation reads as logistic, which is refused below, so a section has to name
        // leaky or linear.
        const std::string activation = s.text("activation", "logistic");
        if (filters < 1 || size < 1 || stride < 1 || groups < 1 || padding < 0 || filters > 4096 || size > 15 ||
            stride > 8 || padding > size)
            refuse(s.where() + " has settings out of range");
        if (previous.channels % groups != 0 || filters % groups != 0)
            refuse(s.where() + " has groups that do not divide its channels");
        if (activation != "leaky" && activation != "linear") refuse(s.where() + " has the activation " + activation);
        // Side 320 with size 3, stride 2 and padding 1 gives (320 + 2 - 3) / 2 + 1 = 160, the
        // division rounding down.
        Output out{name, filters, (previous.height + 2 * padding - size) / stride + 1,
                   (previous.width + 2 * padding - size) / stride + 1};
        if (out.height < 1 || out.width < 1) refuse(s.where() + " leaves no pixel");
        // A depthwise layer of 64 channels in 64 groups with size 3 has 1 * 9 = 9 weights per
        // filter.
        const std::size_t per_filter = std::size_t(previous.channels / groups) * std::size_t(size * size);
        std::vector<float> biases, weights;
        if (reader) {
            // The file stores biases first, then scales, means and variances if normalised, and
            // the weights last. Changing the order of these calls would give floats the wrong
            // meaning without any error.
            biases = reader->floats(std::size_t(filters));
            if (normalized) {
                const std::vector<float> scales = reader->floats(std::size_t(filters));
                const std::vector<float> means = reader->floats(std::size_t(filters));
                const std::vector<float> variances = reader->floats(std::size_t(filters));
                weights = reader->floats(std::size_t(filters) * per_filter);
                for (std::size_t f = 0; f < std::size_t(filters); ++f) {
                    if (variances[f] < 0) refuse(s.where() + " has a negative variance");
                    // (x - mean) / sqrt(variance + 1e-6).
                    const double factor = double(scales[f]) / std::sqrt(double(variances[f]) + 1e-6);
                    for (std::size_t k = 0; k < per_filter; ++k)
                        weights[f * per_filter + k] = float(double(weights[f * per_filter + k]) * factor);
                    // The mean's share moves into the bias, so no normalisation node is needed.
                    // With scale 2, variance 4, mean 3 and bias 0.5 the factor is about 1 and the
                    // new bias about -2.5.
                    biases[f] = float(double(biases[f]) - double(means[f]) * factor);
                }
            } else {
                weights = reader->floats(std::size_t(filters) * per_filter);
            }
        } else {
            biases.assign(std::size_t(filters), 0.0f);
            weights.assign(std::size_t(filters) * per_filter, 0.0f);
        }
        // The dimensions are filter, input channel, row, column, which is the order the floats
        // were read in, so nothing is rearranged.
        addFloatInitializer(*graph, name + "_w", {filters, previous.channels / groups, size, size}, weights);
        addFloatInitializer(*graph, name + "_b", {filters}, biases);
        // Later sections look for the plain layer name, so it must belong to the last node: the
        // LeakyRelu if there is one, otherwise the Conv.
        const std::string convolved = activation == "leaky" ? name + "_conv" : name;
        onnx::NodeProto& conv = addNode(*graph, "Conv", {previous.name, name + "_w", name + "_b"}, convolved);
        setWindow(conv, {padding, padding, padding, padding}, stride, size);
        addAttribute(conv, "group", onnx::AttributeProto::INT)->set_i(groups);
        if (activation == "leaky")
            addAttribute(addNode(*graph, "LeakyRelu", {convolved}, name), "alpha", onnx::AttributeProto::FLOAT)
                ->set_f(0.1f);
        return out;
    }

    void yolo(const Section& s) {
        // decode() has no term for scaled centres, so any factor other than 1 would give wrong
        // boxes.
        if (std::abs(std::stod(s.text("scale_x_y", "1")) - 1.0) > 0) refuse(s.where() + " scales its centres");
        const std::vector<int> mask = s.integers("mask"), anchors = s.integers("anchors");
        const int classes = s.integer("classes", 20);
        if (classes < 1 || classes > 1000 || mask.empty() || anchors.size() % 2 != 0)
            refuse(s.where() + " has settings out of range");
        // An anchor takes four box values, one objectness and the classes: three masks with 80
        // classes need 3 * 85 = 255 channels.
        if (previous.channels != int(mask.size()) * (5 + classes))
            refuse(s.where() + " does not follow a layer of " + std::to_string(mask.size() * std::size_t(5 + classes)) +
                   " channels");
        Head head{previous.name, previous.height, previous.width, classes, {}};
        for (const int m : mask) {
            // The list holds width and height in pairs, so mask 3 picks entries 6 and 7; the test
            // is on the second of the two.
            if (m < 0 || std::size_t(2 * m + 1) >= anchors.size()) refuse(s.where() + " masks an anchor it lacks");
            head.anchors.push_back(float(anchors[std::size_t(2 * m)]));
            head.anchors.push_back(float(anchors[std::size_t(2 * m + 1)]));
        }
        heads.push_back(head);
    }

    // The rows of one head, [1, anchors x cells, 6].
    std::string decode(const Head& head, const std::string& p) {
        const auto anchors = std::int64_t(head.anchors.size() / 2);
        const std::int64_t cells = std::int64_t(head.height) * head.width, length = 5 + head.classes;
        // Splits the channel axis by anchor and flattens the grid: 255 x 10 x 10 becomes [1, 3,
        // 85, 100]. Axis 2 then holds the values of one anchor and cell.
        addIntInitializer(*graph, p + "_shape", {1, anchors, length, cells});
        addNode(*graph, "Reshape", {head.input, p + "_shape"}, p + "_values");
        const auto slice = [&](std::int64_t begin, std::int64_t end, const std::string& out) {
            addIntInitializer(*graph, out + "_starts", {begin});
            addIntInitializer(*graph, out + "_ends", {end});
            addIntInitializer(*graph, out + "_axes", {2});
            addNode(*graph, "Slice", {p + "_values", out + "_starts", out + "_ends", out + "_axes"}, out);
        };
        // Centres: (cell + sigmoid) times the cell's size in input pixels.
        std::vector<float> grid(std::size_t(2 * cells));
        for (std::int64_t c = 0; c < cells; ++c) {
            // The first half holds columns, the second half rows: on a grid 10 wide, cell 23 has
            // column 3 and row 2.
            grid[std::size_t(c)] = float(c % head.width);
            grid[std::size_t(cells + c)] = float(c / head.width);
        }
        addFloatInitializer(*graph, p + "_grid", {1, 1, 2, cells}, grid);
        // Input pixels per cell, 32 for an input of 320 on a grid of 10. A sigmoid of 0.5 in
        // column 3 then gives a centre at 3.5 * 32 = 112.
        addFloatInitializer(*graph, p + "_cell", {1, 1, 2, 1},
                            {float(width) / float(head.width), float(height) / float(head.height)});
        addFloatInitializer(*graph, p + "_anchors", {1, anchors, 2, 1}, head.anchors);
        slice(0, 2, p + "_xy_raw");
        addNode(*graph, "Sigmoid", {p + "_xy_raw"}, p + "_xy_offsets");
        addNode(*graph, "Add", {p + "_xy_offsets", p + "_grid"}, p + "_xy_cells");
        addNode(*graph, "Mul", {p + "_xy_cells", p + "_cell"}, p + "_xy");
        slice(2, 4, p + "_wh_raw");
        addNode(*graph, "Exp", {p + "_wh_raw"}, p + "_wh_factors");
        // A raw value of 0 gives exactly the anchor's size, as its exponential is 1.
        addNode(*graph, "Mul", {p + "_wh_factors", p + "_anchors"}, p + "_wh");
        slice(4, 5, p + "_objectness_raw");
        addNode(*graph, "Sigmoid", {p + "_objectness_raw"}, p + "_objectness");
        std::vector<std::string> columns;
        if (rows == YoloRows::kBody) {
            slice(5, 6, p + "_class_raw");
            addNode(*graph, "Sigmoid", {p + "_class_raw"}, p + "_class");
            addNode(*graph, "Mul", {p + "_objectness", p + "_class"}, p + "_score");
            // Two centres, two sizes, the score and the objectness make the six columns that the
            // final reshape counts on.
            columns = {p + "_xy", p + "_wh", p + "_score", p + "_objectness"};
        } else {
            slice(5, length, p + "_classes_raw");
            addNode(*graph, "Sigmoid", {p + "_classes_raw"}, p + "_classes");
            onnx::NodeProto& best = addNode(*graph, "ReduceMax", {p + "_classes"}, p + "_best");
            setInts(best, "axes", {2});
            addAttribute(best, "keepdims", onnx::AttributeProto::INT)->set_i(1);
            // Ties go to the first class because select_last_index keeps its default of 0.
            onnx::NodeProto& index = addNode(*graph, "ArgMax", {p + "_classes"}, p + "_index");
            addAttribute(index, "axis", onnx::AttributeProto::INT)->set_i(2);
            addAttribute(index, "keepdims", onnx::AttributeProto::INT)->set_i(1);
            // ArgMax yields int64, and Concat needs its inputs to be of one type.
            addAttribute(addNode(*graph, "Cast", {p + "_index"}, p + "_class"), "to", onnx::AttributeProto::INT)
                ->set_i(onnx::TensorProto::FLOAT);
            addNode(*graph, "Mul", {p + "_objectness", p + "_best"}, p + "_score");
            addFloatInitializer(*graph, p + "_half", {1}, {0.5f});
            addNode(*graph, "Mul", {p + "_wh", p + "_half"}, p + "_half_wh");
            addNode(*graph, "Sub", {p + "_xy", p + "_half_wh"}, p + "_corner1");
            addNode(*graph, "Add", {p + "_xy", p + "_half_wh"}, p + "_corner2");
            columns = {p + "_corner1", p + "_corner2", p + "_score", p + "_class"};
        }
        addAttribute(addNode(*graph, "Concat", columns, p + "_columns"), "axis", onnx::AttributeProto::INT)->set_i(2);
        // Puts the six columns last. Reshaping [1, anchors, 6, cells] directly would fill a row
        // with six cells of the same column.
        setInts(addNode(*graph, "Transpose", {p + "_columns"}, p + "_cells"), "perm", {0, 1, 3, 2});
        addIntInitializer(*graph, p + "_rows_shape", {1, anchors * cells, 6});
        addNode(*graph, "Reshape", {p + "_cells", p + "_rows_shape"}, p + "_rows");
        return p + "_rows";
    }

    YoloRows rows;
    std::unique_ptr<WeightReader> reader;
    onnx::ModelProto model;
    // Points into model, which owns the graph.
    onnx::GraphProto* graph = nullptr;
    Output previous;
    std::vector<Output> outputs;
    std::vector<Head> heads;
};

}  // namespace

std::vector<DarknetSection> readDarknetCfg(const std::string& text) {
    std::vector<DarknetSection> sections;
    std::stringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Comments are cut before trimming, so "width=320 # side" leaves "width=320". Without a
        // comment sign the whole line is kept.
        line = trimmed(line.substr(0, line.find_first_of("#;")));
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) refuse("line " + std::to_string(number) + " is not a section name");
            sections.push_back({line.substr(1, line.size() - 2), {}});
            continue;
        }
        // Splits at the first equals sign; further ones stay in the value.
        const auto equals = line.find('=');
        if (sections.empty() || equals == std::string::npos)
            refuse("line " + std::to_string(number) + " is neither a section nor a setting");
        sections.back().values.emplace_back(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
    }
    return sections;
}

std::string darknetOnnxModel(const std::string& cfg_text, const std::vector<char>& weights, YoloRows rows) {
    const std::vector<DarknetSection> sections = readDarknetCfg(cfg_text);
    // The training settings of [net] are not read.
    return Converter(sections, &weights, rows).bytes();
}

DarknetShape darknetShape(const std::string& cfg_text) {
    const std::vector<DarknetSection> sections = readDarknetCfg(cfg_text);
    // The kind of rows does not change their count, so either would do here. With no weights
    // given, the layers are built with zeros and the size checks still apply.
    const Converter shape(sections, nullptr, YoloRows::kBody);
    return {shape.width, shape.height, shape.rowCount()};
}

}  // namespace qel::tools::model_set
