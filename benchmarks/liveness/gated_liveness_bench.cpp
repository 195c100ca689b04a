// The 2D liveness variants that wrap inner runs, one thread each, against those runs alone in
// the same run:
//   - "the_one" on a face in a 640 x 480 frame, with a writer-made Mask R-CNN detector of a
//     256 x 256 input (four 3 x 3 convolutions of 16 channels before the test models' pooling,
//     for a backbone's cost), against the detector's run on the picture the estimate gives it;
//   - "cascade" on the portrait (every gate passed; writer-made quality networks), against the
//     quality estimate and the two-network estimate of the same sample.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <opencv2/core/utility.hpp>

#include "capturer/capturer_tree.h"
#include "config/runtime_settings.h"
#include "detector/mask_rcnn/mrcnn_detector.h"
#include "detector/mask_rcnn/stage_models.h"
#include "estimators/quality/quality_test_support.h"
#include "estimators/quality_estimator_iso.h"
#include "image/image_builders.h"
#include "liveness/liveness_2d_v1.h"
#include "liveness/liveness_factories.h"
#include "raw_sample/raw_sample.h"

namespace {

using murn::vultex::Liveness2DEstimatorImpl;
using murn::vultex::RawSample;

// Side of the square detector input. It is set on the first stage and on the model around it, and
// the two have to agree.
constexpr int kDetectorInput = 256;

// Runs the detector and keeps the picture it was given.
class KeptInput : public murn::vultex::AttackObjectDetector {
public:
    // Only a reference is held, so the detector must outlive this wrapper.
    explicit KeptInput(qel::detector::MRCNNDetector& detector) : detector_(detector) {}
    cv::Size inputSize() const override { return {detector_.inputWidth(), detector_.inputHeight()}; }
    // The interface makes this method const, which is why the kept picture is mutable. Holding the
    // shared pointer keeps the picture alive after the estimate has dropped its own; a further run
    // would replace it.
    std::vector<qel::detector::MRCNNBox> run(const std::shared_ptr<imaget::ImageT>& image) const override {
        kept = image;
        return detector_.run(image);
    }
    mutable std::shared_ptr<imaget::ImageT> kept;

private:
    qel::detector::MRCNNDetector& detector_;
};

// Holds the estimator and a second, separate detector loaded from the same model file, plus the
// exact picture the estimate passes to its detector. This lets the detector be timed alone on the
// same input as inside the estimate.
struct AttackObjects {
    capturer_test::CapturerTree tree;
    std::unique_ptr<Liveness2DEstimatorImpl> estimator;
    std::unique_ptr<qel::detector::MRCNNDetector> detector;
    RawSample face;
    std::shared_ptr<imaget::ImageT> detector_input;

    AttackObjects() {
        const mask_rcnn_test::TestKeys keys;  // while the model is written and loaded
        auto model = mask_rcnn_test::squareFinderModel();
        mask_rcnn_test::FirstStageSpec first;
        first.size = kDetectorInput;
        first.backboneConvolutions = 4;
        // The model from the helper has its own input size, so it is set here to match the
        // enlarged first stage.
        model.inputHeight = model.inputWidth = kDetectorInput;
        model.firstStageModel = mask_rcnn_test::firstStageModel(first);
        // The file lies inside the temporary tree under the name that the configuration gives as
        // share/attack.bin. It has to be written before the estimator and the detector below load
        // it.
        const std::string path = (tree.path() / "share/attack.bin").string();
        mask_rcnn_test::writeFile(path, qel::tools::mrcnn_model_writer::mrcnnModelBytes(
                                            model, mask_rcnn_test::TestKeys::key("l-0014")));
        const std::string conf =
            tree.write("v1.yml", "liveness_2d_impl_name: the_one\nliveness_2d_data: share/attack.bin\n"
                                 "liveness_2d_impl: l-0014\nliveness_2d_iou_threshold: 0.5\n"
                                 "liveness_2d_score_threshold: 0.5\nnum_threads: 1\n");
        estimator = murn::vultex::createLiveness2DEstimator(conf.c_str(), 0, nullptr, nullptr);
        qel::cnn::RuntimeSettings settings;
        // Matches num_threads: 1 in the configuration above, so the lone detector and the one
        // inside the estimator run under the same limit.
        settings.num_threads = 1;
        detector = std::make_unique<qel::detector::MRCNNDetector>(path, "l-0014", settings);

        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 40, 40));
        // The bright square covers x 260 to 380 and y 180 to 300, so its centre is (320, 240), the
        // same as that of the face rectangle below. Both eyes, at (290, 220) and (350, 220), fall
        // inside it.
        frame(cv::Rect(260, 180, 120, 120)).setTo(cv::Scalar::all(230));
        bool low = false;
        face = RawSample::create(imaget::fromMat(frame, false, true),
                                 qel::fitter::QelKeyPoints::fromEyes({290, 220}, {350, 220}),
                                 cv::RotatedRect({320, 240}, {160, 160}, 0), 0, 0, low, {}, 0, 0, 0, 1, 1);
        const KeptInput kept(*detector);
        // Called for its side effect: the estimate prepares the detector's picture and the wrapper
        // records it. The verdict is dropped. The thresholds are the ones in the configuration,
        // 0.5 and 0.5.
        murn::vultex::Liveness2DEstimatorV1::estimateByDetections(face, kept, 0.5f, 0.5f);
        detector_input = kept.kept;
    }

    // The setup, including writing the model and the one recording estimate, happens on the first
    // call and so before any timed loop.
    static AttackObjects& shared() {
        static AttackObjects state;
        return state;
    }
};

void AttackObject_Estimate(benchmark::State& state) {
    cv::setNumThreads(1);
    AttackObjects& s = AttackObjects::shared();
    // Includes preparing the picture and judging the boxes; the time beyond
    // AttackObject_DetectorRun is the cost of that surrounding work.
    for (auto _ : state) benchmark::DoNotOptimize(s.estimator->estimateLiveness(s.face).verdict);
}
BENCHMARK(AttackObject_Estimate)->Unit(benchmark::kMillisecond);

void AttackObject_DetectorRun(benchmark::State& state) {
    cv::setNumThreads(1);
    AttackObjects& s = AttackObjects::shared();
    for (auto _ : state) benchmark::DoNotOptimize(s.detector->run(s.detector_input).size());
}
BENCHMARK(AttackObject_DetectorRun)->Unit(benchmark::kMillisecond);

// Holds the cascade and, separately, the two estimators whose work it wraps, all fed with one face
// sample.
struct Gated {
    capturer_test::CapturerTree tree;
    std::unique_ptr<Liveness2DEstimatorImpl> cascade, two_networks;
    std::unique_ptr<murn::vultex::QualityEstimatorISO> quality;
    std::unique_ptr<RawSample> face;

    Gated() {
        // This comes first because the two-network estimator below is created from one of the
        // copied configuration files.
        tree.copyInstalledConf();
        // Each pair is a file name and the bias its network is written with. The files are copied
        // into the tree because the quality configuration names them relative to it.
        for (const auto& [name, bias] : {std::pair{"noise.bin", 0.0f}, std::pair{"lighting.bin", 1.0f}})
            std::filesystem::copy_file(quality_test::writeNetwork(name, 200, 200, bias), tree.path() / "share" / name);
        // This one file is used twice: the cascade refers to it by its path in the tree, and the
        // standalone quality estimator reads it directly further down. Both therefore run the same
        // networks with the same settings.
        const std::string quality_conf =
            tree.write("quality.yml", "qm_fne: share/noise.bin\nqm_ill: share/lighting.bin\nquality_estimator_iso_v: 1\n"
                                      "num_threads: 1\n");
        const std::string conf = tree.write(
            "cascade.yml", "liveness_2d_impl_name: cascade\nquality_estimator_config: conf/vultex/quality.yml\n"
                           "liveness_2d_data: share/vultex/models/liveness_2d_v2.bin\nliveness_2d_impl: liveness_2d_v2\n"
                           "liveness_2d_score_threshold: 0.5\nnum_threads: 1\n");
        cascade = murn::vultex::createLiveness2DEstimator(conf.c_str(), 0, nullptr, nullptr);
        two_networks = murn::vultex::createLiveness2DEstimator(tree.confPath("liveness_2d_estimator_v2.xml").c_str(), 0,
                                                               nullptr, nullptr);
        cv::FileStorage storage(quality_conf, cv::FileStorage::READ);
        // The trailing slash is needed where the tree's path is joined with relative names such as
        // share/noise.bin.
        quality = std::make_unique<murn::vultex::QualityEstimatorISO>(storage, tree.path().string() + "/");
        face = quality_test::MeshCapturer::shared().sample(quality_test::portrait());
        // One untimed estimate proves that the portrait gets through to a real or fake verdict.
        // With any other verdict the cascade would not be comparable with the sum of its inner
        // runs, so the setup throws instead of letting a misleading time be reported.
        const auto verdict = cascade->estimateLiveness(*face).verdict;
        if (verdict != Liveness2DEstimatorImpl::REAL && verdict != Liveness2DEstimatorImpl::FAKE)
            throw std::runtime_error("the portrait should pass every gate");
    }

    static Gated& shared() {
        static Gated state;
        return state;
    }
};

void Cascade_Estimate(benchmark::State& state) {
    cv::setNumThreads(1);
    Gated& s = Gated::shared();
    for (auto _ : state) benchmark::DoNotOptimize(s.cascade->estimateLiveness(*s.face).score);
}
BENCHMARK(Cascade_Estimate)->Unit(benchmark::kMillisecond);

// Both inner estimates run in one iteration, so this time can be set directly against
// Cascade_Estimate; the difference is what the cascade adds.
void Cascade_InnerRuns(benchmark::State& state) {
    cv::setNumThreads(1);
    Gated& s = Gated::shared();
    for (auto _ : state) {
        // A field of each result is consumed so that neither estimate can be dropped as unused.
        benchmark::DoNotOptimize(s.quality->estimateQuality(*s.face).noise);
        benchmark::DoNotOptimize(s.two_networks->estimateLiveness(*s.face).score);
    }
}
BENCHMARK(Cascade_InnerRuns)->Unit(benchmark::kMillisecond);

}  // namespace
