// The liveness block over the object interface (LIVENESS_ESTIMATOR "2d_additional_check") on the
// T1 photo through the installed library's C functions, each round beside the direct C calls it
// makes: the capture of the same RGB pixels by a capturer of the block's file and override, and the
// 2D liveness estimate of the one face by an estimator of the block's file. The block's round is
// QELProcessingBlock_processContext on one Context (each run's objects replace the last's); the
// direct round frees its samples. Both give the same score before timing; rounds of about 0.25 s
// for at least 8 s (a few rounds are too few for a median under load). The
// installation is the InstallTree test's (or VULTEX_INSTALL_ROOT):
//   cmake --install build/release --prefix build/release/install-test
//   taskset -c 3 build/release/bench_bridge_liveness
// The counters: the medians of both sides' wall times and of the rounds' block over direct.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bridges/client/object_client.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"
#include "vultex/vultex.h"

namespace {

std::string installRoot() {
    const char* given = std::getenv("VULTEX_INSTALL_ROOT");
    return given ? given : VULTEX_BINARY_DIR "/install-test";
}

// An installed library's function of the export table, resolved by the client layer.
#define RESOLVED(name) library->function<decltype(&name)>(#name)
#define RESOLVED_FN(suffix) library->function<decltype(&VULTEX_FN(suffix))>(VULTEX_FN_NAME(suffix))

void keepSamples(void* result, void** samples, uint64_t count) {
    static_cast<std::vector<void*>*>(result)->assign(samples, samples + count);
}

void BM_LivenessBridgeBesideDirectCalls(benchmark::State& state) {
    const std::string root = installRoot();
    const auto library = murn::LibraryHandle::open(root + "/lib/libvultex.so", murn::defaultExportNames());
    const auto capture = RESOLVED_FN(Capturer_capture_raw_image_with_crop);
    const auto estimate = RESOLVED_FN(Liveness2DEstimator_estimateLiveness);
    const auto process = RESOLVED(QELProcessingBlock_processContext);
    const auto context_create = RESOLVED(QELContext_create);
    const auto insert = RESOLVED(QELContext_getOrInsertByKey);
    const auto by_key = RESOLVED(QELContext_getByKey);
    const auto get_double = RESOLVED(QELContext_getDouble);
    // The Context functions' errors, as the object interface's are (LibraryHandle::check).
    const auto checkContext = [&](void*& error) {
        if (!error) return;
        const std::string text = RESOLVED(QELException_getMessage)(error);
        RESOLVED(QELException_deleteException)(error);
        throw std::runtime_error(text);
    };

    void* error = nullptr;
    void* service = RESOLVED_FN(VultexService_constructor2)((root + "/conf/vultex").c_str(), nullptr, nullptr, &error);
    library->check(error);
    const char* key = "downscale_rawsamples_to_preferred_size";
    const double zero = 0;
    const std::string conf = root + "/conf/vultex/";
    void* capturer = RESOLVED_FN(VultexService_createCapturerE)(service, (conf + "common_capturer_uld_fda.xml").c_str(),
                                                                1, &key, &zero, &error);
    library->check(error);
    void* estimator = RESOLVED_FN(VultexService_createLiveness2DEstimatorE)(
        service, (conf + "liveness_2d_estimator_v3.xml").c_str(), 0, nullptr, nullptr, &error);
    library->check(error);
    void* config = context_create(&error);
    RESOLVED(QELContext_putStr)(insert(config, "unit_type", &error), "LIVENESS_ESTIMATOR", &error);
    RESOLVED(QELContext_putStr)(insert(config, "modification", &error), "2d_additional_check", &error);
    checkContext(error);
    void* block = RESOLVED_FN(VultexService_ProcessingBlock_createProcessingBlock)(service, config, &error);
    library->check(error);

    cv::Mat rgb = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/liveness_image_T1.jpg");
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    void* frame = RESOLVED(QELContext_createFromFrame)(rgb.data, rgb.cols, rgb.rows, 1, &error);
    checkContext(error);
    void* context = context_create(&error);
    RESOLVED(QELContext_copy)(frame, insert(context, "image", &error), &error);
    checkContext(error);

    const auto through_block = [&] {
        process(block, context, &error);
        checkContext(error);
        void* objects = by_key(context, "objects", &error);
        if (RESOLVED(QELContext_getLength)(objects, &error) != 1)
            throw std::runtime_error("the block should find one face");
        void* liveness = by_key(RESOLVED(QELContext_getByIndex)(objects, 0, &error), "liveness", &error);
        const double score = get_double(by_key(liveness, "confidence", &error), &error);
        checkContext(error);
        return score;
    };
    const auto direct = [&] {
        std::vector<void*> samples;
        capture(capturer, rgb.data, rgb.cols, rgb.rows, 1, 0, -1, -1, -1, -1, &samples, keepSamples, &error);
        library->check(error);
        int32_t verdict = 0;
        float score = 0;
        if (samples.size() == 1) estimate(estimator, samples[0], &verdict, &score, &error);
        for (void* sample : samples) library->destroy(sample);
        library->check(error);
        if (samples.size() != 1) throw std::runtime_error("the capturer should find one face");
        return static_cast<double>(score);
    };
    const double block_score = through_block(), direct_score = direct();
    state.counters["block_score"] = block_score;
    state.counters["direct_score"] = direct_score;
    if (std::fabs(block_score - direct_score) > 1e-6) state.SkipWithError("the block's score is not the direct one");

    test_support::PairedTiming timing;
    for (auto _ : state) timing.round(through_block, direct);
    state.counters["block_ms"] = timing.firstMs();
    state.counters["direct_ms"] = timing.secondMs();
    state.counters["block_over_direct"] = timing.firstOverSecond();

    RESOLVED(QELContext_destroy)(context);
    RESOLVED(QELContext_destroy)(frame);
    RESOLVED(QELContext_destroy)(config);
    RESOLVED(QELProcessingBlock_destroy)(block);
    for (void* object : {estimator, capturer, service}) library->destroy(object);
}
BENCHMARK(BM_LivenessBridgeBesideDirectCalls)->Unit(benchmark::kMillisecond)->MinTime(bench_once::minTime(8));

}  // namespace
