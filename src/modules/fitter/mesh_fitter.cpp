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

}  // namespace

template <class T>
MeshFitterInference<T>::MeshFitterInference(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                            std::shared_ptr<inference::StatisticsCollector> statistics)
    : InferenceProviderModule<T>(config, std::move(server), statistics, std::make_shared<MultiInputAdapter>()),
      extraOutput(config.get<bool>("extra_output", false)),
      withoutObjects(config.get<bool>("without_objects", false)) {
    const auto& input = this->server->getInputShapes().at(0);
    QEL_ASSERT_EXPLAINED_NOEXPR(input.size() == 4 && input[std::size_t(channelIndex)] == 3 && input[2] > 0 &&
                                    input[2] == input[3],
                                0x3e5f1a01, "the mesh network must take 3 square planes", "");
    std::size_t values = 0;
    for (const auto& shape : this->server->inferSession()->outputShapes())
        if (shape.size() >= 2 && shape[1] > 0) values += std::size_t(shape[1]);
    QEL_ASSERT_EXPLAINED_NOEXPR(values >= kMeshValues, 0x3e5f1a02,
                                "the mesh network must give at least 1405 values per face", "");
}

template <class T>
void MeshFitterInference<T>::start(Context& run) {
    fitter_requests::start(*this->server, *this, run, withoutObjects);
}

template <class T>
void MeshFitterInference<T>::finish(Context& run) {
    fitter_requests::finish(run);
}

template <class T>
void MeshFitterInference<T>::preprocessSingle(Context& object, Context& request) {
    const cv::Mat& image = fitter_requests::objectImage(object);
    const auto& input = this->server->getInputShapes().at(0);
    const int channels = int(input[std::size_t(channelIndex)]);
    const int side = int(input[std::size_t(sizeIndex)]);
    const cv::RotatedRect region = fitter_requests::cropRectangle(object, image.cols, image.rows);
    const auto crop_side = float(1.5 * double(std::max(region.size.width, region.size.height)));
    const float origin = float(side - 1) / 2;
    cv::Mat m = fitter_requests::getCropTransform(1.f, 0.f, crop_side, region.center, 192.f,
                                                  cv::Point2f(origin, origin), 0.85f);
    cv::Mat crop;
    cv::warpAffine(image, crop, m, cv::Size(side, side), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    if (crop.channels() == 1) cv::cvtColor(crop, crop, cv::COLOR_GRAY2BGR);
    if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, 0.00784313725490196, -1.0);
    QEL_ASSERT_EXPLAINED_NOEXPR(crop.channels() == channels, 0x3e5f1a03,
                                "the image's channel count differs from the mesh network's", "");
    const int dims[] = {1, channels, side, side};
    cv::Mat blob(4, dims, CV_32F);
    std::vector<cv::Mat> planes;
    for (int k = 0; k < channels; ++k) planes.emplace_back(side, side, CV_32F, blob.ptr<float>(0, k));
    cv::split(crop, planes);
    request["img_blob"] = blob;
    request["dst2src"] = m;
    request["initial_rr_cos_a"] = 1.f;
    request["initial_rr_sin_a"] = 0.f;
}

template <class T>
void* MeshFitterInference<T>::getInputData(Context& request) {
    return request.at("img_blob").get<const cv::Mat&>().data;
}

template <class T>
void MeshFitterInference<T>::postprocessSingle(inference::ByteBuffer output, Context& object, Context& request,
                                               std::int64_t b) {
    const cv::Mat& image = fitter_requests::objectImage(object);
    const double width = image.cols, height = image.rows;
    const std::vector<float> out = fitter_requests::faceOutputs(output, request, b);
    QEL_ASSERT_EXPLAINED_NOEXPR(out.size() >= kMeshValues, 0x3e5f1a02,
                                "the mesh network must give at least 1405 values per face", "");
    const auto side = float(this->server->getInputShapes().at(0).at(std::size_t(sizeIndex)));
    fitter_requests::markFace(object);

    std::vector<cv::Point2f> p(kMeshPoints + 2);
    std::vector<float> z(kMeshPoints + 2);
    for (int i = 0; i < kMeshPoints; ++i) {
        p[std::size_t(i)] = {out[std::size_t(3 * i)], out[std::size_t(3 * i + 1)]};
        z[std::size_t(i)] = out[std::size_t(3 * i + 2)];
    }
    const float visibility = std::max(0.f, std::min(1.f, out[1404] / 50));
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
    std::vector<cv::Point2f> q;
    cv::transform(p, q, request.at("dst2src").get<const cv::Mat&>());
    std::vector<cv::Point3f> P(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) P[i] = {q[i].x, q[i].y, z[i]};

    const cv::Point3f mid = (P[0] + P[199]) * 0.5f;
    const cv::Point3f a = P[108] - mid, c = P[337] - mid;
    const cv::Point3f n = a.cross(c);
    const cv::Point3f& e1 = P[469];
    const cv::Point3f& e2 = P[468];
    const double roll = std::atan(double(e1.y - e2.y) / double(e1.x - e2.x + 1e-6f));
    const double yaw = -std::atan(n.x / n.z);
    const double pitch = std::atan(n.y / n.z);

    Context& keypoints = object["keypoints"];
    Context& points = keypoints["points"];
    if (points.isNone()) points = Context::createArray();
    points.reserve(points.size() + P.size());
    for (const cv::Point3f& point : P)
        points.push_back(Context::createObject({{"proj", Context::createArray({Context(double(point.x) / width),
                                                                               Context(double(point.y) / height),
                                                                               Context(double(point.z / side))})}}));
    keypoints["fitter_type"] = std::string("mesh");
    Context& pose = object["pose"];
    pose["yaw"] = yaw * kDegrees;
    pose["pitch"] = pitch * kDegrees;
    pose["roll"] = roll * kDegrees;
    object["visibility_score"] = double(visibility);
    if (extraOutput) {
        Context& visibilities = object["points_visibility"];
        if (visibilities.isNone()) visibilities = Context::createArray();
        visibilities.reserve(visibilities.size() + P.size());
        for (std::size_t i = 0; i < P.size(); ++i) visibilities.push_back(visibility);
    }
    addNamedLandmarks(keypoints);
}

MeshFitterModule::MeshFitterModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                                   std::shared_ptr<inference::StatisticsCollector> statistics)
    : MeshFitterInference<MeshFitterModule>(config, std::move(server), std::move(statistics)) {}

inference::ModelKeyProvider MeshFitterModule::modelKeyProvider() { return inference::tableKeyProvider("face_fitter"); }

template class MeshFitterInference<MeshFitterModule>;

}  // namespace qel::modules
