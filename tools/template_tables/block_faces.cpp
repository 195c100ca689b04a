/*
 * Turns ORL photos and colour photos into lists of one-face contexts, each with a person, a source
 * and a width in pixels. Both routes meet in withScaledCopies, which keeps the given face and adds
 * smaller copies that the mesh block fits afresh. A colour photo first goes through the detector
 * and the fitter and is then split into one context per usable face. Boxes are stored relative to
 * their image, so pixel sizes are worked out again from each image.
 */
#include "template_tables/block_faces.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"

namespace qel::tools::template_tables {
namespace {

using data::context::v2::Context;

murn::vultex::zqu::ProcessingBlock uldDetector(const std::string& root) {
    Context config;
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = std::string("uld");
    config["precision_level"] = 3LL;
    return murn::vultex::zqu::ProcessingBlock(config, root);
}

cv::Mat imageOf(const Context& face) { return data::bsmToCvMat(face.at("image"), true).clone(); }

// The box of a face object in pixels.
cv::Rect2d boxOf(const Context& object, const cv::Size& image) {
    const Context& b = object.at("bbox");
    const double x1 = b[0].get<double>() * image.width, y1 = b[1].get<double>() * image.height;
    const double x2 = b[2].get<double>() * image.width, y2 = b[3].get<double>() * image.height;
    // Corners given in either order still yield a box of non-negative size.
    return {std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)};
}

}  // namespace

const std::vector<double>& scaledFaceWidths() {
    static const std::vector<double> widths = {80, 60, 40};
    return widths;
}

BlockFaces::BlockFaces(const std::string& root, const std::string& orl_dir)
    : _orl(root, orl_dir), _detector(uldDetector(root)), _mesh(installedBlock(root, "FACE_FITTER", "mesh")) {}

std::vector<BlockFace> BlockFaces::withScaledCopies(const std::string& person, const std::string& source,
                                                    const Context& face) {
    const cv::Mat rgb = imageOf(face);
    const cv::Rect2d box = boxOf(face.at("objects")[0], rgb.size());
    // The face itself comes first, unscaled, so the list is never empty.
    std::vector<BlockFace> faces{{person, source, box.width, face}};
    // A square of twice the box's larger side around its centre, inside the image.
    const double side = 2 * std::max(box.width, box.height);
    const cv::Point2d centre(box.x + box.width / 2, box.y + box.height / 2);
    const cv::Rect cut = cv::Rect(cv::Point(static_cast<int>(centre.x - side / 2), static_cast<int>(centre.y - side / 2)),
                                  cv::Size(static_cast<int>(side), static_cast<int>(side))) &
                         cv::Rect(0, 0, rgb.cols, rgb.rows);
    for (const double width : scaledFaceWidths()) {
        // For a box 74 px wide the limit is 66.6, so 80 is skipped while 60 and 40 are made. A box
        // of zero width fails the test for each target, so the division below is not reached.
        if (!(width < 0.9 * box.width)) continue;
        const double scale = width / box.width;
        const cv::Size size(std::max(1, static_cast<int>(std::lround(cut.width * scale))),
                            std::max(1, static_cast<int>(std::lround(cut.height * scale))));
        cv::Mat small;
        cv::resize(rgb(cut), small, size, 0, 0, cv::INTER_AREA);
        // The size was rounded to whole pixels, so the box must follow the scales really applied.
        // A 92 x 112 cut with a 74 px box, aimed at 60, becomes 75 x 91: sx is 75/92 and the
        // recorded width about 60.3.
        const double sx = static_cast<double>(size.width) / cut.width, sy = static_cast<double>(size.height) / cut.height;
        Context scaled = faceContext(small, cv::Rect2d((box.x - cut.x) * sx, (box.y - cut.y) * sy, box.width * sx,
                                                       box.height * sy));
        // faceContext sets just the class and box, so the small image needs a fit of its own.
        _mesh.process(scaled);
        faces.push_back({person, source, box.width * sx, std::move(scaled)});
    }
    return faces;
}

std::vector<BlockFace> BlockFaces::orl(int first, int last) {
    std::vector<BlockFace> faces;
    for (int p = first; p <= last; ++p)
        for (int s = 1; s <= 10; ++s) {
            // main.cpp reads the number back from behind this prefix to split the ORL people into
            // halves, so both must change together.
            const std::string person = "orl" + std::to_string(p);
            for (BlockFace& f : withScaledCopies(person, person + "/" + std::to_string(s), _orl.face(p, s)))
                faces.push_back(std::move(f));
        }
    return faces;
}

std::vector<BlockFace> BlockFaces::found(const std::string& path) {
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) throw std::runtime_error("cannot read " + path);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Context found;
    data::cvMatToBsm(found["image"], rgb, true);
    // The detector has to run first: the fitter works on the objects it leaves in the same
    // context.
    _detector.process(found);
    _mesh.process(found);
    std::vector<BlockFace> faces;
    int k = 0;
    for (const Context& object : found.at("objects")) {
        if (!object.contains("keypoints") || boxOf(object, rgb.size()).width < kLeastFaceWidth) continue;
        Context face;
        face["image"] = found.at("image");
        face["objects"].push_back(object);
        // The number advances for kept faces only, so it is not an index into the detector's
        // objects.
        const std::string name = path + "#" + std::to_string(k++);
        // With one name for person and source, two faces of a photo pair as impostors.
        faces.push_back({name, name, boxOf(object, rgb.size()).width, std::move(face)});
    }
    return faces;
}

std::vector<BlockFace> BlockFaces::photo(const std::string& path) {
    std::vector<BlockFace> faces;
    for (const BlockFace& f : found(path))
        for (BlockFace& copy : withScaledCopies(f.person, f.source, f.face)) faces.push_back(std::move(copy));
    return faces;
}

}  // namespace qel::tools::template_tables
