/*
 * Builds the one-face contexts that the blocks take, and the blocks themselves from a unit type
 * and modification. An ORL photo is read, widened to three equal channels, given a fixed box by
 * faceContext and then fitted in place.
 */
#include "template_tables/orl_block_faces.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"

namespace qel::tools::template_tables {

using data::context::v2::Context;

murn::vultex::zqu::ProcessingBlock installedBlock(const std::string& root, const std::string& unit_type,
                                                  const std::string& modification) {
    Context config;
    config["unit_type"] = unit_type;
    config["modification"] = modification;
    return murn::vultex::zqu::ProcessingBlock(config, root);
}

OrlBlockFaces::OrlBlockFaces(const std::string& root, std::string orl_dir)
    : _orl_dir(std::move(orl_dir)), _mesh(installedBlock(root, "FACE_FITTER", "mesh")) {}

Context OrlBlockFaces::face(int person, int shot) {
    const std::string path = _orl_dir + "/s" + std::to_string(person) + "/" + std::to_string(shot) + ".pgm";
    const cv::Mat gray = cv::imread(path, cv::IMREAD_GRAYSCALE);
    // imread reports a missing or undecodable file by an empty image, not by an exception.
    if (gray.empty()) throw std::runtime_error("cannot read " + path);
    cv::Mat rgb;
    cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
    Context ctx = faceContext(rgb, cv::Rect2d(9, 11, 74, 90));
    _mesh.process(ctx);
    return ctx;
}

Context faceContext(const cv::Mat& rgb, const cv::Rect2d& box) {
    Context ctx;
    data::cvMatToBsm(ctx["image"], rgb, true);
    Context object;
    object["class"] = std::string("face");
    // Corners are fractions of the image size. For the ORL box on a 92 px wide photo x runs from
    // 9/92 to 83/92, since br() lies one past the last column, 82.
    object["bbox"] = Context::createArray({Context(box.x / rgb.cols), Context(box.y / rgb.rows),
                                           Context(box.br().x / rgb.cols), Context(box.br().y / rgb.rows)});
    ctx["objects"].push_back(std::move(object));
    return ctx;
}

}  // namespace qel::tools::template_tables
