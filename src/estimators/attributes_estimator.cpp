/*
 * Runs one face attribute, chosen by its configured name, either as a block on a Context or
 * through the object calls. Both forms meet in run, which takes the sample from the Context and
 * writes verdicts and scores back under keys that depend on the attribute. The estimating object
 * calls put their sample into a Context of their own, go through runOnSample and read those keys
 * back. Both forms take the same busy mark, so an object does one estimate at a time. The block
 * form stores its failure in the object, while the object calls report theirs through the error
 * handle.
 */
#include "estimators/attributes_estimator.h"

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "api_base/frame.h"
#include "api_base/streams.h"
#include "config/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "data/context/v2/context.h"
#include "estimators/face_attributes/background_uniform.h"
#include "estimators/face_attributes/eye_openness.h"
#include "estimators/face_attributes/face_mask.h"
#include "estimators/face_attributes/face_mask_block.h"
#include "image/image_t.h"
#include "modules/functions/module_functions.h"
#include "raw_sample/raw_sample.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::data::context::v2::Context;
namespace fa = qel::faceattributes;

constexpr WrapCode kBlockWrap = 0xc6733cfc;
// Refusals of a second call while one runs on the estimator: an operation of the object
// interface, a run of the block form.
constexpr std::uint32_t kBusyCode = 0x5c1f3a72;
constexpr std::uint32_t kBlockBusyCode = 0x5c1f3a73;
constexpr const char* kBusyText =
    "Estimation can't be runned in two threads by the same FaceAttributesEstimator object in the same time.";

// The block's configuration file: a Context never holds a null path, so the null-path code
// is never raised.
const qel::utils::NeverDestroyed<const FactoryErrors> kConfigErrors(
    {"FaceAttributesEstimator", 0x7431d6f6, 0x0ac1ae8b, 0, ""});

// The sample of a run's Context, copied.
RawSample sampleOf(Context& context) {
    // isObject is asked first, so contains is not called on a Context of another kind.
    const auto present = [&](const char* key) { return context.isObject() && context.contains(key); };
    // The sources are tried in a fixed order: the sample itself, its address as text, its address
    // as a number. The first key present decides, and the later ones are not looked at.
    if (present("raw_sample")) return context.at("raw_sample").get<const RawSample&>();
    if (present("raw_sample_ptr_str")) {
        const std::string text = context.at("raw_sample_ptr_str").get<std::string>();
        // Read in base 10, so "4096" gives address 4096. Text with no leading number gives 0.
        return RawSample::fromAddress(std::strtoll(text.c_str(), nullptr, 10));
    }
    std::int64_t address = 0;
    try {
        // A value that cannot be read as long long is tried as long; the cast error is raised only
        // when both reads throw.
        address = context.at("raw_sample_ptr").get<long long>();
    } catch (...) {
        try {
            address = context.at("raw_sample_ptr").get<long>();
        } catch (...) {
            QEL_ERROR(0xb0bcd339, "Cast error");
        }
    }
    return RawSample::fromAddress(address);
}

// Gives the attribute three channels in either case: a gray image is widened to three equal ones.
cv::Mat bgrOf(const imaget::ImageT& image) {
    if (image.colored) return image.getBGR();
    cv::Mat bgr;
    cv::cvtColor(image.getGray(), bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

// The callers run this before they make a Context, so a null address is refused without an
// estimate. Each passes its own code, which tells the operations apart.
void requireOutputs(bool present, std::uint32_t code) {
    QEL_ASSERT_EXPLAINED(present, code, "null result address", "");
}

}  // namespace

// Lets a failure of build out as an exception, unlike the constructor from a Context, which stores
// it.
FaceAttributesEstimator::FaceAttributesEstimator(const ConfigWithOverrides& config, const std::string& root) {
    build(config, root);
}

// A failure does not leave this constructor: it is translated and stored, and the object exists
// without an attribute, because build sets _attribute as its last step. A later run on such an
// object is refused with 0x3721460c.
FaceAttributesEstimator::FaceAttributesEstimator(const Context& config) {
    try {
        const std::string path =
            qel::modules::requiredEntry(config, "config", "the face-attribute block's configuration").get<std::string>();
        FactoryConfig file(path.c_str(), *kConfigErrors);
        build(file.config(), file.root());
    } catch (...) {
        setConstructionError(std::unique_ptr<apiException>(translateCurrentException(kBlockWrap)));
    }
}

FaceAttributesEstimator::~FaceAttributesEstimator() = default;

// The keys read before the choice are read for every attribute, even where the chosen one does not
// use them: BackgroundUniform takes neither the data path nor the settings. An unknown name is
// refused, so run can rely on _name being one of the four handled here.
void FaceAttributesEstimator::build(const ConfigWithOverrides& config, const std::string& root) {
    const std::string data = root + config.getString("face_attribute_data");
    _name = config.getString("face_attribute_name");
    _threshold = static_cast<float>(config.getDouble("score_threshold"));
    const qel::cnn::RuntimeSettings settings = util::readRuntimeSettings(config);
    const std::string impl = config.getString("face_attribute_impl");
    // Throws, so the branches that call it need no return and never go on to make an attribute.
    const auto wrongImpl = [] { QEL_ERROR(0x9918273e, "error creating FaceAttributesEstimator: wrong face_attribute_impl"); };
    if (_name == "masked_face") {
        if (impl == "the_one") {
            _attribute = std::make_shared<fa::FaceMask>(data, "masked_face", settings);
        } else if (impl == "version_2.0") {
            // `use_cuda` and `onnx_dir` are read for this implementation alone. It also takes the
            // threshold at construction, besides the one run passes with each estimate.
            const bool use_cuda = config.getInt("use_cuda") != 0;
            const std::string onnx_dir = config.getString("onnx_dir");
            _attribute = std::make_shared<fa::FaceMaskMobileNetV2>(data, onnx_dir, use_cuda, _threshold);
        } else {
            wrongImpl();
        }
    } else if (_name == "eyes_openness") {
        // `face_attribute_impl` is not compared here, nor for background_uniformity, so its value
        // does not matter to these two.
        _attribute = std::make_shared<fa::EyeOpenness>(data, settings);
    } else if (_name == "eyes_openness_v2") {
        if (impl != "the_one") wrongImpl();
        _attribute = std::make_shared<fa::EyeOpennessCNN>(data, "eyes_openness_v2", settings);
    } else if (_name == "background_uniformity") {
        _attribute = std::make_shared<fa::BackgroundUniform>();
    } else {
        QEL_ERROR(0x5904b9f2, "You are asking for an unknown face_attribute");
    }
}

void FaceAttributesEstimator::process(Context& context) {
    // Taken outside the try block, so the refusal of a second call goes straight to its caller and
    // does not overwrite the error stored for the block.
    const auto hold = busy_.take(kBlockBusyCode, kBusyText);
    try {
        run(context);
        // Clears the error of an earlier run, so what is stored describes the last run that was
        // let in.
        setRunError(nullptr);
    } catch (...) {
        setRunError(std::unique_ptr<apiException>(translateCurrentException(kBlockWrap)));
    }
}

// The task name is written before the estimate and the results after it. When the estimate throws,
// the Context therefore has the name but no new verdict or score, and a reused Context keeps the
// ones it held.
void FaceAttributesEstimator::run(Context& context) {
    const RawSample sample = sampleOf(context);
    // Null when the constructor from a Context stored a failure instead of throwing it.
    QEL_ASSERT_BARE(_attribute, 0x3721460c);
    context["task_name"] = _name;
    // These two attributes give one verdict and score for the whole face; the eye attributes below
    // give one pair for each eye.
    if (_name == "masked_face" || _name == "background_uniformity") {
        const auto image = sample.image();
        const auto& keypoints = sample.keypoints();
        bool verdict = false;
        float score = 0;
        _attribute->estimate(bgrOf(*image), keypoints, verdict, score, _threshold);
        const bool mask = _name == "masked_face";
        // The keys must stay the same as those estimateMaskedFace and estimateBackgroundUniform
        // read back.
        context[mask ? "mask_verdict" : "background_uniform_verdict"] = verdict;
        context[mask ? "mask_score" : "background_uniform_score"] = score;
        return;
    }
    bool left_verdict = false, right_verdict = false;
    float left_score = 0, right_score = 0;
    // eyes_openness also needs the iris key points and the sample's rrect. The other branch can
    // only be eyes_openness_v2, since build accepts no further name, and it works from the image
    // and key points.
    if (_name == "eyes_openness") {
        _attribute->estimateEyesByIris(sample.irisKeypoints(), sample.image(), sample.rrect(), sample.keypoints(),
                                       left_verdict, right_verdict, left_score, right_score, 0, _threshold);
    } else {
        _attribute->estimateEyesByImage(sample.image(), sample.keypoints(), left_verdict, right_verdict, left_score,
                                        right_score, _threshold);
    }
    // Both eye attributes write the same four keys, which lets estimateEyesOpenness serve either.
    context["eye_openness_left_verdict"] = left_verdict;
    context["eye_openness_right_verdict"] = right_verdict;
    context["eye_openness_left_score"] = left_score;
    context["eye_openness_right_score"] = right_score;
}

void FaceAttributesEstimator::runOnSample(const RawSampleImpl* sample, Context& context) {
    const auto hold = busy_.take(kBusyCode, kBusyText);
    // Stored under the key that sampleOf tries first, so the address forms are not used on this
    // path.
    context["raw_sample"] = RawSample::fromImpl(sample);
    try {
        run(context);
    } catch (...) {
        // Reported as the block form reports it: with the block's wrap code.
        const std::unique_ptr<apiException> error(translateCurrentException(kBlockWrap));
        // With no translated error to throw, the exception being handled is passed on as it is.
        if (!error) throw;
        // Thrown as a copy, because `error` frees the translated object when this block is left.
        throw apiException(*error);
    }
}

// Takes no busy mark: it only reads the name, which is set during construction. The length passed
// does not count a terminating zero.
void FaceAttributesEstimator::getTaskName(void* stream, vultex_write_func write_func, void** out_exception) {
    runFrame(0xd6767a8a, out_exception, [&] {
        FunctionalWrapOStream output(stream, write_func);
        output.write(_name.data(), _name.size());
    });
}

void FaceAttributesEstimator::estimateMaskedFace(const RawSampleImpl* sample, std::int32_t* verdict, float* score,
                                                 void** out_exception) {
    runFrame(0x9784237a, out_exception, [&] {
        requireOutputs(verdict && score, 0x9784237b);
        // A new Context for each call, so the mask keys are in it only when this estimator's
        // attribute is masked_face and the run has succeeded.
        Context context;
        runOnSample(sample, context);
        // Both values are read before either output is written, so a throw on the second read
        // leaves both outputs unchanged. The other two estimates keep the same order.
        const bool v = context.at("mask_verdict").get<bool>();
        const float s = context.at("mask_score").get<float>();
        *verdict = v ? 1 : 0;
        *score = s;
    });
}

void FaceAttributesEstimator::estimateEyesOpenness(const RawSampleImpl* sample, std::int32_t* left_verdict,
                                                   std::int32_t* right_verdict, float* left_score, float* right_score,
                                                   void** out_exception) {
    runFrame(0x9bedcc14, out_exception, [&] {
        // All four addresses are required; a caller who wants one eye must still pass the other's.
        requireOutputs(left_verdict && right_verdict && left_score && right_score, 0x9bedcc15);
        Context context;
        runOnSample(sample, context);
        const bool lv = context.at("eye_openness_left_verdict").get<bool>();
        const bool rv = context.at("eye_openness_right_verdict").get<bool>();
        const float ls = context.at("eye_openness_left_score").get<float>();
        const float rs = context.at("eye_openness_right_score").get<float>();
        *left_verdict = lv ? 1 : 0;
        *right_verdict = rv ? 1 : 0;
        *left_score = ls;
        *right_score = rs;
    });
}

void FaceAttributesEstimator::estimateBackgroundUniform(const RawSampleImpl* sample, std::int32_t* verdict,
                                                        float* score, void** out_exception) {
    runFrame(0x8273a1f1, out_exception, [&] {
        requireOutputs(verdict && score, 0x8273a1f2);
        Context context;
        runOnSample(sample, context);
        // run writes this key only for background_uniformity; an estimator of masked_face fills
        // the mask keys instead.
        const bool v = context.at("background_uniform_verdict").get<bool>();
        const float s = context.at("background_uniform_score").get<float>();
        *verdict = v ? 1 : 0;
        *score = s;
    });
}

}  // namespace murn::vultex
