/*
 * Builds a list of capturers from the files that the `cascade` node names and hands requests to
 * them in list order. Captures stop at the first member with a result, so the order in the
 * configuration is an order of priority, while resets and parameters go to the whole list. Members
 * come from createCapturer, which can build another cascade; a per-thread counter bounds that
 * recursion.
 */
#include "capturer/cascade_capturer.h"

#include <opencv2/core/persistence.hpp>

#include "capturer/capturer_factory.h"
#include "config/config_with_overrides.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

constexpr int kMaxNesting = 8;
thread_local int nesting = 0;  // capturers of the cascade chain being built on this thread

// Counts one level of the chain for the life of a cascade's construction.
class NestingLevel {
public:
    NestingLevel() { ++nesting; }
    ~NestingLevel() { --nesting; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

// The root without its last "../../": the cascade file's folder.
std::string cascadeFolder(const std::string& root) {
    // For example, "/data/conf/../../" gives "/data/conf/"; text after the last "../../" is kept.
    const std::string up = "../../";
    const std::size_t at = root.rfind(up);
    return at == std::string::npos ? root : root.substr(0, at) + root.substr(at + up.size());
}

}  // namespace

CascadeCapturer::CascadeCapturer(const ConfigWithOverrides& config, const std::string& root) {
    const NestingLevel level;
    const std::string folder = cascadeFolder(root);
    const cv::FileNode members = config.getNode("cascade");
    for (const cv::FileNode& member : members) {
        // The outermost cascade gets here with `nesting` at 1, so levels 1 to 7 may build members
        // and a cascade at level 8 fails on its first one. Without the limit, a file that lists
        // itself would recurse until the stack ran out.
        QEL_ASSERT_EXPLAINED(nesting < kMaxNesting, 0x3c1f7a52,
                             "error creating Capturer: cascade capturers nested deeper than 8", "");
        const std::string path = folder + static_cast<std::string>(member);
        _capturers.push_back(createCapturer(path.c_str(), 0, nullptr, nullptr));
    }
}

// Destroys the members from last to first, an order that the vector's own destructor does not
// promise.
CascadeCapturer::~CascadeCapturer() {
    while (!_capturers.empty()) _capturers.pop_back();
}

std::vector<RawSample> CascadeCapturer::captureImpl(const ImagePtr& image) {
    for (const auto& capturer : _capturers) {
        std::vector<RawSample> samples = capturer->captureImpl(image);
        if (!samples.empty()) return samples;
    }
    return {};
}

RawSample CascadeCapturer::manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                             const cv::Point2f& right_eye) {
    for (const auto& capturer : _capturers) {
        RawSample sample = capturer->manualCaptureImpl(image, left_eye, right_eye);
        // A sample without an image counts as no answer and passes the request on to the next
        // member.
        if (sample.hasImage()) return sample;
    }
    return RawSample();
}

RawSample CascadeCapturer::manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) {
    for (const auto& capturer : _capturers) {
        RawSample sample = capturer->manualCaptureImpl(image, points);
        if (sample.hasImage()) return sample;
    }
    return RawSample();
}

void CascadeCapturer::resetHistoryImpl() {
    for (const auto& capturer : _capturers) capturer->resetHistoryImpl();
}

void CascadeCapturer::setParameterImpl(const std::string& name, double value) {
    for (const auto& capturer : _capturers) capturer->setParameterImpl(name, value);
}

std::int32_t CascadeCapturer::getTypeImpl() {
    // An empty list is accepted at construction and captures then give nothing, but a type needs a
    // member. The first one's type stands for the cascade, even when a later member answers a
    // capture.
    QEL_ASSERT_EXPLAINED(!_capturers.empty(), 0x5e0c21d9, "Capturer::getType: the cascade has no capturers", "");
    return _capturers.front()->getTypeImpl();
}

}  // namespace murn::vultex
