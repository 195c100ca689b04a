/*
 * Starts the state of a face and carries it from frame to frame. createState fits a shape to a
 * detection; track works in two steps, estimateShift for the rough movement and refit for a new
 * shape at the moved place. Both paths then let rectFromPoints turn the shape into a face
 * rectangle, let trackingRectOf derive the area the next shift estimate uses, and update the good,
 * weak and bad counters. A face whose centre leaves the frame comes back with tracker_fail set and
 * must not be passed to track again.
 */
#include "tracker/fda/face_state_tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "image/image_geometry.h"
#include "tracker/color_votes.h"
#include "utils/rassert/error.h"

namespace qel::fdatracker {

namespace {

using fitter::CNNFitterBase;
using qel::utils::rassert::failAssertion;

// Written as a negated test so that a NaN coordinate counts as outside.
bool outsideFrame(const cv::Point2f& c, const imaget::ImageT& image) {
    return !(c.x >= 0 && c.y >= 0 && c.x < image.cols && c.y < image.rows);
}

bool lostFlow(const cv::Point2f& shift) {
    return shift.x == facetrackerscommon::cvOpticalFlowTracker::kLostFlow &&
           shift.y == facetrackerscommon::cvOpticalFlowTracker::kLostFlow;
}

// The pattern is sampled on a 26 x 26 grid over the height of the tracking rectangle, so its
// middle lies at cell 12.5, the constant used in colourVoteShift.
constexpr int kPatternCells = 26;
// Frames at the new-track bar that confirm a face.
constexpr std::int32_t kConfirmingFrames = 2;

// Counts the frame when the shape scores the new-track bar; the face is confirmed once enough
// frames have, or when there is no bar.
void countNewTrackGood(const TrackingSettings& settings, float score, FaceState& state) {
    // The count stops at two and does not fall on a poor frame, so the good frames need not be
    // consecutive. Confirmation is never withdrawn here.
    const float bar = settings.fda_new_track_good_threshold;
    if (score >= bar) state.new_track_good_count = std::min(state.new_track_good_count + 1, kConfirmingFrames);
    state.confirmed = state.confirmed || !(bar > 0) || state.new_track_good_count >= kConfirmingFrames;
}
// Search cells have the size of pattern cells, so an uncut window spans 128 / 26, almost five,
// heights of the tracking rectangle, with its middle at cell 63.5.
constexpr int kSearchCells = 128;

}  // namespace

// The optical flow tracker exists only when the legacy one is off. estimateShift branches on the
// same flag, so the null pointer is not used.
FaceStateTracker::FaceStateTracker(cv::Ptr<fitter::CNNFitterBase> fitter, bool use_legacy_tracker)
    : use_legacy_tracker(use_legacy_tracker),
      optical_flow_tracker(use_legacy_tracker ? nullptr : cv::makePtr<facetrackerscommon::cvOpticalFlowTracker>()),
      fitter(std::move(fitter)) {}

// The centre moves up the face by 15% of the height, and sideways by half the width times
// sin(yaw). An upright 80 x 100 rectangle at (200, 200) with yaw 0 becomes 104 x 130 at (200,
// 185): the bottom edge stays at 250 and the top rises from 150 to 120.
cv::RotatedRect trackingRectOf(const cv::RotatedRect& rect, float yaw) {
    const double radians = rect.angle * 0.017453292519943295;
    const double sa = std::sin(radians), ca = std::cos(radians);
    const double lateral = std::sin(yaw) * rect.size.width * 0.5;
    const double h = rect.size.height;
    return cv::RotatedRect(cv::Point2f(static_cast<float>(rect.center.x + sa * h * 0.15 - ca * lateral),
                                       static_cast<float>(rect.center.y - ca * h * 0.15 - sa * lateral)),
                           cv::Size2f(1.3f * rect.size.width, 1.3f * rect.size.height), rect.angle);
}

cv::RotatedRect rectFromPoints(const CNNFitterBase::Shape& shape, const fitter::FitterParams& params) {
    const auto& extra = params.additional_params;
    if (extra.at("means_count").get<int>() != 3)
        failAssertion("fda_params.additional_params.at(\"means_count\").get<int>() == 3", 0x5202f62f);
    const auto means = extra.at("mean_points").get<std::vector<std::vector<cv::Point2f>>>();
    const auto weights = extra.at("points_weights").get<std::vector<float>>();
    const std::size_t n = shape.points.size();
    QEL_ASSERT(means.size() == n && weights.size() == n && shape.points_visibility.size() == n, 0x6a0e3b52);

    const double sigma = std::sin(shape.pose.yaw);
    std::vector<cv::Point2d> mean(n);
    for (std::size_t k = 0; k < n; ++k) {
        QEL_ASSERT(means[k].size() == 3, 0x6a0e3b53);
        const cv::Point2d m0 = means[k][0], m1 = means[k][1], m2 = means[k][2];
        // Blends the first mean shape with one of the other two by the sign of the yaw; the
        // weights sum to 1. A sine of 0.5 takes half of m0 and half of m1, a sine of -0.5 half of
        // m0 and half of m2.
        mean[k] = m0 * (1 - std::abs(sigma)) + m1 * std::max(sigma, 0.0) + m2 * std::max(-sigma, 0.0);
    }
    const double c0 = (params.cnn_input_size - 1) / 2.0, R = params.input_rr_size;
    // The unknowns are angle in radians, size, and centre x and y. The start is the shape's own
    // rectangle, its longer side taken as the size.
    cv::Vec4d p(shape.rrect.angle * 3.1415927 / 180, std::max(shape.rrect.size.width, shape.rrect.size.height),
                shape.rrect.center.x, shape.rrect.center.y);
    cv::Vec4d best = p;
    double firstError = 0, bestError = 0;
    for (int round = 0; round < 10; ++round) {
        // A mean point is predicted at centre + k * rotation * (mean - c0). The floor of 1 keeps
        // the scale positive even if a step drives the size to zero or below.
        const double c = std::cos(p[0]), s = std::sin(p[0]), k = std::max(p[1], 1.0) / R;
        cv::Matx44d A = cv::Matx44d::zeros();
        cv::Vec4d b(0, 0, 0, 0);
        double error = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double dx = mean[i].x - c0, dy = mean[i].y - c0;
            const double rx = c * dx - s * dy, ry = s * dx + c * dy;
            const cv::Vec2d r(shape.points[i].x - (p[2] + k * rx), shape.points[i].y - (p[3] + k * ry));
            const double w = weights[i] * shape.points_visibility[i];
            error += w * (r[0] * r[0] + r[1] * r[1]);
            // Derivatives of the predicted point by angle, size, centre x and centre y, for the
            // Gauss-Newton step built from A and b.
            const cv::Matx<double, 2, 4> J(-k * ry, rx / R, 1, 0, k * rx, ry / R, 0, 1);
            A += (w * w) * (J.t() * J);
            b += (w * w) * (J.t() * r);
        }
        // The error belongs to the parameters before this round's step, so best only ever holds
        // parameters that were evaluated. The step of the last round is therefore not used.
        if (round == 0) {
            firstError = bestError = error;
            best = p;
        } else if (error < bestError) {
            bestError = error;
            best = p;
        } else if (error > 0.95 * bestError && round > 2) {
            // The first three rounds may get worse without ending the search; from the fourth on,
            // a round that brings no gain stops it.
            break;
        }
        cv::Matx44d D = cv::Matx44d::zeros();
        // Angle and pixel unknowns differ widely in magnitude, so the system is scaled to a
        // diagonal near 1 before solving, and the solution is scaled back by D. The small constant
        // keeps the root above zero when the weights are all zero; SVD copes with a singular
        // system.
        for (int j = 0; j < 4; ++j) D(j, j) = 1 / std::sqrt(A(j, j) + 0.000001);
        cv::Mat y;
        cv::solve(cv::Mat(D * A * D), cv::Mat(D * b), y, cv::DECOMP_SVD);
        p += D * cv::Vec4d(y);
    }
    // The fitted rectangle is used only if it cuts the starting error by at least a tenth: from
    // 100 it must reach 90. The negated test also sends a NaN error back to the shape's own
    // rectangle.
    if (!(bestError <= 0.9 * firstError)) return shape.rrect;
    return cv::RotatedRect(cv::Point2f(static_cast<float>(best[2]), static_cast<float>(best[3])),
                           cv::Size2f(static_cast<float>(0.8 * best[1]), static_cast<float>(best[1])),
                           static_cast<float>(best[0] * 180 / 3.1415927));
}

cv::Ptr<CNNFitterBase::Shape> FaceStateTracker::fitShape(const Frame& frame, const cv::RotatedRect& rrect,
                                                         const fitter::QelKeyPoints& keypoints,
                                                         const fitter::ShapePose& pose) const {
    // The cast yields null for a shape of another type, which the assertion catches before callers
    // dereference it.
    cv::Ptr<CNNFitterBase::Shape> shape = fitter->fit(frame.image, rrect, keypoints, pose).dynamicCast<CNNFitterBase::Shape>();
    QEL_ASSERT(shape, 0x3f1e5a21);
    return shape;
}

FaceState FaceStateTracker::createState(std::int32_t& next_face_id, const TrackingSettings& settings,
                                        const detector::DetectedFace& detection, const Frame& frame) const {
    if (!frame.image) failAssertion("frame.image", 0xbdcc5e68);
    FaceState state;
    // The id is spent even if the face fails below, so ids may have gaps.
    state.id = next_face_id++;
    state.frame_id = frame.frame_id;
    const cv::Rect& r = detection.rect;
    const cv::Point2f centre(r.x + r.width * 0.5f, r.y + r.height * 0.5f);
    if (outsideFrame(centre, *frame.image)) {
        // This early return leaves shape unset; readers must test tracker_fail first, as
        // selectFaces does.
        state.tracker_fail = true;
        return state;
    }
    const auto eyes = fitter::QelKeyPoints::fromEyes(detection.left_eye, detection.right_eye);
    // The fit starts from a square whose side is the detection's width, whatever its height.
    state.shape = fitShape(frame, cv::RotatedRect(centre, cv::Size2f(static_cast<float>(r.width), static_cast<float>(r.width)), detection.angle),
                           eyes, fitter::ShapePose());
    state.rect = rectFromPoints(*state.shape, fitter->getFitterParams());
    if (outsideFrame(state.rect.center, *frame.image)) {
        state.tracker_fail = true;
        return state;
    }
    state.tracking_rect = trackingRectOf(state.rect, state.shape->pose.yaw);
    state.detection_score = detection.score;
    state.good = state.shape->score >= settings.fda_good_threshold;
    // Stays false even for a good first frame; refit folds this frame's good into was_good on the
    // next one.
    state.was_good = false;
    // A high enough detection score confirms the face at once; otherwise countNewTrackGood decides
    // over the frames.
    state.confirmed = detection.score >= settings.fda_new_track_detection_threshold;
    countNewTrackGood(settings, state.shape->score, state);
    state.weak_count = state.good ? 0 : 1;
    state.bad_count = state.shape->score < settings.fda_continue_tracking_threshold ? 1 : 0;
    return state;
}

FaceState FaceStateTracker::track(const TrackingSettings& settings, const Frame& first_frame, const Frame& second_frame,
                                  const FaceState& state_on_first) const {
    if (state_on_first.frame_id != first_frame.frame_id)
        failAssertion("state_on_first.frame_id == first_frame.frame_id", 0xbe6c197e);
    if (state_on_first.tracker_fail) failAssertion("!state_on_first.tracker_fail", 0x56054cbc);
    // With the first phase disabled the fit simply starts from the old position.
    const cv::Point2f shift = settings.fda_disable_tracking_phase1
                                  ? cv::Point2f(0, 0)
                                  : estimateShift(settings, first_frame, second_frame, state_on_first);
    return refit(settings, first_frame, second_frame, state_on_first, shift);
}

cv::Point2f FaceStateTracker::estimateShift(const TrackingSettings&, const Frame& first_frame,
                                            const Frame& second_frame, const FaceState& state_on_first) const {
    if (state_on_first.frame_id != first_frame.frame_id)
        failAssertion("state_on_first.frame_id == first_frame.frame_id", 0xb3cb68fb);
    if (!first_frame.image) failAssertion("first_frame.image", 0x97ac9114);
    if (!second_frame.image) failAssertion("second_frame.image", 0xea0a4e18);
    if (!first_frame.image->colored) failAssertion("first_frame.image->colored", 0xa800a21e);
    if (!second_frame.image->colored) failAssertion("second_frame.image->colored", 0x86b3cb9f);
    if (first_frame.image->original_format != second_frame.image->original_format)
        failAssertion("first_frame.image->original_format == second_frame.image->original_format", 0xbb422e0d);
    if (state_on_first.tracker_fail) failAssertion("!state_on_first.tracker_fail", 0x09b57484);
    if (!use_legacy_tracker)
        return optical_flow_tracker->track(first_frame.image, state_on_first.tracking_rect,
                                           state_on_first.shape->getKeyPoints(), second_frame.image);
    return colourVoteShift(first_frame, second_frame, state_on_first);
}

cv::Point2f FaceStateTracker::colourVoteShift(const Frame& first_frame, const Frame& second_frame,
                                              const FaceState& state) const {
    const cv::RotatedRect& T = state.tracking_rect;
    // Frame pixels per cell: a tracking rectangle 260 pixels high gives 10. A zero, infinite or
    // NaN value would spoil the grids, so it ends in a zero shift, and refit then searches at the
    // old place.
    const float o = T.size.height / kPatternCells;
    if (!(o > 0) || !std::isfinite(o) || !std::isfinite(T.center.x) || !std::isfinite(T.center.y)) return {0, 0};
    const float x0p = T.center.x - 12.5f * o, y0p = T.center.y - 12.5f * o;

    // Search cells, cut to the second frame.
    const auto fit = [o](float& start, int& cells, int size) {
        // Cells before the frame's edge are cut off and start moves to the edge, keeping its
        // fraction. For start = -50.5 and o = 10, i0 is -50, leaving 123 of 128 cells and a start
        // of -0.5.
        const int i0 = static_cast<int>(start);
        if (i0 < 0) {
            cells = static_cast<int>(kSearchCells - (-i0) / o);
            start -= i0;
        }
        // Cuts the far side by the pixels the last cell overshoots. With start 0, 128 cells, o =
        // 10 and size 1000, i1 is 1270, so 271 / 10 cells go and 100 remain, the last at pixel
        // 990.
        const int i1 = static_cast<int>(start + (cells - 1) * o);
        if (i1 >= size) cells = static_cast<int>(cells - (i1 - size + 1) / o);
    };
    float x0s = T.center.x - 63.5f * o, y0s = T.center.y - 63.5f * o;
    int W = kSearchCells, H = kSearchCells;
    fit(x0s, W, second_frame.image->cols);
    fit(y0s, H, second_frame.image->rows);
    if (H < 29 || W < 29) return {0, 0};
    // Rounding up to even may add a cell beyond the cut; the constant border of the warp fills
    // whatever falls outside the frame.
    W += W % 2, H += H % 2;

    cv::Mat mask = cv::Mat::zeros(kPatternCells, kPatternCells, CV_8UC1);
    cv::ellipse(mask, cv::RotatedRect({12.5f, 12.5f}, cv::Size2f(T.size.width / o, T.size.height / o), T.angle),
                cv::Scalar(255), -1, cv::LINE_8);
    const int rows = first_frame.image->rows, cols = first_frame.image->cols;
    // Bounds of the rows whose sample lies within half a pixel of the frame. For y0p = -20 and o =
    // 10, rowLo is ceil(1.95) = 2, the row sampled at pixel 0.
    const float rowLo = std::ceil(-(y0p + 0.5f) / o), rowHi = std::floor((rows - y0p - 0.5f) / o);
    const float colLo = std::ceil(-(x0p + 0.5f) / o), colHi = std::floor((cols - x0p - 0.5f) / o);
    int n = 0;
    double sumRows = 0, sumCols = 0;
    for (int i = 0; i < kPatternCells; ++i)
        for (int u = 0; u < kPatternCells; ++u) {
            // Clears mask cells sampled outside the frame, so border fill does not enter the
            // pattern, and sums the remaining ones for their centroid. Fewer than 100 such cells
            // give a zero shift.
            std::uint8_t& m = mask.at<std::uint8_t>(i, u);
            if (!(rowLo <= i && i <= rowHi && colLo <= u && u <= colHi)) m = 0;
            if (!m) continue;
            ++n, sumRows += i, sumCols += u;
        }
    if (n < 100) return {0, 0};

    // With the inverse flag the matrices lead from cells to frame pixels. Both grids use the same
    // o, so a movement counted in cells becomes pixels by one multiplication.
    const int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
    const cv::Mat pattern_image = imaget::warpAffine(false, first_frame.image, cv::Matx23f(o, 0, x0p, 0, o, y0p),
                                                     cv::Size(kPatternCells, kPatternCells), false, flags,
                                                     cv::BORDER_CONSTANT, cv::Scalar())
                                      ->getBGR();
    if (pattern_image.type() != CV_8UC3) failAssertion("pattern_image.type() == CV_8UC3", 0xcb3cfeab);
    const cv::Mat search_image = imaget::warpAffine(false, second_frame.image, cv::Matx23f(o, 0, x0s, 0, o, y0s),
                                                    cv::Size(W, H), false, flags, cv::BORDER_CONSTANT, cv::Scalar())
                                     ->getBGR();
    if (search_image.type() != CV_8UC3) failAssertion("search_image.type() == CV_8UC3", 0x14fb4958);

    // The centroid comes from the sums gathered above, because trackByColorVotes consumes the
    // mask. The origin must be a whole cell, but the unrounded means can be used for the result,
    // since a pure translation moves all points alike.
    const double meanCol = sumCols / n, meanRow = sumRows / n;
    const cv::Point origin(static_cast<int>(std::rint(meanCol)), static_cast<int>(std::rint(meanRow)));
    const cv::Matx23f moved = facetrackerscommon::trackByColorVotes(
        0, pattern_image, mask, origin, search_image, {0, 0}, {W, H}, 20, 30, 1000000, 9, false, false, true, true);
    // Converts the moved centroid to second-frame pixels, relative to the old centre. For a mean
    // column of 12.5, o = 10 and an uncut window, x0s is the centre minus 635: a translation of 51
    // cells gives 0 and one of 53 gives 20 pixels.
    return {static_cast<float>((meanCol + moved(0, 2)) * o + x0s - T.center.x),
            static_cast<float>((meanRow + moved(1, 2)) * o + y0s - T.center.y)};
}

FaceState FaceStateTracker::refit(const TrackingSettings& settings, const Frame& first_frame,
                                  const Frame& second_frame, const FaceState& old, const cv::Point2f& shift) const {
    if (!second_frame.image) failAssertion("second_frame.image", 0xf1d0cfc4);
    if (old.frame_id != first_frame.frame_id) failAssertion("state_on_first.frame_id == first_frame.frame_id", 0x5b645307);
    if (old.tracker_fail) failAssertion("!state_on_first.tracker_fail", 0x80994ac1);
    // Built afresh, so anything that should outlive the frame has to be copied from old. A failed
    // state carries only its id, frame id and the flag.
    FaceState state;
    state.id = old.id;
    state.frame_id = second_frame.frame_id;
    const cv::Point2f centre = old.rect.center + shift;
    // The optical flow's lost value fails the face whatever the frame size.
    if (lostFlow(shift) || outsideFrame(centre, *second_frame.image)) {
        state.tracker_fail = true;
        return state;
    }
    // The previous size, angle, key points and pose seed the fit; only the position is moved by
    // the shift.
    state.shape = fitShape(second_frame, cv::RotatedRect(centre, old.rect.size, old.rect.angle),
                           old.shape->getKeyPoints(), old.shape->pose);
    state.rect = rectFromPoints(*state.shape, fitter->getFitterParams());
    if (outsideFrame(state.rect.center, *second_frame.image)) {
        state.tracker_fail = true;
        return state;
    }
    state.tracking_rect = trackingRectOf(state.rect, state.shape->pose.yaw);
    state.good = state.shape->score >= settings.fda_good_threshold;
    // Covers the frames before this one, not the current one, so selectFaces favours a face with a
    // good past over one that has only just become good.
    state.was_good = old.was_good || old.good;
    state.new_track_good_count = old.new_track_good_count;
    state.confirmed = old.confirmed;
    countNewTrackGood(settings, state.shape->score, state);
    state.detection_score = old.detection_score;
    // Counts weak frames in a row: a good frame resets it to 0, which selectFaces relies on when
    // it compares the count with its limit.
    state.weak_count = state.good ? 0 : old.weak_count + 1;
    if (state.shape->score < settings.fda_continue_tracking_threshold) {
        state.bad_count = old.bad_count + 1;
        // A poor fit must not reshape the face: both rectangles keep their old size and angle and
        // only follow the shift, so the next frame starts from the last accepted geometry. The new
        // shape and its score stay in the state.
        state.rect = cv::RotatedRect(old.rect.center + shift, old.rect.size, old.rect.angle);
        state.tracking_rect = cv::RotatedRect(old.tracking_rect.center + shift, old.tracking_rect.size, old.tracking_rect.angle);
    } else {
        state.bad_count = 0;
    }
    return state;
}

}  // namespace qel::fdatracker
