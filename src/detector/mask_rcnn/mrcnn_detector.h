#pragma once
// The Mask R-CNN detector: one enciphered model file (network parameters and the two stage
// models), four stages over a blackboard per run, class-labelled pixel boxes out. Runs on one
// detector are serialised by its lock; a failed run leaves it usable.
#include "config/runtime_settings.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace imaget {
class ImageT;
}

namespace qel::processing {
class MeanStdNormalizer;
class MoldingModifier;
class BackboneAndRPNTFLite;
class ClassifierHeadTFLite;
}  // namespace qel::processing

namespace qel::detector {

struct MRCNNBox {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
    float score;
    std::int32_t class_id;
};

// The 128-byte key of a Mask R-CNN model file by key name ("l-0014", "l-0018",
// "share/rfd/m_106.enc", matched exactly), from the installation's key table; any other
// name, or one the table lacks, fails with 0x6ade5b03.
std::string selectModelKey(const std::string& keyName);

class MRCNNDetector {
public:
    MRCNNDetector(const std::string& modelPath, const std::string& keyName, const qel::cnn::RuntimeSettings& settings);
    ~MRCNNDetector();
    MRCNNDetector(const MRCNNDetector&) = delete;
    MRCNNDetector& operator=(const MRCNNDetector&) = delete;

    std::vector<MRCNNBox> run(const std::shared_ptr<imaget::ImageT>& image);

    int inputHeight() const { return _inputHeight; }
    int inputWidth() const { return _inputWidth; }

private:
    std::int32_t _inputHeight = 0;
    std::int32_t _inputWidth = 0;
    std::vector<char> _firstStageModel;
    std::vector<char> _secondStageModel;
    qel::cnn::RuntimeSettings _settings;
    std::shared_ptr<std::mutex> _mutex;
    std::shared_ptr<qel::processing::MeanStdNormalizer> _normalizer;
    std::shared_ptr<qel::processing::MoldingModifier> _modifier;
    std::shared_ptr<qel::processing::BackboneAndRPNTFLite> _backbone;
    std::shared_ptr<qel::processing::ClassifierHeadTFLite> _head;
};

}  // namespace qel::detector
