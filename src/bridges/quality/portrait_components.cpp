/*
 * Puts the portrait estimators, the quality model and the glasses block behind one set of calls
 * that return plain values. The object-interface estimators write through out-pointers and an
 * exception slot; the slot is turned into a C++ exception by raiseReported before their results
 * are used. The components are public pointers filled by the owner, and a missing one raises an
 * error at the call that needs it, not at construction. The quality model is prepared with a
 * sample and then asked for its measures, while the glasses block writes its answer into the
 * Context it is given.
 */
#include "bridges/quality/portrait_components.h"

#include <cstring>

#include <opencv2/core/persistence.hpp>

#include "api_base/api_object.h"
#include "config/factory_config.h"
#include "estimators/attributes_estimator.h"
#include "estimators/emotions_estimator.h"
#include "estimators/quality/quality_model_variants.h"
#include "estimators/quality_estimator.h"
#include "image/image_t.h"
#include "processing_block/processing_block.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex::zqu {

using qel::data::context::v2::Context;

namespace {

// A component's reported error, raised with its code and message.
void raiseReported(void* exception) {
    if (!exception) return;
    // Takes ownership, so the reported object is destroyed when the throw leaves this function.
    // The pointer is read as an apiObject first and then downcast, which keeps any base-class
    // offset right.
    std::unique_ptr<apiException> reported(static_cast<apiException*>(static_cast<apiObject*>(exception)));
    throw qel::utils::rassert::Error(reported->code, reported->message);
}

// The code is the same for every missing component; `what` in the message tells them apart.
template <class T>
T& required(const std::unique_ptr<T>& component, const char* what) {
    QEL_ASSERT_EXPLAINED(component != nullptr, 0x7a4e1c05, std::string("no ") + what + " in this block", "");
    return *component;
}

// Callback for estimateEmotions, with `stream` being the caller's byte vector. It appends, so
// output that arrives in several pieces ends up joined in order.
void appendBytes(void* stream, const void* buffer, std::uint64_t bytes) {
    auto& out = *static_cast<std::vector<char>*>(stream);
    const char* begin = static_cast<const char*>(buffer);
    out.insert(out.end(), begin, begin + bytes);
}

}  // namespace

std::int32_t qualityGradations(const std::string& quality_config_path) {
    OpenedConfig opened = openConfigFile(quality_config_path);
    // A file that does not open is no error here: it gives the same 5 as a missing entry.
    if (!opened.storage->isOpened()) return 5;
    const cv::FileNode node = (*opened.storage)["num_quality_gradations"];
    // A node that is missing or holds text counts as 0 and so ends as 5 below.
    const int n = node.isInt() || node.isReal() ? static_cast<int>(node) : 0;
    return n == 0 ? 5 : n;
}

// An empty name is refused too, and ".." is looked for anywhere in the text, so "a/../b.xml" and
// "a..b.xml" both fail.
void checkRelativeName(const std::string& name, const std::string& what, std::int32_t code) {
    const bool relative = !name.empty() && name.front() != '/' && name.find("..") == std::string::npos;
    QEL_ASSERT_EXPLAINED(relative, code,
                         what + " '" + name + "' must be a relative file name without \"..\"", "");
}

EstimatorComponents::EstimatorComponents() = default;
EstimatorComponents::~EstimatorComponents() = default;

// The estimator returns the number of records and delivers their bytes through appendBytes; the
// two are matched here before anything is decoded.
PortraitComponents::Emotions EstimatorComponents::emotions(const RawSample& sample) {
    std::vector<char> bytes;
    void* exception = nullptr;
    const std::int32_t count =
        required(emotions_estimator, "emotions estimator").estimateEmotions(&sample, &bytes, appendBytes, &exception);
    raiseReported(exception);
    // Must come before the size check: a negative count cast to size_t would become a huge number.
    if (count < 0) throw std::length_error("vector");
    Emotions emotions;
    // A record is 4 bytes of emotion number followed by 4 bytes of confidence, so 7 emotions need
    // 56 bytes.
    constexpr std::size_t record = sizeof(std::uint32_t) + sizeof(float);
    // Keeps the reads below inside the buffer; bytes beyond the counted records are ignored.
    QEL_ASSERT(bytes.size() >= record * static_cast<std::size_t>(count), 0x7a4e1c06);
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t emotion = 0;
        float confidence = 0;
        // memcpy, because the char buffer holds packed bytes and not typed objects.
        std::memcpy(&emotion, bytes.data() + i * record, sizeof emotion);
        std::memcpy(&confidence, bytes.data() + i * record + sizeof emotion, sizeof confidence);
        emotions.emplace_back(emotion, confidence);
    }
    return emotions;
}

PortraitComponents::Verdict EstimatorComponents::mask(const RawSample& sample) {
    std::int32_t verdict = 0;
    Verdict v;
    void* exception = nullptr;
    required(mask_estimator, "mask estimator").estimateMaskedFace(&sample, &verdict, &v.score, &exception);
    raiseReported(exception);
    // The estimator writes its verdict as an integer; any nonzero value means true.
    v.value = verdict != 0;
    return v;
}

PortraitComponents::Eyes EstimatorComponents::eyes(const RawSample& sample) {
    std::int32_t left = 0, right = 0;
    Eyes e;
    void* exception = nullptr;
    required(eyes_estimator, "eye-openness estimator")
        .estimateEyesOpenness(&sample, &left, &right, &e.left_score, &e.right_score, &exception);
    raiseReported(exception);
    e.left = left != 0;
    e.right = right != 0;
    return e;
}

PortraitComponents::Verdict EstimatorComponents::background(const RawSample& sample) {
    std::int32_t verdict = 0;
    Verdict v;
    void* exception = nullptr;
    required(background_estimator, "background estimator")
        .estimateBackgroundUniform(&sample, &verdict, &v.score, &exception);
    raiseReported(exception);
    v.value = verdict != 0;
    return v;
}

std::array<std::int32_t, 6> EstimatorComponents::quality(const RawSample& sample) {
    std::array<std::int32_t, 6> q{};
    void* exception = nullptr;
    // The grades are matched by position alone, so the argument order here fixes the meaning of
    // each array element for the callers.
    required(quality_estimator, "quality estimator")
        .estimateQuality(&sample, &q[0], &q[1], &q[2], &q[3], &q[4], &q[5], &exception);
    raiseReported(exception);
    return q;
}

std::array<std::int32_t, 8> EstimatorComponents::icaoGrades(const RawSample& sample) {
    qel::QualityModelV3& model = required(quality_model, "quality model");
    const qel::fitter::QelKeyPoints keypoints = sample.keypoints();
    // prepare hands the model the image and key points that estimateExtended then measures, so the
    // order of the two calls matters.
    model.prepare(sample.image()->getBGR(), keypoints);
    std::array<std::int32_t, 8> g{};
    model.estimateExtended(g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    return g;
}

std::optional<PortraitComponents::Verdict> EstimatorComponents::glasses(Context& context) {
    // The block leaves its answer in the caller's Context, and just the first object is read back,
    // so the Context should hold the one face being asked about.
    required(glasses_block, "glasses block").process(context);
    if (!context.at("objects")[0].contains("glasses")) return std::nullopt;
    const Context& result = context.at("objects")[0].at("glasses");
    return Verdict{result.at("value").get<bool>(), static_cast<float>(result.at("confidence").get<double>())};
}

}  // namespace murn::vultex::zqu
