/*
 * Loads networks that read a square gray crop placed by two eye points, and runs them one after
 * another into a joined output tensor. At load time the crop geometry becomes two fixed target
 * points, and a network whose shape does not match is refused. At run time eyeMap solves the map
 * from the sample's eyes to those targets, the image is warped and mirrored if asked, and
 * runOnCrop scales the gray levels and calls the network. The joined tensor is laid out by each
 * entry's output_size, which load fills in, so entries must come from load.
 */
#include "recognizer/eye_crop_part.h"

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_geometry.h"
#include "image/image_t.h"
#include "preprocessors/crop_by_two_points.h"
#include "recognizer/method_params.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"

namespace murn::vultex::cnnrimpl {

using qel::utils::rassert::failAssertion;

// The key name is built for an enciphered file only; a plain one passes an empty string. The list
// access throws for an index outside the list.
cv::Ptr<util::CNNLoader> loadPartFile(const MethodParams& method, const PartFile& file,
                                      const qel::cnn::RuntimeSettings& settings, const std::vector<std::string>& parts) {
    return util::loadPart(parts.at(static_cast<std::size_t>(file.part_index)), settings,
                          file.enciphered ? util::partKeyName(method, file.part_index) : std::string());
}

namespace crop_by_eyes {

// Works on one axis at a time: centre, shift, zoom by half the canvas over crop_size, move back.
// With canvas 200, crop_size 80 and no shift, k is 100 / 80 = 1.25, so an eye at 65 goes to -35,
// then -43.75, and lands at 56.25. crop_size is a divisor and must not be zero.
cv::Point2f eyeTarget(const CnnInputParams& params, int eye_x, int eye_y) {
    // The cast precedes the division so that an odd canvas keeps its half: 225 gives 112.5, not
    // 112.
    const float half = static_cast<float>(params.canvas_size) / 2.0f;
    const float k = half / static_cast<float>(params.crop_size);
    const auto target = [&](int eye, int shift) {
        const float moved = static_cast<float>(eye) - half + static_cast<float>(shift);
        const float scaled = moved * k;
        return scaled + half;
    };
    return {target(eye_x, params.shift_x), target(eye_y, params.shift_y)};
}

PartCnn load(const MethodParams& method, const CropSpec& spec, const qel::cnn::RuntimeSettings& settings,
             const std::vector<std::string>& parts) {
    const int part_index = spec.file.part_index;
    QEL_ASSERT(part_index < (int) parts.size(), 0x80afe8db);
    PartCnn res;
    // The network's side is the canvas size; crop_size only affects the eye targets, that is, the
    // zoom.
    res.input_size = spec.crop.canvas_size;
    res.mirror = spec.crop.mirror;
    // These targets hold before mirroring, because the flip follows the warp.
    res.left_eye_target = eyeTarget(spec.crop, spec.crop.left_eye_x, spec.crop.left_eye_y);
    res.right_eye_target = eyeTarget(spec.crop, spec.crop.right_eye_x, spec.crop.right_eye_y);
    res.cnn = loadPartFile(method, spec.file, settings, parts);
    QEL_ASSERT_BARE(res.cnn && res.cnn->network(), 0x2af73ec5);
    const qel::cnn::Module& network = res.cnn->get_cnn();
    util::checkPartHash(network, method, part_index, 0x44da94af);
    const qel::cnn::Size input_size = network.input_size(), output_size = network.output_size();
    const auto side = static_cast<std::uint64_t>(res.input_size);
    QEL_ASSERT(input_size.channels == 1, 0x7fef4d73);
    if (input_size.rows != side) failAssertion("input_size.rows == res.input_size", 0xb270f211);
    if (input_size.cols != side) failAssertion("input_size.cols == res.input_size", 0xe23e811d);
    QEL_ASSERT(output_size.rows == 1, 0x41fc4338);
    QEL_ASSERT(output_size.cols == 1, 0xb8b013d0);
    QEL_ASSERT(output_size.channels > 1, 0x45f2b59c);
    // Kept because outputSize and the copy in runPartCnns lay out the joined tensor by this
    // number.
    res.output_size = static_cast<std::int32_t>(output_size.channels);
    return res;
}

namespace {

// The similarity taking the sample's eyes to the entry's targets. The exact solver: coincident
// eyes have no similarity and are refused, never cropped.
cv::Matx23f eyeMap(const PartCnn& entry, const qel::fitter::QelKeyPoints& keypoints) {
    const cv::Point2d left = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d right = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    // Two point pairs settle the four unknowns of a similarity: scale, rotation and two offsets.
    return qel::utils::similarityTransformByTwoPointsExact(left, right, cv::Point2d(entry.left_eye_target),
                                                           cv::Point2d(entry.right_eye_target));
}

// The entry's network on its crop (mirrored already).
void runOnCrop(const PartCnn& entry, const cv::Mat& temp, qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) {
    const std::int32_t input_size = entry.input_size, output_size = entry.output_size;
    // The checks come first because the float view below is laid over the tensor with the crop's
    // own dimensions.
    QEL_ASSERT(temp.rows == input_size, 0xa20b3c2f);
    QEL_ASSERT(temp.cols == input_size, 0x40f87c1b);
    QEL_ASSERT(temp.type() == CV_8UC1, 0xb21c4f42);
    const auto side = static_cast<std::uint64_t>(input_size);
    qel::cnn::Tensor input;
    input.resize({1, side, side}, &workspace);
    // Each level times 0.003921569f, row by row (OpenCV's vector conversion rounds as a float product).
    cv::Mat values(temp.rows, temp.cols, CV_32F, input.data());
    // The view already has the right size and type, so convertTo fills the tensor's memory instead
    // of allocating a new buffer. Level 255 becomes about 1, level 51 about 0.2.
    temp.convertTo(values, CV_32F, 0.003921569f);
    QEL_ASSERT_BARE(entry.cnn && entry.cnn->network(), 0x2af73ec5);
    entry.cnn->get_cnn().forward(input, output, &workspace);
    // runPartCnns copies output_size floats out of this tensor, so any other shape has to stop
    // here.
    QEL_ASSERT(output.size().channels == (size_t) output_size, 0xb48efe0a);
    QEL_ASSERT(output.size().rows == 1, 0x51ed55a0);
    QEL_ASSERT(output.size().cols == 1, 0xd087c3aa);
}

}  // namespace

cv::Mat eyeCrop(const PartCnn& entry, const std::shared_ptr<imaget::ImageT>& image,
                const qel::fitter::QelKeyPoints& keypoints) {
    const cv::Matx23f map = eyeMap(entry, keypoints);
    cv::Mat temp = qel::preprocessors::grayCropByMap(image, map, cv::Size(entry.input_size, entry.input_size), true);
    // Flip code 1 reverses the columns: in a crop 200 wide, column 65 moves to 134.
    if (entry.mirror) cv::flip(temp, temp, 1);
    return temp;
}

void runCnnOnCrop(const PartCnn& entry, const std::shared_ptr<imaget::ImageT>& image,
                  const qel::fitter::QelKeyPoints& keypoints, qel::cnn::Tensor& output,
                  qel::cnn::Workspace& workspace) {
    runOnCrop(entry, eyeCrop(entry, image, keypoints), output, workspace);
}

qel::cnn::Size outputSize(const std::vector<PartCnn>& cnns) {
    // Entries of 512 and 256 channels give 768; an empty list gives 0.
    std::uint64_t channels = 0;
    for (const PartCnn& entry : cnns) channels += static_cast<std::uint64_t>(entry.output_size);
    return {channels, 1, 1};
}

void runPartCnns(const std::vector<PartCnn>& cnns, const std::shared_ptr<imaget::ImageT>& image,
                 const qel::fitter::QelKeyPoints& keypoints, qel::cnn::Tensor& output,
                 qel::cnn::Workspace& workspace) {
    QEL_ASSERT(cnns.size() > 0, 0xed674866);
    output.resize(outputSize(cnns), &workspace);
    // With one entry the joined size is the network's own, so no scratch tensor or copy is needed.
    if (cnns.size() == 1) {
        runCnnOnCrop(cnns.front(), image, keypoints, output, workspace);
        return;
    }
    if (!image) failAssertion("source", 0);
    // One window of gray levels serves every crop: converted once where no gray form exists.
    std::vector<std::pair<cv::Matx23f, cv::Size>> warps;
    // The maps are solved for the whole list first because the gray window is chosen from them
    // together. warps[i] belongs to cnns[i], and coincident eyes fail before any network runs.
    for (const PartCnn& entry : cnns)
        warps.emplace_back(eyeMap(entry, keypoints), cv::Size(entry.input_size, entry.input_size));
    const imaget::GrayWindow window = imaget::grayWindowFor(image, warps, true, cv::INTER_LINEAR);
    qel::cnn::Tensor scratch;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < cnns.size(); ++i) {
        const PartCnn& entry = cnns[i];
        cv::Mat temp = imaget::warpGrayWindow(window, warps[i].first, warps[i].second, true, cv::INTER_LINEAR, cv::Scalar(0));
        if (entry.mirror) cv::flip(temp, temp, 1);
        runOnCrop(entry, temp, scratch, workspace);
        const auto count = static_cast<std::size_t>(entry.output_size);
        // Rows and cols are 1, so the channel count is the number of floats. With 512 then 256
        // channels, the second copy starts at 512 and ends at 768, the joined size.
        std::memcpy(output.data() + offset, scratch.data(), count * sizeof(float));
        offset += count;
    }
}

void appendPartCnns(std::vector<PartCnn>& destination, const std::vector<PartCnn>& a) {
    if (a.empty()) failAssertion("a.cnns.size() > 0", 0x191e446e);
    // New entries go behind the existing ones, so their outputs also come later in the joined
    // tensor.
    destination.insert(destination.end(), a.begin(), a.end());
}

}  // namespace crop_by_eyes
}  // namespace murn::vultex::cnnrimpl
