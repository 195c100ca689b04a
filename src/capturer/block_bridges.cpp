/*
 * Makes processing blocks serve as a face detector and a landmark fitter. Each class turns a
 * component configuration into a block configuration, takes its block in the constructor, and for
 * each image packs the pixels into a Context, runs the block on it and reads the results out of
 * that same Context. Coordinates come back as fractions of the image size and are scaled to pixels
 * here. The detect overload that takes params goes through the one that fills records, turning the
 * image before it and mapping the rectangles back after it.
 */
#include "capturer/block_bridges.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "config/config_with_overrides.h"
#include "data/context/v2/ndarray.h"
#include "detector/base_angle.h"
#include "image/image_t.h"
#include "block_factory/block_factory.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

using qel::data::context::v2::Context;

namespace {

int roundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

// Keys of the fitter block's face read on every fit, too long to be made without memory each time.
const qel::utils::NeverDestroyed<const std::string> kVisibilityScore("visibility_score"),
    kTopDirection("top_direction_to_shape"), kFrontDirection("front_direction_to_shape"),
    kPointsVisibility("points_visibility");

}  // namespace

// A larger minimum face gives a lower level: 120 / 50 = 2.4 rounds to 2 and gives 4 - 2 = 2, and
// from 125 up the result stays at 1. Sizes from -24 to 24 round to 0 and give 4; -25 is -0.5,
// which rounds to -1 and takes the separate answer 3.
long long ProcessingBlockFaceDetector::precisionLevel(std::int32_t min_size) {
    const long long n = std::lround(min_size / 50.0);
    if (n < 0) return 3;
    return 4 - std::min<long long>(n, 3);
}

Context ProcessingBlockFaceDetector::blockConfig(const std::string& root, const ConfigWithOverrides& config) {
    Context block;
    block["unit_type"] = std::string("FACE_DETECTOR");
    block["@sdk_path"] = root;
    block["modification"] = config.getString("modification");
    for (const char* key : {"confidence_threshold", "iou_threshold", "coarse_confidence_threshold"})
        if (!config.isEmpty(key)) block[key] = config.getDouble(key);
    // A non-zero value, negative ones included, turns the switch on.
    block["use_cuda"] = config.getInt("use_cuda") != 0;
    block["use_legacy"] = config.getInt("use_legacy") != 0;
    const std::int32_t version = config.getInt("version");
    block["version"] = static_cast<long long>(version == 0 ? 1 : version);
    block["precision_level"] = precisionLevel(config.getInt("min_size"));
    return block;
}

ProcessingBlockFaceDetector::ProcessingBlockFaceDetector(const std::string& root, const ConfigWithOverrides& config)
    : _block(std::make_unique<zqu::ProcessingBlock>(blockConfig(root, config), root)) {}

// Takes ownership of a ready block and builds no configuration. The block must not be null, since
// detect uses it without a check.
ProcessingBlockFaceDetector::ProcessingBlockFaceDetector(std::unique_ptr<qel::modules::ProcessingBlock> block)
    : _block(std::move(block)) {}

// Defaulted here and not in the header, which only forward-declares ProcessingBlock: the
// unique_ptr member needs the complete type to delete it.
ProcessingBlockFaceDetector::~ProcessingBlockFaceDetector() = default;

// Rounds the two corners on their own and takes the size as their difference, so boxes that share
// an edge fraction still share the pixel edge. On 640 x 480, fractions 0.25, 0.1, 0.75, 0.5 give
// corners (160, 48) and (480, 240), hence a 320 x 192 rectangle. Swapped corners give the same
// result, and nothing is clipped to the image.
cv::Rect ProcessingBlockFaceDetector::rectangle(const Context& bbox, int width, int height) {
    const int x1 = roundHalfAway(bbox[0].get<double>() * width), y1 = roundHalfAway(bbox[1].get<double>() * height);
    const int x2 = roundHalfAway(bbox[2].get<double>() * width), y2 = roundHalfAway(bbox[3].get<double>() * height);
    const int x = std::min(x1, x2), y = std::min(y1, y2);
    return {x, y, std::max(x1, x2) - x, std::max(y1, y2) - y};
}

bool ProcessingBlockFaceDetector::detect(const std::shared_ptr<imaget::ImageT>& image,
                                         std::vector<qel::DetectedRect>& records, bool) {
    records.clear();
    // A gray image's RGB form is its one channel; the block's networks read three.
    cv::Mat rgb = image->getRGB();
    // The three-channel result needs a new buffer, so the conversion rebinds the local Mat and
    // leaves the image's own pixels alone.
    if (rgb.channels() == 1) cv::cvtColor(rgb, rgb, cv::COLOR_GRAY2RGB);
    Context context;
    qel::data::cvMatToBsm(context["image"], rgb, false);
    _block->process(context);
    // A context without an "objects" key means that nothing was found, which is a success with
    // empty records.
    if (!context.contains("objects")) return true;
    for (const Context& object : context.at("objects")) {
        qel::DetectedRect record;
        record.rect = rectangle(object.at("bbox"), rgb.cols, rgb.rows);
        record.id = static_cast<std::int32_t>(object.at("id").get<long long>());
        record.score = static_cast<float>(object.at("confidence").get<double>());
        records.push_back(record);
    }
    return true;
}

std::vector<qel::detector::DetectedFace> ProcessingBlockFaceDetector::detect(
    const std::shared_ptr<imaget::ImageT>& image, const qel::detector::DetectionParams& params, const cv::Mat&) {
    const auto turned = qel::detector::rotateImageByBaseAngle(image, params);
    std::vector<qel::DetectedRect> records;
    // Dispatches virtually to the overload above. The records it fills are in pixels of the turned
    // image, not of the caller's.
    static_cast<qel::QelFaceDetector&>(*this).detect(turned, records, false);
    std::vector<qel::detector::DetectedFace> faces;
    faces.reserve(records.size());
    for (const qel::DetectedRect& record : records) {
        // The mapping back needs the turned image and the same params that turned it. Of the
        // record's other values only the score is carried on; the id is dropped.
        qel::detector::DetectedFace face(qel::detector::rotateRectBack(turned, record.rect, params));
        face.score = record.score;
        faces.push_back(face);
    }
    QEL_ASSERT(faces.size() == records.size(), 0x5f84a542);
    return faces;
}

Context ProcessingBlockFaceFitter::blockConfig(const std::string& root, const ConfigWithOverrides& config) {
    Context block;
    block["unit_type"] = std::string("FACE_FITTER");
    block["@sdk_path"] = root;
    block["modification"] = std::string("fda");
    if (!config.isEmpty("backend")) block["backend"] = config.getString("backend");
    block["use_cuda"] = config.getInt("use_cuda") != 0;
    block["use_legacy"] = config.getInt("use_legacy") != 0;
    block["extra_output"] = true;
    return block;
}

ProcessingBlockFaceFitter::ProcessingBlockFaceFitter(const std::string& root, const ConfigWithOverrides& config)
    : CNNFitterBase(qel::fitter::FITTER_ID_FDA, false),
      _block(std::make_unique<zqu::ProcessingBlock>(blockConfig(root, config), root)) {}

ProcessingBlockFaceFitter::ProcessingBlockFaceFitter(std::unique_ptr<qel::modules::ProcessingBlock> block)
    : CNNFitterBase(qel::fitter::FITTER_ID_FDA, false), _block(std::move(block)) {}

ProcessingBlockFaceFitter::~ProcessingBlockFaceFitter() = default;

// Hands the block one face object holding the region, then builds the shape from what the block
// has added to that object. The result carries the region as it was passed in, not one recomputed
// from the points.
cv::Ptr<qel::fitter::IShape> ProcessingBlockFaceFitter::fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect,
                                                           const qel::fitter::QelKeyPoints&,
                                                           const qel::fitter::ShapePose&) {
    const cv::Mat gray = image->getGray();
    Context context;
    qel::data::cvMatToBsm(context["image"], gray, false);
    Context face;
    face["id"] = 0ll;
    face["name"] = std::string("face");
    face["rrect"] = rrect;
    context["objects"] = Context::createArray();
    context["objects"].push_back(std::move(face));
    _block->process(context);

    // The references below point into the local context, so it has to outlive them; they are taken
    // only after the run, which works on that context.
    Context& object = context["objects"][0];
    const double visibility = object.at(*kVisibilityScore).get<double>();
    Context& pose = object["pose"];
    const double yaw = pose["yaw"].get<double>(), pitch = pose["pitch"].get<double>(), roll = pose["roll"].get<double>();
    const Context& list = object["keypoints"]["points"];
    std::vector<cv::Point2f> points;
    points.reserve(list.size());
    cv::Point2f sum(0, 0);
    for (const Context& point : list) {
        const Context& proj = point.at("proj");
        // The fractions are scaled by the image's width and height, so the points are in
        // whole-image pixels, not relative to the region.
        const cv::Point2f p(static_cast<float>(proj[0].get<double>() * image->cols),
                            static_cast<float>(proj[1].get<double>() * image->rows));
        sum += p;
        points.push_back(p);
    }
    // With no points the sum is still (0, 0) and is used as it is, which avoids dividing by zero.
    // Points (10, 20) and (30, 40) give the centre (20, 30).
    const cv::Point2f centre = points.empty() ? sum : sum / static_cast<float>(points.size());
    // Degrees to radians: a yaw of 90 becomes about 1.5708.
    constexpr double k = 0.01745329238474369;
    // The angles go in as roll, yaw, pitch, which is not the order they were read in. The
    // initialiser is positional, so a swap would compile and give a wrong pose.
    const qel::fitter::ShapePose shape_pose{centre.x,
                                            centre.y,
                                            0,
                                            static_cast<float>(roll * k),
                                            static_cast<float>(yaw * k),
                                            static_cast<float>(pitch * k)};
    const cv::Point3f top = object.at(*kTopDirection).get<cv::Point3f>();
    const cv::Point3f front = object.at(*kFrontDirection).get<cv::Point3f>();
    const Context& visibility_list = object.at(*kPointsVisibility);
    std::vector<float> visibilities;
    visibilities.reserve(visibility_list.size());
    for (const Context& v : visibility_list) visibilities.push_back(v.get<float>());
    return cv::makePtr<Shape>(rrect, points, shape_pose, visibilities, top, front, fitter_id,
                              static_cast<float>(visibility));
}

}  // namespace murn::vultex
