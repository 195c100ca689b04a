#pragma once
// What the request-based face fitters share: start and finish over one request per face
// object, the crop rectangle and the crop transform.
#include <opencv2/core/types.hpp>
#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"
#include "inference/server/processing_server.h"

namespace qel::modules::fitter_requests {

using data::context::v2::Context;

// For each item of run["input"]: its image ("image", 8U or 32F, else 0x7a11d233) shared by its
// objects as "shared_data"; one empty object added when it has none and `without_objects`; each
// object submitted as its own request. The futures go to run["__result_futures"].
void start(inference::ProcessingServer& server, inference::Client& client, Context& run, bool without_objects);
// Puts each object's result back, without "shared_data".
void finish(Context& run);

// The image of an object's "shared_data".
const cv::Mat& objectImage(const Context& object);
// The face region: "rrect", else "bbox" in pixels clamped to the image, else the whole image.
cv::RotatedRect cropRectangle(const Context& object, int width, int height);
// The 2x3 crop-to-image map: the crop point `origin` lands on `centre`, a crop pixel spans
// side / reference image pixels vertically and xScale times that horizontally, turned by (cos, sin).
cv::Mat getCropTransform(float cos, float sin, float side, cv::Point2f centre, float reference, cv::Point2f origin,
                         float xScale);
// Sets "id" 0 and "class" "face" on an object without "class".
void markFace(Context& object);
// The F values of the face at batch position b: F the sum of entry 1 of every output shape.
std::vector<float> faceOutputs(const inference::ByteBuffer& output, const Context& request, std::int64_t b);

}  // namespace qel::modules::fitter_requests
