/*
 * Turns a face region into an upright gray crop and the network's 70 values back into image
 * points, head angles and visibilities. preprocessSingle stores the crop's transform and the
 * region's cosine and sine in the request, and postprocessSingle needs that same request to undo
 * both. objectFromPredict checks the points and pose before it writes them, and gets the angles
 * from directions2angles, which climbs a gradient computed with Dual. The image buffers are
 * members reused between requests, so one instance prepares one crop at a time.
 */
#include "modules/fitter/fda_fitter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/fitter/dual.h"
#include "modules/fitter/fitter_requests.h"
#include "modules/functions/module_functions.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using data::context::v2::Context;

constexpr int kFdaPoints = 21;
constexpr std::size_t kFdaValues = 70;
// The layout of the 70 values: 0 to 41 hold 21 x, y pairs, 42 to 44 the top direction, 45 to 47
// the front direction, 48 to 68 the point logits and 69 the face logit.
constexpr std::size_t kFdaTop = 42, kFdaFront = 45, kFdaPointLogits = 48, kFdaFaceLogit = 69;
constexpr float kFdaDegrees = 57.29578f;
// Keys too long to be made without memory on every fit.
const qel::utils::NeverDestroyed<const std::string> kVisibilityScore("visibility_score"),
    kTopDirection("top_direction_to_shape"), kFrontDirection("front_direction_to_shape"),
    kPointsVisibility("points_visibility");
constexpr fitter_requests::ModelNeeds kFdaNeeds{1, kFdaValues, 0x3e5f1a04, "the FDA network must take one square plane",
                                                0x3e5f1a05, "the FDA network must give at least 70 values per face"};

float logistic(float x) { return 1 / (1 + std::exp(-x)); }

// Reads three floats, which must not all be zero: a zero length would divide 0 by 0 and give NaN.
cv::Point3f unit(const float* v) {
    const cv::Point3f p(v[0], v[1], v[2]);
    return p / float(cv::norm(p));
}

}  // namespace

void directions2angles(const cv::Point3f& t, const cv::Point3f& f, float& yaw, float& pitch, float& roll,
                       cv::Point3f& top_out, cv::Point3f& front_out) {
    using D = Dual<3>;
    yaw = pitch = roll = 0;
    top_out = front_out = cv::Point3f();
    float best = -1e9f;
    float a[3] = {0, 0, std::atan2(t.x, t.z)};
    for (int i = 0; i < 100; ++i) {
        const D a0 = D::parameter(a[0], 0), a1 = D::parameter(a[1], 1), a2 = D::parameter(a[2], 2);
        const D c0 = cos(a0), s0 = sin(a0), c1 = cos(a1), s1 = sin(a1), c2 = cos(a2), s2 = sin(a2);
        const D A = s0 * c2 + c0 * s1 * s2, B = -(c0 * c1), C = c0 * s1 * c2 - s0 * s2;
        const D Dv = c1 * s2, E = s1, F = c1 * c2;
        // J adds the dot products of two perpendicular unit vectors, (A, B, C) with f and (Dv, E,
        // F) with t, so for unit inputs it is at most 2. With t = (0, 0, 1) and f = (0, -1, 0) it
        // is 2 at the start and all three angles stay 0.
        const D J = A * f.x + B * f.y + C * f.z + Dv * t.x + E * t.y + F * t.z;
        // The results use another axis order, (x, -z, y): a top of (0, 0, 1) comes out as (0, -1,
        // 0).
        top_out = {Dv.v, -F.v, E.v};
        front_out = {A.v, -C.v, B.v};
        // The angles are those of the highest J so far. A step without a rise ends the loop only
        // after i = 10, so early overshoots can recover.
        if (i == 0 || J.v > best) {
            best = J.v;
            yaw = a[0];
            pitch = a[1];
            roll = a[2];
        } else if (i > 10) {
            break;
        }
        for (std::size_t k = 0; k < 3; ++k) a[k] += 0.1f * J.d[k];
    }
    // Added after the search, so top_out and front_out do not include it.
    pitch += 0.2617994f;
}

template <class T>
FDAFitterInference<T>::FDAFitterInference(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                          std::shared_ptr<inference::StatisticsCollector> statistics)
    : RequestFitterInference<T>(config, std::move(server), std::move(statistics), kUnitImageRange),
      useRknn(config.get<bool>("use_rknn", false)) {
    // The argument was moved into the base class, so the check must go through the member.
    fitter_requests::checkModel(*this->server, kFdaNeeds);
}

template <class T>
void FDAFitterInference<T>::preprocessSingle(Context& object, Context& request) {
    const cv::Mat& image = fitter_requests::objectImage(object);
    const int side = this->inputSide();
    const cv::RotatedRect region = fitter_requests::cropRectangle(object, image.cols, image.rows);
    const float angle = region.angle * 0.017453292f;
    const float c = std::cos(angle), s = std::sin(angle);
    // The middle of the crop in pixel-centre coordinates: a side of 112 gives 55.5.
    const float h = float(side - 1) * 0.5f;
    cv::Mat m = fitter_requests::getCropTransform(c, s, std::max(region.size.width, region.size.height), region.center,
                                                  70.f, cv::Point2f(h, h), 1.f);
    // The matrix maps crop pixels to image pixels, and WARP_INVERSE_MAP tells OpenCV not to invert
    // it. The same matrix later carries the network's points back to the image.
    cv::warpAffine(image, crop, m, cv::Size(side, side), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    if (crop.channels() == 3) cv::cvtColor(crop, gray, cv::COLOR_RGB2GRAY);
    fitter_requests::fillPlanarBlob(crop.channels() == 3 ? gray : crop, 1.0 / 255, 0, levels, blob,
                                    this->inputChannels(), 0x3e5f1a06,
                                    "the image's channel count cannot be made the FDA network's");
    request["img_blob"] = blob;
    request["dst2src"] = m;
    request["initial_rr_cos_a"] = c;
    request["initial_rr_sin_a"] = s;
}

template <class T>
void FDAFitterInference<T>::postprocessSingle(inference::ByteBuffer output, Context& object, Context& request,
                                              std::int64_t b) {
    const cv::Mat& image = fitter_requests::objectImage(object);
    const std::vector<float> prediction = fitter_requests::faceOutputs(output, request, b);
    // objectFromPredict reads up to v[69] without a size check of its own, so this has to come
    // first.
    fitter_requests::checkOutputs(prediction, kFdaNeeds);
    fitter_requests::markFace(object);
    objectFromPredict(prediction, object, image.size(), request);
}

template <class T>
void FDAFitterInference<T>::objectFromPredict(const std::vector<float>& v, Context& object, cv::Size image,
                                              const Context& request) {
    std::vector<cv::Point2f> crop_points(kFdaPoints), points;
    for (std::size_t i = 0; i < crop_points.size(); ++i) crop_points[i] = {v[2 * i], v[2 * i + 1]};
    fitter_requests::checkCropPoints(crop_points, this->inputSide());
    cv::transform(crop_points, points, request.at("dst2src").get<const cv::Mat&>());
    std::vector<float> visibilities(kFdaPoints);
    for (std::size_t i = 0; i < visibilities.size(); ++i) visibilities[i] = logistic(v[kFdaPointLogits + i]);
    const float face_visibility = logistic(v[kFdaFaceLogit]);

    const float c = request.at("initial_rr_cos_a").get<float>(), s = request.at("initial_rr_sin_a").get<float>();
    // Turns a direction in the x-z plane by the region's angle, because the network saw the face
    // upright. For a region at 90 degrees, (0, 0, 1) becomes about (1, 0, 0), which starts the
    // roll at 90 degrees.
    const auto turned = [&](const cv::Point3f& p) { return cv::Point3f(p.x * c + p.z * s, p.y, p.z * c - p.x * s); };
    float yaw = 0, pitch = 0, roll = 0;
    cv::Point3f top, front;
    directions2angles(turned(unit(&v[kFdaTop])), turned(unit(&v[kFdaFront])), yaw, pitch, roll, top, front);
    fitter_requests::checkPose(yaw, pitch, roll);

    Context& keypoints = object["keypoints"];
    Context& list = keypoints["points"];
    // Points are appended, so an object that kept its earlier ones holds 42 after a second fit,
    // the newest last.
    if (list.isNone()) list = Context::createArray();
    list.reserve(list.size() + points.size());
    for (const cv::Point2f& p : points)
        list.push_back(fitter_requests::projPoint({double(p.x / float(image.width)), double(p.y / float(image.height))}));
    keypoints["fitter_type"] = std::string("fda");
    Context& pose = object["pose"];
    pose["yaw"] = double(yaw * kFdaDegrees);
    pose["pitch"] = double(pitch * kFdaDegrees);
    pose["roll"] = double(roll * kFdaDegrees);
    object[*kVisibilityScore] = double(face_visibility);
    if (this->extraOutput) {
        object[*kTopDirection] = top;
        object[*kFrontDirection] = front;
        Context& list_visibility = object[*kPointsVisibility];
        // Grows in step with the points, 21 values per fit, so the last 21 belong to the latest
        // fit.
        if (list_visibility.isNone()) list_visibility = Context::createArray();
        list_visibility.reserve(list_visibility.size() + visibilities.size());
        for (const float p : visibilities) list_visibility.push_back(p);
    }
    addNamedLandmarks(keypoints);
}

FdaFitterModule::FdaFitterModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                 std::shared_ptr<inference::StatisticsCollector> statistics)
    : FDAFitterInference<FdaFitterModule>(config, std::move(server), std::move(statistics)) {}

inference::ModelKeyProvider FdaFitterModule::modelKeyProvider() { return inference::tableKeyProvider("face_fitter"); }

// The template's bodies are in this source file only, so use with another T needs its own
// instantiation here.
template class FDAFitterInference<FdaFitterModule>;

}  // namespace qel::modules
