#pragma once
// The face sample: one found face with the image its coordinates refer to, its rectangle,
// landmark and iris sets, head angles, identifiers, type and scores. A value class: copies
// copy the landmark sets and share the images, which always own their memory.
//
// Coordinates refer to `_image`, which is the whole frame unless the sample was downscaled;
// a point p lies at p / _image_scale + _image_offset in the frame (double precision).
// A sample is never changed after creation except by setFrameId and setOriginalImage, so any
// number of threads may read one at once.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api_base/api_object.h"
#include "api_base/call_scope.h"
#include "keypoints/qel_keypoints.h"

namespace cv {
class Mat;
}
namespace imaget {
class ImageT;
}
namespace murn::stl_wraps {
class WrapIStream;
class WrapOStream;
}  // namespace murn::stl_wraps
namespace qel::data::context::v2 {
class Context;
}

namespace murn::vultex {

class RawSampleImpl : public apiObject {
public:
    enum SampleType : std::int32_t { SAMPLE_TYPE_FRONTAL = 0, SAMPLE_TYPE_LEFT_PROFILE = 1, SAMPLE_TYPE_RIGHT_PROFILE = 2 };
    enum FaceCutType : std::int32_t { FACE_CUT_BASE = 0, FACE_CUT_FULL_FRONTAL = 1, FACE_CUT_TOKEN_FRONTAL = 2 };
};

// Null, or the sample interface of a caller's handle when it designates one, held by the thread's
// call scope (call_scope.h).
inline const RawSampleImpl* sampleImplOf(void* handle) {
    return handle ? dynamic_cast<const RawSampleImpl*>(CallScope::holdLive(handle)) : nullptr;
}

// Largest magnitude of a coordinate or size a sample accepts (2^24 px, where floats stop
// holding every integer).
constexpr double kMaxSampleCoordinate = 16777216.0;

class RawSample : public RawSampleImpl {
public:
    using ImagePtr = std::shared_ptr<imaget::ImageT>;
    using KeyPoints = qel::fitter::QelKeyPoints;

    struct DownscaleParams {
        cv::Rect crop{0, 0, 0, 0};
        double scale = 1;
        bool fail_low_size = false;
    };

    struct Angles {
        double yaw = 0, pitch = 0, roll = 0;
    };

    // A cut: its size (both even) and the matrix mapping cut pixels to `_image` positions.
    struct CutTransform {
        cv::Matx23f m;
        std::int32_t width = 0, height = 0;
    };

    RawSample();
    RawSample(const RawSample&);
    RawSample& operator=(const RawSample&);
    ~RawSample() override;

    // A face too small for a useful crop sets fail_low_size and gives a default-state sample.
    static RawSample create(const ImagePtr& source_image, const KeyPoints& keypoints, const cv::RotatedRect& rrect,
                            std::int32_t id, std::int32_t type, bool& fail_low_size, const KeyPoints& iris_keypoints,
                            double yaw, double pitch, double roll, float score, float face_visibility_score);
    static DownscaleParams computeDownscaleParams(const ImagePtr& source_image, const KeyPoints& keypoints,
                                                  const cv::RotatedRect& rrect, std::int32_t type);
    static RawSample& fromImpl(RawSampleImpl& impl);
    static const RawSample& fromImpl(const RawSampleImpl& impl);
    // A caller's sample handle; null or another object fails as a wrong sample.
    static const RawSample& fromImpl(const RawSampleImpl* impl);
    // A sample named by its address as a number (Contexts carry them so); anything but a live
    // sample of this process fails as a wrong sample without being read. Held by the thread's call
    // scope as a handle is (call_scope.h).
    static const RawSample& fromAddress(std::int64_t address);

    // Internal accessors.
    const KeyPoints& keypoints() const;  // fails unless both eyes are there
    KeyPoints keypointsInOriginalImage() const;
    const KeyPoints& irisKeypoints() const { return _iris_keypoints; }
    KeyPoints irisKeypointsInOriginalImage() const;
    cv::RotatedRect rrect() const { return _rrect; }
    Angles angles() const { return _angles; }
    std::int32_t id() const { return _id; }
    std::int32_t type() const { return _type; }
    std::int32_t frameId() const { return _frame_id; }
    void setFrameId(std::int32_t frame_id) { _frame_id = frame_id; }
    ImagePtr image() const;
    void setOriginalImage(const ImagePtr& image);
    double imageScale() const { return _image_scale; }
    cv::Point imageOffset() const { return _image_offset; }
    bool downscaled() const { return _downscaled; }
    // The frame size the coordinates refer to: the stored one when downscaled, else _image's.
    cv::Size2f frameSize() const;

    // Public operations; failures are engine errors, the exports add their wrap codes.
    cv::Rect getRectangle() const;
    std::vector<float> getLandmarks() const;
    std::vector<float> getIrisLandmarks() const;
    cv::Point2f getLeftEye() const;
    cv::Point2f getRightEye() const;
    std::array<float, 3> getAngles() const;
    float getScore() const { return _score; }
    float getFaceVisibilityScore() const { return _face_visibility_score; }
    bool hasImage() const { return static_cast<bool>(_image); }
    bool hasOriginalImage() const { return static_cast<bool>(_original_image); }
    // The stored frame: its rows and columns, its original format and the pixels of that format
    // (8-bit, 1 or 3 channels, continuous; a YUV frame's buffer holds rows × cols × 3/2 bytes),
    // which stay valid while the sample or another holder of the frame lives.
    struct OriginalImage {
        std::int32_t rows, cols, format;
        const void* data;
        std::size_t bytes;
    };
    OriginalImage getOriginalImage() const;
    // The stored frame's size, whatever its format.
    cv::Size originalImageSize() const;
    RawSample downscaleToPreferredSize() const;

    // Face cuts.
    CutTransform computeCutTransform(std::int32_t cut_type) const;
    std::array<float, 8> getFaceCutRectangle(std::int32_t cut_type) const;
    void cutFaceImage(stl_wraps::WrapOStream& stream, std::int32_t& width, std::int32_t& height,
                      std::int32_t format, std::int32_t color_model, std::int32_t cut_type) const;
    void cutFaceImageFromOriginal(const ImagePtr& frame, stl_wraps::WrapOStream& stream, std::int32_t format,
                                  std::int32_t cut_type) const;

    // Saved form: writes version 3; reads versions 0 to 3.
    void save(stl_wraps::WrapOStream& stream, std::int32_t format, bool save_without_image,
              double space_translation_x, double space_translation_y, double space_scale) const;
    static RawSample load(stl_wraps::WrapIStream& stream, const ImagePtr& image_in, double space_translation_x,
                          double space_translation_y, double space_scale);
    static void encodeImage(const cv::Mat& image, std::int32_t format, std::vector<std::uint8_t>& encoded);

    // The processing blocks' face layout; coordinates normalised by the frame size.
    void toContext(qel::data::context::v2::Context& context) const;

private:
    friend class RawSampleReader;

    cv::Point2d toFrame(double x, double y) const;
    KeyPoints mappedToFrame(const KeyPoints& set) const;

    std::int32_t _id = 0;
    std::int32_t _type = SAMPLE_TYPE_FRONTAL;
    Angles _angles;
    float _score = 0;
    ImagePtr _image;
    cv::Point _image_offset{0, 0};
    double _image_scale = 1;
    KeyPoints _keypoints;
    KeyPoints _iris_keypoints;
    float _face_visibility_score = 0;
    cv::RotatedRect _rrect{cv::Point2f(0, 0), cv::Size2f(0, 0), 0};
    std::int32_t _frame_id = 0;
    ImagePtr _original_image;
    bool _downscaled = false;
    std::int64_t _frame_width = 0;
    std::int64_t _frame_height = 0;
};

}  // namespace murn::vultex
