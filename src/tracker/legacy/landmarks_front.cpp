/*
 * Runs the head tracker on a frame shrunk to a size limit and fits landmarks on the frames at
 * their full size. Tracking returns faces already scaled back to the caller's frame; fitting then
 * picks for each face the frame it was placed on, and collects the points of current faces scaled
 * down again to tracker coordinates. The caller hands those points to the tracker after fitting,
 * so both directions rely on the same scale rule.
 */
#include "tracker/legacy/landmarks_front.h"

#include <algorithm>

#include "image/image_geometry.h"
#include "utils/rassert/error.h"

namespace qel {

FaceTrackerAndSeparateLandmarksDetection::FaceTrackerAndSeparateLandmarksDetection(
    const cv::Ptr<fitter::IFitter>& _face_fitter, const libkoratracker::TrackerParams& params,
    cv::Size max_image4tracker_size, std::int32_t max_frame_delay_store, libkoratracker::TrackerClock clock)
    : params(params),
      max_image4tracker_size(max_image4tracker_size),
      max_frame_delay_store(max_frame_delay_store),
      clock(std::move(clock)),
      face_fitter(_face_fitter) {
    QEL_ASSERT(_face_fitter, 0x00000000);
    const cv::Ptr<fitter::IShape> mean = face_fitter->getMeanShape();
    QEL_ASSERT(mean, 0x00000000);
    meanShape = mean->getPoints();
    meanShapeRect = mean->getRect().boundingRect2f();
    // The clock parameter has been moved from by now, so the member must be passed.
    tracker = cv::makePtr<libkoratracker::FaceTracker>(params, -1, this->clock);
}

void FaceTrackerAndSeparateLandmarksDetection::reset() {
    // The last id is carried over so that new heads do not reuse ids already given out. The new
    // tracker is complete before it replaces the old one, so a failed construction leaves the old
    // one in place.
    const std::int32_t lastHeadId = tracker->lastHeadId();
    cv::Ptr<libkoratracker::FaceTracker> fresh = cv::makePtr<libkoratracker::FaceTracker>(params, lastHeadId, clock);
    tracker = fresh;
}

float FaceTrackerAndSeparateLandmarksDetection::trackerScale(const imaget::ImageT& image) const {
    const cv::Size& limit = max_image4tracker_size;
    // A limit below 1 on either side turns scaling off, and a frame that fits is not enlarged.
    // Otherwise the tighter side decides: 1920 x 1080 under a limit of 640 x 480 gives min(0.333,
    // 0.444) = 0.333, a 640 x 360 frame.
    if (limit.width < 1 || limit.height < 1 || (image.rows <= limit.height && image.cols <= limit.width)) return -1.0f;
    return std::min(static_cast<float>(limit.width) / static_cast<float>(image.cols),
                    static_cast<float>(limit.height) / static_cast<float>(image.rows));
}

std::vector<libkoratracker::TrackedFace> FaceTrackerAndSeparateLandmarksDetection::track(const ImagePtr& image) {
    QEL_ASSERT(image, 0xc13f9991);
    QEL_ASSERT(image->colored, 0x116944f3);
    if (image->borrowed) utils::rassert::failAssertion("!image->temporary", 0x81d1f62e);
    const float c = trackerScale(*image);
    tracker->update(c > 0 ? imaget::scale(image, c) : image);
    std::vector<libkoratracker::TrackedFace> faces = tracker->getTrackedFaces();
    if (max_frame_delay_store >= 1) {
        std::vector<libkoratracker::TrackedFace> delayed = tracker->getDelayedFaces();
        faces.insert(faces.begin(), delayed.begin(), delayed.end());
    }
    if (c > 0) {
        // Both axes share one factor, so the angle of the rectangle needs no change. At a scale of
        // 1/3, a centre at (100, 50) returns to (300, 150).
        const float back = 1.0f / c;
        for (libkoratracker::TrackedFace& f : faces) {
            f.face.center *= back;
            f.face.size.width *= back;
            f.face.size.height *= back;
        }
    }
    return faces;
}

std::vector<FaceWithLandmarks> FaceTrackerAndSeparateLandmarksDetection::fitLandmarks(
    const ImagePtr& image, const std::deque<ImagePtr>& last_frames, const std::vector<libkoratracker::TrackedFace>& faces,
    std::int32_t keepOccluded, std::vector<libkoratracker::FittedPoints>& fittedPoints) const {
    QEL_ASSERT(image, 0x54a5ea6b);
    QEL_ASSERT(image->colored, 0x86c945e2);
    for (size_t i = 0; i < last_frames.size(); ++i) {
        QEL_ASSERT(last_frames[i], 0xba0329ce);
        QEL_ASSERT(last_frames[i]->colored, 0xc5fa5d18);
        if (last_frames[i]->borrowed) utils::rassert::failAssertion("!last_frames[i]->temporary", 0x345e42f7);
    }
    std::vector<FaceWithLandmarks> results;
    for (const libkoratracker::TrackedFace& face : faces) {
        const std::int32_t d = face.frame_delay;
        // Faces on past frames are reported only when visible, whatever `keepOccluded` says.
        if (d >= 1 && face.occluded) continue;
        if (max_frame_delay_store >= 1 && d >= static_cast<std::int32_t>(last_frames.size())) continue;
        if (face.occluded && keepOccluded == 0) continue;
        // The delay is used as an index below, so with 3 stored frames only delays 0 to 2 can be
        // served; older faces are dropped.
        if (d >= 1 && d >= static_cast<std::int32_t>(last_frames.size())) continue;
        FaceWithLandmarks result;
        result.id = face.id;
        result.rrect = face.face;
        result.angles = {0, 0, 0};
        result.score = 0;
        result.frame_delay = d;
        if (!face.occluded) {
            const ImagePtr& frame = d >= 1 ? last_frames[d] : image;
            // Taken from the frame being fitted, whose size need not equal that of the current
            // one.
            const float s = trackerScale(*frame);
            const cv::Ptr<fitter::IShape> shape =
                face_fitter->fit(frame, face.face, face.keypoints, static_cast<float>(std::max(frame->rows, frame->cols)));
            QEL_ASSERT(shape, 0x00000000);
            // A fit that sees no face (a sliver at the frame's edge: face visibility 0, or a mesh
            // face probability of at most even odds) counts as occluded: no landmarks, and its
            // points do not move the head.
            const fitter::QelKeyPoints landmarks = shape->getKeyPoints();
            const float no_face = landmarks.points_source == fitter::QelKeyPoints::PS_MESH ? 0.5f : 0.f;
            if (landmarks.with_face_visibility && landmarks.face_visibility_score <= no_face) {
                // The kept result has its id and rectangle, but zero angles and score and no
                // landmarks.
                if (keepOccluded != 0) results.push_back(std::move(result));
                continue;
            }
            // Only points fitted on the current frame go back to the tracker; those of a delayed
            // face describe a past position. They are appended, so the caller should pass an empty
            // list.
            if (d == 0) {
                libkoratracker::FittedPoints record;
                record.id = face.id;
                // An unscaled frame reports -1, which must become 1 here or the points would be
                // mirrored through the origin.
                const float k = s > 0 ? s : 1.0f;
                for (const cv::Point2f& p : shape->getPoints()) record.points.emplace_back(p.x * k, p.y * k, 1.0f);
                fittedPoints.push_back(std::move(record));
            }
            result.landmarks = landmarks;
            const fitter::ShapePose pose = shape->getPose();
            result.angles = {pose.roll, pose.yaw, pose.pitch};
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace qel
