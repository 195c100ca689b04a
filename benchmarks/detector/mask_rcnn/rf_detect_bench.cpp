// One RF detect of a 640 x 480 frame with the test stage models (64 x 64 input) on one
// thread, and each of the four stages alone on the same frame.
#include "detector/mask_rcnn/backbone_rpn.h"
#include "detector/mask_rcnn/blackboard.h"
#include "detector/mask_rcnn/classifier_head.h"
#include "detector/mask_rcnn/input_stages.h"
#include "detector/mask_rcnn/rf_detector.h"
#include "detector/mask_rcnn/stage_models.h"
#include "image/image_t.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/mat.hpp>

namespace {

using namespace mask_rcnn_test;
using namespace qel::processing;

// Times a whole detector run and then the four processing stages one at a time, on a generated
// picture with a 160 x 160 square in it. A single fixture holds the model, its file and the frame;
// the full run opens the file, while the stages take the model bytes from memory. The stages pass
// data through a blackboard, so to time one of them the stages ahead of it are run first, outside
// the loop.
struct Fixture {
    TestKeys keys;
    qel::tools::mrcnn_model_writer::MRCNNModelDescription model = squareFinderModel();
    // Members initialise in declaration order, so keys and model have to stay above path, which is
    // written from them.
    std::string path = writeModel(keys, model);
    std::shared_ptr<imaget::ImageT> frame = squarePicture({640, 480}, {300, 200, 160, 160});
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void RFDetect640x480(benchmark::State& state) {
    Fixture& f = fixture();
    qel::RFDetector detector(f.path, kKeyName, qel::cnn::RuntimeSettings(), 0, 10000, 0.5f);
    std::vector<qel::DetectedRect> records;
    for (auto _ : state) detector.detect(f.frame, records, false);
    state.counters["faces"] = static_cast<double>(records.size());
    state.counters["first_stage_bytes"] = static_cast<double>(f.model.firstStageModel.size());
    state.counters["head_bytes"] = static_cast<double>(f.model.headModel.size());
}

// The blackboard as it stands before stage `stages` of the frame's run.
Blackboard boardBefore(std::size_t stages, const std::vector<ProcessingBlock*>& pipeline) {
    Blackboard board;
    put(board, "image", fixture().frame->getGray());
    // With stages at 0 the board holds just the grey image; with 3 it has been through normaliser,
    // modifier and backbone.
    for (std::size_t i = 0; i < stages; ++i) pipeline[i]->process(board);
    return board;
}

void Stage(benchmark::State& state, std::size_t stage) {
    Fixture& f = fixture();
    const auto& m = f.model;
    MeanStdNormalizer normalizer;
    MoldingModifier modifier(cv::Size(m.inputWidth, m.inputHeight), 128.0f, 33.0f);
    BackboneAndRPNTFLite backbone({m.firstStageModel.data(), m.firstStageModel.size(), ""}, m.anchorScales, m.anchorRatios,
                                  m.anchorStride, m.rpnPreNmsMaxProposals, m.rpnPostNmsMaxProposals, 1, m.rpnNmsThreshold);
    ClassifierHeadTFLite head({m.headModel.data(), m.headModel.size(), ""}, std::vector<std::string>(2), m.detectionMaxInstances,
                              1, m.detectionNmsThreshold, m.detectionMinConfidence);
    // This is the running order, and the stage number given at registration indexes it.
    const std::vector<ProcessingBlock*> pipeline{&normalizer, &modifier, &backbone, &head};
    const Blackboard before = boardBefore(stage, pipeline);
    for (auto _ : state) {
        // Each round starts from a fresh copy, so it never sees the results of the round before;
        // the copy counts in the time.
        Blackboard board = before;
        pipeline[stage]->process(board);
    }
    // Of the four starting boards, only the one for stage 3 has been through the backbone, so only
    // it has proposals to count.
    if (stage == 3) state.counters["proposals"] = static_cast<double>(get<RegionProposals>(before, "firstStageResults").rois.size());
}

BENCHMARK(RFDetect640x480)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Stage, normaliser, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Stage, modifier, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Stage, backbone_and_rpn, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Stage, classifier_head, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
