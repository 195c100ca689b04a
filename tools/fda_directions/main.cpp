// Writes the FDA file's direction coefficients (tools/model_set/fda_directions.cpp) to stdout.
//
//   vultex_fda_directions ORL_FACES_DIR MESH_TFLITE
//
// MESH_TFLITE is the public face mesh model the FDA file is made from; the mesh fitter runs on
// the build tree's fitter_mesh.bin. The photos of people s1 to s20 are fitted with the mesh
// fitter in the ORL face box; on the near-frontal ones (mesh |yaw| and |roll| below 5 degrees)
// the FDA crop is cut in the rectangle the recognizers' FDA conversion builds from the 470
// mesh points (centre point 5, side twice |P175 - P5|, turned along P175 - P5) and run through
// the FDA file's front and mesh networks. The coefficients are the least-squares fit of the
// directions the head-angle search reads as the mesh fitter's angles (its 15 degrees of pitch
// included) from the three mesh differences. The mean angle differences of the result on all
// 400 ORL photos are printed to stderr.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "fitter/cnn_fitter.h"
#include "fitter/head_angles.h"
#include "image/image_builders.h"
#include "image/image_geometry.h"
#include "model_set/fda_file.h"
#include "model_set/file_bytes.h"
#include "models/models_directory.h"
#include "utils/binaryio/binaryio.h"

namespace {

using qel::fitter::CNNFitter;
using Vec = cv::Vec3d;

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxFrontalDegrees = 5.0;
constexpr double kSearchPitch = 0.2617994;  // the head-angle search's added pitch
const cv::Rect kOrlFace(9, 11, 74, 90);

struct Face {
    qel::fitter::ShapePose mesh_pose;
    float sn = 0, cs = 1;    // the FDA crop's turn
    std::array<Vec, 3> differences;
};

// The FDA model's top and front directions at roll r, yaw y, pitch p.
std::pair<Vec, Vec> modelDirections(double r, double y, double p) {
    const Vec top(std::sin(r) * std::cos(p), std::sin(p), std::cos(r) * std::cos(p));
    const Vec front(std::cos(r) * std::sin(y) + std::sin(r) * std::sin(p) * std::cos(y), -std::cos(p) * std::cos(y),
                    std::cos(r) * std::sin(p) * std::cos(y) - std::sin(r) * std::sin(y));
    return {top, front};
}

// The fitter's turn of a crop direction into the image, and back (sn negated).
Vec turned(const Vec& d, double sn, double cs) { return {d[0] * cs + d[2] * sn, d[1], d[2] * cs - d[0] * sn}; }

cv::Ptr<qel::cnn::Module> meshThroughFda(const std::vector<char>& mesh_tflite) {
    std::istringstream bytes(qel::tools::network_writer::networkBytes(qel::tools::model_set::fdaMeshRecord(mesh_tflite)));
    qel::utils::binaryio::bifstream stream(bytes);
    return qel::cnn::loadNetwork(stream, qel::cnn::RuntimeSettings());
}

Face measure(CNNFitter& mesh, qel::cnn::Module& network, const cv::Mat& gray) {
    const auto image = imaget::fromMat(gray, false, true);
    const auto shape = mesh.fit(image, kOrlFace, {}, 0.f);
    const std::vector<cv::Point2f> p = shape->getPoints();
    const cv::Point2f c = p[175] - p[5];
    const float side = 2.f * static_cast<float>(cv::norm(c));
    const float angle = static_cast<float>(std::atan2(-c.x, c.y) * 57.29577951308232) * float(kPi) / 180.f;
    Face face{shape->getPose(), std::sin(angle), std::cos(angle), {}};
    // The FDA fitter's crop: 70 crop pixels across the side, centre (47.5, 47.5) on point 5.
    const float q = side / 70.f;
    cv::Matx23f M(q * face.cs, -q * face.sn, 0.f, q * face.sn, q * face.cs, 0.f);
    M(0, 2) = p[5].x - 47.5f * (M(0, 0) + M(0, 1));
    M(1, 2) = p[5].y - 47.5f * (M(1, 0) + M(1, 1));
    const cv::Mat crop = imaget::warpAffine(true, image, M, cv::Size(96, 96), true, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                            cv::BORDER_CONSTANT, cv::Scalar(0))
                             ->getGray();
    qel::cnn::Tensor input, output;
    input.resize({1, 96, 96});
    for (int i = 0; i < 96 * 96; ++i) input.data()[i] = crop.ptr<std::uint8_t>()[i] * 0.003921569f;
    network.forward(input, output, nullptr);
    const auto d = qel::tools::model_set::fdaMeshDifferences(output.data());
    for (int k = 0; k < 3; ++k) face.differences[k] = Vec(d[k][0], d[k][1], d[k][2]);
    return face;
}

// Least-squares coefficients of sum_k a_k D_k = target over the faces.
cv::Vec3d fit(const std::vector<Face>& faces, const std::vector<Vec>& targets) {
    cv::Matx33d g = cv::Matx33d::zeros();
    cv::Vec3d b(0, 0, 0);
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            b[k] += faces[i].differences[k].dot(targets[i]);
            for (int l = 0; l < 3; ++l) g(k, l) += faces[i].differences[k].dot(faces[i].differences[l]);
        }
    return g.solve(b, cv::DECOMP_SVD);
}

Vec combined(const Face& face, const cv::Vec3d& a) {
    return a[0] * face.differences[0] + a[1] * face.differences[1] + a[2] * face.differences[2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vultex_fda_directions ORL_FACES_DIR MESH_TFLITE\n";
        return 2;
    }
    try {
        CNNFitter mesh(1, qel::models::modelsDirectory() + "/fitter_mesh.bin", false, false);
        const cv::Ptr<qel::cnn::Module> network = meshThroughFda(qel::tools::model_set::readFileBytes(argv[2]));
        std::vector<Face> faces, frontal;
        for (int person = 1; person <= 40; ++person)
            for (int photo = 1; photo <= 10; ++photo) {
                const std::string path =
                    std::string(argv[1]) + "/s" + std::to_string(person) + "/" + std::to_string(photo) + ".pgm";
                const cv::Mat gray = cv::imread(path, cv::IMREAD_GRAYSCALE);
                if (gray.empty()) throw std::runtime_error("cannot read " + path);
                faces.push_back(measure(mesh, *network, gray));
                const auto& pose = faces.back().mesh_pose;
                if (person <= 20 && std::abs(pose.yaw) * 180 / kPi < kMaxFrontalDegrees &&
                    std::abs(pose.roll) * 180 / kPi < kMaxFrontalDegrees)
                    frontal.push_back(faces.back());
            }
        if (frontal.size() < 10) throw std::runtime_error("too few near-frontal faces");
        std::vector<Vec> tops, fronts;
        for (const Face& f : frontal) {
            const auto [top, front] =
                modelDirections(f.mesh_pose.roll, f.mesh_pose.yaw, f.mesh_pose.pitch - kSearchPitch);
            tops.push_back(turned(top, -f.sn, f.cs));
            fronts.push_back(turned(front, -f.sn, f.cs));
        }
        const cv::Vec3d a = fit(frontal, tops), b = fit(frontal, fronts);

        double dr = 0, dy = 0, dp = 0;
        for (const Face& f : faces) {
            const auto unitTurned = [&](const Vec& v) {
                const Vec t = turned(v / cv::norm(v), f.sn, f.cs);
                return cv::Point3f(float(t[0]), float(t[1]), float(t[2]));
            };
            const auto angles = qel::fitter::estimateHeadAngles(unitTurned(combined(f, a)), unitTurned(combined(f, b)));
            dr += std::abs(angles.roll - f.mesh_pose.roll);
            dy += std::abs(angles.yaw - f.mesh_pose.yaw);
            dp += std::abs(angles.pitch - f.mesh_pose.pitch);
        }
        const double n = double(faces.size()) * kPi / 180;
        std::fprintf(stderr, "%zu near-frontal faces fitted; on %zu faces mean |d| yaw %.2f, roll %.2f, pitch %.2f deg\n",
                     frontal.size(), faces.size(), dy / n, dr / n, dp / n);

        std::printf("// Generated by tools/fda_directions (vultex_fda_directions ORL_FACES_DIR MESH_TFLITE) from\n"
                    "// %zu near-frontal ORL faces of s1-s20. Do not edit.\n"
                    "#include \"model_set/fda_directions.h\"\n\nnamespace qel::tools::model_set {\n\n",
                    frontal.size());
        std::printf("const double kFdaTopCoefficients[3] = {%.9g, %.9g, %.9g};\n", a[0], a[1], a[2]);
        std::printf("const double kFdaFrontCoefficients[3] = {%.9g, %.9g, %.9g};\n", b[0], b[1], b[2]);
        std::printf("\n}  // namespace qel::tools::model_set\n");
    } catch (const std::exception& e) {
        std::cerr << "vultex_fda_directions: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
