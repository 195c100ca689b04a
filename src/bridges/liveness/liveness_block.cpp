#include "bridges/liveness/liveness_block.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "bridges/client/object_client.h"
#include "bridges/liveness/caller_faces.h"
#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "utils/binary_folder.h"
#include "utils/rassert/error.h"

namespace murn::vultex::zqu {
namespace {

using qel::data::context::v2::Context;

constexpr int32_t kMultipleFacesVerdict = 5;

// The client layer's failures keep their code and text through the block frame.
template <class Call>
auto passingErrors(Call call) -> decltype(call()) {
    try {
        return call();
    } catch (const murn::Error& error) {
        throw qel::utils::rassert::Error(error.code(), error.what());
    }
}

// A name under the configuration folder: no folder part and no parent step.
std::string fileName(const Context& config, const std::string& key, const std::string& fallback) {
    const std::string name = config.get<std::string>(key, fallback);
    QEL_ASSERT_EXPLAINED_NOEXPR(
        name.find('/') == std::string::npos && name.find("..") == std::string::npos, kNotAFileNameCode,
        "\"" + key + "\" must name a file of the configuration folder, without \"/\" or \"..\"", "");
    return name;
}

bool isOwnFace(const Context& object) { return object.isObject() && object.contains(kOwnFaceKey); }

// Whether the caller hands faces of its own: "objects" holding anything but no value or an
// array of none but the faces an earlier run found itself.
bool holdsObjects(const Context& context) {
    if (!context.contains("objects")) return false;
    const Context& objects = context.at("objects");
    if (objects.isNone()) return false;
    if (!objects.isArray()) return true;
    for (const Context& object : objects)
        if (!isOwnFace(object)) return true;
    return false;
}

// The caller's faces: an earlier run's own faces are none of them.
std::vector<CallerFace> callerFacesOf(const Context& objects) {
    std::vector<CallerFace> faces = callerFaces(objects);
    faces.erase(std::remove_if(faces.begin(), faces.end(),
                               [&](const CallerFace& face) { return isOwnFace(objects.at(face.position)); }),
                faces.end());
    return faces;
}

Context verdictRecord(int32_t verdict, float score) {
    Context liveness;
    liveness["value"] = std::string(verdict == 1 ? "real" : "fake");
    liveness["confidence"] = static_cast<double>(score);
    if (verdict != 1) liveness["info"] = std::string(livenessVerdictText(verdict));
    return liveness;
}

// The block's own faces in capture order, the first with the verdict.
void writeOwnFaces(Context& objects, const std::vector<FaceBox>& found, const Context& liveness) {
    objects.clear();
    for (size_t i = 0; i < found.size(); ++i) {
        Context object;
        object["id"] = static_cast<long long>(i);
        object["class"] = std::string("face");
        object[kOwnFaceKey] = true;
        Context bbox;
        for (const double corner : found[i]) bbox.push_back(corner);
        object["bbox"] = std::move(bbox);
        if (i == 0) object["liveness"] = liveness;
        objects.push_back(std::move(object));
    }
}

}  // namespace

const char* livenessVerdictText(int32_t verdict) {
    static const char* const texts[] = {"REAL",
                                        "FAKE",
                                        "NOT_COMPUTED",
                                        "FACE_NOT_FULLY_FRAMED",
                                        "MULTIPLE_FACE_FRAMED",
                                        "FACE_TURNED_RIGHT",
                                        "FACE_TURNED_LEFT",
                                        "FACE_TURNED_UP",
                                        "FACE_TURNED_DOWN",
                                        "BAD_IMAGE_LIGHTING",
                                        "BAD_IMAGE_NOISE",
                                        "BAD_IMAGE_BLUR",
                                        "BAD_IMAGE_FLARE"};
    return verdict >= 1 && verdict <= 13 ? texts[verdict - 1] : "UNKNOWN_STATE";
}

struct LivenessEstimator::Impl {
    murn::Ptr<murn::Liveness2DEstimator> estimator;
    murn::Ptr<murn::Capturer> capturer;
    ~Impl() { capturer = {}; }  // the capturer goes first, then the estimator
};

LivenessEstimator::LivenessEstimator(const Context& config, const std::string& library_path,
                                     const std::vector<std::string>& names)
    : impl_(std::make_unique<Impl>()) {
    const std::string root = config.get<std::string>("sdk_path", "..");
    const std::string conf_dir = config.get<std::string>("vultex_conf_dir", root + "/conf/vultex");
    const std::string capturer_file = fileName(config, "capturer_config_name", "common_capturer_uld_fda.xml");
    const std::string estimator_file = fileName(config, "config_name", "liveness_2d_estimator_v3.xml");
    passingErrors([&] {
        auto service = murn::VultexService::createService(library_path, conf_dir, names);
        impl_->capturer = service->createCapturer(capturer_file, {{"downscale_rawsamples_to_preferred_size", 0.0}});
        impl_->estimator = service->createLiveness2DEstimator(estimator_file);
        return 0;
    });
}

LivenessEstimator::~LivenessEstimator() = default;

void LivenessEstimator::process(Context& context) {
    // Read, never inserted: a Context without "image" is refused as it came.
    QEL_ASSERT_EXPLAINED_NOEXPR(context.contains("image"), kNoBlockImageCode, "the Context holds no \"image\"", "");
    cv::Mat image = qel::data::bsmToCvMat(context.at("image"), true);
    // The pixels are declared RGB with the matrix's own size: nothing else can be read safely.
    QEL_ASSERT_EXPLAINED_NOEXPR(image.type() == CV_8UC3, kNotRgbImageCode,
                                "the image must be 8-bit with three channels (RGB)", "");
    const bool ownFaces = !holdsObjects(context);
    const std::vector<CallerFace> faces = ownFaces ? std::vector<CallerFace>() : callerFacesOf(context.at("objects"));
    murn::RawImage raw;
    raw.data = image.data;
    raw.width = image.cols;
    raw.height = image.rows;
    raw.format = 1;
    passingErrors([&] {
        const auto samples = impl_->capturer->capture(raw);
        int32_t verdict = 0;
        float score = 0.f;
        if (samples.size() == 1) {
            const auto result = impl_->estimator->estimateLiveness(*samples[0]);
            verdict = result.verdict;
            score = result.score;
            QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(score), kNotAScoreCode,
                                        "the liveness estimator gave a score that is not a finite number", "");
        } else if (samples.size() > 1) {
            verdict = kMultipleFacesVerdict;
        }
        std::vector<FaceBox> found;
        for (const auto& sample : samples) {
            const auto rectangle = sample->getRectangle();
            found.push_back({double(rectangle.x) / image.cols, double(rectangle.y) / image.rows,
                             double(rectangle.x + rectangle.width) / image.cols,
                             double(rectangle.y + rectangle.height) / image.rows});
        }
        const Context liveness = verdictRecord(verdict, score);
        if (ownFaces) {
            writeOwnFaces(context["objects"], found, liveness);
            return 0;
        }
        // One face found is the face judged; with several, each is in a frame of several faces.
        const std::vector<std::int64_t> matched = matchFaces(found, faces);
        Context& objects = context.at("objects");
        // A face this run does not judge keeps no verdict of an earlier run (of another image).
        for (const CallerFace& face : faces) objects.at(face.position).erase("liveness");
        for (Context& object : objects)
            if (isOwnFace(object)) object.erase("liveness");
        for (const std::int64_t position : matched) {
            if (position >= 0) objects.at(position)["liveness"] = liveness;
        }
        return 0;
    });
}

std::unique_ptr<qel::modules::ProcessingBlock> makeLivenessBridgeBlock(const Context& config) {
    return std::make_unique<LivenessEstimator>(config, qel::utils::engineBinaryFile(), murn::defaultExportNames());
}

}  // namespace murn::vultex::zqu
