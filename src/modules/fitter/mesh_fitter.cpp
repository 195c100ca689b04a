/*
 * Fits a face mesh: cuts an upright crop around the face, feeds it to the network and turns the
 * returned points into normalized key points, a head pose and a visibility. preprocessSingle
 * stores its crop-to-image matrix in the request as "dst2src", and postprocessSingle needs that
 * same matrix to carry the points back. The image comes from the object's "shared_data" in both
 * steps. The face's values, points and angles are checked before key points, pose or visibility
 * are written to the object.
 */
#include "modules/fitter/mesh_fitter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/fitter/fitter_requests.h"
#include "modules/functions/module_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using data::context::v2::Context;

constexpr int kMeshPoints = 468;
constexpr std::size_t kMeshValues = 1405;  // 468 x (x, y, z) and the presence value
constexpr double kDegrees = 57.29577951308232;
constexpr fitter_requests::ModelNeeds kMeshNeeds{3, kMeshValues, 0x3e5f1a01, "the mesh network must take 3 square planes",
                                                 0x3e5f1a02, "the mesh network must give at least 1405 values per face"};

}  // namespace

template <class T>
MeshFitterInference<T>::MeshFitterInference(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                            std::shared_ptr<inference::StatisticsCollector> statistics)
    : RequestFitterInference<T>(config, std::move(server), std::move(statistics), kSignedUnitImageRange) {
    fitter_requests::checkModel(*this->server, kMeshNeeds);
}

template <class T>
void MeshFitterInference<T>::preprocessSingle(Context& object, Context& request) {
    const cv::Mat& image = fitter_requests::objectImage(object);
    const int side = this->inputSide();
    const cv::RotatedRect region = fitter_requests::cropRectangle(object, image.cols, image.rows);
    // The longer side sets the crop, so a wide or tall region still fits. A 200 x 100 region gives
    // 300, and a crop pixel then spans 300 / 192 = 1.5625 image pixels down and 0.85 of that,
    // about 1.328, across.
    const auto crop_side = float(1.5 * double(std::max(region.size.width, region.size.height)));
    // The middle of the crop in pixel-centre coordinates, 95.5 for side 192; it lands on the
    // region's centre.
    const float origin = float(side - 1) / 2;
    cv::Mat m = fitter_requests::getCropTransform(1.f, 0.f, crop_side, region.center, 192.f,
                                                  cv::Point2f(origin, origin), 0.85f);
    // m maps crop to image, which is the direction warpAffine needs for sampling; without
    // WARP_INVERSE_MAP it would invert the matrix first.
    cv::warpAffine(image, crop, m, cv::Size(side, side), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    if (crop.channels() == 1) cv::cvtColor(crop, crop, cv::COLOR_GRAY2BGR);
    // Straight into the network's input where the session offers it: no copy of the values.
    if (float* room = this->server->inferSession()->interleavedEntry())
        blob = cv::Mat(side, side, CV_32FC(this->inputChannels()), room);
    // An 8-bit 0 becomes -1 and 255 becomes 255 / 127.5 - 1 = 1. A four-channel image is not
    // converted above and fails here with the given code.
    fitter_requests::fillInterleavedBlob(crop, 0.00784313725490196, -1.0, blob, this->inputChannels(), 0x3e5f1a03,
                                         "the image's channel count differs from the mesh network's");
    request["img_blob"] = blob;
    // getCropTransform allocates a new matrix per call, so a later face does not overwrite the one
    // this request's postprocessing reads.
    request["dst2src"] = m;
    request["initial_rr_cos_a"] = 1.f;
    request["initial_rr_sin_a"] = 0.f;
}

template <class T>
void MeshFitterInference<T>::postprocessSingle(inference::ByteBuffer output, Context& object, Context& request,
                                               std::int64_t b) {
    const cv::Mat& image = fitter_requests::objectImage(object);
    const double width = image.cols, height = image.rows;
    const std::vector<float> out = fitter_requests::faceOutputs(output, request, b);
    fitter_requests::checkOutputs(out, kMeshNeeds);
    const auto side = float(this->inputSide());
    fitter_requests::markFace(object);

    // Two extra places, 468 and 469, hold the eye centres computed below.
    std::vector<cv::Point2f> p(kMeshPoints + 2);
    std::vector<float> z(kMeshPoints + 2);
    for (int i = 0; i < kMeshPoints; ++i) {
        p[std::size_t(i)] = {out[std::size_t(3 * i)], out[std::size_t(3 * i + 1)]};
        z[std::size_t(i)] = out[std::size_t(3 * i + 2)];
    }
    // A presence value of 25 gives 0.5, 60 is held at 1 and -3 at 0.
    const float visibility = std::max(0.f, std::min(1.f, out[1404] / 50));
    // Averages a group into place `at`; the divisor is fixed, so a group must have exactly four
    // indices.
    const auto eyeCentre = [&](std::initializer_list<int> group, std::size_t at) {
        float x = 0, y = 0, d = 0;
        for (int i : group) {
            x += out[std::size_t(3 * i)];
            y += out[std::size_t(3 * i + 1)];
            d += out[std::size_t(3 * i + 2)];
        }
        p[at] = {x / 4, y / 4};
        z[at] = d / 4;
    };
    eyeCentre({385, 387, 380, 373}, 469);
    eyeCentre({160, 158, 144, 153}, 468);
    // Must follow the eye centres, so that all 470 places are filled, and precede the transform,
    // as its limits are in crop pixels.
    fitter_requests::checkCropPoints(p, int(side));
    std::vector<cv::Point2f> q;
    const cv::Mat& dst2src = request.at("dst2src").get<const cv::Mat&>();
    cv::transform(p, q, dst2src);
    std::vector<cv::Point3f> P(q.size());
    // x and y are now image pixels while z stays in crop pixels; inImage below brings z to the
    // same unit for the angles.
    for (std::size_t i = 0; i < q.size(); ++i) P[i] = {q[i].x, q[i].y, z[i]};

    // The face plane in image pixels: depths are in crop pixels, each spanning the crop's vertical
    // scale, so that the angles do not change with the face's size in the image.
    const float depth_scale = std::hypot(dst2src.at<float>(0, 1), dst2src.at<float>(1, 1));
    // With 1.5625 image pixels per crop pixel, a depth of 10 becomes 15.625. The scale comes from
    // the matrix's second column, which the 0.85 across does not touch.
    const auto inImage = [&](std::size_t i) { return cv::Point3f(P[i].x, P[i].y, P[i].z * depth_scale); };
    const cv::Point3f mid = (inImage(0) + inImage(199)) * 0.5f;
    const cv::Point3f a = inImage(108) - mid, c = inImage(337) - mid;
    // Yaw and pitch use ratios of the normal's parts, so its length and sign do not matter. If the
    // points lie on one line the normal is zero, 0 / 0 gives NaN, and checkPose refuses the face.
    const cv::Point3f n = a.cross(c);
    const cv::Point3f& e1 = P[469];
    const cv::Point3f& e2 = P[468];
    // The small term avoids 0 / 0 when both eye centres coincide, which then reads as roll 0.
    // Equal steps of 60 pixels in x and y give 45 degrees.
    const double roll = std::atan(double(e1.y - e2.y) / double(e1.x - e2.x + 1e-6f));
    const double yaw = -std::atan(n.x / n.z);
    const double pitch = std::atan(n.y / n.z);
    fitter_requests::checkPose(yaw, pitch, roll);

    Context& keypoints = object["keypoints"];
    Context& points = keypoints["points"];
    // Points already present are kept and the new ones go after them.
    if (points.isNone()) points = Context::createArray();
    points.reserve(points.size() + P.size());
    for (const cv::Point3f& point : P)
        points.push_back(fitter_requests::projPoint(
            {double(point.x) / width, double(point.y) / height, double(point.z / side)}));
    keypoints["fitter_type"] = std::string("mesh");
    Context& pose = object["pose"];
    pose["yaw"] = yaw * kDegrees;
    pose["pitch"] = pitch * kDegrees;
    pose["roll"] = roll * kDegrees;
    object["visibility_score"] = double(visibility);
    if (this->extraOutput) {
        Context& visibilities = object["points_visibility"];
        if (visibilities.isNone()) visibilities = Context::createArray();
        visibilities.reserve(visibilities.size() + P.size());
        // The network gives one presence value per face, so each point repeats it.
        for (std::size_t i = 0; i < P.size(); ++i) visibilities.push_back(visibility);
    }
    addNamedLandmarks(keypoints);
}

MeshFitterModule::MeshFitterModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                   std::shared_ptr<inference::StatisticsCollector> statistics)
    : MeshFitterInference<MeshFitterModule>(config, std::move(server), std::move(statistics)) {}

inference::ModelKeyProvider MeshFitterModule::modelKeyProvider() { return inference::tableKeyProvider("face_fitter"); }

// The template's members are defined in this source file, so this instantiation is what gives
// other sources something to link against.
template class MeshFitterInference<MeshFitterModule>;

}  // namespace qel::modules
