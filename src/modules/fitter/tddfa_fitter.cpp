/*
 * Fits 68 face points from a small set of network parameters: a 3x4 pose matrix and the weights of
 * a linear shape model. The constructor reads the model's mean, bases and output scales from the
 * extra data that comes with the network, and refuses sizes that postprocess could not index.
 * imageToBlob prepares the input; postprocess rescales the output, builds the points, derives the
 * angles from the same matrix and writes both into the object. The order there matters, because
 * orthonormalizeRotation changes the matrix the points are built with.
 */
#include "modules/fitter/tddfa_fitter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/fitter/fitter_module.h"
#include "modules/fitter/fitter_requests.h"
#include "modules/functions/module_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using data::context::v2::Context;

constexpr int kTddfaPoints = 68;
constexpr int kShapeValues = 3 * kTddfaPoints;  // 204
constexpr int kShapeCoefficients = 40, kExpressionCoefficients = 10;
// 12 values of the 3x4 pose matrix, 40 shape and 10 expression coefficients.
constexpr long long kPoseParameters = 62;
constexpr double kTddfaDegrees = 57.29577951308232;
constexpr std::uint32_t kBatchCode = 0xcb64809c;

// Reads the parts of the parameter block in turn, each checked against the block's size.
class ParameterParts {
public:
    // Keeps a pointer to the block without owning it. Parts returned by next point into the block;
    // matrix and vector return copies.
    ParameterParts(const unsigned char* data, std::size_t size) : _data(data), _size(size) {}

    // The next part's bytes; it must hold at least `least_floats` floats.
    const unsigned char* next(std::size_t least_floats, std::size_t& bytes, const char* what) {
        // A part is a 4-byte count of bytes followed by that many bytes. _offset <= _size is
        // tested first because the unsigned subtraction after it would otherwise wrap to a huge
        // number.
        QEL_ASSERT_EXPLAINED_NOEXPR(_data != nullptr && _offset <= _size && _size - _offset >= 4, 0x3e5f1a10,
                                    std::string("the TDDFA parameter block ends before its ") + what, "");
        const std::int32_t count = readIntFromBuffer(_data, _size, _offset);
        _offset += 4;
        // The sign is tested before the cast, which would turn -1 into a huge size. Comparing with
        // the bytes left avoids a sum that could overflow.
        QEL_ASSERT_EXPLAINED_NOEXPR(count >= 0 && std::size_t(count) <= _size - _offset, 0x3e5f1a11,
                                    std::string("the TDDFA parameter block's count of its ") + what +
                                        " is negative or reaches past the block",
                                    "");
        QEL_ASSERT_EXPLAINED_NOEXPR(std::size_t(count) / sizeof(float) >= least_floats, 0x3e5f1a12,
                                    std::string("the TDDFA parameter block's ") + what + " is too short", "");
        const unsigned char* part = _data + _offset;
        // Moves past the full count even when the caller needs less, so the next read starts at
        // the following part's count.
        _offset += std::size_t(count);
        bytes = std::size_t(count);
        return part;
    }

    // Takes the first rows x cols floats, row by row, and ignores a longer part's rest: the 204 x
    // 40 shape basis needs 8160 floats, or 32640 bytes. memcpy is used because the part need not
    // be aligned for floats.
    cv::Mat matrix(int rows, int cols, const char* what) {
        std::size_t bytes = 0;
        const unsigned char* part = next(std::size_t(rows) * std::size_t(cols), bytes, what);
        cv::Mat m(rows, cols, CV_32F);
        std::memcpy(m.data, part, m.total() * sizeof(float));
        return m;
    }

    // Takes all whole floats of the part, possibly more than `least`; up to three bytes left over
    // are dropped.
    std::vector<float> vector(std::size_t least, const char* what) {
        std::size_t bytes = 0;
        const unsigned char* part = next(least, bytes, what);
        std::vector<float> values(bytes / sizeof(float));
        if (!values.empty()) std::memcpy(values.data(), part, values.size() * sizeof(float));
        return values;
    }

private:
    const unsigned char* _data;
    std::size_t _size;
    std::size_t _offset = 0;
};

}  // namespace

void rotationToAngles(const cv::Matx33f& R, float& yaw, float& pitch, float& roll) {
    yaw = float(double(std::atan2(R(0, 2), R(0, 0))) * kTddfaDegrees);
    pitch = float(double(std::atan2(R(2, 1), R(1, 1))) * -kTddfaDegrees);
    // Rounding can leave the entry just above 1, where asin would give NaN. A NaN entry passes
    // through the clamp and is caught later by checkPose.
    roll = float(double(std::asin(std::clamp(R(0, 1), -1.f, 1.f))) * kTddfaDegrees);
}

// p must hold 62 floats. Each group of four is a matrix row and its shift: p[0..2] is the first
// row of R and p[3] is t[0], then p[4..6] and p[7], and so on.
void splitPoseParameters(const float* p, cv::Matx33f& R, cv::Vec3f& t, cv::Mat& shape, cv::Mat& expression) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) R(i, j) = p[4 * i + j];
        t[i] = p[4 * i + 3];
    }
    // The header built here wraps the caller's memory; clone gives the matrix its own copy, so it
    // may outlive p.
    shape = cv::Mat(kShapeCoefficients, 1, CV_32F, const_cast<float*>(p + 12)).clone();
    expression = cv::Mat(kExpressionCoefficients, 1, CV_32F, const_cast<float*>(p + 12 + kShapeCoefficients)).clone();
}

// Scales the first two rows of P to unit length in place and builds the third row of the result as
// their cross product; P's own third row is not read. A row of zeros divides 0 by 0, and the NaN
// reaches checkPose through the angles.
cv::Matx33f orthonormalizeRotation(cv::Matx33f& P) {
    for (int i = 0; i < 2; ++i) {
        const float length = std::sqrt(P(i, 0) * P(i, 0) + P(i, 1) * P(i, 1) + P(i, 2) * P(i, 2));
        for (int j = 0; j < 3; ++j) P(i, j) /= length;
    }
    const cv::Vec3f r1(P(0, 0), P(0, 1), P(0, 2)), r2(P(1, 0), P(1, 1), P(1, 2));
    const cv::Vec3f r3 = r1.cross(r2);
    return {r1[0], r1[1], r1[2], r2[0], r2[1], r2[2], r3[0], r3[1], r3[2]};
}

template <class T, TypeCrop Crop>
TDDFAFitterInference<T, Crop>::TDDFAFitterInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {
    this->imageRange = kSignedUnitImageRange;  // 8-bit levels go to -1 ... 1, float values as they are
    const auto& input = this->server->getInputShapes().at(0);
    QEL_ASSERT_EXPLAINED_NOEXPR(input.size() == 4 && input[std::size_t(this->channelIndex)] == 3 && input[2] > 0 &&
                                    input[2] == input[3],
                                0x3e5f1a13, "the TDDFA network must take 3 square planes", "");
    const auto& outputs = this->server->inferSession()->outputShapes();
    // Without a first output of at least two entries this is 0, which the next check refuses.
    const long long values = !outputs.empty() && outputs[0].size() >= 2 ? outputs[0][1] : 0;
    QEL_ASSERT_EXPLAINED_NOEXPR(values >= kPoseParameters, 0x3e5f1a14,
                                "the TDDFA network must give at least 62 parameters", "");
    ParameterParts parts(this->server->getExtraData(), this->server->getExtraDataSize());
    // The reads must stay in this order, since the block has no names or index: a part is known by
    // its place alone.
    meanShape = parts.matrix(kShapeValues, 1, "mean shape");
    shapeBasis = parts.matrix(kShapeValues, kShapeCoefficients, "shape basis");
    expressionBasis = parts.matrix(kShapeValues, kExpressionCoefficients, "expression basis");
    // At least one scale and one offset per output value, so these tables do not cut the
    // parameters below the 62 that splitPoseParameters reads.
    paramScale = parts.vector(std::size_t(values), "output scales");
    paramOffset = parts.vector(std::size_t(values), "output offsets");
}

template <class T, TypeCrop Crop>
cv::Mat TDDFAFitterInference<T, Crop>::imageToBlob(const cv::Mat& image, int channels, int) {
    QEL_ASSERT_EXPLAINED_NOEXPR(image.channels() == 1 || image.channels() == 3 || image.channels() == 4, 0x3e5f1a15,
                                "the TDDFA fitter needs a gray or colour image", "");
    cv::Mat colour;
    if (image.channels() == 1)
        cv::cvtColor(image, colour, cv::COLOR_GRAY2RGB);  // three equal channels: the exchange changes nothing
    else
        cv::cvtColor(image, colour, image.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB);
    // An 8-bit level v becomes (v - 127.5) / 128, so 0 gives about -0.996 and 255 about 0.996.
    if (colour.depth() == CV_8U) colour.convertTo(colour, CV_32F, 0.0078125, -0.99609375);
    const int dims[] = {channels, colour.rows, colour.cols};
    cv::Mat blob(3, dims, CV_32F);
    std::vector<cv::Mat> planes;
    for (int k = 0; k < channels; ++k) planes.emplace_back(colour.rows, colour.cols, CV_32F, blob.ptr<float>(k));
    // The planes already have the right size and type, so split writes into the blob's memory.
    cv::split(colour, planes);
    return blob;
}

template <class T, TypeCrop Crop>
void TDDFAFitterInference<T, Crop>::postprocess(inference::ByteBuffer output, Context& ctx) {
    if (!output) return;
    const std::vector<float> out = this->scores(output, kBatchCode);
    const std::size_t count = std::min(out.size(), std::min(paramScale.size(), paramOffset.size()));
    std::vector<float> p(count);
    // Undoes the scaling of the network's outputs: 0.5 with scale 2 and offset 1 gives 2. fma
    // rounds once instead of twice.
    for (std::size_t i = 0; i < count; ++i) p[i] = std::fma(out[i], paramScale[i], paramOffset[i]);

    cv::Matx33f R;
    cv::Vec3f t;
    cv::Mat shape, expression;
    splitPoseParameters(p.data(), R, t, shape, expression);
    // A 204 x 1 column: the mean plus the weighted columns of both bases, with x, y and z of a
    // point next to each other.
    const cv::Mat v = meanShape + shapeBasis * shape + expressionBasis * expression;
    const auto side = float(this->server->getInputShapes().at(0).at(std::size_t(this->sideIndex)));
    std::vector<cv::Vec3f> q(kTddfaPoints);
    for (int i = 0; i < kTddfaPoints; ++i) {
        const cv::Vec3f point(v.at<float>(3 * i), v.at<float>(3 * i + 1), v.at<float>(3 * i + 2));
        // R is used here as the network gave it, with whatever scale its rows carry. Normalizing
        // it earlier would change the size of the fitted face.
        q[std::size_t(i)] = R * point + t;
        q[std::size_t(i)][0] -= 1;
        // Turns the y axis over: with side 120, a y of 30 becomes 90.
        q[std::size_t(i)][1] = side - q[std::size_t(i)][1];  // the network's side, not a fixed 120
    }
    float yaw = 0, pitch = 0, roll = 0;
    rotationToAngles(orthonormalizeRotation(R), yaw, pitch, roll);
    // Comes before placeResults, so a face without a pose gets no points either.
    fitter_requests::checkPose(yaw, pitch, roll);

    placeResults(ctx, 1, [&](Context& object, std::size_t) {
        // Without "roi_bbox" the points become fractions of the crop itself. With a box of 0.2,
        // 0.1, 0.6, 0.5 and side 120, a point at (60, 60) lands at 0.2 + 60 * 0.4 / 120 = 0.4
        // across and 0.3 down.
        double x0 = 0, y0 = 0, w = 1, h = 1;
        if (object.contains("roi_bbox")) {
            const Context& roi = object.at("roi_bbox");
            x0 = roi.at(0).retype_as<double>();
            y0 = roi.at(1).retype_as<double>();
            w = roi.at(2).retype_as<double>() - x0;
            h = roi.at(3).retype_as<double>() - y0;
        }
        const auto fx = float(w / side), fy = float(h / side);
        Context& keypoints = object["keypoints"];
        Context& points = keypoints["points"];
        if (points.isNone()) points = Context::createArray();
        points.reserve(points.size() + q.size());
        for (const cv::Vec3f& point : q) {
            Context entry = fitter_requests::projPoint({x0 + double(point[0] * fx), y0 + double(point[1] * fy)});
            // Depth is a share of the crop side with its sign turned, independent of the box: 30
            // at side 120 gives -0.25.
            entry["z"] = double(-(point[2] / side));
            points.push_back(std::move(entry));
        }
        keypoints["fitter_type"] = std::string("tddfa");
        addNamedLandmarks(keypoints);
        Context& pose = object["pose"];
        pose["yaw"] = double(yaw);
        pose["pitch"] = double(pitch);
        pose["roll"] = double(roll);
    });
}

// Must name the same arguments FitterModule uses for version 2, as the member definitions are
// visible in this source file alone.
template class TDDFAFitterInference<FitterModule, TypeCrop(2)>;

}  // namespace qel::modules
