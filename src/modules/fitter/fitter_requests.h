#pragma once
// What the request-based face fitters share: start and finish over one request per face
// object, the crop rectangle and the crop transform.
#include <cstdint>

#include <opencv2/core/types.hpp>
#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"
#include "inference/server/processing_server.h"
#include "modules/functions/image_functions.h"
#include "modules/inference_provider_module.h"

namespace qel::modules::fitter_requests {

using data::context::v2::Context;

// For each item of run["input"]: its image ("image", 8U or 32F, else 0x7a11d233; a float image
// holding values far outside `range`, those the fitter reads, refused as blockImage says) shared
// by its objects as "shared_data"; one empty object added when it has none and `without_objects`;
// each face object (isFaceObject) submitted as its own request. The futures go to
// run["__result_futures"], an empty entry in the place of each other object.
void start(inference::ProcessingServer& server, inference::Client& client, Context& run, bool without_objects,
           const ImageRange& range);
// Puts each object's result back, without "shared_data".
void finish(Context& run);

// The image of an object's "shared_data".
const cv::Mat& objectImage(const Context& object);
constexpr std::uint32_t kFaceRegionCode = 0x3e5f1a07;
constexpr std::uint32_t kNotFiniteCode = 0x3e5f1a08;
constexpr std::uint32_t kNoPoseCode = 0x3e5f1a09;
constexpr std::uint32_t kPointsAwayCode = 0x3e5f1a0a;

// The face region: "rrect", else "bbox" in pixels (edges rounded, halves away from zero) clamped
// to the image, else the whole image. A region that is not finite, or empty or inverted (once
// clamped, for a box), fails with kFaceRegionCode: it has no face to fit.
cv::RotatedRect cropRectangle(const Context& object, int width, int height);
// The 2x3 crop-to-image map: the crop point `origin` lands on `centre`, a crop pixel spans
// side / reference image pixels vertically and xScale times that horizontally, turned by (cos, sin).
cv::Mat getCropTransform(float cos, float sin, float side, cv::Point2f centre, float reference, cv::Point2f origin,
                         float xScale);
// A key point {"proj": [values...]}, made in place (a fit writes hundreds of them).
Context projPoint(std::initializer_list<double> values);
// Sets "id" 0 and "class" "face" on an object without "class".
void markFace(Context& object);
// The F values of the face at batch position b: F the sum of entry 1 of every output shape.
std::vector<float> faceOutputs(const inference::ByteBuffer& output, const Context& request, std::int64_t b);

// What a request fitter asks of its model. A first input other than `channels` square planes
// fails with `shape_code`, fewer than `values` output values per face with `values_code`.
struct ModelNeeds {
    int channels;
    std::size_t values;
    int shape_code;
    const char* shape_text;
    int values_code;
    const char* values_text;
};
void checkModel(inference::ProcessingServer& server, const ModelNeeds& needs);
// Fails with the values code of `needs` when the face's outputs are fewer than it asks, and with
// kNotFiniteCode when one of those it asks is not a finite number: a network that gives NaN or
// infinity (on an image of such values, say) has fitted nothing, and its value would read as
// any visibility, point or angle.
void checkOutputs(const std::vector<float>& outputs, const ModelNeeds& needs);
// Fails with kPointsAwayCode when a point (crop pixels) lies more than a crop side beyond the
// side x side crop: a face's points lie on its crop, and a network fed values far out of its
// range (an image of 1e30, say) puts them anywhere, with any visibility.
void checkCropPoints(const std::vector<cv::Point2f>& points, int side);
// Fails with kNoPoseCode unless the three angles are finite: points that coincide give none.
void checkPose(double yaw, double pitch, double roll);
// The crop's channels as the planes of `blob`, [1, channels, rows, cols] floats: 8-bit levels
// as convertTo scales them (v * scale + offset; `levels` holds their planes on the way), 32F
// values as given. Both buffers are made again only when their sizes change, so that a fitter
// fills the same ones from run to run. A crop of another channel count fails with `code`.
void fillPlanarBlob(const cv::Mat& crop, double scale, double offset, cv::Mat& levels, cv::Mat& blob, int channels,
                    int code, const char* text);
// The same values as one interleaved entry (rows x cols floats of `channels` channels, the
// layout of the crop itself), for a session that runs on that layout.
void fillInterleavedBlob(const cv::Mat& crop, double scale, double offset, cv::Mat& blob, int channels, int code,
                         const char* text);

}  // namespace qel::modules::fitter_requests

namespace qel::modules {

// The request-based fitters' common part: "extra_output" and "without_objects" (bools, false when
// absent), start and finish over one request per face object, the model input of "img_blob", and
// the values the fitter reads from a float image (`image_range`).
template <class T>
class RequestFitterInference : public InferenceProviderModule<T> {
public:
    using Context = data::context::v2::Context;

    RequestFitterInference(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                           std::shared_ptr<inference::StatisticsCollector> statistics, const ImageRange& image_range)
        : InferenceProviderModule<T>(config, std::move(server), statistics, std::make_shared<MultiInputAdapter>()),
          extraOutput(config.get<bool>("extra_output", false)),
          withoutObjects(config.get<bool>("without_objects", false)),
          imageRange(image_range) {}

    void start(Context& run) override { fitter_requests::start(*this->server, *this, run, withoutObjects, imageRange); }
    void finish(Context& run) override { fitter_requests::finish(run); }
    void* getInputData(Context& request) override { return request.at("img_blob").template get<const cv::Mat&>().data; }

protected:
    int inputChannels() const { return int(this->server->getInputShapes().at(0).at(std::size_t(channelIndex))); }
    int inputSide() const { return int(this->server->getInputShapes().at(0).at(std::size_t(sizeIndex))); }

    bool extraOutput;
    bool withoutObjects;
    ImageRange imageRange;
    int channelIndex = 1;
    int sizeIndex = 2;
};

}  // namespace qel::modules
