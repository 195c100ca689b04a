// The face sample in the processing blocks' face layout.
#include <array>

#include "data/context/v2/context.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// Names of the first 21 landmark positions (the FDA layout); later points have no name.
constexpr std::array<const char*, 21> kPointNames = {
    "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left", "right_eye_brow_up",
    "right_eye_brow_right", "left_eye_left", "left_eye", "left_eye_right", "right_eye_left", "right_eye",
    "right_eye_right", "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom", "mouth_left",
    "mouth", "mouth_right", "chin"};

}  // namespace

void RawSample::toContext(qel::data::context::v2::Context& context) const {
    using qel::data::context::v2::Context;
    // A cut of its frame without the downscaled mark (one saved with its picture and loaded
    // again) keeps no frame size to normalise by.
    QEL_ASSERT_EXPLAINED(_downscaled || (_image_scale == 1 && _image_offset == cv::Point(0, 0)), 0x501e702c,
                         "RawSample::toContext error: the frame size of this sample is unknown", "");
    const cv::Rect rect = getRectangle();
    const cv::Size2f frame = frameSize();
    Context& bbox = context["bbox"];
    bbox.push_back(static_cast<double>(static_cast<float>(rect.x) / frame.width));
    bbox.push_back(static_cast<double>(static_cast<float>(rect.y) / frame.height));
    bbox.push_back(static_cast<double>(static_cast<float>(rect.x + rect.width) / frame.width));
    bbox.push_back(static_cast<double>(static_cast<float>(rect.y + rect.height) / frame.height));
    context["confidence"] = static_cast<double>(_score);
    context["class"] = "face";

    Context& keypoints = context["keypoints"];
    keypoints["fitter_type"] = "fda";
    const KeyPoints landmarks = keypointsInOriginalImage();
    Context& points = keypoints["points"];
    for (std::size_t i = 0; i < landmarks.points.size(); ++i) {
        const double x = landmarks.points[i].x / frame.width;
        const double y = landmarks.points[i].y / frame.height;
        Context point;
        point["proj"].push_back(x);
        point["proj"].push_back(y);
        points.push_back(std::move(point));
        if (i < kPointNames.size()) {
            Context& named = keypoints[kPointNames[i]]["proj"];
            named.push_back(x);
            named.push_back(y);
        }
    }

    Context& pose = context["pose"];
    pose["yaw"] = _angles.yaw;
    pose["pitch"] = _angles.pitch;
    pose["roll"] = _angles.roll;
    context["id"] = static_cast<long long>(_id);  // the Context's 64-bit integer (std::int64_t is a type of its own)
}

}  // namespace murn::vultex
