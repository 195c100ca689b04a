#pragma once
// A drawn scene for the LBF detector tests: a face pattern (bright disc, dark eyes and mouth)
// and a detector file whose trees compare the pattern's eye, cheek, forehead, mouth and nose
// points, with a verifier whose score follows the contrast between the crop's cheeks and
// eyes and whose eye points are fixed in the crop.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cnn/labels.h"
#include "network_writer/network_writer.h"
#include "support/lbf_model_writer.h"

namespace lbf_scene {

namespace nw = qel::tools::network_writer;
namespace labels = qel::cnn::labels;
namespace lw = vultex_test::lbf;

// Points of the pattern in its box, in box units.
const cv::Point2f kLeftEye{0.3f, 0.35f}, kRightEye{0.7f, 0.35f}, kLeftCheek{0.3f, 0.62f}, kRightCheek{0.7f, 0.62f},
    kForehead{0.5f, 0.12f}, kMouth{0.5f, 0.8f}, kMouthLeft{0.34f, 0.8f}, kMouthRight{0.66f, 0.8f}, kNose{0.5f, 0.6f};
constexpr std::uint8_t kBackground = 170, kSkin = 210, kDark = 30;
constexpr int kVerifierSide = 32;

// Mean-shape points the trees anchor to.
enum Anchor { kTopLeft = 0, kBottomRight = 1, kLeftCheekPoint = 2, kRightCheekPoint = 3, kMouthLeftPoint = 4,
              kForeheadPoint = 5, kNosePoint = 6, kTopRight = 7, kBottomLeft = 8, kCentre = 9, kMouthRightPoint = 10,
              kLeftEyePoint = 36, kRightEyePoint = 42 };

// 68 points spanning the unit box (stored scaled and shifted; the reader normalises them).
inline std::vector<cv::Point2f> storedMeanShape() {
    std::vector<cv::Point2f> shape(68, cv::Point2f(0.5f, 0.5f));
    shape[kTopLeft] = {0, 0};
    shape[kBottomRight] = {1, 1};
    shape[kTopRight] = {1, 0};
    shape[kBottomLeft] = {0, 1};
    shape[kLeftCheekPoint] = kLeftCheek;
    shape[kRightCheekPoint] = kRightCheek;
    shape[kMouthLeftPoint] = kMouthLeft;
    shape[kMouthRightPoint] = kMouthRight;
    shape[kForeheadPoint] = kForehead;
    shape[kNosePoint] = kNose;
    for (int i = 36; i < 42; ++i) shape[i] = kLeftEye;
    for (int i = 42; i < 48; ++i) shape[i] = kRightEye;
    for (cv::Point2f& p : shape) p = p * 100.f + cv::Point2f(20, 7);
    return shape;
}

// A depth-2 tree: the root sends a window to leaf 0 (+1) when the dark point is darker than
// the bright one by the threshold (normalised difference below it), else to leaf 1 (-1).
inline qel::lbf::RandomTree tree(Anchor dark, Anchor bright, float threshold, float reject_threshold) {
    qel::lbf::RandomTree t;
    t.tree_depth = 2;
    t.node_count = 3;
    t.leaf_count = 2;
    t.nodes.resize(4);
    t.nodes[1].first_landmark = dark;
    t.nodes[1].second_landmark = bright;
    t.nodes[1].threshold = threshold;
    t.leaf_values = {1.f, -1.f};
    t.reject_threshold = reject_threshold;
    return t;
}

// Every tree must pass (a window's score falls below the reject threshold at its first -1).
// The first 60 are loose: background at the window's corners, skin at its centre, true of any
// window roughly on a face, so that the scan gets deep and fine near faces; the last five
// compare the dark eyes and both ends of the wide mouth with the skin around them (the
// mouth's width tells the pattern from its own turns by about 120 degrees).
constexpr int kLooseTrees = 60;
inline std::vector<qel::lbf::RandomTree> trees() {
    std::vector<qel::lbf::RandomTree> result;
    const Anchor corners[] = {kTopLeft, kTopRight, kBottomRight, kBottomLeft};
    for (int i = 0; i < kLooseTrees; ++i) result.push_back(tree(corners[i % 4], kCentre, -0.05f, i + 0.5f));
    const std::pair<Anchor, Anchor> strict[] = {{kLeftEyePoint, kLeftCheekPoint}, {kRightEyePoint, kRightCheekPoint},
                                                {kLeftEyePoint, kForeheadPoint}, {kMouthLeftPoint, kNosePoint},
                                                {kMouthRightPoint, kNosePoint}};
    for (const auto& [dark, bright] : strict)
        result.push_back(tree(dark, bright, -0.25f, static_cast<float>(result.size()) + 0.5f));
    return result;
}

// Flattened crop pixels within `radius` (crop pixels) of the given box-unit points.
inline std::vector<int> pixelsNear(const std::vector<cv::Point2f>& centres, float radius, int side) {
    std::vector<int> pixels;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (const cv::Point2f& c : centres)
                if (std::hypot(x - c.x * side, y - c.y * side) <= radius) {
                    pixels.push_back(y * side + x);
                    break;
                }
    return pixels;
}

// Class value 0 = 0.1 (mean of the cheeks - mean of the eyes) - 6, class value 1 = 0; the
// eye points at the pattern's eyes in the crop. Other shapes make broken files. Without
// `reads_crop` class value 0 is the constant 6: every crop scores alike.
inline std::string verifierNetwork(int rows = kVerifierSide, int cols = kVerifierSide, int outputs = 6, int channels = 1,
                                   bool reads_crop = true) {
    const int n = channels * rows * cols;
    std::vector<float> weights(static_cast<std::size_t>(outputs) * n, 0.f), bias(outputs, 0.f);
    if (reads_crop && channels == 1 && rows == kVerifierSide && cols == kVerifierSide) {
        const std::vector<int> cheeks = pixelsNear({kLeftCheek, kRightCheek}, 2.f, kVerifierSide);
        const std::vector<int> eyes = pixelsNear({kLeftEye, kRightEye}, 2.f, kVerifierSide);
        for (int p : cheeks) weights[p] += 0.1f / cheeks.size();
        for (int p : eyes) weights[p] -= 0.1f / eyes.size();
    }
    bias[0] = reads_crop ? -6.f : 6.f;
    const float points[] = {kLeftEye.x, kLeftEye.y, kRightEye.x, kRightEye.y};
    for (int i = 0; i < 4 && 2 + i < outputs; ++i) bias[2 + i] = points[i] * (i % 2 ? rows : cols);
    nw::ModuleRecord view{labels::view, {channels, rows, cols}, {n, 1, 1}, {}, {}, {}, {}};
    nw::ModuleRecord linear{labels::linear, {n, 1, 1}, {outputs, 1, 1}, {n, outputs},
                            {{{outputs, n}, weights}, {{outputs}, bias}}, {}, {}};
    nw::ModuleRecord root{labels::sequential, {channels, rows, cols}, {outputs, 1, 1}, {}, {}, {view, linear}, {}};
    return nw::networkBytes(root);
}

// The parts of a detector file, each replaceable by a test.
struct DetectorFile {
    std::uint32_t start_label = 0xf7878b0e;
    lw::ParamsBlock params = lw::paramsBlock(68, storedMeanShape(), 1, 2, 1);
    std::int32_t tree_count = kLooseTrees + 5;
    std::int32_t tree_depth = 2;
    std::vector<qel::lbf::RandomTree> trees = lbf_scene::trees();
    std::string network = verifierNetwork();

    std::string bytes() const {
        lw::Bytes out;
        out.u32(start_label);
        lw::write(out, params);
        out.i32(tree_count);
        out.i32(tree_depth);
        for (const qel::lbf::RandomTree& t : trees) lw::write(out, t);
        return out.data + network;
    }
};

// Where the pattern drawn in the box with top-left `corner` and side `side`, turned by
// `degrees` about the box centre (counter-clockwise as seen, so that the head's top points
// along (-sin a, -cos a)), has the point `unit` of its box.
inline cv::Point2f placed(cv::Point2f corner, float side, float degrees, cv::Point2f unit) {
    const float a = degrees * static_cast<float>(CV_PI) / 180, c = std::cos(a), s = std::sin(a);
    const cv::Point2f d = (unit - cv::Point2f(0.5f, 0.5f)) * side;
    return corner + cv::Point2f(side / 2, side / 2) + cv::Point2f(c * d.x + s * d.y, -s * d.x + c * d.y);
}

// Draws that pattern into an 8-bit gray image.
inline void drawFace(cv::Mat& image, cv::Point2f corner, float side, float degrees) {
    const auto disc = [&](cv::Point2f unit, float radius, std::uint8_t value) {
        const cv::Point2f p = placed(corner, side, degrees, unit);
        cv::circle(image, cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)), cvRound(radius * side * 16),
                   cv::Scalar::all(value), cv::FILLED, cv::LINE_AA, 4);
    };
    disc({0.5f, 0.5f}, 0.5f, kSkin);
    disc(kLeftEye, 0.13f, kDark);
    disc(kRightEye, 0.13f, kDark);
    const cv::Point2f mouth = placed(corner, side, degrees, kMouth);
    cv::ellipse(image, cv::Point(cvRound(mouth.x * 16), cvRound(mouth.y * 16)),
                cv::Size(cvRound(0.28f * side * 16), cvRound(0.1f * side * 16)), -degrees, 0, 360,
                cv::Scalar::all(kDark), cv::FILLED, cv::LINE_AA, 4);
}

inline cv::Mat blankScene() { return cv::Mat(480, 640, CV_8UC1, cv::Scalar(kBackground)); }

}  // namespace lbf_scene
