/*
 * Grades how well faces suit a portrait, in two blocks chosen by makeQualityAssessmentBlock. One
 * writes the result of assessPortrait; the other runs a list of switchable checks and folds their
 * penalties into a total score. The constructors read the configuration and load the components,
 * and process() then visits the faces of a Context, builds a sample for each and writes under that
 * object's "quality". The estimators get an image container in blue, green, red order, while the
 * checks that read pixels here use the caller's red, green, blue matrix, so the two must not be
 * swapped.
 */
#include "bridges/quality/quality_blocks.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>

#include "config/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "data/context/v2/ndarray.h"
#include "estimators/attributes_estimator.h"
#include "estimators/emotions_estimator.h"
#include "estimators/estimator_factories.h"
#include "estimators/quality/quality_model_variants.h"
#include "estimators/quality_estimator.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "modules/base_estimation_module.h"
#include "modules/input_adapters.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex::zqu {

using qel::data::context::v2::Context;

// A name's position is its check's index: IcaoSettings::read stores the switch of name i in
// enabled[i], and estimateObject reads it through constants such as kFaceSize. Moving a name
// without its constant would connect a switch to another check.
const char* const kIcaoSwitchNames[kIcaoCheckCount] = {
    "enable_check_sharpness",   "enable_check_illumination",    "enable_check_flare",
    "enable_check_noise",       "enable_check_dynamic_range",   "enable_check_watermark",
    "enable_check_background",  "enable_check_eye_openness",    "enable_check_mask",
    "enable_check_neutral_emotion", "enable_check_eye_distance", "enable_check_margin",
    "enable_check_rotation",    "enable_check_resolution",      "enable_check_gray_scale",
    "enable_check_face_size",   "enable_check_red_eye",         "enable_check_glasses",
    "enable_check_mouth_openness"};

namespace {

// The main configuration file of a block, which must open.
struct MainConfig {
    // Ends in '/', as configurationDirectory makes it, so file names are appended directly.
    std::string dir;
    // Declared before `config` so that it is destroyed after it: `config` is built on a raw
    // pointer to this storage.
    OpenedConfig opened;
    std::unique_ptr<ConfigWithOverrides> config;

    // The name is checked before it is joined to the directory, so an absolute name or one with
    // ".." is refused without touching the file system.
    MainConfig(const Context& context, const std::string& default_name) : dir(configurationDirectory(context)) {
        const std::string name = context.get<std::string>("config_name", default_name);
        checkRelativeName(name, "config_name", kNotRelativeNameCode);
        const std::string path = dir + name;
        opened = openConfigFile(path);
        QEL_ASSERT_EXPLAINED_NOEXPR(opened.storage->isOpened(), kConfigNotOpenedCode,
                                    "the configuration file '" + path + "' did not open: " + opened.reason, "");
        config = std::make_unique<ConfigWithOverrides>(opened.storage.get(), 0, nullptr, nullptr);
    }

    // The component file named under `key`, relative to the configuration directory.
    std::string componentPath(const char* key) const {
        // The key doubles as the label in the error, so a refused name shows which entry it came
        // from.
        const std::string name = config->getString(key);
        checkRelativeName(name, key, kNotRelativeNameCode);
        return dir + name;
    }

    PortraitThresholds thresholds() const {
        PortraitThresholds t;
        t.blur = config->getInt("threshold_blur");
        t.illumination = config->getInt("threshold_illumination");
        t.pitch_offset = config->getInt("pitch_offset");
        t.angles = config->getInt("threshold_angles");
        t.eyes_distance = config->getInt("threshold_eyes_distance");
        t.noise = config->getInt("threshold_noise");
        t.neutral_emotion = config->getInt("neutral_emotion_score");
        t.mask = config->getInt("mask_score");
        return t;
    }
};

// Moves ownership from the factory's pointer to one of the type the components hold. The downcast
// is not checked at run time.
std::unique_ptr<FaceAttributesEstimator> attributesEstimator(const std::string& path) {
    auto made = createFaceAttributesEstimator(path.c_str(), 0, nullptr, nullptr);
    return std::unique_ptr<FaceAttributesEstimator>(static_cast<FaceAttributesEstimator*>(made.release()));
}

// The block image, and the same faces in the containers' blue, green, red order.
struct BlockImage {
    cv::Mat rgb;  // the caller's pixels, not copied
    std::shared_ptr<imaget::ImageT> container;
    int width = 0, height = 0;
};

// `rgb` is a view of the Context's pixels, so the result must not outlive that image.
BlockImage blockImage(const Context& image) {
    BlockImage b;
    b.rgb = qel::data::bsmToCvMat(image, false);
    b.width = b.rgb.cols;
    b.height = b.rgb.rows;
    // Just 8-bit three-channel pixels are reordered here; other types go to fromMat as they are,
    // with a different second argument.
    if (b.rgb.type() == CV_8UC3) {
        cv::Mat bgr;
        cv::cvtColor(b.rgb, bgr, cv::COLOR_RGB2BGR);
        b.container = imaget::fromMat(bgr, false, true);
    } else {
        b.container = imaget::fromMat(b.rgb, true, true);
    }
    return b;
}

// Grades every face object of "objects" (isFaceObject), other objects left as they are; once at
// "objects@current_id" when there is none. A failed grade leaves the caller's Context as it was.
template <class Grade>
void gradeObjects(Context& context, const Grade& grade) {
    if (!context.contains("objects")) {
        grade(context);
        return;
    }
    // `grade` gets the working Context `run` and no index; it finds its face through
    // currentObject, so it must not hold on to the caller's `context`.
    qel::modules::keepOnFailure(context, [&](Context& run) { qel::modules::forEachFace(run, [&] { grade(run); }); });
}

// Without an id the first object is taken.
Context& currentObject(Context& context) {
    const auto n = context.get<std::int32_t>("objects@current_id", 0);
    return context["objects"][static_cast<std::size_t>(n)];
}

}  // namespace

// With neither key set the result is "../conf/vultex/". A "vultex_conf_dir" of "/data/conf"
// replaces the whole path, "sdk_path" included, and becomes "/data/conf/".
std::string configurationDirectory(const Context& config) {
    const std::string sdk_path = config.get<std::string>("sdk_path", "..");
    std::string dir = config.get<std::string>("vultex_conf_dir", sdk_path + "/conf/vultex/");
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

QualityAssessmentEstimator::QualityAssessmentEstimator(const Context& config) {
    // This block insists on an explicit "config_name", so the default name passed to MainConfig
    // below does not come into play; the ICAO block does rely on it.
    if (!config.contains("config_name"))
        qel::utils::rassert::failExplained("ctx.find(\"config_name\") != ctx.end()",
                                           "Tag(config_name) could not be found. Wrap code 0xffeecc00", "",
                                           0xffeecc00);
    const MainConfig main(config, "quality_assessment.xml");
    auto components = std::make_unique<EstimatorComponents>();
    const std::string quality_path = main.componentPath("quality_config");
    components->quality_estimator = createQualityEstimator(quality_path.c_str());
    // Read from the same file the estimator was made from, so that gradations() describes the
    // grades this estimator gives.
    components->quality_gradations = qualityGradations(quality_path);
    components->emotions_estimator = createEmotionsEstimator(main.componentPath("emotion_config").c_str());
    components->mask_estimator = attributesEstimator(main.componentPath("face_mask_config"));
    components->eyes_estimator = attributesEstimator(main.componentPath("eyes_openness_config"));
    components->background_estimator = attributesEstimator(main.componentPath("background_config"));
    thresholds_ = main.thresholds();
    components_ = std::move(components);
}

// Takes ready parts and reads no files. `components` must not be null, since process dereferences
// it unchecked.
QualityAssessmentEstimator::QualityAssessmentEstimator(const PortraitThresholds& thresholds,
                                                       std::unique_ptr<PortraitComponents> components)
    : thresholds_(thresholds), components_(std::move(components)) {}

QualityAssessmentEstimator::~QualityAssessmentEstimator() = default;

void QualityAssessmentEstimator::process(Context& context) {
    gradeObjects(context, [this](Context& ctx) {
        if (!ctx.contains("image"))
            qel::utils::rassert::failWithText("QUALITY_ASSESSMENT_ESTIMATOR: not find image", kNoImageCode);
        const BlockImage image = blockImage(ctx.at("image"));
        Context& object = currentObject(ctx);
        // Built before "quality" is created, so a face that gives no sample fails before result
        // keys are added to it.
        const RawSample sample = sampleFromObject(object, image.container, image.width, image.height);
        Context& quality = object["quality"];
        object["confidence"] = static_cast<double>(sample.getScore());
        writeAssessment(assessPortrait(thresholds_, *components_, sample, image.width, image.height), quality);
    });
}

// The grading thresholds come from the main configuration file, the switches and the other limits
// from the block's own Context. A switch that is not given counts as on.
IcaoSettings IcaoSettings::read(const Context& config, const PortraitThresholds& thresholds) {
    IcaoSettings s;
    s.thresholds = thresholds;
    s.image_dpi_threshold = static_cast<std::int32_t>(config.get<long long>("image_dpi_threshold", 450));
    s.mouth_open_threshold = static_cast<float>(config.get<double>("mouth_open_threshold", 0.1));
    for (int i = 0; i < kIcaoCheckCount; ++i) s.enabled[i] = config.get<bool>(kIcaoSwitchNames[i], true);
    s.use_advanced_noise_score = config.get<bool>("use_advanced_noise_score", false);
    return s;
}

std::int32_t minImageDpi(std::int32_t width, std::int32_t height) {
    return static_cast<std::int32_t>(std::min(static_cast<float>(height) / 1.77f, static_cast<float>(width) / 1.38f));
}

// The share of the image area the face covers: 850 x 880 in a 1000 x 1000 image gives 0.748.
double faceSizeOnImage(const cv::Rect& face, std::int32_t width, std::int32_t height) {
    return static_cast<double>(face.width * face.height) / static_cast<double>(width * height);
}

// In 8-bit Lab a gray pixel has both colour channels at 128, so their difference is 0. The mean
// over the face must stay below 1, which leaves room for a slight tint or compression noise.
bool isImageGray(const cv::Mat& rgb_face) {
    cv::Mat lab;
    cv::cvtColor(rgb_face, lab, cv::COLOR_RGB2Lab);
    cv::Mat channels[3], difference;
    cv::split(lab, channels);
    cv::absdiff(channels[1], channels[2], difference);
    return static_cast<float>(cv::mean(difference)[0]) < 1.0f;
}

// A square around the eye whose side is 2% of the longer image side, cut to whole pixels. For 1010
// x 800 the side is 20 and half is 10, so an eye at x = 300 gives columns 290 to 309. Near the
// border the crop is clipped and gets smaller.
cv::Mat eyeCrop(const cv::Mat& rgb, const cv::Point2f& eye) {
    const float half = static_cast<float>(static_cast<int>(0.02f * static_cast<float>(std::max(rgb.cols, rgb.rows)))) * 0.5f;
    const int x0 = std::max(0, static_cast<int>(eye.x - half)), y0 = std::max(0, static_cast<int>(eye.y - half));
    const int x1 = std::min(rgb.cols, static_cast<int>(eye.x + half)), y1 = std::min(rgb.rows, static_cast<int>(eye.y + half));
    // The extent turns negative when the eye lies far enough outside the image; a cv::Rect of
    // negative size would make the crop throw. redEyeScore gives 0 for the empty result.
    if (x1 - x0 < 0 || y1 - y0 < 0) return cv::Mat();
    return rgb(cv::Rect(x0, y0, x1 - x0, y1 - y0)).clone();
}

// The mask holds 0 or 255, so the score is 255 times the share of red pixels. In a 20 x 20 crop
// one red pixel gives about 0.64 and two give about 1.28, so the caller's limit of 1 is passed
// from the second on.
float redEyeScore(const cv::Mat& crop) {
    if (crop.empty()) return 0;
    cv::Mat channels[3];
    cv::split(crop, channels);
    cv::Mat others, mask;
    cv::add(channels[1], channels[2], others);  // saturated at 255
    // Channel 0 is red because the crop keeps the caller's order. Where green plus blue saturates
    // at 255 the pixel cannot count as red, as no 8-bit value is greater.
    mask = (channels[0] > 100) & (channels[0] > others);
    return static_cast<float>(cv::mean(mask)[0]);
}

namespace {

// The coordinates keep the landmarks' own units and are not scaled to pixels; angleAt needs just
// their directions.
cv::Point3f landmarkPoint3d(const Context& point) {
    const Context& proj = point.at("proj");
    return {static_cast<float>(proj[0].get<double>()), static_cast<float>(proj[1].get<double>()),
            static_cast<float>(point.at("z").get<double>())};
}

// A named landmark in pixels of a width x height image.
cv::Point2f landmarkPixel(const Context& keypoints, const char* name, int width, int height) {
    const Context& proj = keypoints.at(name).at("proj");
    return {static_cast<float>(proj[0].get<double>() * width), static_cast<float>(proj[1].get<double>() * height)};
}

float landmarkDistance(const cv::Point2f& a, const cv::Point2f& b) {
    const cv::Point2f d = a - b;
    return std::sqrt(d.x * d.x + d.y * d.y);
}

// The angle at `at` between the vectors to `a` and `b`.
float angleAt(const cv::Point3f& at, const cv::Point3f& a, const cv::Point3f& b) {
    const cv::Point3f u = a - at, v = b - at;
    const float dot = u.x * v.x + u.y * v.y + u.z * v.z;
    // If `at` coincides with `a` or `b`, a length is 0 and the angle is not a number.
    const double lengths = std::sqrt(double(u.dot(u))) * std::sqrt(double(v.dot(v)));
    return std::acos(static_cast<float>(dot / lengths));
}

}  // namespace

// Measures the mouth by the landmark set at hand, and the score runs in opposite directions: for
// "tddfa" a larger score means more open, for "fda" a smaller one. `threshold` applies to "tddfa"
// alone; "fda" uses a fixed 0.3. Any other type returns false and leaves `score` and `open`
// untouched.
bool mouthOpenness(const Context& keypoints, float threshold, int width, int height, float& score, bool& open) {
    const Context& points = keypoints.at("points");
    const std::string type = keypoints.at("fitter_type").get<std::string>();
    if (type == "tddfa") {
        QEL_ASSERT_EXPLAINED_NOEXPR(points.size() >= 68, kShortTddfaFitCode, "the TDDFA fit has fewer than 68 points",
                                    "");
        // The last 68 points are used, whatever comes before them. With 70 points `first` is 2, so
        // p(64) reads points[66].
        const auto first = static_cast<std::int64_t>(points.size()) - 68;
        const auto p = [&](std::int64_t i) { return landmarkPoint3d(points[first + i]); };
        // In the 68-point scheme 60 and 64 are the inner lip corners, and their neighbours lie on
        // the upper and lower lip. The angle between the lips is divided by pi, so the default
        // threshold of 0.1 stands for 18 degrees, and the wider corner decides.
        const float a64 = angleAt(p(64), p(63), p(65)), a60 = angleAt(p(60), p(61), p(67));
        score = std::max(a64 / static_cast<float>(CV_PI), a60 / static_cast<float>(CV_PI));
        open = threshold < score;
    } else if (type == "fda") {
        const auto pixel = [&](const char* name) { return landmarkPixel(keypoints, name, width, height); };
        // The middle between the eyes. Its distance to the chin is the yardstick that makes the
        // mouth width independent of face size.
        const cv::Point2f m = (pixel("left_eye") + pixel("right_eye")) * 0.5f;
        const float d1 = landmarkDistance(m, pixel("chin"));
        const float d2 = landmarkDistance(pixel("mouth_left"), pixel("mouth_right"));
        // A mouth 50 pixels wide with 120 from eyes to chin gives about 0.42 and counts as closed;
        // 30 over 120 gives 0.25 and counts as open.
        const float r = d2 / d1;
        score = std::min(r, 1.0f);
        open = r < 0.3f;
    } else {
        return false;
    }
    // Reached, for example, when all the "fda" points coincide: 0 / 0 is not a number, and
    // std::min returns its first argument when the comparison is false, so the value arrives here
    // unchanged.
    QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(score), kMouthMeasureCode, "the mouth's landmarks give no measure", "");
    return true;
}

// Rounds to whole points before scaling to 0..1 style values: 87.4 becomes 0.87.
double icaoTotal(double score) { return std::round(score) / 100.0; }

// Loads the shared components like the other block, but builds the quality model itself from
// entries of the quality file and gets the glasses block from `make_block`.
QualityIcaoEstimator::QualityIcaoEstimator(const Context& config, const BlockMaker& make_block) {
    const MainConfig main(config, "quality_assessment.xml");
    const std::string sdk_path = config.get<std::string>("sdk_path", "..");
    Context glasses;
    glasses["unit_type"] = std::string("GLASSES_ESTIMATOR");
    glasses["modification"] = std::string("sunglasses");

    auto components = std::make_unique<EstimatorComponents>();
    const std::string quality_path = main.componentPath("quality_config");
    // The model files are found from this root, not from the configuration directory that the
    // component files use.
    const std::string quality_root = sdkPathFromIniFile(quality_path);
    OpenedConfig quality = openConfigFile(quality_path);
    cv::FileStorage& q = *quality.storage;
    // An unopened file, a missing key and a wrong type all give an empty string, and 0 in
    // `number`, so the checks below deal with them together.
    const auto text = [&](const char* key) {
        const cv::FileNode node = q.isOpened() ? q[key] : cv::FileNode();
        return node.isString() ? static_cast<std::string>(node) : std::string();
    };
    const auto number = [&](const char* key) {
        const cv::FileNode node = q.isOpened() ? q[key] : cv::FileNode();
        return node.isInt() || node.isReal() ? static_cast<int>(node) : 0;
    };
    const std::string fne = text("qm_fne"), ill = text("qm_ill"), destr = text("qm_destr");
    const int version = number("quality_estimator_iso_v"), gradations = number("num_quality_gradations");
    const std::string unspecified = "error creating QualityEstimatorISO: params not specified";
    // A quality file that did not open also ends here, because its version reads as 0.
    if (version != 3) qel::utils::rassert::failExplained("(qe_version == 3)", unspecified, "", 0x6a778eb8);
    if (fne.empty() || ill.empty())
        qel::utils::rassert::failExplained("(!qm_fne.empty()) && (!qm_ill.empty())", unspecified, "", 0x6a778eb8);
    checkRelativeName(fne, "qm_fne", kNotRelativeNameCode);
    // "qm_destr" is not part of the emptiness check above, but an empty name is refused here, with
    // the code for names instead.
    checkRelativeName(destr, "qm_destr", kNotRelativeNameCode);
    // The same fallback as qualityGradations, applied to the file already open.
    components->quality_gradations = gradations == 0 ? 5 : gradations;
    components->quality_model = std::make_unique<qel::QualityModelV3>(
        quality_root + fne, quality_root + destr, components->quality_gradations, util::readRuntimeSettings(q));
    components->glasses_block = make_block(glasses, sdk_path);
    components->eyes_estimator = attributesEstimator(main.componentPath("eyes_openness_config"));
    components->background_estimator = attributesEstimator(main.componentPath("background_config"));
    components->emotions_estimator = createEmotionsEstimator(main.componentPath("emotion_config").c_str());
    components->mask_estimator = attributesEstimator(main.componentPath("face_mask_config"));
    settings_ = IcaoSettings::read(config, main.thresholds());
    components_ = std::move(components);
}

QualityIcaoEstimator::QualityIcaoEstimator(const IcaoSettings& settings, std::unique_ptr<PortraitComponents> components)
    : settings_(settings), components_(std::move(components)) {}

QualityIcaoEstimator::~QualityIcaoEstimator() = default;

void QualityIcaoEstimator::process(Context& context) {
    gradeObjects(context, [this](Context& ctx) { estimateObject(ctx); });
}

// Runs the enabled checks on the current face. `s` starts at 100 and is mostly multiplied by
// penalty factors, so their order hardly matters; the flare deduction is the exception and comes
// last. Some checks, such as face size and sharpness, write keys without changing `s`.
void QualityIcaoEstimator::estimateObject(Context& context) {
    if (!context.contains("image"))
        qel::utils::rassert::failWithText("QUALITY_ASSESSMENT_ESTIMATOR: not find image", 0xb1d4a455);
    const BlockImage image = blockImage(context.at("image"));
    const int W = image.width, H = image.height;
    Context& object = currentObject(context);
    const RawSample sample = sampleFromObject(object, image.container, W, H);
    Context& quality = object["quality"];
    object["confidence"] = static_cast<double>(sample.getScore());
    // The sample's own rectangle serves the face-size check; the gray check needs `box` below,
    // which is clipped to the image so that it can be cropped.
    const cv::Rect rect = sample.getRectangle();
    const Context& bbox = object.at("bbox");
    // The box's part in the image (its numbers were checked with the sample).
    const int x1 = static_cast<int>(bbox[0].get<double>() * W), x2 = static_cast<int>(bbox[2].get<double>() * W);
    // The box is stored as fractions of the image, hence the scaling.
    const int y1 = static_cast<int>(bbox[1].get<double>() * H), y2 = static_cast<int>(bbox[3].get<double>() * H);
    // Min and max put reversed corners in order, and the intersection drops what lies outside: in
    // a 1000-pixel-wide image 0.5 to 1.2 becomes columns 500 to 1200, then 500 to 1000.
    const cv::Rect box = cv::Rect(cv::Point(std::min(x1, x2), std::min(y1, y2)), cv::Point(std::max(x1, x2), std::max(y1, y2))) &
                         cv::Rect(0, 0, W, H);
    // Comes before the checks and applies whatever the switches say; an empty crop would make the
    // colour conversion in isImageGray throw.
    QEL_ASSERT_EXPLAINED_NOEXPR(!box.empty(), kFaceOutsideCode, "the face's \"bbox\" lies outside the image", "");
    const PortraitThresholds& t = settings_.thresholds;
    const auto& on = settings_.enabled;
    double s = 100;

    if (on[kFaceSize]) {
        quality["face_width_pixels"] = static_cast<long long>(rect.width);
        quality["face_height_pixels"] = static_cast<long long>(rect.height);
        const double size = faceSizeOnImage(rect, W, H);
        quality["face_size_on_image"] = size;
        // Both ends belong to the accepted band. The result is reported and does not change `s`.
        quality["is_face_size_acceptable"] = 0.7 <= size && size <= 0.8;
    }
    if (on[kGrayScale]) {
        const bool gray = isImageGray(image.rgb(box));
        quality["is_image_gray"] = gray;
        if (gray) s *= 0.75;
    }
    if (on[kResolution]) {
        const std::int32_t dpi = minImageDpi(W, H);
        const bool high = settings_.image_dpi_threshold <= dpi;
        quality["min_image_dpi"] = static_cast<long long>(dpi);
        quality["is_high_resolution"] = high;
        if (!high) s *= 0.9;
    }
    // Written for each graded face, as no switch covers it.
    quality["image_width_to_height_ratio"] = static_cast<double>(static_cast<float>(W) / static_cast<float>(H));
    if (on[kGlasses]) {
        // A Context of its own, so that what the glasses block writes does not land in the
        // caller's. The face is placed at index 0, where EstimatorComponents::glasses looks for
        // its answer.
        Context run;
        qel::data::cvMatToBsm(run["image"], image.rgb, false);
        Context& face = run["objects"][0];
        face["bbox"] = object.at("bbox");
        face["class"] = object.at("class");
        // A face the glasses block gives no verdict (one the picture does not hold) gets no glasses keys.
        if (const std::optional<PortraitComponents::Verdict> glasses = components_->glasses(run)) {
            quality["glasses_score"] = static_cast<double>(glasses->score);
            quality["not_has_glasses"] = !glasses->value;
            if (glasses->value) s *= 0.9;
        }
    }

    // Geometry: the eyes and angles are read whatever the switches say.
    const cv::Point2f le = sample.getLeftEye(), re = sample.getRightEye();
    const RawSample::Angles angles = sample.angles();
    const double yaw = angles.yaw, roll = angles.roll, pitch = correctedPitch(angles.pitch, t.angles, t.pitch_offset);
    if (on[kRotation]) {
        // The cast drops the fraction, so less than one degree over the limit still passes: with a
        // limit of 5, an angle of 5.9 gives 0 and 6 gives 1.
        const auto deviation =
            static_cast<long long>(std::max({std::abs(yaw), std::abs(pitch), std::abs(roll)}) - t.angles);
        quality["max_rotation_deviation"] = deviation;
        quality["is_rotation_acceptable"] = deviation < 1;
        // For the penalty, roll gets 30 degrees more room than yaw and pitch, unlike in the
        // deviation above. With a limit of 5, yaw 3, pitch 2 and roll 40 give x = 5, while the
        // reported deviation is 35.
        const auto x = static_cast<float>(
            std::max({std::abs(yaw) - t.angles, std::abs(pitch) - t.angles, std::abs(roll) - 30 - t.angles}));
        s *= 1 - logistic(7 - 0.2 * x);
    }
    // Computed outside the switch because the margin check needs the distance too.
    const std::int32_t d = eyeDistance(le.x, le.y, re.x, re.y);
    if (on[kEyeDistance]) {
        quality["eyes_distance"] = static_cast<long long>(d);
        quality["is_eyes_distance_acceptable"] = t.eyes_distance <= d;
        s *= 1 - logistic(0.17 * d - 5);
    }
    if (on[kMargin]) {
        const Margins m = margins(le.x, le.y, re.x, re.y, d, W, H);
        quality["is_margins_acceptable"] = m.acceptable;
        quality["margin_outer_deviation"] = static_cast<long long>(m.outer_deviation);
        quality["margin_inner_deviation"] = static_cast<long long>(m.inner_deviation);
        // Scales the deviation to an eye distance of 60 pixels, so image size does not weigh in:
        // 10 pixels at a distance of 120 count as 5. Multiplying first keeps the integer division
        // from losing the fraction early, and a distance of 0 is replaced by 1.
        const std::int32_t n = m.inner_deviation * 60 / (d == 0 ? 1 : d);
        s *= logistic(0.07 * n - 5);
    }
    if (on[kEyeOpenness]) {
        const PortraitComponents::Eyes eyes = components_->eyes(sample);
        // Scores are cut to whole hundredths before both reporting and weighting: 0.876 becomes 87
        // and is written as 0.87.
        const auto l = static_cast<std::int32_t>(eyes.left_score * 100.0f);
        const auto r = static_cast<std::int32_t>(eyes.right_score * 100.0f);
        quality["is_left_eye_opened"] = eyes.left;
        quality["is_right_eye_opened"] = eyes.right;
        quality["left_eye_openness_score"] = l / 100.0;
        quality["right_eye_openness_score"] = r / 100.0;
        s *= (1 - 0.1 * logistic(r - 50)) * (1 - 0.1 * logistic(l - 50));
    }
    if (on[kMouthOpenness]) {
        float score = 0;
        bool open = false;
        // With this check on, the object must have "keypoints". A fitter type that mouthOpenness
        // does not measure adds no mouth keys and no penalty.
        if (mouthOpenness(object.at("keypoints"), settings_.mouth_open_threshold, W, H, score, open)) {
            quality["mouth_openness_score"] = static_cast<double>(score);
            quality["is_mouth_openness"] = open;
            if (open) s *= 0.9;
        }
    }
    if (on[kBackground]) {
        const PortraitComponents::Verdict background = components_->background(sample);
        // The estimator's score is turned round for the report, so 0.25 is written as 0.75, while
        // its verdict is passed on as it is.
        const auto b = static_cast<std::int32_t>((1.0f - background.score) * 100.0f);
        quality["is_background_uniform"] = background.value;
        quality["background_uniformity_score"] = b / 100.0;
        s *= 1 - 0.05 * logistic(b - 90);
    }
    if (on[kNeutralEmotion]) {
        const float e = neutralWeight(components_->emotions(sample));
        // The weight is a fraction and the threshold a whole percentage: 0.62 against a threshold
        // of 50 compares 62 with 50.
        quality["is_neutral_emotion"] = 100.0f * e > static_cast<float>(t.neutral_emotion);
        quality["neutral_emotion_score"] = static_cast<double>(e);
        s *= 1 - 0.1 * logistic(10.0 * e - 7);
    }
    if (on[kMask]) {
        // Turned round, so that higher means less likely masked: a score of 0.2 gives 0.8,
        // compared as 80. The estimator's own verdict is not used; the configured threshold
        // decides.
        const float m = 1.0f - components_->mask(sample).score;
        quality["not_masked"] = 100.0f * m > static_cast<float>(t.mask);
        quality["not_masked_score"] = static_cast<double>(m);
        s *= 1 - 0.1 * logistic(27.0 * m - 3);
    }
    if (on[kRedEye]) {
        // The crops come from the caller's matrix and not from the container, since redEyeScore
        // expects red in channel 0.
        const float l = redEyeScore(eyeCrop(image.rgb, le)), r = redEyeScore(eyeCrop(image.rgb, re));
        const bool red = l > 1 || r > 1;
        quality["is_red_eyes"] = red;
        quality["red_eyes_left_score"] = static_cast<double>(l);
        quality["red_eyes_right_score"] = static_cast<double>(r);
        if (red) s *= 0.75;
    }
    // One model run serves all six checks, and it is skipped when none of them is on.
    if (on[kSharpness] || on[kIllumination] || on[kFlare] || on[kNoise] || on[kDynamicRange] || on[kWatermark]) {
        const std::array<std::int32_t, 8> g = components_->icaoGrades(sample);
        // Subtracting from the count plus one mirrors the range 1 to n onto itself: with 100
        // gradations, grade 1 becomes 100 and grade 100 becomes 1.
        const std::int32_t cleaner = components_->gradations() + 1;  // noise grades turned higher-is-cleaner
        const std::int32_t v = g[0], f = g[1], i = g[2], z = cleaner - g[3], zn = cleaner - g[4], za = cleaner - g[5],
                           u = g[6], k = g[7];
        if (on[kFlare]) quality["no_flare"] = f == 1;
        if (on[kSharpness]) {
            // Blur is turned round as well: a measure of 30 becomes 70, which passes a threshold
            // below 70 and is written as 0.7.
            quality["is_sharp"] = t.blur < 100 - u;
            quality["sharpness_score"] = (100 - u) / 100.0;
        }
        if (on[kIllumination]) {
            quality["is_evenly_illuminated"] = t.illumination < 100 - i;
            quality["illumination_score"] = (100 - i) / 100.0;
            s *= 1 - 0.4 * logistic(0.1 * (100 - i) - 4);
        }
        if (on[kNoise]) {
            quality["is_not_noisy"] = t.noise < z;
            quality["noise_score"] = z / 100.0;
            // The noise score is itself the factor: with 100 gradations, grade 21 becomes 80 and
            // `s` keeps 80%. The two advanced scores are reported and do not change `s`.
            s *= z / 100.0;
            if (settings_.use_advanced_noise_score) {
                quality["noise_nn_score"] = zn / 100.0;
                quality["noise_algorithm_score"] = za / 100.0;
            }
        }
        if (on[kDynamicRange]) {
            quality["dynamic_range_score"] = v / 100.0;
            // Used as the model gives it, without the turning round applied to noise and blur:
            // greater values are accepted.
            quality["is_dynamic_range_acceptable"] = v > 128;
            s *= 1 - 0.6 * logistic(0.15 * v - 15);
        }
        if (on[kWatermark]) {
            quality["watermark_score"] = k / 100.0;
            quality["has_watermark"] = k > 60;
            s *= 1 - 0.3 * logistic(13 - 0.2 * k);
        }
    }
    // Subtracted after the factors, so flare costs a full 5 points however low `s` already is:
    // 82.4 becomes 77.4 and is written as 0.77.
    if (on[kFlare] && !quality.get<bool>("no_flare", true)) s -= 5;
    quality["total_score"] = icaoTotal(s);
}

// Version 1, also the default, gives the plain assessment; any other number gives the ICAO block.
// `make_block` goes to the latter alone, which needs it for the glasses block.
std::unique_ptr<qel::modules::ProcessingBlock> makeQualityAssessmentBlock(const Context& config,
                                                                          const BlockMaker& make_block) {
    const long long version = config.get<long long>("version", 1);
    if (version == 1) return std::make_unique<QualityAssessmentEstimator>(config);
    return std::make_unique<QualityIcaoEstimator>(config, make_block);
}

}  // namespace murn::vultex::zqu
