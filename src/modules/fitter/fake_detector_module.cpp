/*
 * Finds at most one face by fitting landmarks in a few preset squares and letting each square move
 * to where its landmarks match a face template. detect() alternates innerFitter->process(), which
 * must leave landmarks, pose and scores on the objects, with refitAll, which turns them into a new
 * "rrect", drops duplicates and clears the old landmarks for the next fit. The best region over
 * the passes is kept in `chosen`, because a later pass may move or drop it. Settings are read
 * once, at construction.
 */
#include "modules/fitter/fake_detector_module.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>

#include "modules/base_estimation_module.h"
#include "modules/fitter/dual.h"
#include "modules/fitter/fitter_module.h"
#include "modules/fitter/fitter_requests.h"
#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using data::context::v2::Context;

constexpr double kFakeDegrees = 57.29577951308232;
constexpr double kFakePi = 3.14159265358979323846;

// refitRotatedRect moves a point from `frontal` towards `a` for a positive yaw and towards `b` for
// a negative one; `weight` multiplies the landmark's visibility.
struct TemplateRow {
    cv::Point2f frontal, a, b;
    float weight;
};

// The face template of the 21 named landmarks, in units of a 70-wide face around (47.5, 47.5).
const std::array<TemplateRow, 21>& faceTemplate() {
    // Rows are matched to kNamedLandmarks by index, so their order must not change alone. The
    // weights add up to 7: twelve rows at 1/6 give 2, six at 1/3 give 2 and three at 1 give 3,
    // which keeps clusters of close points from outweighing the single ones.
    static const std::array<TemplateRow, 21> rows = [] {
        const float sixth = 1.f / 6, third = 1.f / 3;
        return std::array<TemplateRow, 21>{{
            {{25.487f, 26.4462f}, {38.9005f, 26.0136f}, {35.1109f, 28.2147f}, sixth},
            {{32.0786f, 24.694f}, {46.2166f, 24.3599f}, {35.3388f, 26.233f}, sixth},
            {{39.9238f, 26.1005f}, {52.1322f, 26.1776f}, {37.3478f, 27.2907f}, sixth},
            {{55.0762f, 26.1005f}, {57.6522f, 27.2907f}, {42.8678f, 26.1776f}, sixth},
            {{62.9214f, 24.694f}, {59.6612f, 26.233f}, {48.7834f, 24.3599f}, sixth},
            {{69.513f, 26.4462f}, {59.8891f, 28.2147f}, {56.0995f, 26.0136f}, sixth},
            {{28.6788f, 33.3306f}, {39.947f, 32.8934f}, {38.2665f, 34.3722f}, sixth},
            {{34.1276f, 33.0277f}, {44.9199f, 33.2755f}, {38.3291f, 33.8703f}, sixth},
            {{39.2738f, 33.527f}, {47.3897f, 33.6807f}, {41.0777f, 33.5556f}, sixth},
            {{55.7262f, 33.527f}, {53.9223f, 33.5556f}, {47.6103f, 33.6807f}, sixth},
            {{60.8724f, 33.0277f}, {56.6709f, 33.8703f}, {50.0801f, 33.2755f}, sixth},
            {{66.3212f, 33.3306f}, {56.7335f, 34.3722f}, {55.053f, 32.8934f}, sixth},
            {{17.5258f, 52.1484f}, {7.0238f, 49.7386f}, {41.5566f, 58.9654f}, 1.f},
            {{40.5599f, 49.8004f}, {49.46f, 50.9623f}, {37.3347f, 52.6532f}, third},
            {{47.5f, 49.119f}, {60.9458f, 49.8359f}, {34.0542f, 49.8359f}, third},
            {{54.4401f, 49.8004f}, {57.6653f, 52.6532f}, {45.54f, 50.9623f}, third},
            {{77.4742f, 52.1484f}, {53.4434f, 58.9654f}, {87.9761f, 49.7386f}, 1.f},
            {{37.2145f, 61.8715f}, {44.6773f, 63.3005f}, {44.1787f, 70.5494f}, third},
            {{47.5f, 62.6069f}, {52.6913f, 63.3543f}, {42.3087f, 63.3543f}, third},
            {{57.7855f, 61.8715f}, {50.8213f, 70.5494f}, {50.3227f, 63.3005f}, third},
            {{47.5f, 80.8645f}, {46.5121f, 81.3101f}, {48.4879f, 81.3101f}, 1.f},
        }};
    }();
    return rows;
}

bool insideImage(const cv::Point2f& centre, int width, int height) {
    // The upper limits are excluded: on a 100-wide image x = 99.9 is inside and x = 100 is
    // outside.
    return centre.x >= 0 && centre.x < float(width) && centre.y >= 0 && centre.y < float(height);
}

Context defaultRects() {
    Context rects = Context::createArray();
    for (const auto& [x, y, size] : {std::array<double, 3>{0.5, 0.5, 0.6}, {0.35, 0.5, 0.3}, {0.65, 0.5, 0.3}})
        rects.push_back(Context::createObject(
            {{"fake_rect_center_x", Context(x)}, {"fake_rect_center_y", Context(y)}, {"fake_rect_size", Context(size)}}));
    return rects;
}

// The objects of `objects` not marked, in order.
void removeMarked(Context& objects, const std::vector<bool>& marked) {
    // The kept elements are moved out of `objects`, so it is replaced as a whole at the end;
    // `marked` needs one entry per object.
    Context kept = Context::createArray();
    for (std::size_t i = 0; i < marked.size(); ++i)
        if (!marked[i]) kept.push_back(std::move(objects[std::int64_t(i)]));
    objects = std::move(kept);
}

// The visibility of named landmark j: the FDA fitter's point j, else the face's (every mesh
// point's visibility is the face's).
float landmarkVisibility(const Context& object, std::size_t j) {
    const Context& keypoints = requiredEntry(object, "keypoints", "the object");
    if (keypoints.at("fitter_type").get<std::string>() == "fda") {
        const Context& visibilities = object.at("points_visibility");
        // With 42 values there are two fits, so landmark 3 reads index (2 - 1) * 21 + 3 = 24. With
        // fewer than 21 values the index is just j.
        const std::size_t fits = visibilities.size() / 21;  // the last fit's points follow earlier ones
        return visibilities.at(std::int64_t((fits ? fits - 1 : 0) * 21 + j)).retype_as<float>();
    }
    return float(object.at("visibility_score").retype_as<double>());
}

}  // namespace

FakeDetectorSingleFaceModule::FakeDetectorSingleFaceModule(Context& config) {
    // landmarkVisibility needs "points_visibility", which the FDA fitter writes only with this
    // setting, so it has to be set before the fitter is built.
    config["extra_output"] = true;
    innerFitter = std::make_unique<FitterModule>(config);
    readSettings(config);
}

FakeDetectorSingleFaceModule::FakeDetectorSingleFaceModule(const Context& config, std::unique_ptr<ProcessingBlock> inner)
    : innerFitter(std::move(inner)) {
    // The configuration is not changed here, so an FDA block passed in must already have been made
    // with "extra_output" on.
    readSettings(config);
}

FakeDetectorSingleFaceModule::~FakeDetectorSingleFaceModule() {
    fakeRects = Context();
    innerFitter.reset();
}

void FakeDetectorSingleFaceModule::readSettings(const Context& config) {
    faceVisibilityThreshold = config.get<double>("face_visibility_threshold", 0.4);
    // Fixed in pixels, not read from the configuration.
    minBoxHeight = 10;
    // A count below 1 would never be reached: one pass.
    rerunCount = std::max(1ll, config.get<long long>("rerun_count", 5));
    if (config.contains("fake_rects")) {
        QEL_ASSERT_EXPLAINED(config.at("fake_rects").isArray(), 0xc53c94b7, "fake_rects must be an array", "");
        fakeRects = config.at("fake_rects");
    } else {
        fakeRects = defaultRects();
    }
}

std::vector<cv::RotatedRect> FakeDetectorSingleFaceModule::fakeRegions(const Context& rects, int width, int height) {
    std::vector<cv::RotatedRect> regions;
    const double larger = std::max(width, height);
    for (const Context& rect : rects) {
        const auto cx = float(rect.at("fake_rect_center_x").get<double>() * width);
        const auto cy = float(rect.at("fake_rect_center_y").get<double>() * height);
        // The size is a fraction of the larger image side, so the region stays square on any
        // image: 0.6 on a 200 x 100 image gives 120 pixels.
        const auto side = float(rect.at("fake_rect_size").get<double>() * larger);
        // Snaps the square to whole pixels. Centre 50 and side 60 span 20 to 80, which
        // boundingRect makes 61 wide from 20, so the region becomes 61 x 61 around 50.5. The width
        // serves for both sides to keep it square.
        const cv::Rect box = cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(side, side), 0.f).boundingRect();
        const cv::RotatedRect region(cv::Point2f(float(box.x) + float(box.width) / 2, float(box.y) + float(box.width) / 2),
                                     cv::Size2f(float(box.width), float(box.width)), 0.f);
        if (insideImage(region.center, width, height)) regions.push_back(region);
    }
    return regions;
}

cv::RotatedRect FakeDetectorSingleFaceModule::refitRotatedRect(const Context& object, int width, int height) {
    using D = Dual<4>;
    // The fit has four unknowns, in the order angle (radians), side, centre x and centre y, and 42
    // residuals, two for each landmark. The object must still carry the landmarks and pose of its
    // latest fit.
    const cv::RotatedRect r = fitter_requests::cropRectangle(object, width, height);
    const Context& keypoints = requiredEntry(object, "keypoints", "the object");
    const auto yaw = float(object.at("pose").at("yaw").retype_as<double>());
    const auto sigma = float(std::sin(double(yaw) / kFakeDegrees));
    const auto& rows = faceTemplate();
    std::array<cv::Point2f, 21> t, o;
    std::array<float, 21> w;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const TemplateRow& row = rows[j];
        // A yaw of 30 degrees gives sigma 0.5, so the template point lies halfway between
        // `frontal` and `a`: the x of row 12 becomes (17.5258 + 7.0238) / 2 = 12.2748.
        t[j] = sigma >= 0 ? (1 - sigma) * row.frontal + sigma * row.a : (1 + sigma) * row.frontal - sigma * row.b;
        const Context& proj = keypoints.at(kNamedLandmarks[j]).at("proj");
        o[j] = {float(proj.at(0).retype_as<double>() * width), float(proj.at(1).retype_as<double>() * height)};
        w[j] = landmarkVisibility(object, j) * row.weight;
    }

    // The angle starts at 0 whatever the region's own angle is; side and centre start from the
    // region that was fitted.
    std::array<float, 4> p = {0.f, std::max(r.size.width, r.size.height), r.center.x, r.center.y};
    std::array<float, 4> best_p = p;
    float first_error = 1e9f, best_error = 1e9f;
    for (int i = 0; i < 10; ++i) {
        // A step can push the side to zero or below, which would collapse the template or turn it
        // over.
        p[1] = std::max(p[1], 1.f);
        const D theta = D::parameter(p[0], 0), s = D::parameter(p[1], 1), tx = D::parameter(p[2], 2),
                ty = D::parameter(p[3], 3);
        const D c = cos(theta), sn = sin(theta), a = s * (1.f / 70);
        cv::Matx44f N = cv::Matx44f::zeros();
        cv::Vec4f g(0, 0, 0, 0);
        float error = 0;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            const float u = t[j].x - 47.5f, v = t[j].y - 47.5f;
            // The template is turned about (47.5, 47.5), scaled by side / 70 and moved to the
            // centre. At angle 0 and side 140, template point (54.5, 47.5) lands 14 pixels right
            // of the centre.
            const D qx = tx + a * (c * u - sn * v), qy = ty + a * (sn * u + c * v);
            const D rx = D::constant(o[j].x) - qx, ry = D::constant(o[j].y) - qy;
            error += w[j] * (rx.v * rx.v + ry.v * ry.v);
            for (const D& residual : {rx, ry}) {
                const D weighted = residual * w[j];
                for (int l = 0; l < 4; ++l) {
                    // Adds the residual's share to the normal equations, N from the slopes'
                    // products and g from slope times value. Only the lower triangle is filled
                    // here; it is mirrored after scaling.
                    for (int m = 0; m <= l; ++m) N(l, m) += weighted.d[std::size_t(l)] * weighted.d[std::size_t(m)];
                    g[l] += weighted.d[std::size_t(l)] * weighted.v;
                }
            }
        }
        std::array<float, 4> d;
        // Scales each unknown so that the diagonal of N is close to 1, because slopes by angle
        // grow with the face's size while those by centre do not. The 1e-6 avoids a division by
        // zero when no landmark has weight.
        for (int l = 0; l < 4; ++l) d[std::size_t(l)] = float(1 / std::sqrt(double(N(l, l)) + 1e-6));
        for (int l = 0; l < 4; ++l) {
            for (int m = 0; m <= l; ++m) {
                N(l, m) *= d[std::size_t(l)] * d[std::size_t(m)];
                N(m, l) = N(l, m);
            }
            g[l] *= d[std::size_t(l)];
        }
        cv::Mat delta;
        // SVD also gives a step when N is singular, for instance when too few landmarks have
        // weight to fix all four unknowns.
        cv::solve(cv::Mat(N), cv::Mat(g), delta, cv::DECOMP_SVD);
        if (i == 0) first_error = error;
        // best_p takes only parameters whose error has been measured. A pass that brings no gain
        // may end the loop from the fourth one on; before that the fit may get worse and recover.
        if (i == 0 || error < best_error) {
            best_p = p;
            best_error = error;
        } else if (double(error) > 0.95 * double(best_error) && i >= 3) {
            break;
        }
        // Multiplying by d turns the step from scaled units back into radians and pixels.
        for (int l = 0; l < 4; ++l) p[std::size_t(l)] -= delta.at<float>(l) * d[std::size_t(l)];
    }
    // With a first error of 1000, a best error of 950 keeps the old region and one of 800 takes
    // the new one.
    if (double(best_error) > 0.9 * double(first_error)) return r;
    // The height carries the fitted side and the width is 0.8 of it: side 100 gives 80 x 100. The
    // next refit starts from the larger of the two, so the side is not lost.
    return cv::RotatedRect(cv::Point2f(best_p[2], best_p[3]), cv::Size2f(0.8f * best_p[1], best_p[1]),
                           float(double(best_p[0]) * 180 / kFakePi));
}

bool FakeDetectorSingleFaceModule::isSameFace(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    const auto direction = [](const cv::RotatedRect& r) {
        const double angle = double(r.angle) * kFakePi / 180;
        return cv::Point2f(float(std::sin(angle)), float(std::cos(angle)));
    };
    const float larger = std::max(a.size.height, b.size.height);
    // All three tests must hold. For heights 100 and 70 the difference 30 is under 40, so the
    // centres must also be less than 40 pixels apart and the angles within about 37 degrees, where
    // the cosine is 0.8.
    return std::abs(a.size.height - b.size.height) < 0.4f * larger && direction(a).dot(direction(b)) >= 0.8f &&
           float(cv::norm(a.center - b.center)) < 0.4f * larger;
}

void FakeDetectorSingleFaceModule::suppressDuplicates(Context& objects) const {
    const std::size_t n = objects.size();
    std::vector<cv::RotatedRect> regions;
    std::vector<double> scores;
    for (const Context& object : objects) {
        regions.push_back(object.at("rrect").get<cv::RotatedRect>());
        scores.push_back(object.at("visibility_score").retype_as<double>());
    }
    std::vector<bool> marked(n, false);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n && !marked[i]; ++j) {
            if (marked[j] || !isSameFace(regions[i], regions[j])) continue;
            // The lower score goes, and on a tie the earlier object. Once i itself is marked the
            // inner loop stops, so a removed region cannot remove others.
            marked[scores[j] < scores[i] ? j : i] = true;
        }
    removeMarked(objects, marked);
}

void FakeDetectorSingleFaceModule::process(Context& ctx) {
    // detect() empties and rewrites "objects" as it goes, so it works on the run handed over by
    // keepOnFailure and not on `ctx` directly.
    keepOnFailure(ctx, [&](Context& run) { detect(run); });
}

void FakeDetectorSingleFaceModule::detect(Context& ctx) {
    const cv::Mat image = estimation_details::imageOf(ctx);  // its values are the fitter's to judge
    const int width = image.cols, height = image.rows;
    requireWarpableImage(width, height, "the \"plain\" detector");
    ctx["objects"].clear();
    for (const cv::RotatedRect& region : fakeRegions(fakeRects, width, height))
        ctx["objects"].push_back(Context::createObject({{"rrect", Context(region)}}));
    // When no preset centre lies inside the image nothing was pushed, and "objects" must still be
    // an array for the passes below.
    if (!ctx["objects"].isArray()) ctx["objects"] = Context::createArray();

    const auto refitAll = [&](bool drop_outside) {
        Context& objects = ctx["objects"];
        std::vector<bool> marked(objects.size(), false);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            Context& object = objects[std::int64_t(i)];
            const cv::RotatedRect region = refitRotatedRect(object, width, height);
            if (drop_outside && !insideImage(region.center, width, height)) {
                marked[i] = true;
                continue;
            }
            object["rrect"] = region;
            // The FDA fitter appends to lists it finds, so the old points are removed before the
            // next fit; "visibility_score" stays because duplicates and the choice below are
            // judged by it.
            object.erase("keypoints");
            object.erase("points_visibility");
        }
        // Dropped objects go first, so that a region outside the image cannot win over a duplicate
        // inside it.
        removeMarked(objects, marked);
        suppressDuplicates(objects);
    };

    innerFitter->process(ctx);
    // After the first fit, regions that moved outside the image stay for another try; later passes
    // drop them.
    refitAll(false);
    auto best = float(faceVisibilityThreshold);
    Context chosen;
    // The first fit counts as pass 1, so a count of 5 means five fits, each followed by a look for
    // a better region.
    for (long long pass = 1;; ++pass) {
        for (const Context& object : ctx["objects"]) {
            const auto score = float(object.at("visibility_score").retype_as<double>());
            const cv::Rect box = object.at("rrect").get<cv::RotatedRect>().boundingRect();
            // `best` starts at the threshold and carries over from pass to pass. The comparison is
            // strict, so a score equal to the threshold is not enough and a tie keeps the earlier
            // find.
            if (score > best && box.height >= minBoxHeight) {
                chosen = object;
                best = score;
            }
        }
        if (pass == rerunCount) break;
        innerFitter->process(ctx);
        refitAll(true);
    }

    ctx["objects"] = Context::createArray();
    if (chosen.isNone()) return;
    cv::Point2f corners[4];
    chosen.at("rrect").get<cv::RotatedRect>().points(corners);
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    for (const cv::Point2f& c : corners) {
        min_x = std::min(min_x, c.x);
        min_y = std::min(min_y, c.y);
        max_x = std::max(max_x, c.x);
        max_y = std::max(max_y, c.y);
    }
    const float left = std::floor(min_x), top = std::floor(min_y);
    // Corners from 19.4 to 80.2 give left 19 and width 81 - 19 + 1 = 63, so on a 100-wide image
    // the box runs from 0.19 to 0.82. Nothing is clamped: a region over the edge gives fractions
    // below 0 or above 1.
    const float box_width = std::ceil(max_x) - std::floor(min_x) + 1, box_height = std::ceil(max_y) - std::floor(min_y) + 1;
    chosen["bbox"] = Context::createArray({Context(double(left) / width), Context(double(top) / height),
                                           Context(double(left + box_width) / width),
                                           Context(double(top + box_height) / height)});
    chosen["confidence"] = chosen.at("visibility_score").retype_as<double>();
    // The working entries are erased last, because the box and the confidence are computed from
    // "rrect" and "visibility_score".
    for (const char* key : {"keypoints", "points_visibility", "rrect", "pose", "front_direction_to_shape",
                            "top_direction_to_shape", "visibility_score"})
        chosen.erase(key);
    ctx["objects"].push_back(std::move(chosen));
}

}  // namespace qel::modules
