/*
 * Builds a method's network extraction from its part files and runs it on samples. Loading
 * collects the crop networks into a main part, adds the heads the layout asks for, and hands them
 * to a constructor that refuses parts whose sizes do not fit together. Extraction then sends the
 * main part's output to the head and, separately, to the small head, and makes a template from the
 * results. Intermediate network work shares one workspace, which is why an extraction must not run
 * on two threads at once.
 */
#include "recognizer/network_extraction.h"

#include "raw_sample/raw_sample.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "utils/rassert/error.h"

namespace murn::vultex::cnnrimpl {
namespace {

// A check whose quoted expression is the template's name for what the code compares.
void require(bool condition, const char* expression, std::uint32_t code) {
    if (!condition) qel::utils::rassert::failAssertion(expression, code);
}

}  // namespace

void EyeCropMainPart::run(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
                          qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) const {
    crop_by_eyes::runPartCnns(cnns_, image, keypoints, output, workspace);
}

cv::Ptr<util::CNNLoader> loadHead(const MethodParams& method, const PartFile& file,
                                  const qel::cnn::RuntimeSettings& settings, const std::vector<std::string>& parts) {
    // The index is compared before the load, so a list that is too short gets its own code. With
    // two parts, for example, a head at index 2 stops here because 2 < 2 is false.
    require(file.part_index < (int) parts.size(), "NnT::part_index < (int) parts.size()", 0x84cf9cc6);
    cv::Ptr<util::CNNLoader> head = loadPartFile(method, file, settings, parts);
    QEL_ASSERT_BARE(head && head->network(), 0x2af73ec5);
    util::checkPartHash(head->get_cnn(), method, file.part_index, 0x35304b28);
    return head;
}

// Keeps a reference to `method`, which must therefore outlive the extraction. The checks below
// read the members, since the pointer parameters have already been moved from.
NetworkExtraction::NetworkExtraction(const MethodParams& method, std::unique_ptr<MainPart> main_part,
                                     cv::Ptr<util::CNNLoader> last_nn, cv::Ptr<util::CNNLoader> last_nn_small)
    : method_(method),
      _main_cnn_runner(std::move(main_part)),
      _last_nn(std::move(last_nn)),
      _last_nn_small(std::move(last_nn_small)) {
    // Must come first, because the next line asks the main part for its output size.
    if (!_main_cnn_runner || _main_cnn_runner->empty()) qel::utils::rassert::failAssertion("!_main_cnn_runner.empty()", 0x750b431f);
    const qel::cnn::Size main_size = _main_cnn_runner->output_size();
    // Both sides are reduced to bool before they are compared. With a head and a small feature
    // size of 64 a small head is required; with a head and size 0, or with no head at all, it is
    // forbidden. extract() relies on this when it moves the main output.
    require((!!_last_nn_small) == ((!!_last_nn) && (method_.small_feature_size > 0)),
            "(!!_last_nn_small) == ( (!!_last_nn) && (Template::SMALL_FEATURE_SIZE > 0) )", 0xca2be19a);
    require(!_last_nn || _last_nn->get_cnn().input_size() == main_size,
            "(!_last_nn) || _last_nn->get_cnn().input_size() == _main_cnn_runner.output_size()", 0x4aa445b9);
    require(!_last_nn_small || _last_nn_small->get_cnn().input_size() == main_size,
            "(!_last_nn_small) || _last_nn_small->get_cnn().input_size() == _main_cnn_runner.output_size()",
            0x90e7d808);
    // Without a head the main part's output is itself the feature vector, so it must already have
    // the shape (feature_size, 1, 1).
    const qel::cnn::Size output_size = _last_nn ? _last_nn->get_cnn().output_size() : main_size;
    require(output_size.channels == method_.feature_size, "output_size.channels == Template::FEATURE_SIZE", 0x85bca6e9);
    require(output_size.rows == 1, "output_size.rows == 1", 0x54db31f5);
    require(output_size.cols == 1, "output_size.cols == 1", 0xae92dec8);
    if (!_last_nn_small) return;
    const qel::cnn::Size output_size_s = _last_nn_small->get_cnn().output_size();
    require(output_size_s.channels == method_.small_feature_size,
            "output_size_s.channels == Template::SMALL_FEATURE_SIZE", 0x41604394);
    require(output_size_s.rows == 1, "output_size_s.rows == 1", 0xa5b3410f);
    require(output_size_s.cols == 1, "output_size_s.cols == 1", 0x39111d0b);
}

std::unique_ptr<BufferedTemplate> NetworkExtraction::extract(const RawSample& sample,
                                                             TemplateChunkAllocator& allocator) {
    const std::shared_ptr<imaget::ImageT> image = sample.image();
    const qel::fitter::QelKeyPoints& keypoints = sample.keypoints();
    qel::cnn::Tensor main_output;
    _main_cnn_runner->run(image, keypoints, main_output, _workspace);

    qel::cnn::Tensor output;
    // The head only reads the main output, leaving it for the small head. Moving it away in the
    // other branch is possible because the constructor allows no small head without a head.
    if (_last_nn)
        _last_nn->get_cnn().forward(main_output, output, &_workspace);
    else
        output = std::move(main_output);
    require(output.size().rows == 1, "output.size().rows == 1", 0xbb2c48f9);
    require(output.size().cols == 1, "output.size().cols == 1", 0xc81286c9);
    require(output.size().channels == method_.feature_size, "output.size().channels == Template::FEATURE_SIZE",
            0x27e7d45b);

    qel::cnn::Tensor small_output;
    if (_last_nn_small) {
        _last_nn_small->get_cnn().forward(main_output, small_output, &_workspace);
        require(small_output.size().rows == 1, "small_output.size().rows == 1", 0x5b951309);
        require(small_output.size().cols == 1, "small_output.size().cols == 1", 0xe2ef4984);
        require(small_output.size().channels == method_.small_feature_size,
                "small_output.size().channels == Template::SMALL_FEATURE_SIZE", 0x95f38576);
    }
    // Both pointers refer to tensors local to this call, so they are valid only until it returns.
    // A null second pointer tells the template that there are no small features.
    return std::make_unique<BufferedTemplate>(method_, output.data(), _last_nn_small ? small_output.data() : nullptr,
                                              allocator);
}

std::unique_ptr<Extraction> loadEyeAlignedExtraction(const MethodParams& method, const EyeAlignedLayout& layout,
                                                     const std::vector<std::string>& parts,
                                                     const qel::cnn::RuntimeSettings& settings) {
    std::vector<crop_by_eyes::PartCnn> cnns;
    // Crops are appended one by one in layout order, which fixes the order in which their outputs
    // are joined. Reordering them would change the vector that the heads receive.
    for (const crop_by_eyes::CropSpec& crop : layout.crops)
        crop_by_eyes::appendPartCnns(cnns, {crop_by_eyes::load(method, crop, settings, parts)});
    // A head that the layout lacks stays null, and the constructor reads null as absent.
    cv::Ptr<util::CNNLoader> head, small_head;
    if (layout.has_head) head = loadHead(method, layout.head, settings, parts);
    if (layout.has_small_head) small_head = loadHead(method, layout.small_head, settings, parts);
    return std::make_unique<NetworkExtraction>(method, std::make_unique<EyeCropMainPart>(std::move(cnns)),
                                               std::move(head), std::move(small_head));
}

}  // namespace murn::vultex::cnnrimpl
