/*
 * Picks the faces out of the caller's object list and pairs them with boxes found in the image.
 * callerFaces comes first: it refuses malformed input and keeps each face's index in the full list
 * beside its box. matchFaces then compares boxes by overlap and answers with those indexes, so its
 * result points straight into the caller's list.
 */
#include "bridges/liveness/caller_faces.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "detector/box_suppression.h"
#include "modules/functions/module_functions.h"
#include "utils/rassert/error.h"

namespace murn::vultex::zqu {

using qel::data::context::v2::Context;

namespace {

// In floats; a corner beyond their range takes the range's end (such a box covers no face).
qel::detector::CornerBox cornersOf(const FaceBox& box) {
    // Converting a double beyond float's range is undefined behaviour, so 1e300 is first brought
    // down to the largest float, about 3.4e38.
    const auto corner = [](double v) {
        constexpr double kLargest = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(v, -kLargest, kLargest));
    };
    return {corner(box[0]), corner(box[1]), corner(box[2]), corner(box[3])};
}

}  // namespace

std::vector<CallerFace> callerFaces(const Context& objects) {
    QEL_ASSERT_EXPLAINED_NOEXPR(objects.isArray(), kCallerObjectsCode, "\"objects\" must be an array of objects", "");
    std::vector<CallerFace> faces;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Context& object = objects.at(static_cast<std::int64_t>(i));
        QEL_ASSERT_EXPLAINED_NOEXPR(object.isObject(), kCallerObjectsCode, "\"objects\" must be an array of objects",
                                    "");
        if (!qel::modules::isFaceObject(object)) continue;
        const FaceBox box = qel::modules::boxOf(object);
        // This has to come before the clamp in cornersOf, which would turn an infinite corner into
        // a finite one and hide it.
        QEL_ASSERT_EXPLAINED_NOEXPR(std::all_of(box.begin(), box.end(), [](double v) { return std::isfinite(v); }),
                                    kCallerObjectsCode,
                                    "the \"bbox\" of object " + std::to_string(i) + " has a corner that is not finite",
                                    "");
        // Skipped objects still count in the position: in a list of one other object and then one
        // face, the face gets 1.
        faces.push_back({static_cast<std::int64_t>(i), box});
    }
    return faces;
}

std::vector<std::int64_t> matchFaces(const std::vector<FaceBox>& found, const std::vector<CallerFace>& faces) {
    std::vector<std::tuple<float, std::size_t, std::size_t>> pairs;  // overlap, found box, face
    for (std::size_t f = 0; f < found.size(); ++f) {
        for (std::size_t c = 0; c < faces.size(); ++c) {
            const float overlap = qel::detector::boxIoU(cornersOf(found[f]), cornersOf(faces[c].box));
            // Collects candidates without assigning yet, since a later pair may fit better: if
            // found boxes 0 and 1 overlap one face by 0.6 and 0.9, box 1 gets it and box 0 stays
            // -1.
            if (overlap >= kSameFaceOverlap) pairs.emplace_back(overlap, f, c);
        }
    }
    // The largest overlap first; ties in the order of the found boxes, then of the faces.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    // -1 also means "still free" in the loop below, which works because positions start at 0.
    std::vector<std::int64_t> matched(found.size(), -1);
    std::vector<bool> taken(faces.size(), false);
    for (const auto& pair : pairs) {
        const std::size_t f = std::get<1>(pair), c = std::get<2>(pair);
        if (matched[f] >= 0 || taken[c]) continue;
        matched[f] = faces[c].position;
        taken[c] = true;
    }
    return matched;
}

}  // namespace murn::vultex::zqu
