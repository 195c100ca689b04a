/*
 * Runs the first network and turns its raw outputs into a short list of candidate boxes. The
 * constructor loads the model, finds the feature levels, checks that the output sizes match the
 * anchor grid, and builds the anchors once for later runs. A run then fills the input, invokes the
 * network, preselects anchors by score, refines them and suppresses overlaps. Anchor indices link
 * the steps: index k selects scores 2k and 2k + 1 and deltas 4k to 4k + 3.
 */
#include "detector/mask_rcnn/backbone_rpn.h"

#include "detector/mask_rcnn/anchors.h"
#include "detector/mask_rcnn/blackboard.h"
#include "detector/mask_rcnn/resize_nearest_neighbor.h"
#include "utils/rassert/error.h"

#include <opencv2/core/mat.hpp>

#include <numeric>
#include <stdexcept>

namespace qel::processing {

namespace {

const Box kProposalWindow(0.00001f, 0.00001f, 0.99999f, 0.99999f);

// Levels of the outputs named with "FPN", largest first.
std::vector<FPNTensor> findFeatureLevels(utils::TFLiteProxy& proxy) {
    std::vector<FPNTensor> levels;
    for (const int index : proxy.interpreter().outputs()) {
        qel::tflite::Tensor* tensor = proxy.interpreter().tensor(index);
        if (!tensor || tensor->name.find("FPN") == std::string::npos) continue;
        const std::vector<int>& dims = tensor->dims;
        // The size test comes first, so min_element never gets an empty list. Refusing dimensions
        // below 1 also protects generateAnchors, which divides by the level height.
        if (dims.size() != 4 || *std::min_element(dims.begin(), dims.end()) < 1)
            QEL_ERROR(0x5fbf83ce, "the first-stage output " + tensor->name + " is not a 4-D feature map");
        levels.push_back({index, tensor, dims[2], dims[1]});
    }
    // Anchor scales are matched to levels by position, so this order decides which scale a level
    // gets. The products are widened so that large maps cannot overflow int.
    std::sort(levels.begin(), levels.end(), [](const FPNTensor& a, const FPNTensor& b) {
        return static_cast<long long>(a.width) * a.height > static_cast<long long>(b.width) * b.height;
    });
    return levels;
}

// Without anchors nothing is read from the outputs.
void requireValuesPerAnchor(const qel::tflite::Tensor* tensor, std::size_t anchors, std::size_t values,
                            std::int32_t code, const char* name) {
    if (!tensor || (anchors > 0 && tensor->elementCount() != anchors * values))
        QEL_ERROR(code, std::string("the first-stage output ") + name + " does not hold " + std::to_string(values) +
                            " values for each of the " + std::to_string(anchors) + " anchors");
}

}  // namespace

BackboneAndRPNTFLite::BackboneAndRPNTFLite(const utils::TFLiteModelSource& source, const std::vector<float>& anchorScales,
                                           const std::vector<float>& anchorRatios, int anchorStride, int preNmsMaxProposals,
                                           int postNmsMaxProposals, int numThreads, float nmsThreshold)
    : _proxy(std::make_shared<utils::TFLiteProxy>()), _preNmsMaxProposals(preNmsMaxProposals),
      _postNmsMaxProposals(postNmsMaxProposals), _nmsThreshold(nmsThreshold) {
    // Must precede anchorCount, which divides by the stride, and generateAnchors, whose loops
    // would not advance with a stride of 0.
    if (anchorStride < 1) QEL_ERROR(0x58de4914, "AnchorStride must be at least 1");
    _proxy->loadModel(source, {{"ResizeNearestNeighbor", registerResizeNearestNeighbor()}}, numThreads);
    _proxy->indexTensors();
    _fpnTensors = findFeatureLevels(*_proxy);
    // generateAnchors reads one scale per level without a bounds check. Surplus scales are
    // accepted and ignored.
    if (anchorScales.size() < _fpnTensors.size())
        QEL_ERROR(0x7d1e283b, "AnchorScales has fewer values than the model's " + std::to_string(_fpnTensors.size()) +
                                  " feature levels");
    const qel::tflite::Tensor* image = _proxy->findTensor("Image");
    if (!image || image->dims.size() != 4) QEL_ERROR(0xfe0d2278, "the first-stage model has no 4-D input named Image");

    std::vector<LevelSize> levels;
    for (const FPNTensor& level : _fpnTensors) levels.push_back({level.width, level.height});
    // For example, a 4 x 4 level at stride 1 with 3 ratios gives 48 anchors, so RPNScore must hold
    // 96 values and RPNBox 192.
    const std::size_t anchors = anchorCount(anchorRatios.size(), anchorStride, levels);
    requireValuesPerAnchor(_proxy->findTensor("RPNScore"), anchors, 2, 0xefc99099, "RPNScore");
    requireValuesPerAnchor(_proxy->findTensor("RPNBox"), anchors, 4, 0x9e10ae03, "RPNBox");
    _anchors = generateAnchors(anchorScales, anchorRatios, anchorStride, levels, image->dims[2], image->dims[1]);
}

const std::vector<int>& BackboneAndRPNTFLite::inputShape() const { return _proxy->findTensor("Image")->dims; }

void BackboneAndRPNTFLite::process(Blackboard& blackboard) {
    const cv::Mat image = get<cv::Mat>(blackboard, "image@in");
    // Passes the matrix as one run of floats, which needs rows without gaps between them, as in
    // the newly allocated matrix that MoldingModifier stores. A 512 x 512 picture with 3 channels
    // gives 786432 values.
    _proxy->fillTensor("Image", image.ptr<float>(), image.total() * static_cast<std::size_t>(image.channels()));
    if (_proxy->interpreter().Invoke() != qel::tflite::kOk) throw std::runtime_error("Failed to predict first stage");
    const float* scores = _proxy->getFloatData("RPNScore");
    const float* deltas = _proxy->getFloatData("RPNBox");

    std::vector<std::size_t> candidates(_anchors.size());
    std::iota(candidates.begin(), candidates.end(), 0);
    // The list holds anchor indices, not scores, so an entry still finds its box and deltas after
    // the cut. With a limit of 2 and object scores 0.1, 0.9, 0.5, indices 1 and 2 remain, in no
    // fixed order. A limit of 0 or less skips the cut.
    if (_preNmsMaxProposals > 0)
        keepTopScores(candidates, static_cast<std::size_t>(_preNmsMaxProposals),
                      [scores](std::size_t k) { return scores[2 * k + 1]; });
    // From here on, positions refer to `candidates`, not to the anchors: refined[i] and
    // objectScores[i] both belong to anchor candidates[i].
    const std::vector<Box> refined = applyBoxDeltas(_anchors, candidates, deltas, kBoxDeviations, kProposalWindow);
    std::vector<float> objectScores;
    objectScores.reserve(candidates.size());
    for (const std::size_t k : candidates) objectScores.push_back(scores[2 * k + 1]);
    const std::uint64_t maxOutput = _postNmsMaxProposals >= 1 ? static_cast<std::uint64_t>(_postNmsMaxProposals) : refined.size();

    RegionProposals proposals;
    // Boxes that clipping reduced to (0, 0, 0, 0) are dropped after suppression has applied its
    // limit, so there can be fewer proposals than maxOutput.
    for (const std::uint64_t i : nonMaxSuppression(refined, objectScores, maxOutput, _nmsThreshold, 0.0f))
        if (refined[i].width > 0 && refined[i].height > 0) proposals.rois.push_back(refined[i]);
    put(blackboard, "firstStageResults", proposals);
    put(blackboard, "fpnTensors", _fpnTensors);
    put(blackboard, "firstStageTensors", _proxy);
}

}  // namespace qel::processing
