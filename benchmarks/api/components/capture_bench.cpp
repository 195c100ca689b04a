// The installed capturer files on the group photo at 640 x 480, one thread: the bare face
// detector, the detector with its fitters called directly, and the capture export with the
// samples handed out and released.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fld_builders.h"
#include "config/factory_config.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "vultex/vultex.h"

namespace {

using namespace capturer_test;

// One benchmark case, picked by range(0) in all three benchmarks. keys and values are parallel
// overrides: entry i of one belongs to entry i of the other, and the size of keys is passed as the
// count for both, so the two lists must have equal length. Empty lists give a count of 0 and leave
// the file's own settings in force.
struct FileCase {
    const char* file;            // the capturer file measured
    const char* pieces_file;     // the FLD file whose pieces are called directly
    std::vector<const char*> keys;
    std::vector<double> values;
};

// Case 1 is case 0 with "iris_enabled" overridden to 1, so the two differ only by the iris work.
// The last case captures with the cascade file but takes its directly called pieces from the uld
// file. The position in this array is the benchmark argument.
const FileCase kCases[] = {
    {"common_capturer_uld_mesh.xml", "common_capturer_uld_mesh.xml", {}, {}},
    {"common_capturer_uld_mesh.xml", "common_capturer_uld_mesh.xml", {"iris_enabled"}, {1}},
    {"common_capturer_blf_mesh.xml", "common_capturer_blf_mesh.xml", {}, {}},
    {"common_capturer_profile_left.xml", "common_capturer_profile_left.xml", {}, {}},
    {"common_capturer_cascade.xml", "common_capturer_uld_mesh.xml", {}, {}},
};

// The first call builds the tree and every later call returns the same one, so the benchmarks
// share one installed folder. OpenCV is put on one thread before the tree exists, hence before
// anything reached through it runs.
const CapturerTree& captureTree() {
    static const CapturerTree installed = [] {
        cv::setNumThreads(1);
        return CapturerTree();
    }();
    // A second static runs the copy once; it is initialised after installed because statics in a
    // function are set up in the order control reaches them.
    static const bool copied = (installed.copyInstalledConf(), true);
    (void)copied;
    return installed;
}

// Decoded, scaled and converted once, then kept until the process ends, so the data pointer passed
// on by the callers stays valid. The result is one continuous block of 640 x 480 x 3 = 921,600
// bytes, which matters because the callers pass no row stride.
const cv::Mat& rgbFrame() {
    static const cv::Mat rgb = [] {
        cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/group_photo.jpg"), cv::IMREAD_COLOR), resized, out;
        cv::resize(bgr, resized, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        cv::cvtColor(resized, out, cv::COLOR_BGR2RGB);
        return out;
    }();
    return rgb;
}

std::shared_ptr<imaget::ImageT> frameImage() {
    return imaget::fromRawImage(rgbFrame().data, 640, 480, 1, false, -1, -1, -1, -1, false, "bench");
}

// The configuration view of a case's pieces file.
struct Pieces {
    explicit Pieces(const FileCase& c)
        : path(captureTree().confPath(c.pieces_file)),
          file(path.c_str(), murn::vultex::FactoryErrors{"Capturer", 1, 2, 3, "capturer_impl_name"},
               static_cast<std::int32_t>(c.keys.size()), c.keys.data(), c.values.data()) {}
    // Must stay declared before file: members are initialised in declaration order, and file is
    // built from path.c_str().
    std::string path;
    murn::vultex::FactoryConfig file;
};

void BM_BareDetector(benchmark::State& state) {
    Pieces pieces(kCases[state.range(0)]);
    const auto detector = murn::vultex::buildFaceDetector(pieces.file.config().getString("detector_type"),
                                                          pieces.file.config(), pieces.file.root());
    const auto image = frameImage();
    std::vector<qel::DetectedRect> records;
    detector->detect(image, records, false);  // networks set themselves up on their first run
    for (auto _ : state) {
        detector->detect(image, records, false);
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["faces"] = static_cast<double>(records.size());
    state.SetLabel(kCases[state.range(0)].file);
}

void BM_DetectorAndFitters(benchmark::State& state) {
    Pieces pieces(kCases[state.range(0)]);
    auto& config = pieces.file.config();
    // "frontal" gives 0 and any other capturer_type gives 1; the iris fitter below is built only
    // for 0 with iris_enabled non-zero, otherwise iris is null and the loop skips it.
    const std::int32_t type = config.getString("capturer_type") == "frontal" ? 0 : 1;
    const auto fld = murn::vultex::buildFaceAndLandmarksDetector(config.getString("detector_type"), type, config,
                                                                 pieces.file.root());
    const auto iris = config.getInt("iris_enabled") && type == 0 ? murn::vultex::buildIrisFitter(config, pieces.file.root())
                                                                 : nullptr;
    const auto image = frameImage();
    std::size_t faces = fld->detect(image).size();
    for (auto _ : state) {
        // The detection and one iris fit per face found are timed together, so the iris share
        // grows with the number of faces.
        const auto found = fld->detect(image);
        if (iris)
            for (const auto& face : found) benchmark::DoNotOptimize(iris->fit(image, face.rrect, face.landmarks, 0.f));
        faces = found.size();
    }
    state.counters["faces"] = static_cast<double>(faces);
    state.SetLabel(kCases[state.range(0)].file);
}

// Sample callback of the capture export: result is the caller's count variable. It destroys each
// handle it is given, so samples do not pile up over the iterations, and this release is part of
// the timed call.
void releaseSamples(void* result, void** samples, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) VULTEX_FN(apiObject_destructor)(samples[i]);
    *static_cast<std::uint64_t*>(result) = count;
}

void BM_CaptureExport(benchmark::State& state) {
    const FileCase& c = kCases[state.range(0)];
    void* exception = nullptr;
    void* service = VULTEX_FN(VultexService_constructor2)(captureTree().confPath("").c_str(), nullptr, nullptr, &exception);
    const std::string path = captureTree().confPath(c.file);
    void* capturer = VULTEX_FN(VultexService_createCapturerE)(service, path.c_str(),
                                                             static_cast<std::int32_t>(c.keys.size()), c.keys.data(),
                                                             c.values.data(), &exception);
    if (exception) {
        state.SkipWithError(VULTEX_FN(apiException_what)(exception));
        return;
    }
    std::uint64_t count = 0;
    // An untimed capture first, so that work done only on the first run stays out of the loop.
    VULTEX_FN(Capturer_capture_raw_image)(capturer, rgbFrame().data, 640, 480, 1, &count, releaseSamples, &exception);
    for (auto _ : state)
        VULTEX_FN(Capturer_capture_raw_image)(capturer, rgbFrame().data, 640, 480, 1, &count, releaseSamples,
                                              &exception);
    state.counters["faces"] = static_cast<double>(count);
    state.SetLabel(c.file);
    // The capturer goes before the service that created it.
    VULTEX_FN(apiObject_destructor)(capturer);
    VULTEX_FN(apiObject_destructor)(service);
}

}  // namespace

// The bounds are indices into kCases, here 0 to 4 for five entries; the upper bound of all three
// registrations has to follow when a case is added or removed.
BENCHMARK(BM_BareDetector)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectorAndFitters)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureExport)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
