// The 21-point named layout from the points of the three fitter layouts, in fractions of the
// image (addNamedLandmarks) or in pixels (extract21Landmarks). A fitter appends its points to
// those of earlier fits, so the layout is read from the last fit's points at the end.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

const std::array<const char*, 21> kNamedLandmarks = {
    "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left", "right_eye_brow_up",
    "right_eye_brow_right", "left_eye_left", "left_eye", "left_eye_right", "right_eye_left", "right_eye",
    "right_eye_right", "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom", "mouth_left",
    "mouth", "mouth_right", "chin"};

namespace {

// Positions in the 21-point layout that mesh and tddfa fill with group means.
constexpr int kLeftEye = 7, kRightEye = 10, kMouth = 18;

struct FitterLayout {
    int count;                   // points of one fit
    std::array<int, 21> points;  // source point of each named landmark, -1 for (-1, -1)
    std::vector<int> left_eye, right_eye, mouth;
};

const qel::utils::NeverDestroyed<const FitterLayout> kMeshLayout({
    470,
    {70, 105, 107, 336, 334, 300, 33, -1, 133, 362, -1, 263, 93, 218, 1, 294, 361, 78, -1, 308, 152},
    {160, 158, 144, 153},
    {385, 387, 380, 373},
    {13, 14}});

const qel::utils::NeverDestroyed<const FitterLayout> kTddfaLayout({
    68,
    {17, 19, 21, 22, 24, 26, 36, -1, 39, 42, -1, 45, 2, 31, 30, 35, 14, 48, 62, 54, 8},
    {36, 37, 38, 39, 40},
    {42, 43, 44, 45, 46},
    {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67}});

struct Fraction {
    double x, y;
};

Fraction fractionOf(const Context& proj) { return {proj.at(0).retype_as<double>(), proj.at(1).retype_as<double>()}; }

// The points of the last fit: those of `count` points at the end of "points".
struct LastFit {
    const Context& points;
    std::int64_t first;

    Fraction at(int index) const { return fractionOf(points.at(first + index).at("proj")); }
};

LastFit lastFit(const Context& points, int count) {
    const auto size = static_cast<std::int64_t>(points.size());
    QEL_ASSERT_EXPLAINED_NOEXPR(size >= count, 0x5e21d0a4, "the key points hold fewer points than their fitter gives",
                                "");
    return {points, size - count};
}

Fraction meanOf(const LastFit& points, const std::vector<int>& indices) {
    Fraction sum{0, 0};
    for (const int i : indices) {
        const Fraction p = points.at(i);
        sum.x += p.x;
        sum.y += p.y;
    }
    const auto count = static_cast<double>(indices.size());
    return {sum.x / count, sum.y / count};
}

// The 21 landmarks of the last fit of `keypoints` in fractions of the image.
std::array<Fraction, 21> namedFractions(const Context& keypoints) {
    const std::string& fitter = keypoints.at("fitter_type").get<const std::string&>();
    const Context& list = keypoints.at("points");
    std::array<Fraction, 21> result{};
    if (fitter == "fda") {
        const LastFit points = lastFit(list, 21);
        for (int i = 0; i < 21; ++i) result[i] = points.at(i);
        return result;
    }
    const bool mesh = fitter == "mesh";
    QEL_ASSERT_EXPLAINED_NOEXPR(mesh || fitter == "tddfa", 0x5e21d0a3, "unknown \"fitter_type\" of the key points:",
                                "expected \"fda\", \"mesh\" or \"tddfa\"");
    const FitterLayout& layout = mesh ? *kMeshLayout : *kTddfaLayout;
    const LastFit points = lastFit(list, layout.count);
    for (int i = 0; i < 21; ++i) {
        result[i] = layout.points[i] < 0 ? Fraction{-1, -1} : points.at(layout.points[i]);
    }
    result[kLeftEye] = meanOf(points, layout.left_eye);
    result[kRightEye] = meanOf(points, layout.right_eye);
    result[kMouth] = meanOf(points, layout.mouth);
    return result;
}

// The named landmarks themselves when the key points hold all 21 (what the last fit named, or
// what the caller gave), else those of the last fit's points.
std::array<Fraction, 21> givenOrNamedFractions(const Context& keypoints) {
    std::array<Fraction, 21> given{};
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto named = keypoints.cfind(kNamedLandmarks[i]);
        if (named == keypoints.cend()) return namedFractions(keypoints);
        given[i] = fractionOf(named->at("proj"));
    }
    return given;
}

}  // namespace

void addNamedLandmarks(Context& keypoints) {
    // The keys made once: most names are too long to be made without memory on every fit.
    static const qel::utils::NeverDestroyed<const std::array<std::string, 21>> names([] {
        std::array<std::string, 21> made;
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = kNamedLandmarks[i];
        return made;
    }());
    static const qel::utils::NeverDestroyed<const std::string> proj("proj");
    const std::array<Fraction, 21> landmarks = namedFractions(keypoints);
    for (std::size_t i = 0; i < names->size(); ++i) {
        Context values = Context::createArray();
        values.reserve(2);
        values.push_back(Context(landmarks[i].x));
        values.push_back(Context(landmarks[i].y));
        keypoints[(*names)[i]][*proj] = std::move(values);
    }
}

void extract21Landmarks(const Context& keypoints, std::vector<cv::Point2f>& points, int width, int height) {
    const std::array<Fraction, 21> landmarks = givenOrNamedFractions(keypoints);
    points.clear();
    for (const Fraction& p : landmarks) {
        points.emplace_back(static_cast<float>(p.x * width), static_cast<float>(p.y * height));
    }
}

}  // namespace qel::modules
