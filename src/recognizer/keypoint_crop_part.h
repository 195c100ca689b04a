#pragma once
// The key-point crop part: one network that reads a crop placed by the face's 21 FDA points,
// their visibilities and the head's directions. Landmarks of another layout are first refitted
// by the part's own FDA fitter in a face region derived from them. Loaded once when a
// recognizer is built; running changes nothing of the part, so a part may run on several
// threads at once, each run with its own output tensor and workspace.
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
#include "face_geometry/crop_transform.h"
#include "keypoints/qel_keypoints.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/network_extraction.h"

namespace imaget {
class ImageT;
}

namespace qel::fitter {
class CNNFitter;
}

namespace murn::vultex {
struct MethodParams;
}

namespace murn::vultex::cnnrimpl {
namespace crop_by_fda {

struct KeyPointCropParams {
    int input_rows = 200;
    int input_cols = 200;
    qel::crop_by_fda::CropType crop_type = qel::crop_by_fda::FACE_CROP_FULL;
    bool unit_scale = true;   // pixel values times 1/255, else 0 to 255
    bool rgb_input = false;   // R, G, B per pixel, else gray
    PartFile network{1, false};
};

class CnnT {
public:
    // `parts`: the FDA fitter's file, the network's file, then up to two heads (2 to 4 paths,
    // else 0x93a04bb1). The fitter (fitter_hashes applies) must carry the method's part-0 check
    // value of recognizer_hashes (0x1024f38f); the network its part-1 value (0x8b793055), an
    // input of 1 or 3 channels (0x67194869), the part's rows (0x97fb40ba) and cols (0xdb33d18b)
    // and more than one output (0x99cda103).
    static CnnT load(const MethodParams& method, const KeyPointCropParams& params,
                     const qel::cnn::RuntimeSettings& settings, const std::vector<std::string>& parts);

    bool empty() const { return !fda_fitter_ || !network_; }
    // The network's output size; 0x588e44e1 when empty.
    qel::cnn::Size output_size() const;

    // Crops the face by its FDA points and runs the network into `output`.
    void process(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
                 qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) const;

    // The 2 x 3 float map from crop to image pixels for FDA key points (as process takes them).
    cv::Mat cropMap(const qel::fitter::QelKeyPoints& fda_keypoints) const;

    qel::fitter::CNNFitter* fitter() const { return fda_fitter_.get(); }
    const cv::Ptr<util::CNNLoader>& network() const { return network_; }

private:
    bool unit_scale_ = true;
    bool rgb_input_ = false;
    qel::cnn::Size input_size_{1, 200, 200};
    std::int32_t crop_type_ = 0;
    // Released network first, then the fitter.
    std::shared_ptr<qel::fitter::CNNFitter> fda_fitter_;
    cv::Ptr<util::CNNLoader> network_;
};

// The sample's landmarks as 21 FDA points with directions and point visibilities: a complete
// FDA set is returned as it is; any other supported set is refitted by the part's FDA fitter in
// a face region derived from its points by their number and source.
qel::fitter::QelKeyPoints toFdaKeyPoints(const CnnT& part, const std::shared_ptr<imaget::ImageT>& image,
                                         const qel::fitter::QelKeyPoints& keypoints);

// The face region toFdaKeyPoints fits in, for a set it does not return as it is.
cv::RotatedRect fdaFitRegion(const qel::fitter::QelKeyPoints& keypoints);

// Internal (tests): FDA fits made by toFdaKeyPoints so far in this process.
std::uint64_t fdaRefitCount();

}  // namespace crop_by_fda

// The key-point crop part as a method's main part.
class KeyPointMainPart final : public MainPart {
public:
    explicit KeyPointMainPart(crop_by_fda::CnnT part) : part_(std::move(part)) {}
    bool empty() const override { return part_.empty(); }
    qel::cnn::Size output_size() const override { return part_.output_size(); }
    void run(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
             qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) const override {
        part_.process(image, keypoints, output, workspace);
    }
    const crop_by_fda::CnnT& part() const { return part_; }

private:
    crop_by_fda::CnnT part_;
};

// A method whose main part is a key-point crop (fitter `part0`, network `part1`), then its heads.
struct KeyPointLayout {
    crop_by_fda::KeyPointCropParams crop;
    PartFile head{2, false};
    PartFile small_head{3, false};
};

// Loads the key-point crop part, the head, then the small head, and builds the extraction.
std::unique_ptr<Extraction> loadKeyPointExtraction(const MethodParams& method, const KeyPointLayout& layout,
                                                   const std::vector<std::string>& parts,
                                                   const qel::cnn::RuntimeSettings& settings);

// The layout of a method whose main part is a key-point crop: the key-point crop methods (a
// 200 x 200 gray crop of type 0, values 0 to 1) and the landmark-aligned members (a colour crop
// 112 wide of type 3, 112 rows, or of type 4, 65 rows, for the mask members, values 0 to 255);
// the network and both heads enciphered. Null for any other method.
const KeyPointLayout* keyPointMethodLayout(const MethodParams& method);

// The loader of a key-point crop method by its layout, or an empty function for any other method.
ExtractionLoader keyPointMethodLoader(const MethodParams& method);

}  // namespace murn::vultex::cnnrimpl
