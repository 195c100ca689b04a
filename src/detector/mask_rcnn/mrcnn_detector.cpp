/*
 * Loads a detector from one model file and runs it on pictures. The constructor reads the
 * parameters and two model blobs in a fixed order, verifies labels and checks along the way, and
 * then builds four stages and tests that they fit together. A run sends a new blackboard through
 * the stages in sequence and converts the resulting relative boxes to pixels. The networks are
 * reused between runs, so a mutex admits one run at a time.
 */
#include "detector/mask_rcnn/mrcnn_detector.h"

#include "detector/mask_rcnn/backbone_rpn.h"
#include "detector/mask_rcnn/blackboard.h"
#include "detector/mask_rcnn/classifier_head.h"
#include "detector/mask_rcnn/input_stages.h"
#include "detector/mask_rcnn/model_file_format.h"
#include "image/image_t.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <opencv2/core/mat.hpp>

#include <fstream>

namespace qel::detector {

namespace binaryio = qel::utils::binaryio;
namespace format = mrcnn_file;
using binaryio::loadIntBin;

namespace {

const char* const kOpenHint =
    "Model loading error. If you are using a CUDA/AVX2: make sure the `Zelvano` component was selected when installing "
    "the distribution. Alternatively, you can re-download or reinstall Orvane.";
// These equal the mean and deviation that MeanStdNormalizer produces, so molding reverses that
// scaling: a pixel one deviation above the picture's mean becomes 161 and then (161 - 128) / 33 =
// 1.
constexpr float kMoldingMean = 128.0f;
constexpr float kMoldingDivisor = 33.0f;

std::uint32_t loadLabel(binaryio::bifstream& in) { return static_cast<std::uint32_t>(binaryio::loadIntBin(in)); }

std::vector<float> loadFloatList(binaryio::bifstream& in) {
    const std::int32_t count = binaryio::loadIntBin(in);
    // The sign must be tested before the cast to unsigned, which would turn a negative count into
    // a huge one. The readable check also comes before the allocation, because the count is taken
    // from the file.
    QEL_ASSERT_BARE(count > 0, 0x403b4ec6);
    binaryio::requireReadable(in, static_cast<std::uint64_t>(count) * sizeof(float));
    std::vector<float> values(static_cast<std::size_t>(count));
    binaryio::loadFloatArrayBin(values.data(), count, in);
    return values;
}

// Reads a byte count, the bytes and four checksums. The checksums are computed over the bytes as
// they come out of the stream object.
void loadBlob(binaryio::bifstream& in, std::vector<char>& blob) {
    const std::int32_t size = binaryio::loadIntBin(in);
    QEL_ASSERT_BARE(size > 0, 0xea140f34);
    binaryio::requireReadable(in, static_cast<std::uint64_t>(size));
    blob.resize(static_cast<std::size_t>(size));
    in.read(blob.data(), blob.size());
    const std::array<std::int32_t, 4> checks = format::blobChecks(blob.data(), blob.size());
    // Each comparison consumes the next integer from the stream, so these lines must keep the
    // order of kCheckConstants. For bytes 1 and 2, the first check is 1 * 7 = 7, then 7 * 31 + 2 *
    // 7 = 231.
    QEL_ASSERT_BARE(binaryio::loadIntBin(in) == checks[0], 0x1a804cf9);
    QEL_ASSERT_BARE(binaryio::loadIntBin(in) == checks[1], 0x8f857042);
    QEL_ASSERT_BARE(binaryio::loadIntBin(in) == checks[2], 0x32fa7323);
    QEL_ASSERT_BARE(binaryio::loadIntBin(in) == checks[3], 0xb5f6020a);
}

std::ifstream openModel(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x0d7b458a, path, kOpenHint);
    return file;
}

qel::processing::utils::TFLiteModelSource sourceOf(const std::vector<char>& bytes) {
    return {bytes.data(), bytes.size(), ""};
}

}  // namespace

std::string selectModelKey(const std::string& keyName) {
    const bool known = keyName == "l-0014" || keyName == "l-0018" || keyName == "share/rfd/m_106.enc";
    // Names outside the list skip the lookup and end in the same error as a listed name for which
    // no key is found.
    const std::optional<std::string> key = known ? qel::models::findModelKey(keyName) : std::nullopt;
    QEL_ASSERT_BARE(key.has_value(), 0x6ade5b03);
    return *key;
}

MRCNNDetector::MRCNNDetector(const std::string& modelPath, const std::string& keyName,
                             const qel::cnn::RuntimeSettings& settings)
    : _settings(settings), _mutex(std::make_shared<std::mutex>()) {
    QEL_ASSERT_BARE(_settings.num_threads > 0, 0xf5b54188);
    const std::string key = selectModelKey(keyName);
    std::ifstream stream = openModel(modelPath);
    // The reader is given a raw pointer to the key's characters and works on `stream`. Both are
    // declared before it and therefore outlive it.
    binaryio::bifstream file(stream, key.size(), reinterpret_cast<const unsigned char*>(key.data()));

    // The label exceeds the largest signed 32-bit value, so it is cast to match the signed integer
    // that loadIntBin returns. The later labels are compared as unsigned through loadLabel
    // instead.
    const std::int32_t bin_label0 = static_cast<std::int32_t>(format::kStartLabel);
    QEL_ASSERT_EXPLAINED(bin_label0 == loadIntBin(file), 0xbe61f5ed, "file `" + modelPath + "` is broken",
                         "Try to re-download or reinstall Orvane.");
    // The values that follow carry no names in the file, so the order of these reads is the format
    // itself. Moving, adding or removing one would shift the meaning of those after it. Height is
    // stored before width.
    _inputHeight = loadIntBin(file);
    QEL_ASSERT_BARE(_inputHeight > 0, 0x1b50fdee);
    _inputWidth = loadIntBin(file);
    QEL_ASSERT_BARE(_inputWidth > 0, 0x4b6bbf57);
    const std::vector<float> anchorScales = loadFloatList(file);
    const std::vector<float> anchorRatios = loadFloatList(file);
    const std::int32_t anchorStride = loadIntBin(file);
    const std::int32_t preNmsMaxProposals = loadIntBin(file);
    const std::int32_t postNmsMaxProposals = loadIntBin(file);
    const float rpnNmsThreshold = binaryio::loadFloatBin(file);
    const std::int32_t detectionMaxInstances = loadIntBin(file);
    const float detectionNmsThreshold = binaryio::loadFloatBin(file);
    const float detectionMinConfidence = binaryio::loadFloatBin(file);
    const std::int32_t numClasses = loadIntBin(file);
    // Limits the count before the list is allocated. The list's length is what the head compares
    // its own class count with: a head with 5 classes is refused if the file declares 4.
    if (numClasses > format::kMaxNumClasses) QEL_ERROR(0xd687a7b0, "NumClasses above " + std::to_string(format::kMaxNumClasses));
    // A negative count is the vector's own length error.
    const std::vector<std::string> classNames(static_cast<std::size_t>(static_cast<std::int64_t>(numClasses)));

    // The labels before, between and after the blobs show that reading is still aligned with the
    // file's parts.
    QEL_ASSERT_BARE(loadLabel(file) == format::kFirstStageLabel, 0xa6bb6f14);
    // Both blobs are read into members, not locals, so their bytes remain after the constructor
    // returns.
    loadBlob(file, _firstStageModel);
    QEL_ASSERT_BARE(loadLabel(file) == format::kHeadLabel, 0x057645e1);
    loadBlob(file, _secondStageModel);
    QEL_ASSERT_BARE(loadLabel(file) == format::kEndLabel, 0xa1b52c66);

    _normalizer = std::make_shared<qel::processing::MeanStdNormalizer>();
    // cv::Size takes the width first, the reverse of the file's order.
    _modifier = std::make_shared<qel::processing::MoldingModifier>(cv::Size(_inputWidth, _inputHeight), kMoldingMean,
                                                                   kMoldingDivisor);
    _backbone = std::make_shared<qel::processing::BackboneAndRPNTFLite>(
        sourceOf(_firstStageModel), anchorScales, anchorRatios, anchorStride, preNmsMaxProposals, postNmsMaxProposals,
        _settings.num_threads, rpnNmsThreshold);
    // The shape must match what MoldingModifier writes: _inputHeight rows, _inputWidth columns and
    // 3 channels. For 512 x 640 that makes 983040 floats.
    const std::vector<int> expectedImage{1, _inputHeight, _inputWidth, 3};
    if (_backbone->inputShape() != expectedImage)
        QEL_ERROR(0x74bcedb1, "the first-stage input Image is not of shape [1, " + std::to_string(_inputHeight) + ", " +
                                  std::to_string(_inputWidth) + ", 3]");
    _head = std::make_shared<qel::processing::ClassifierHeadTFLite>(sourceOf(_secondStageModel), classNames,
                                                                    detectionMaxInstances, _settings.num_threads,
                                                                    detectionNmsThreshold, detectionMinConfidence);
    // This comes last because it compares the two networks and so needs both stages built.
    _head->requireInputFits(_backbone->featureLevels());
}

MRCNNDetector::~MRCNNDetector() = default;

std::vector<MRCNNBox> MRCNNDetector::run(const std::shared_ptr<imaget::ImageT>& image) {
    // Held until the boxes are returned, since the stages write to interpreters that are shared
    // between calls.
    std::lock_guard<std::mutex> lock(*_mutex);
    QEL_ASSERT_BARE(image, 0xf097bc18);
    const cv::Mat gray = image->getGray();
    qel::processing::Blackboard blackboard;
    qel::processing::put(blackboard, "image", gray);
    // The order is required: each stage after the first reads keys that an earlier one wrote, and
    // a missing key throws.
    for (qel::processing::ProcessingBlock* stage : std::initializer_list<qel::processing::ProcessingBlock*>{
             _normalizer.get(), _modifier.get(), _backbone.get(), _head.get()})
        stage->process(blackboard);
    std::vector<MRCNNBox> boxes;
    const float cols = static_cast<float>(gray.cols), rows = static_cast<float>(gray.rows);
    // Boxes are relative to the picture without padding, so the gray picture's own size scales
    // them. The casts drop the fraction from position and size separately: x = 10.9 and width =
    // 5.9 become 10 and 5, which puts the right edge at 15 instead of 16.8.
    for (const qel::processing::Detection& d : qel::processing::get<std::vector<qel::processing::Detection>>(blackboard, "results"))
        boxes.push_back({static_cast<std::int32_t>(d.box.x * cols), static_cast<std::int32_t>(d.box.y * rows),
                         static_cast<std::int32_t>(d.box.width * cols), static_cast<std::int32_t>(d.box.height * rows),
                         d.score, d.classId});
    return boxes;
}

}  // namespace qel::detector
