#pragma once
// The interface of every landmark fitter. A fitter is built once and used for many fits;
// each fit returns a new shape owned by the caller. Points and rectangles are in pixels of
// the given image, rotated-rectangle angles in degrees. `focal_length` is used only by
// fitters that estimate a pose with a pinhole camera; the others ignore it.
#include <cstdint>
#include <memory>

#include <opencv2/core/types.hpp>

#include "fitter/shape.h"
#include "keypoints/qel_keypoints.h"

namespace imaget {
class ImageT;
}

namespace qel::fitter {

using ImagePtr = std::shared_ptr<imaget::ImageT>;

// Fitter ids (getFitterId); 0 to 2 also index the CNN fitters' model tables.
constexpr std::int32_t FITTER_ID_ESR = -2;
constexpr std::int32_t FITTER_ID_LBF = -1;
constexpr std::int32_t FITTER_ID_FDA = 0;
constexpr std::int32_t FITTER_ID_MESH = 1;
constexpr std::int32_t FITTER_ID_IRIS = 2;
constexpr std::int32_t FITTER_IDS_COUNT = 3;

class IFitter {
public:
    virtual ~IFitter() = default;

    // Fits in the rotated rectangle with centre (x + w/2, y + h/2), size (w, h) and angle 0,
    // through the rotated-rectangle fit with key points.
    virtual cv::Ptr<IShape> fit(const ImagePtr& image, const cv::Rect& rect, const QelKeyPoints& initial_keypoints,
                                float focal_length);
    virtual cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, float focal_length) = 0;
    // `initial_keypoints`: landmarks already known for the face; an empty set means none.
    virtual cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect,
                                const QelKeyPoints& initial_keypoints, float focal_length) = 0;
    // The eye centres in the order of key-point features 10 and 11.
    virtual cv::Ptr<IShape> fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                                      float focal_length) = 0;
    // The model's mean points in crop coordinates; may be null.
    virtual cv::Ptr<IShape> getMeanShape() const = 0;
    virtual std::int32_t getFitterId() const = 0;
    // True when several threads may fit with this fitter at once.
    virtual bool fitsConcurrently() const { return false; }
};

}  // namespace qel::fitter
