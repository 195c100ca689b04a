/*
 * Reads and checks what the processing blocks take from a Context, and turns network outputs into
 * results. Entry lookups go through one helper that fails with a code and the name of the absent
 * key, and the box size test builds on them through boxOf. A label map file is read under a size
 * limit and parsed into index and name pairs, which then name heatmap points by their position in
 * the list. The functions keep no state between calls; bad input is reported by exceptions, except
 * that a label map file that cannot be opened gives an empty map.
 */
#include "modules/functions/module_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {

// Returns a reference into `holder`, valid only as long as that entry stays in place. Checking
// first lets the error name both the key and its holder.
const Context& entryOrFail(const Context& holder, const std::string& key, const std::string& holder_name,
                           std::uint32_t code) {
    QEL_ASSERT_EXPLAINED_NOEXPR(holder.contains(key), code, holder_name + " holds no \"" + key + "\"", "");
    return holder.at(key);
}

}  // namespace

const Context& imageEntry(const Context& ctx) { return entryOrFail(ctx, "image", "the Context", kNoImageCode); }

const Context& requiredEntry(const Context& holder, const std::string& key, const std::string& holder_name) {
    return entryOrFail(holder, key, holder_name, kNoEntryCode);
}

bool isObjectOfClass(const Context& object, const std::string& kind) {
    if (!object.isObject()) return true;  // no "class": the block reading it names what it lacks
    const auto found = object.cfind("class");
    // A missing "class" counts as a match, while a "class" that is not a string matches no kind.
    return found == object.cend() || (found->is<std::string>() && found->get<std::string>() == kind);
}

bool isFaceObject(const Context& object) { return isObjectOfClass(object, "face"); }

// Checks the form only: the corners may be swapped or lie outside 0 to 1, and callers have to cope
// with that.
std::array<double, 4> boxOf(const Context& object) {
    const Context& bbox = requiredEntry(object, "bbox", "the object");
    const char* const form = "the object's \"bbox\" must be an array of four numbers [x1, y1, x2, y2]";
    QEL_ASSERT_EXPLAINED_NOEXPR(bbox.isArray() && bbox.size() == 4, kBoxFormCode, form, "");
    std::array<double, 4> box{};
    for (std::size_t i = 0; i < box.size(); ++i) {
        try {
            box[i] = bbox.at(static_cast<std::int64_t>(i)).retype_as<double>();
        } catch (const std::runtime_error&) {  // not a number
            // A wrong element type ends in the same code and text as a wrong shape, so callers see
            // one error for any malformed box.
            utils::rassert::failExplained(nullptr, form, "", kBoxFormCode);
        }
    }
    return box;
}

double edgeWithinImage(double fraction) { return std::clamp(fraction, 0.0, 1.0); }

void requireWarpableImage(int width, int height, const std::string& block) {
    // The limit is written out by hand in the message, so the text must change together with
    // kMaxWarpedImageSide.
    QEL_ASSERT_EXPLAINED_NOEXPR(width <= kMaxWarpedImageSide && height <= kMaxWarpedImageSide, kImageSidesCode,
                                "the image is " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels; " + block + " takes images of at most 32766 pixels a side",
                                "");
}

bool checkBoxSize(const Context& object, int width, int height, double min_size, double max_size) {
    auto [x1, y1, x2, y2] = boxOf(object);
    // One limit above 1 switches the whole test to pixels, so both limits must use the same unit;
    // exactly 1 still means the full image as a fraction. A box from 0.1 to 0.3 across a 1000
    // pixel wide image measures 200 against a minimum of 100.
    if (min_size > 1 || max_size > 1) {
        x1 *= width;
        x2 *= width;
        y1 *= height;
        y2 *= height;
    }
    const double box_width = x2 - x1, box_height = y2 - y1;
    // A limit of 0 is switched off. Otherwise both sides must meet it, so one short side is enough
    // to fail the minimum and one long side to fail the maximum.
    const bool large_enough = min_size == 0 || (box_width >= min_size && box_height >= min_size);
    const bool small_enough = max_size == 0 || (box_width <= max_size && box_height <= max_size);
    return large_enough && small_enough;
}

// Only the side that is too short for the aspect grows, so before scaling the result covers the
// whole box. Box [0, 0, 100, 50] for 192 x 256 has aspect 0.75: the height becomes 133.3, scale
// 1.25 makes it 125 x 166.7, and around the centre (50, 25) that is about [-12.5, -58.3, 112.5,
// 108.3]. The result is not clamped to the image.
std::array<double, 4> expandBoxToAspect(const std::array<double, 4>& box, int width, int height, double scale) {
    QEL_ASSERT(width > 0 && height > 0, 0x2b61f0e4);
    const double aspect = static_cast<double>(width) / height;
    double w = box[2] - box[0], h = box[3] - box[1];
    if (w > aspect * h) {
        h = w / aspect;
    } else if (w < aspect * h) {
        w = aspect * h;
    }
    w *= scale;
    h *= scale;
    const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

namespace {

// The whole text of a regular file of at most kMaxLabelMapBytes, or nothing when there is no
// such file to open. Anything but a regular file counts as unopenable (a pipe would block).
bool readSmallFile(const std::string& path, std::string& text) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One byte more than the limit is asked for, so a file that is too large shows itself without
    // being read to its end.
    text.resize(kMaxLabelMapBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end early sets the stream's eof and fail flags, which is normal for a small
    // file; only the bad flag means a real read error.
    QEL_ASSERT_EXPLAINED(!in.bad(), 0x4c0a7d15, "the label map could not be read", "");
    const auto length = static_cast<std::size_t>(in.gcount());
    QEL_ASSERT_EXPLAINED(length <= kMaxLabelMapBytes, 0x4c0a7d16, "the label map file is larger than 1 MiB", "");
    text.resize(length);
    return true;
}

// A member name of a label map as an int: base 10, the whole name.
int labelIndex(const std::string& name) {
    std::size_t used = 0;
    int index = 0;
    try {
        // std::stoi throws for text without a number and for a number too large for an int. Both
        // are logic errors, and resetting `used` sends them to the same message as a partly read
        // name such as "12a", where used is 2 and the size 3.
        index = std::stoi(name, &used, 10);
    } catch (const std::logic_error&) {
        used = 0;
    }
    if (used == 0 || used != name.size()) {
        throw std::invalid_argument("a label map member name is not a decimal integer");
    }
    return index;
}

}  // namespace

std::map<int, std::string> readLabelMap(const std::string& path) {
    std::map<int, std::string> labels;
    std::string text;
    // A path that is absent or not a regular file yields an empty map, not an error;
    // heatmapPointsToContext will then refuse the first point it is given.
    if (!readSmallFile(path, text)) return labels;
    Context parsed;
    try {
        parsed = Context::fromJsonString(text);
    } catch (const std::runtime_error&) {
        // The parser's message quotes the text it read: the file's contents stay out of errors.
        throw std::runtime_error("the label map is not valid JSON");
    }
    QEL_ASSERT_EXPLAINED(parsed.isNone() || parsed.isObject(), 0x4c0a7d17, "the label map is not a JSON object", "");
    for (auto item = parsed.kvcbegin(); item != parsed.kvcend(); ++item) {
        // Different spellings of one number, such as "1" and "01", share a key, and the one
        // visited last wins.
        labels[labelIndex(item->first)] = item->second.get<std::string>();
    }
    return labels;
}

// Point i takes the name stored under key i, and its position is divided by `width` and `height`:
// x = 32 with width 64 is stored as 0.5. Each point needs a label, while labels without a point
// are ignored.
Context heatmapPointsToContext(const std::vector<HeatmapPoint>& points, const std::map<int, std::string>& labels,
                               int height, int width) {
    QEL_ASSERT(width > 0 && height > 0, 0x0f93c5a2);
    Context result = Context::createObject();
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The bound is tested before the cast, so a huge index cannot wrap round to another
        // point's label.
        const auto label = i <= static_cast<std::size_t>(INT32_MAX) ? labels.find(static_cast<int>(i)) : labels.end();
        QEL_ASSERT_EXPLAINED(label != labels.end(), 0x0f93c5a3, "a heatmap point has no name in the label map", "");
        const HeatmapPoint& p = points[i];
        const float x = p.x / static_cast<float>(width), y = p.y / static_cast<float>(height);
        Context& member = result[label->second];
        // Starting from a fresh object means that when two indices share a name, the later point
        // replaces the earlier one completely.
        member = Context::createObject();
        member["proj"] = Context::createArray({Context(static_cast<double>(x)), Context(static_cast<double>(y))});
        member["confidence"] = static_cast<double>(p.confidence);
    }
    return result;
}

std::vector<double> softmax(const std::vector<float>& values) {
    std::vector<double> result(values.size());
    // Needed before the next line, as std::max_element on an empty vector returns the end
    // iterator, which must not be read.
    if (values.empty()) return result;
    const double largest = *std::max_element(values.begin(), values.end());
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Subtracting the largest value keeps each exponent at 0 or below, so finite inputs cannot
        // overflow, and the largest adds exactly 1, so the sum is never 0. Values 1000 and 1001
        // give 0.368 and 1, hence about 0.27 and 0.73, where exp(1000) itself would be infinite.
        result[i] = std::exp(double(values[i]) - largest);
        sum += result[i];
    }
    for (double& r : result) r /= sum;
    return result;
}

}  // namespace qel::modules
