#pragma once
// The eye-aligned crop part: networks that each read a square gray crop on which the sample's
// two eye points lie at fixed targets, their outputs joined in list order. Loaded once when a
// recognizer is built; running changes nothing of the part, so parts and their entries may be
// shared and run from several threads, each run with its own output tensor and workspace.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/types.hpp>

#include "config/runtime_settings.h"
#include "cnn/size.h"
#include "cnn/tensor.h"
#include "cnn/workspace.h"
#include "keypoints/qel_keypoints.h"
#include "recognizer/cnn_loader.h"

namespace imaget {
class ImageT;
}

namespace murn::vultex {
struct MethodParams;
}

namespace murn::vultex::cnnrimpl {

// A part file of a method: its position in the method's part list and whether it is read
// through the deciphering stream under the model-key table's "<recognizer_impl_name>-part<N>".
struct PartFile {
    int part_index = 0;
    bool enciphered = false;
};

// The loader of a method's part file; a key the table does not hold fails with 0x7a5c21e3.
cv::Ptr<util::CNNLoader> loadPartFile(const MethodParams& method, const PartFile& file,
                                      const qel::cnn::RuntimeSettings& settings, const std::vector<std::string>& parts);

namespace crop_by_eyes {

// Crop geometry on the canonical canvas: the window of side 2 * crop_size centred at
// (canvas/2 - shift_x, canvas/2 - shift_y), scaled to canvas x canvas, mirrored on request.
struct CnnInputParams {
    bool mirror = false;
    int canvas_size = 200;
    int crop_size = 100;
    int left_eye_x = 65, left_eye_y = 65;
    int right_eye_x = 135, right_eye_y = 65;
    int shift_x = 0, shift_y = 0;
};

// Where a canonical eye point lands in the network input, in single precision:
// (eye - C/2 + shift) * (C/2 / S) + C/2, each step rounded to float.
cv::Point2f eyeTarget(const CnnInputParams& params, int eye_x, int eye_y);

// One loaded network of a part.
struct PartCnn {
    std::int32_t input_size = 0;   // side of the square gray input
    std::int32_t output_size = 0;  // output channels of the network
    bool mirror = false;
    cv::Point2f left_eye_target, right_eye_target;
    cv::Ptr<util::CNNLoader> cnn;
};

struct CropSpec {
    PartFile file;
    CnnInputParams crop;
};

// Loads one entry: part index in range (0x80afe8db), the network (0x2af73ec5), its check value
// (0x44da94af), input (1, C, C) (0x7fef4d73, 0xb270f211, 0xe23e811d), output (N, 1, 1) with
// N > 1 (0x41fc4338, 0xb8b013d0, 0x45f2b59c).
PartCnn load(const MethodParams& method, const CropSpec& spec, const qel::cnn::RuntimeSettings& settings,
             const std::vector<std::string>& parts);

// Crops `image` for `entry` and runs its network into `output` (N, 1, 1). Coincident eyes fail
// with 0x53a7f246, a map too small to warp with 0x8905a659.
void runCnnOnCrop(const PartCnn& entry, const std::shared_ptr<imaget::ImageT>& image,
                  const qel::fitter::QelKeyPoints& keypoints, qel::cnn::Tensor& output,
                  qel::cnn::Workspace& workspace);

// The gray crop `entry` feeds its network (mirrored when the entry is), 8-bit.
cv::Mat eyeCrop(const PartCnn& entry, const std::shared_ptr<imaget::ImageT>& image,
                const qel::fitter::QelKeyPoints& keypoints);

// (sum of the entries' output sizes, 1, 1).
qel::cnn::Size outputSize(const std::vector<PartCnn>& cnns);

// Runs every entry in list order into `output`, their outputs joined; an empty list fails with
// 0xed674866. A single entry writes straight into `output`.
void runPartCnns(const std::vector<PartCnn>& cnns, const std::shared_ptr<imaget::ImageT>& image,
                 const qel::fitter::QelKeyPoints& keypoints, qel::cnn::Tensor& output,
                 qel::cnn::Workspace& workspace);

// Appends the entries of one loaded part (empty: 0x191e446e); copies share the networks.
void appendPartCnns(std::vector<PartCnn>& destination, const std::vector<PartCnn>& part);

}  // namespace crop_by_eyes
}  // namespace murn::vultex::cnnrimpl
