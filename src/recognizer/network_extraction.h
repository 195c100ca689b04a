#pragma once
// Template extraction over network parts: a main part turns the sample (image and landmarks)
// into one vector M; an optional head turns M into the features F (without one, F is M); an
// optional small head turns M (never F) into the small features. The shapes are checked once,
// when the extraction is built; each run checks the outputs again before the template takes a
// row. One extraction belongs to one recognizer and runs on one thread at a time (its
// workspace has no lock); its parts and networks are read-only and may be shared.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "config/runtime_settings.h"
#include "cnn/size.h"
#include "cnn/tensor.h"
#include "cnn/workspace.h"
#include "keypoints/qel_keypoints.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/extraction.h"
#include "recognizer/eye_crop_part.h"

namespace imaget {
class ImageT;
}

namespace murn::vultex::cnnrimpl {

// The first network stage of a method. Read-only once loaded.
class MainPart {
public:
    virtual ~MainPart() = default;
    // Nothing loaded (the constructor's 0x750b431f).
    virtual bool empty() const = 0;
    virtual qel::cnn::Size output_size() const = 0;
    // Runs the part on the sample into `output`.
    virtual void run(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
                     qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) const = 0;
};

// A main part of eye-aligned crops (one entry, or several joined in list order).
class EyeCropMainPart final : public MainPart {
public:
    explicit EyeCropMainPart(std::vector<crop_by_eyes::PartCnn> cnns) : cnns_(std::move(cnns)) {}
    bool empty() const override { return cnns_.empty(); }
    qel::cnn::Size output_size() const override { return crop_by_eyes::outputSize(cnns_); }
    void run(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
             qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) const override;
    const std::vector<crop_by_eyes::PartCnn>& cnns() const { return cnns_; }

private:
    std::vector<crop_by_eyes::PartCnn> cnns_;
};

// A head's network: index in range (0x84cf9cc6), the network (0x2af73ec5), its check value
// (0x35304b28). No size is checked here.
cv::Ptr<util::CNNLoader> loadHead(const MethodParams& method, const PartFile& file,
                                  const qel::cnn::RuntimeSettings& settings, const std::vector<std::string>& parts);

class NetworkExtraction final : public Extraction {
public:
    // Checks, in order: a small head exactly with a head and small features (0xca2be19a); the
    // heads' inputs equal the main part's output size (0x4aa445b9, 0x90e7d808); the features
    // (FEATURE_SIZE, 1, 1) (0x85bca6e9, 0x54db31f5, 0xae92dec8); the small features
    // (SMALL_FEATURE_SIZE, 1, 1) (0x41604394, 0xa5b3410f, 0x39111d0b).
    NetworkExtraction(const MethodParams& method, std::unique_ptr<MainPart> main_part,
                      cv::Ptr<util::CNNLoader> last_nn, cv::Ptr<util::CNNLoader> last_nn_small);

    // The sample's image (0xf0a62746) and landmarks (0x229242c5), the main part, the heads, the
    // output checks, then the template.
    std::unique_ptr<BufferedTemplate> extract(const RawSample& sample, TemplateChunkAllocator& allocator) override;

    const MainPart& mainPart() const { return *_main_cnn_runner; }

private:
    const MethodParams& method_;
    std::unique_ptr<MainPart> _main_cnn_runner;
    cv::Ptr<util::CNNLoader> _last_nn;
    cv::Ptr<util::CNNLoader> _last_nn_small;
    qel::cnn::Workspace _workspace;
};

// A row of a table of method layouts by implementation name.
template <class Layout>
struct MethodLayout {
    const char* impl_name;
    Layout layout;
};

// The layout of `impl_name` in `rows`, or null.
template <class Layout>
const Layout* findLayout(const std::vector<MethodLayout<Layout>>& rows, const char* impl_name) {
    for (const MethodLayout<Layout>& row : rows)
        if (std::string(row.impl_name) == impl_name) return &row.layout;
    return nullptr;
}

// A method whose main part is eye-aligned crops: the crops in list order, then its heads.
struct EyeAlignedLayout {
    std::vector<crop_by_eyes::CropSpec> crops;
    bool has_head = false;
    PartFile head;
    bool has_small_head = false;
    PartFile small_head;
};

// Loads the crops (several joined with appendPartCnns), the head, then the small head, and
// builds the extraction.
std::unique_ptr<Extraction> loadEyeAlignedExtraction(const MethodParams& method, const EyeAlignedLayout& layout,
                                                     const std::vector<std::string>& parts,
                                                     const qel::cnn::RuntimeSettings& settings);

}  // namespace murn::vultex::cnnrimpl
