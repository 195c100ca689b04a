/*
 * Classifies each proposal with the second network and reduces the outcome to the final
 * detections. For one proposal at a time, the features are cropped into the head's input, the
 * network runs, and the best class selects which four deltas refine the box. Suppression works on
 * the complete set afterwards, class by class. Boxes stay in unit coordinates of the network input
 * until the end, when they are made relative to the window that holds the picture.
 */
#include "detector/mask_rcnn/classifier_head.h"

#include "detector/mask_rcnn/blackboard.h"
#include "detector/mask_rcnn/resize_nearest_neighbor.h"
#include "detector/mask_rcnn/roi_align.h"
#include "utils/rassert/error.h"

#include <opencv2/core/mat.hpp>

#include <map>
#include <memory>
#include <stdexcept>

namespace qel::processing {

namespace {
// The model's first input, where the crops go.
template <class Proxy>
auto& headInput(Proxy& proxy) {
    return *proxy.interpreter().tensor(proxy.interpreter().inputs().front());
}
}  // namespace

ClassifierHeadTFLite::ClassifierHeadTFLite(const utils::TFLiteModelSource& source, const std::vector<std::string>& classNames,
                                           int detectionMaxInstances, int numThreads, float detectionNmsThreshold,
                                           float detectionMinConfidence)
    : _classNames(classNames), _detectionMaxInstances(detectionMaxInstances),
      _detectionNmsThreshold(detectionNmsThreshold), _detectionMinConfidence(detectionMinConfidence) {
    _proxy.loadModel(source, {{"ResizeNearestNeighbor", registerResizeNearestNeighbor()}}, numThreads);
    _proxy.indexTensors();
    const auto& inputs = _proxy.interpreter().inputs();
    // headInput takes the front of the input list and dereferences the tensor, so both must exist
    // before it is called.
    if (inputs.empty() || !_proxy.interpreter().tensor(inputs.front()))
        QEL_ERROR(0x01b1617f, "the classifier-head model has no input");
    const qel::tflite::Tensor* classes = _proxy.findTensor("MaskRCNNClass");
    // The third dimension is the class count n that classify reads again on each run. For a shape
    // of [1, 1, 4], n is 4 and MaskRCNNBox must hold at least 16 values.
    if (!classes || classes->dims.size() < 3 || classes->dims[2] < 1 || classes->elementCount() < static_cast<std::size_t>(classes->dims[2]))
        QEL_ERROR(0x1dcd3409, "the classifier-head model has no output MaskRCNNClass of one probability per class");
    const std::size_t n = static_cast<std::size_t>(classes->dims[2]);
    const qel::tflite::Tensor* boxes = _proxy.findTensor("MaskRCNNBox");
    if (!boxes || boxes->elementCount() < 4 * n)
        QEL_ERROR(0x76b08f2c, "the classifier-head model has no output MaskRCNNBox of four values per class");
    // Class ids stay below n, so this check keeps the lookup in _classNames within bounds. More
    // names than classes are accepted.
    if (n > _classNames.size())
        QEL_ERROR(0x3a59628b, "the classifier-head model has " + std::to_string(n) + " classes, more than the " +
                                  std::to_string(_classNames.size()) + " of the model file");
}

void ClassifierHeadTFLite::requireInputFits(const std::vector<FPNTensor>& levels) const {
    const qel::tflite::Tensor& input = headInput(_proxy);
    if (input.dims.size() != 4 && input.dims.size() != 5) return;  // the run reports the pool size
    const cv::Size pool = poolSize(input);
    // A crop takes pool area times feature depth values: a 7 x 7 pool on a level with 256 channels
    // needs 12544. Reading dims[3] relies on the levels being 4-D, which the first stage has
    // checked.
    for (const FPNTensor& level : levels)
        if (static_cast<std::size_t>(pool.area()) * static_cast<std::size_t>(level.tensor->dims[3]) > input.elementCount())
            QEL_ERROR(0x776d837c, "the classifier-head input holds fewer values than a crop of the feature level " +
                                      level.tensor->name);
}

std::pair<std::int32_t, float> bestClass(const float* probabilities, int n) {
    std::int32_t best = 0;
    float bestScore = 0.0f;
    // Class 0 is left out here and compared at the end, so a tie goes to the other class: {0.5,
    // 0.5} gives class 1, while {0.6, 0.4} gives class 0 with 0.6. NaN values never win a
    // comparison.
    for (int i = 1; i < n; ++i)
        if (probabilities[i] > bestScore) {
            best = i;
            bestScore = probabilities[i];
        }
    if (n > 0 && probabilities[0] > bestScore) return {0, probabilities[0]};
    return {best, bestScore};
}

ClassifierHeadTFLite::ClassifiedBox ClassifierHeadTFLite::classify(const Box& proposal, const Box& window,
                                                                   const std::vector<FPNTensor>& levels,
                                                                   utils::TFLiteProxy& firstStage) {
    // The head's tensors are reused for each proposal, so crop, run and reading must stay in this
    // order, and the result is returned by value before the next call overwrites them.
    ROIAlign(proposal, headInput(_proxy), levels, firstStage);
    if (_proxy.interpreter().Invoke() != qel::tflite::kOk) throw std::runtime_error("Failed to predict Classifier head");
    const int n = _proxy.findTensor("MaskRCNNClass")->dims[2];
    const float* probabilities = _proxy.getFloatData("MaskRCNNClass");
    const float* deltas = _proxy.getFloatData("MaskRCNNBox");
    const auto [classId, score] = bestClass(probabilities, n);
    // Deltas are stored in groups of four per class: class 2 uses values 8 to 11. The proposal and
    // the window must be in the same unit coordinates.
    return {applyBoxDeltas(proposal, deltas + 4 * classId, kBoxDeviations, window), score, classId};
}

std::vector<ClassifierHeadTFLite::ClassifiedBox> ClassifierHeadTFLite::suppressPerClass(
    const std::vector<ClassifiedBox>& boxes) const {
    // The groups point into `boxes`, which must stay unchanged while they are in use. Boxes of
    // class 0 and boxes without area are left out, so they take no part in suppression.
    std::map<std::int32_t, std::vector<const ClassifiedBox*>> byClass;
    for (const ClassifiedBox& b : boxes)
        if (b.box.width > 0 && b.box.height > 0 && b.classId > 0) byClass[b.classId].push_back(&b);
    // The limit applies to each class and again to the whole: with a limit of 2 and two classes
    // keeping 2 boxes each, 4 are collected and the best 2 remain. A setting of 0 or less leaves
    // the number uncut.
    const std::uint64_t limit = _detectionMaxInstances > 0 ? static_cast<std::uint64_t>(_detectionMaxInstances) : boxes.size();
    std::vector<ClassifiedBox> kept;
    for (const auto& [classId, members] : byClass) {
        std::vector<Box> classBoxes;
        std::vector<float> scores;
        for (const ClassifiedBox* b : members) {
            classBoxes.push_back(b->box);
            scores.push_back(b->score);
        }
        // The returned positions index classBoxes, which was filled in the same order as members,
        // so members[i] is the matching full record.
        for (const std::uint64_t i : nonMaxSuppression(classBoxes, scores, limit, _detectionNmsThreshold, _detectionMinConfidence))
            kept.push_back(*members[i]);
    }
    // The result is not sorted by score overall. If nothing is cut, boxes come in ascending class
    // order, best first within a class; after a cut the order is unspecified.
    keepTopScores(kept, limit, [](const ClassifiedBox& b) { return b.score; });
    return kept;
}

void ClassifierHeadTFLite::process(Blackboard& blackboard) {
    Box window = get<Box>(blackboard, "window");
    const cv::Mat image = get<cv::Mat>(blackboard, "image@in");
    // The window arrives in pixels of the network input, but proposals are in unit coordinates. It
    // must be converted before classify clips boxes to it.
    normalizeBox(window, image.cols, image.rows);
    const RegionProposals proposals = get<RegionProposals>(blackboard, "firstStageResults");
    std::vector<ClassifiedBox> classified;
    for (const Box& proposal : proposals.rois) {
        const auto levels = get<std::vector<FPNTensor>>(blackboard, "fpnTensors");
        const auto firstStage = get<std::shared_ptr<utils::TFLiteProxy>>(blackboard, "firstStageTensors");
        classified.push_back(classify(proposal, window, levels, *firstStage));
    }
    std::vector<Detection> results;
    for (const ClassifiedBox& b : suppressPerClass(classified)) {
        if (b.score < _detectionMinConfidence || b.classId == 0) continue;
        Detection d;
        d.classId = b.classId;
        d.className = _classNames[static_cast<std::size_t>(b.classId)];
        d.score = b.score;
        // Removes the effect of the padding: with a window at x = 0.25 of width 0.5, a box at x =
        // 0.5 of width 0.25 becomes x = 0.5, width 0.5.
        d.box = Box((b.box.x - window.x) / window.width, (b.box.y - window.y) / window.height, b.box.width / window.width,
                    b.box.height / window.height);
        results.push_back(d);
    }
    // Written even when the list is empty, because reading a missing key throws.
    put(blackboard, "results", results);
}

}  // namespace qel::processing
