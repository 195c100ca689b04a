#pragma once
// Helpers of the processing blocks that read and write Contexts only: box size filters and
// boxes, named landmarks, label maps and heatmap points. Pure functions; any thread, each call
// on its own Contexts (a Context is not thread-safe).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/context/v2/context.h"

namespace qel::modules {

// Whether the object's "bbox" [x1, y1, x2, y2] (any stored numbers) has a width x2 - x1 and a
// height y2 - y1 both at least `min_size` (0: no lower limit) and both at most `max_size`
// (0: no upper limit). The extents are fractions of the image, or pixels (x times `width`, y
// times `height`) as soon as either limit is above 1.
bool checkBoxSize(const data::context::v2::Context& object, int width, int height, double min_size,
                  double max_size);

constexpr std::uint32_t kNoImageCode = 0x1a6e0c01;
constexpr std::uint32_t kNoEntryCode = 0x1a6e0c02;

// The caller's "image" of a block's Context; a Context without it fails with code
// kNoImageCode, naming the key.
const data::context::v2::Context& imageEntry(const data::context::v2::Context& ctx);
// The member `key` of a Context the caller gave (an object's "bbox", a configuration's
// "modification"); without it fails with code kNoEntryCode: "<holder> holds no "<key>"".
const data::context::v2::Context& requiredEntry(const data::context::v2::Context& holder, const std::string& key,
                                                const std::string& holder_name);

constexpr std::uint32_t kBoxFormCode = 0x1a6e0c03;
constexpr std::uint32_t kImageSidesCode = 0x1a6e0c04;

// Whether an object of "objects" is one of the class `kind` a block answers: one of that "class"
// or without a "class" (anything but a map has none: the block reading it names what it lacks).
// The others (a body among faces, a face among bodies) are left as they are.
bool isObjectOfClass(const data::context::v2::Context& object, const std::string& kind);
// isObjectOfClass(object, "face"): the objects the face blocks (fitters, face estimators,
// liveness) answer.
bool isFaceObject(const data::context::v2::Context& object);

// The object's "bbox" [x1, y1, x2, y2] as read (any stored numbers). Without it fails with
// kNoEntryCode; with anything but an array of four numbers, with kBoxFormCode.
std::array<double, 4> boxOf(const data::context::v2::Context& object);
// A detector's box edge, a fraction of the image side, kept within the image (0 to 1): a
// detection reports the part of the face the picture holds.
double edgeWithinImage(double fraction);

// Sides of the largest image the blocks' warped crops take (the image library's remapping counts
// pixels in 16-bit signed integers).
constexpr int kMaxWarpedImageSide = 32766;
// Fails with kImageSidesCode, naming the block and the limit, when `width` or `height` is beyond
// kMaxWarpedImageSide.
void requireWarpableImage(int width, int height, const std::string& block);

// The 21 named landmarks, in the order of the 21-point layout.
extern const std::array<const char*, 21> kNamedLandmarks;

// Writes keypoints[name]["proj"] = [x, y] (fractions of the image, as doubles) for the 21 named
// landmarks, taken from the points of the last fit by the table of keypoints["fitter_type"]
// ("fda", "mesh" or "tddfa"): a fit appends its 21, 470 or 68 points to keypoints["points"], so
// the last fit's are that many at its end (fewer points fail with 0x5e21d0a4). The eyes and the
// mouth of "mesh" and "tddfa" are means of point groups. An existing "proj" is replaced.
void addNamedLandmarks(data::context::v2::Context& keypoints);

// The box [x1, y1, x2, y2] widened in one direction to the aspect width : height, then both
// sides multiplied by `scale`, around the same centre.
std::array<double, 4> expandBoxToAspect(const std::array<double, 4>& box, int width, int height, double scale);

// Files larger than this are refused by readLabelMap.
constexpr std::size_t kMaxLabelMapBytes = std::size_t{1} << 20;

// The JSON object of a label-map file, {"<index>": "<name>", ...}, as index -> name. A file
// that does not exist or cannot be opened gives an empty map. Errors never quote the file or
// its contents: invalid JSON (std::runtime_error), a member name that is not a whole decimal
// integer (std::invalid_argument), a value that is not text (the Context's type mismatch), a
// file over kMaxLabelMapBytes or JSON other than an object (engine errors).
std::map<int, std::string> readLabelMap(const std::string& path);

// One point of a heatmap: x and y in pixels of the image, and its confidence.
struct HeatmapPoint {
    float x;
    float y;
    float confidence;
};

// A map with one member per point i, named by labels.at(i): {"proj": [x / width, y / height],
// "confidence": confidence} (divisions in single precision, stored as doubles). A later point
// of the same name replaces an earlier one.
data::context::v2::Context heatmapPointsToContext(const std::vector<HeatmapPoint>& points,
                                                  const std::map<int, std::string>& labels, int height, int width);

// The probabilities e^v / sum e^v of raw class scores, in double precision (empty for no
// scores). The largest score is subtracted first, so large scores give finite results.
std::vector<double> softmax(const std::vector<float>& values);

}  // namespace qel::modules
