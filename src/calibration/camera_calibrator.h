#pragma once
// The camera calibrator of the object interface. It collects views of a planar pattern
// (chessboard inner corners, symmetric or asymmetric circle grid), calibrates the camera from
// the accepted views with OpenCV's calib3d, keeps the camera matrix and the distortion
// coefficients, saves and loads them in the camera-parameter form (camera_parameters.h) and
// undistorts images of the parameters' size.
//
// Views and coverage: the image is an 8 x 8 grid of cells; a found view covers the cells that
// hold at least one of its points. A view is accepted when it covers a cell that no accepted
// view covered, or when its pattern plane is turned 10 degrees or more from every accepted
// view's (the normal estimated with a nominal camera). The progress follows the cells alone; the
// tips ask, from the third view on, for what the views still lack for a calibration
// (view_assessment.h: the board tilted 35 degrees about the horizontal or the vertical axis),
// then for the cells until all are covered. getTip and calibrate judge the views by one assessment, so getTip has nothing
// more to ask exactly when calibrate accepts them. initCalibration drops the accepted views,
// their poses and the coverage; camera parameters, once calibrated or loaded, stay until
// calibrate or a successful load replaces them.
//
// Views are searched by findPattern (pattern_finder.h), which turns views without a pattern
// away quickly at any size and refines chessboard corners within the squares that meet at them.
//
// Undistortion keeps its remapping tables for the current parameters and the last `alpha`,
// so repeated calls on one camera only remap; it takes image sides up to 32766.
//
// Concurrency: every public operation takes the object's busy mark; a call made while another
// runs on the same object (another thread, or a stream callback of the running call) is
// refused with 0xdf47e925. Separate objects share nothing.
#include <cstdint>
#include <memory>

#include "api_base/api_object.h"
#include "api_base/streams.h"
#include "image/raw_image_conversions.h"
#include "utils/busy_mark.h"

namespace murn::vultex {

class CameraCalibrator : public apiObject {
public:
    enum PatternType : std::int32_t { CHESSBOARD = 0, SYMMETRIC_CIRCLES = 1, ASYMMETRIC_CIRCLES = 2 };

    CameraCalibrator();
    ~CameraCalibrator() override;

    // The calibrator behind a caller's handle; any other object fails with 0xa7f5e603.
    static CameraCalibrator& fromImpl(apiObject& object);

    // Public operations: each runs the error frame with its own wrap code. The four flags
    // (non-zero is true) fix the aspect ratio, zero the tangential distortion, fix the
    // principal point and fix k3.
    virtual void initCalibration(std::int32_t image_width, std::int32_t image_height, std::int32_t pattern_type,
                                 std::int32_t pattern_width, std::int32_t pattern_height,
                                 std::int32_t fix_aspect_ratio, std::int32_t zero_tangent_dist,
                                 std::int32_t fix_principal_point, std::int32_t fix_k3, void** out_exception);
    // Writes the count of points found (0 or width x height), 1 or 0 for an accepted view, and
    // the points (x, y pairs) into `pattern_out` when it is not null.
    virtual void addImage(const RawImageArgs& image, std::int32_t* found_points, std::int32_t* accepted,
                          float* pattern_out, void** out_exception);
    // Covered cells / 64.
    virtual float getPatternSpaceCoverProgress(void** out_exception);
    // From three accepted views on until the views first determine the calibration, and once
    // every cell is covered: while calibrate would refuse the views, the pattern on the assessed
    // camera's axis, as large as the last accepted view, tilted 35 degrees about the axis the
    // refusal names. Otherwise, while a cell is uncovered, the last accepted view's points moved
    // so that their centre lies on the centre of the uncovered cell nearest the image centre.
    // Their count, or 0 (nothing written) when no view is accepted or every cell is covered and
    // calibrate accepts the views.
    virtual std::int32_t getTip(float* pattern_out, void** out_exception);
    // Needs max(min_views, 3) accepted views that determine the focal length (the views the
    // tips ask for do); the RMS reprojection error in pixels. A refusal names what to add.
    virtual float calibrate(std::int32_t min_views, void** out_exception);
    virtual void saveCameraParameters(stl_wraps::WrapOStream& stream, void** out_exception);
    // A refused form leaves the parameters as they were.
    virtual void loadCameraParameters(stl_wraps::WrapIStream& stream, void** out_exception);
    // Gray, BGR or RGB of the parameters' size; `alpha` in [0, 1] is the free scaling of the
    // new camera matrix (0: only valid pixels, 1: every source pixel kept). Writes width x
    // height x channels bytes in the input's format into `result_buffer`.
    virtual void undistort(const RawImageArgs& image, float alpha, void* result_buffer, void** out_exception);

private:
    struct State;
    std::unique_ptr<State> state_;
    BusyMark busy_;
};

}  // namespace murn::vultex
