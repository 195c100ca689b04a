// The portrait-quality blocks per face, every check on: the quality assessment (version 1) and
// the portrait checks (version 2) on the portrait's face through the C functions, on the tests'
// temporary installation (quality networks written for the tests). One thread, pinned to one
// core:
//   taskset -c 5 build/release/bench_bridge_quality
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bridges/quality/portrait_tree.h"

namespace {

void gradePortrait(benchmark::State& state, long long version) {
    cv::setNumThreads(1);
    portrait_test::PortraitTree tree;
    void* block = tree.block(version);
    const cv::Mat portrait = cv::imread(image_test::sharedPath("data/photos/portrait.jpg"), cv::IMREAD_COLOR);
    void* context = tree.portraitContext(portrait);
    for (auto _ : state) {
        void* exception = nullptr;
        void* run = QELContext_clone(context, &exception);
        QELProcessingBlock_processContext(block, run, &exception);
        if (exception) {
            state.SkipWithError(QELException_getMessage(exception));
            QELException_deleteException(exception);
        }
        QELContext_destroy(run);
    }
    QELContext_destroy(context);
}

void BM_QualityAssessmentPerFace(benchmark::State& state) { gradePortrait(state, 1); }
void BM_PortraitChecksPerFace(benchmark::State& state) { gradePortrait(state, 2); }

BENCHMARK(BM_QualityAssessmentPerFace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortraitChecksPerFace)->Unit(benchmark::kMillisecond);

}  // namespace
