/*
 * Turns the face objects of a run into single inference requests and puts the results back, with
 * the geometry, checks and input layouts the fitters need in between. start moves objects out of
 * run["input"] and leaves futures in "__result_futures"; finish walks both in step and must see
 * the same item and object order. Between the two, a fitter cuts its crop with cropRectangle and
 * getCropTransform, fills its input blob, then reads its values through faceOutputs. The check
 * functions throw before a bad value can reach the results.
 */
#include "modules/fitter/fitter_requests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "data/context/v2/ndarray.h"
#include "modules/base_estimation_module.h"
#include "modules/functions/module_functions.h"
#include "modules/inference_provider_module.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules::fitter_requests {

using SharedData = std::shared_ptr<Context>;

// Builds "__result_futures" as an array of arrays that mirrors input and its objects. Entry [i][j]
// belongs to object j of item i, so an object that gets no request still takes a place; without it
// finish would pair later results with the wrong objects.
void start(inference::ProcessingServer& server, inference::Client& client, Context& run, bool without_objects,
           const ImageRange& range) {
    Context& input = run["input"];
    run["__result_futures"] = Context::createArray();
    run["__result_futures"].reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        Context& item = input[static_cast<std::int64_t>(i)];
        // One holder per item: its objects share this pointer, and with it one image, for as long
        // as a request needs it.
        auto shared = std::make_shared<Context>();
        const cv::Mat image = estimation_details::imageOf(item, range);
        requireWarpableImage(image.cols, image.rows, "the face fitter");
        (*shared)["image"] = image;
        if (!item.contains("objects")) item["objects"] = Context::createArray();
        Context& objects = item["objects"];
        // The added empty object has neither "rrect" nor "bbox", so cropRectangle falls through to
        // the whole image.
        if (objects.size() == 0 && without_objects) objects.push_back(Context::createObject());
        Context futures = Context::createArray();
        futures.reserve(objects.size());
        for (std::size_t j = 0; j < objects.size(); ++j) {
            Context& object = objects[static_cast<std::int64_t>(j)];
            if (!isFaceObject(object)) {
                futures.push_back(Context());  // no request: the object stays as it is
                continue;
            }
            object["shared_data"] = SharedData(shared);
            // The object itself becomes the request. An empty object takes its slot at once, which
            // keeps the array's length and indices for finish to write the result into.
            Context request = std::move(object);
            object = Context::createObject();
            futures.push_back(server.submit(client, std::move(request)));
        }
        run["__result_futures"].push_back(std::move(futures));
    }
}

void finish(Context& run) {
    Context& input = run["input"];
    Context& all = run["__result_futures"];
    // Sizes are compared at both levels before indexing, since an item or object added or removed
    // after start would shift the pairing.
    if (input.size() != all.size()) throw std::runtime_error("invalid futures size!");
    for (std::size_t i = 0; i < input.size(); ++i) {
        Context& objects = input[static_cast<std::int64_t>(i)]["objects"];
        Context& futures = all[static_cast<std::int64_t>(i)];
        if (futures.size() != objects.size()) throw std::runtime_error("invalid futures size!");
        for (std::size_t j = 0; j < futures.size(); ++j) {
            const auto index = static_cast<std::int64_t>(j);
            // None marks an object that start passed over; it was never moved out, so there is
            // nothing to put back.
            if (futures.at(index).isNone()) continue;
            objects[index] = provider_details::takeResult(futures[index]);
            // Drops this object's hold on the shared image, which would otherwise stay alive
            // inside the results.
            objects[index].erase("shared_data");
        }
    }
    run.erase("__result_futures");
}

// The reference points into the shared Context, so it must not outlive the last object that holds
// "shared_data".
const cv::Mat& objectImage(const Context& object) {
    const SharedData& shared = object.at("shared_data").get<const SharedData&>();
    if (!shared) throw std::runtime_error("no shared data");
    return shared->at("image").get<const cv::Mat&>();
}

cv::RotatedRect cropRectangle(const Context& object, int width, int height) {
    if (object.contains("rrect")) {
        const cv::RotatedRect region = object.at("rrect").get<cv::RotatedRect>();
        QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(region.center.x) && std::isfinite(region.center.y) &&
                                        std::isfinite(region.angle) && std::isfinite(region.size.width) &&
                                        std::isfinite(region.size.height) && region.size.width > 0 &&
                                        region.size.height > 0,
                                    kFaceRegionCode, "the face's \"rrect\" is empty or not finite", "");
        return region;
    }
    if (object.contains("bbox")) {
        const std::array<double, 4> fractions = boxOf(object);
        for (const double fraction : fractions)
            QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(fraction), kFaceRegionCode,
                                        "the face's \"bbox\" holds a value that is not a finite number", "");
        // Turns a box fraction into a pixel edge within 0 ... limit. With limit 10, 0.25 gives 2.5
        // and so 3, -0.2 gives 0 and 1.7 gives 10. The comparison is made in double before the
        // cast, because a huge fraction would not fit an int.
        const auto edge = [](double fraction, int limit) {
            const double scaled = std::round(fraction * limit);  // halves away from zero
            if (!(scaled > 0)) return 0;
            return scaled >= limit ? limit : int(scaled);
        };
        const int left = edge(fractions[0], width), top = edge(fractions[1], height);
        const int right = edge(fractions[2], width), bottom = edge(fractions[3], height);
        // A box wholly outside the image ends here too: one left of it has both edges clamped to
        // 0, so right > left fails.
        QEL_ASSERT_EXPLAINED_NOEXPR(right > left && bottom > top, kFaceRegionCode,
                                    "the face's \"bbox\" is empty or inverted once kept within the image", "");
        const float w = float(right - left), h = float(bottom - top);
        return cv::RotatedRect(cv::Point2f(float(left) + w / 2, float(top) + h / 2), cv::Size2f(w, h), 0.f);
    }
    // The centre is given in pixel-centre coordinates: a width of 101 has its middle at pixel 50.
    return cv::RotatedRect(cv::Point2f(float(width - 1) / 2, float(height - 1) / 2),
                           cv::Size2f(float(width), float(height)), 0.f);
}

// Builds rotation and scale first, then solves the last column so that `origin` maps exactly to
// `centre`. With side 384, reference 192, no turn and xScale 0.85, a is 2 and the x step 1.7;
// origin 95.5 and centre 200 then give an x shift of 200 - 162.35 = 37.65.
cv::Mat getCropTransform(float cos, float sin, float side, cv::Point2f centre, float reference, cv::Point2f origin,
                         float xScale) {
    const float a = side * (1 / reference);
    cv::Mat m(2, 3, CV_32F);
    auto* r0 = m.ptr<float>(0);
    auto* r1 = m.ptr<float>(1);
    r0[0] = cos * a * xScale;
    r0[1] = -sin * a;
    r1[0] = sin * a * xScale;
    r1[1] = cos * a;
    r0[2] = centre.x - r0[0] * origin.x - r0[1] * origin.y;
    r1[2] = centre.y - r1[0] * origin.x - r1[1] * origin.y;
    return m;
}

Context projPoint(std::initializer_list<double> values) {
    static const qel::utils::NeverDestroyed<const std::string> kProj("proj");  // one key for every point
    Context point = Context::createObject();
    Context& proj = point[*kProj];
    proj = Context::createArray();
    proj.reserve(values.size());
    for (const double value : values) proj.push_back(Context(value));
    return point;
}

// An object that has a class keeps its "id" as well, and gets none if it lacks one.
void markFace(Context& object) {
    if (object.contains("class")) return;
    object["id"] = 0ll;
    object["class"] = std::string("face");
}

// The buffer is read as faces one after another, F floats each: shapes [N, 1404] and [N, 1] give F
// = 1405, and face 2 starts at float 2810. Nothing here checks the range, so b must lie within the
// batch the buffer holds.
std::vector<float> faceOutputs(const inference::ByteBuffer& output, const Context& request, std::int64_t b) {
    const auto& shapes = request.at("output_shapes").get<const inference::Shapes&>();
    std::size_t f = 0;
    for (const auto& shape : shapes) f += std::size_t(shape.at(1));
    const auto* values = reinterpret_cast<const float*>(output.get()) + std::size_t(b) * f;
    return std::vector<float>(values, values + f);
}

void checkModel(inference::ProcessingServer& server, const ModelNeeds& needs) {
    const auto& input = server.getInputShapes().at(0);
    QEL_ASSERT_EXPLAINED_NOEXPR(input.size() == 4 && input[1] == needs.channels && input[2] > 0 && input[2] == input[3],
                                needs.shape_code, needs.shape_text, "");
    // Adds up entry 1 of the outputs as faceOutputs does, but passes over shapes with fewer than
    // two entries or a size that is not positive, so an unknown size does not count towards the
    // need.
    std::size_t values = 0;
    for (const auto& shape : server.inferSession()->outputShapes())
        if (shape.size() >= 2 && shape[1] > 0) values += std::size_t(shape[1]);
    QEL_ASSERT_EXPLAINED_NOEXPR(values >= needs.values, needs.values_code, needs.values_text, "");
}

// The length test must come first, as the loop indexes up to needs.values. Values beyond that
// number are not looked at.
void checkOutputs(const std::vector<float>& outputs, const ModelNeeds& needs) {
    QEL_ASSERT_EXPLAINED_NOEXPR(outputs.size() >= needs.values, needs.values_code, needs.values_text, "");
    for (std::size_t i = 0; i < needs.values; ++i)
        QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(outputs[i]), kNotFiniteCode,
                                    "the fitter's network gave a value that is not a finite number", "");
}

void checkCropPoints(const std::vector<cv::Point2f>& points, int side) {
    // For side 192 the accepted range is -192 ... 384. A NaN fails both comparisons and so is
    // refused as well.
    const auto within = [side](float v) { return v >= float(-side) && v <= float(2 * side); };
    for (const cv::Point2f& p : points)
        QEL_ASSERT_EXPLAINED_NOEXPR(within(p.x) && within(p.y), kPointsAwayCode,
                                    "the fitter's network put a point far outside the face's crop", "");
}

void checkPose(double yaw, double pitch, double roll) {
    QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(yaw) && std::isfinite(pitch) && std::isfinite(roll), kNoPoseCode,
                                "the fitted points give no head pose", "");
}

namespace {

// One code covers a wrong channel count and a wrong depth. The fill functions rely on the depth
// test: they scale whatever is not CV_32F as 8-bit levels.
void checkCrop(const cv::Mat& crop, int channels, int code, const char* text) {
    QEL_ASSERT_EXPLAINED_NOEXPR(crop.channels() == channels && (crop.depth() == CV_8U || crop.depth() == CV_32F), code,
                                text, "");
}

}  // namespace

void fillPlanarBlob(const cv::Mat& crop, double scale, double offset, cv::Mat& levels, cv::Mat& blob, int channels,
                    int code, const char* text) {
    checkCrop(crop, channels, code, text);
    const int dims[] = {1, channels, crop.rows, crop.cols};
    blob.create(4, dims, CV_32F);
    std::vector<cv::Mat> planes;
    // These planes are headers over the blob's own memory. Their size and type already match what
    // split and convertTo produce, so those calls write straight into the blob instead of
    // allocating.
    for (int k = 0; k < channels; ++k) planes.emplace_back(crop.rows, crop.cols, CV_32F, blob.ptr<float>(0, k));
    if (crop.depth() == CV_32F) {
        cv::split(crop, planes);
        return;
    }
    if (channels == 1) {
        crop.convertTo(planes[0], CV_32F, scale, offset);
        // Confirms that convertTo kept the plane's memory; had it allocated anew, the blob would
        // have stayed unfilled.
        QEL_ASSERT_BARE(planes[0].data == blob.data, 0x7a11d236);
        return;
    }
    // Split first, then scale each plane into place: the values convertTo gives the whole crop.
    levels.create(crop.rows * channels, crop.cols, CV_8U);
    std::vector<cv::Mat> level_planes;
    // Views of one tall buffer, stacked by rows: with 120 rows, plane 1 covers rows 120 to 239.
    for (int k = 0; k < channels; ++k) level_planes.push_back(levels.rowRange(k * crop.rows, (k + 1) * crop.rows));
    cv::split(crop, level_planes);
    for (int k = 0; k < channels; ++k) level_planes[std::size_t(k)].convertTo(planes[std::size_t(k)], CV_32F, scale, offset);
}

void fillInterleavedBlob(const cv::Mat& crop, double scale, double offset, cv::Mat& blob, int channels, int code,
                         const char* text) {
    checkCrop(crop, channels, code, text);
    // create does nothing when size and type already match, so a blob that wraps memory of the
    // session is filled in place.
    blob.create(crop.rows, crop.cols, CV_MAKETYPE(CV_32F, channels));
    if (crop.depth() == CV_32F)
        crop.copyTo(blob);
    else
        crop.convertTo(blob, CV_32F, scale, offset);
}

}  // namespace qel::modules::fitter_requests
