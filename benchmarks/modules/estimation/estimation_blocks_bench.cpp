// The installed age, gender, emotion, medical-mask and eye-openness blocks' process (and a face
// quality block on a written network; each round's results replace the last's, the caller's
// image is not copied) on the portrait's face box, one
// thread, each round beside OpenCV's dnn on the same graph (the model set's edited graph) and the
// same crop: the box cut, cv::resize to the model's side, cv::dnn::blobFromImage with
// (v - 127.5) / 127.5, the forward pass. And the frame's crop plus tensor beside cv::resize and
// cv::dnn::blobFromImage alone. And the age block through the C functions (the caller's Context
// copied and run by QELProcessingBlock_processContext, the age read by the Context functions)
// beside the same block's process on a C++ Context. And the glasses block on the portrait's face
// box and the human pose block on the group photo's standing man in grey beside the bare public
// .tflite network run by the engine's interpreter (one thread, the network alone: what the
// block adds is its crop, tensor, front, output record and decoding).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "face_geometry/eye_crop.h"
#include "model_set/analyser_files.h"
#include "model_set/attribute_files.h"
#include "model_set/emotion_file.h"
#include "model_set/tfjs_graph.h"
#include "model_set/file_bytes.h"
#include "modules/base_estimation_module.h"
#include "block_factory/block_factory.h"
#include "support/benchmark_once.h"
#include "support/caller_context.h"
#include "support/conv_stack_network.h"
#include "support/conv_stack_onnx.h"
#include "support/paired_timing.h"
#include "cnn/tflite/interpreter/interpreter_builder.h"
#include "modules/detection/photo_bodies.h"
#include "support/portrait_eyes.h"
#include "support/project_conf.h"
#include "vultex/vultex.h"

namespace estimation_blocks_bench {

using qel::data::context::v2::Context;
using test_support::PairedTiming;

const cv::Mat& portrait() {
    static const cv::Mat image = detector_test::photo("portrait.jpg");
    return image;
}

// The portrait's face box around its marked eyes, in pixels.
cv::Rect faceBox() {
    const float eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    return {int(PORTRAIT_LEFT_EYE_X - 0.7f * eyes), int(PORTRAIT_LEFT_EYE_Y - 0.9f * eyes), int(2.4f * eyes), int(2.6f * eyes)};
}

Context callerContext() {
    cv::Mat rgb;
    cv::cvtColor(portrait(), rgb, cv::COLOR_BGR2RGB);
    Context caller;
    qel::data::cvMatToBsm(caller["image"], rgb, true);
    const cv::Rect box = faceBox();
    Context face;
    for (const double v : {double(box.x) / rgb.cols, double(box.y) / rgb.rows, double(box.br().x) / rgb.cols,
                           double(box.br().y) / rgb.rows})
        face["bbox"].push_back(Context(v));
    caller["objects"].push_back(face);
    return caller;
}

std::string weights(const std::string& relative) { return detector_test::sharedPath("models/" + relative); }

// Paired rounds of the block's process on `context` (the results of one run replaced by the
// next) and OpenCV's `reference`, with the two medians and their ratio as counters (and the
// ratio of the thread's processor times, which leaves out the time other processes hold the core).
template <class Reference>
void blockBesideDnn(benchmark::State& state, murn::vultex::zqu::ProcessingBlock& block, Context& context,
                    Reference reference) {
    PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                block.process(context);
                benchmark::DoNotOptimize(context);
            },
            reference);
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["opencv_ms"] = timing.secondMs();
    state.counters["block_over_opencv"] = timing.firstOverSecond();
    state.counters["block_over_opencv_cpu"] = timing.firstOverSecondCpu();  // the thread's processor times
}

void paired(benchmark::State& state, const char* unit, const std::string& graph, int side) {
    cv::setNumThreads(1);
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string("light");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());
    Context caller = callerContext();
    cv::Mat rgb;
    cv::cvtColor(portrait(), rgb, cv::COLOR_BGR2RGB);
    blockBesideDnn(state, block, caller, [&] {
        cv::Mat input;
        cv::resize(rgb(faceBox()), input, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
        net.setInput(cv::dnn::blobFromImage(input, 1 / 127.5, cv::Size(), cv::Scalar::all(127.5)));
        benchmark::DoNotOptimize(net.forward());
    });
}

std::string ageGender(qel::tools::model_set::AgeGenderGraph which) {
    return qel::tools::model_set::ageGenderGraph(
        qel::tools::model_set::readFileBytes(weights("openvino/age-gender-recognition-retail-0013.onnx")), which);
}

void BM_AgeBlock(benchmark::State& state) {
    paired(state, "AGE_ESTIMATOR", ageGender(qel::tools::model_set::AgeGenderGraph::kAgeBlock), 62);
}
void BM_GenderBlock(benchmark::State& state) {
    paired(state, "GENDER_ESTIMATOR", ageGender(qel::tools::model_set::AgeGenderGraph::kGenderBlock), 62);
}
void BM_MaskBlock(benchmark::State& state) {
    paired(state, "MASK_ESTIMATOR",
           qel::tools::model_set::maskBlockNetworkModel(
               qel::tools::model_set::readFileBytes(weights("ultraface/RFB-640-masked_face-v2.onnx"))),
           112);
}

// The emotion block's graph (the tfjs emotion network behind its 1 x 1 gray convolution), when
// the build fetched the tfjs graph.
void BM_EmotionBlock(benchmark::State& state) {
    const std::string folder = VULTEX_EMOTION_GRAPH_DIR;
    std::vector<char> json;
    try {
        json = qel::tools::model_set::readFileBytes(folder + "/emotion.json");
    } catch (const std::exception&) {
        state.SkipWithError("no tfjs emotion graph was fetched");
        return;
    }
    const qel::tools::model_set::TfjsGraph graph = qel::tools::model_set::readTfjsGraph(
        {json.begin(), json.end()}, qel::tools::model_set::readFileBytes(folder + "/emotion.bin"));
    paired(state, "EMOTION_ESTIMATOR", qel::tools::model_set::emotionBlockOnnx(graph), 64);
}

// The eye-openness block on the portrait's marked eyes beside dnn on the eye graph the block's
// file holds (before its reshape), fed the same crops: the eye-aligned face, each eye's region
// resized to 64 x 64, gray, standardised.
void BM_EyeOpennessBlock(benchmark::State& state) {
    cv::setNumThreads(1);
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string("EYE_OPENNESS_ESTIMATOR");
    config["modification"] = std::string("light");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    const std::string graph = qel::tools::model_set::eyesNetworkModel(
        qel::tools::model_set::readFileBytes(weights("openvino/open-closed-eye-0001.onnx")));
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());
    Context caller = callerContext();
    cv::Mat rgb;
    cv::cvtColor(portrait(), rgb, cv::COLOR_BGR2RGB);
    const cv::Point2f left(PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y), right(PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y);
    Context& keypoints = caller["objects"][0]["keypoints"];
    for (const auto& [name, eye] : {std::pair<const char*, cv::Point2f>{"left_eye", left}, {"right_eye", right}}) {
        keypoints[name]["proj"].push_back(Context(double(eye.x) / rgb.cols));
        keypoints[name]["proj"].push_back(Context(double(eye.y) / rgb.rows));
    }
    blockBesideDnn(state, block, caller, [&] {
        const cv::Mat face = qel::crop_by_fda::eyeAlignedFace(rgb, left, right);
        for (const cv::Rect& region : {qel::crop_by_fda::kLeftEyeRegion, qel::crop_by_fda::kRightEyeRegion}) {
            cv::Mat patch, gray, floats;
            cv::resize(face(region), patch, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
            cv::cvtColor(patch, gray, cv::COLOR_RGB2GRAY);
            gray.convertTo(floats, CV_32F, 1.0 / 255);
            cv::Scalar mean, deviation;
            cv::meanStdDev(floats, mean, deviation);
            net.setInput(cv::dnn::blobFromImage((floats - mean[0]) / deviation[0]));
            benchmark::DoNotOptimize(net.forward());
        }
    });
}

// The face quality block (no public network: a written one of a real quality network's size,
// ten 3 x 3 convolutions over a 112 x 112 crop, 32 to 128 channels, about 80 million
// multiply-adds) over a temporary installation, on the portrait's face box, beside dnn on the
// same weights as ONNX fed the same crop (cv::resize, raw values).
void BM_QualityBlock(benchmark::State& state) {
    namespace labels = qel::cnn::labels;
    namespace nw = qel::tools::network_writer;
    cv::setNumThreads(1);
    const test_support::ConvStack shape{112, 112, 3, 10, 32, 128, 1, 7};
    const std::string key = "quality benchmark key";
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("vultex_quality_bench_" + std::to_string(::getpid()));
    const std::filesystem::path folder = root / "share/processing_block/quality_face_estimation/estimation";
    std::filesystem::create_directories(folder);
    {
        const std::vector<std::int32_t> input = {3, 112, 112}, output = {1, 1, 1};
        const nw::ModuleRecord adapter{labels::adapter_tflite, input, output, {}, {}, {}, test_support::convStackModel(shape)};
        const std::string bytes = nw::networkBytes({labels::sequential, input, output, {}, {}, {adapter}, {}},
                                                   std::vector<unsigned char>(key.begin(), key.end()));
        std::ofstream(folder / "1.enc", std::ios::binary) << bytes;
    }
    Context config;
    config["unit_type"] = std::string("QUALITY_ASSESSMENT_ESTIMATOR");
    config["modification"] = std::string("estimation");
    config["version"] = 1LL;
    config["key_len"] = static_cast<long long>(key.size());
    config["key_data"] = key;
    murn::vultex::zqu::ProcessingBlock block(config, root.string());
    const std::string graph = test_support::convStackOnnx(shape);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());
    Context caller = callerContext();
    caller["objects"][0]["class"] = std::string("face");
    cv::Mat rgb;
    cv::cvtColor(portrait(), rgb, cv::COLOR_BGR2RGB);
    blockBesideDnn(state, block, caller, [&] {
        cv::Mat input;
        cv::resize(rgb(faceBox()), input, cv::Size(112, 112), 0, 0, cv::INTER_LINEAR);
        net.setInput(cv::dnn::blobFromImage(input));
        benchmark::DoNotOptimize(net.forward());
    });
    std::filesystem::remove_all(root);
}

// The frame's box crop, resize and standardised planar tensor beside cv::resize and blobFromImage.
void BM_CropAndTensor(benchmark::State& state) {
    cv::setNumThreads(1);
    Context ctx = callerContext();
    ctx["objects@current_id"] = 0;
    const cv::Mat image = qel::data::bsmToCvMat(ctx.at("image"), false);
    const double half[3] = {0.5, 0.5, 0.5};
    const int side = int(state.range(0));
    PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                namespace details = qel::modules::estimation_details;
                const cv::Mat cut = details::resizedInput(details::cropBox(image, ctx), side, false);
                benchmark::DoNotOptimize(details::defaultBlob(cut, 3, true, half, half));
            },
            [&] {
                cv::Mat input;
                cv::resize(image(faceBox()), input, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
                benchmark::DoNotOptimize(cv::dnn::blobFromImage(input, 1 / 127.5, cv::Size(), cv::Scalar::all(127.5)));
            });
    }
    state.counters["frame_us"] = timing.firstMs() * 1000;
    state.counters["opencv_us"] = timing.secondMs() * 1000;
    state.counters["frame_over_opencv"] = timing.firstOverSecond();
}

void BM_AgeCRoute(benchmark::State& state) {
    cv::setNumThreads(1);
    detector_test::useInstalledKeyTable();
    void* exception = nullptr;
    // Any configuration folder: the block's root is its "@sdk_path".
    void* service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr,
                                                          nullptr, &exception);
    Context config;
    config["unit_type"] = std::string("AGE_ESTIMATOR");
    config["modification"] = std::string("light");
    config["@sdk_path"] = std::string(VULTEX_BINARY_DIR);
    const vultex_test::CallerContext c_config(config);
    void* c_block = VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(service, c_config.handle(), &exception);
    if (!c_block) {
        state.SkipWithError("the C functions made no block");
        return;
    }
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    Context caller = callerContext();
    const vultex_test::CallerContext c_caller(caller);
    std::int64_t c_age = 0, age = 0;
    PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                void* context = QELContext_clone(c_caller.handle(), &exception);
                QELProcessingBlock_processContext(c_block, context, &exception);
                void* object = QELContext_getByIndex(QELContext_getByKey(context, "objects", &exception), 0, &exception);
                c_age = QELContext_getLong(QELContext_getByKey(object, "age", &exception), &exception);
                QELContext_destroy(context);
            },
            [&] {
                Context context = caller;
                block.process(context);
                age = context.at("objects")[0].at("age").get<long long>();
            });
    }
    if (exception) state.SkipWithError("a C function failed");
    QELProcessingBlock_destroy(c_block);
    VULTEX_FN(apiObject_destructor)(service);
    state.counters["c_route_ms"] = timing.firstMs();
    state.counters["process_ms"] = timing.secondMs();
    state.counters["c_route_over_process"] = timing.firstOverSecond();
    state.counters["same_age"] = c_age == age;
}

// A public .tflite network on the engine's interpreter, one thread, its input zeros but for a
// ramp.
class BareNetwork {
public:
    explicit BareNetwork(const std::string& path) : _bytes(qel::tools::model_set::readFileBytes(path)) {
        _model = qel::tflite::FlatBufferModel::BuildFromBuffer(_bytes.data(), _bytes.size());
        if (!_model || qel::tflite::InterpreterBuilder(*_model, _resolver)(&_interpreter, 1) != qel::tflite::kOk ||
            _interpreter->AllocateTensors() != qel::tflite::kOk)
            throw std::runtime_error("the bare network cannot be run: " + path);
        qel::tflite::Tensor* input = _interpreter->tensor(_interpreter->inputs()[0]);
        float* values = input->dataAs<float>();
        for (std::size_t i = 0; i < input->elementCount(); ++i) values[i] = float(i % 251) / 251.f;
    }
    void run() {
        if (_interpreter->Invoke() != qel::tflite::kOk) throw std::runtime_error("the bare network failed");
        benchmark::DoNotOptimize(_interpreter->tensor(_interpreter->outputs()[0])->dataAs<float>()[0]);
    }

private:
    std::vector<char> _bytes;
    qel::tflite::BuiltinOpResolver _resolver;
    std::unique_ptr<qel::tflite::FlatBufferModel> _model;
    std::unique_ptr<qel::tflite::Interpreter> _interpreter;
};

void pairedWithBare(benchmark::State& state, Context config, const Context& caller, const std::string& network) {
    cv::setNumThreads(1);
    detector_test::useInstalledKeyTable();
    std::unique_ptr<murn::vultex::zqu::ProcessingBlock> block;
    try {
        block = std::make_unique<murn::vultex::zqu::ProcessingBlock>(config, VULTEX_BINARY_DIR);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    BareNetwork bare(network);
    // Each run replaces the results of the last in the same objects: the caller's image is not
    // copied in the block's rounds, as the bare network's input is not.
    Context context = caller;
    PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                block->process(context);
                benchmark::DoNotOptimize(context);
            },
            [&] { bare.run(); });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["bare_ms"] = timing.secondMs();
    state.counters["block_over_bare"] = timing.firstOverSecond();
    state.counters["block_over_bare_cpu"] = timing.firstOverSecondCpu();  // the thread's processor times
}

void BM_GlassesBlock(benchmark::State& state) {
    Context config;
    config["unit_type"] = std::string("GLASSES_ESTIMATOR");
    config["modification"] = std::string("anyglasses");
    pairedWithBare(state, config, callerContext(), weights("glasses/fp16_model.tflite"));
}

void BM_PoseBlock(benchmark::State& state) {
    const cv::Mat group = detector_test::photo("group_photo.jpg");
    cv::Mat rgb;
    cv::cvtColor(group, rgb, cv::COLOR_BGR2RGB);
    Context caller;
    qel::data::cvMatToBsm(caller["image"], rgb, true);
    const cv::Rect box = detection_test::groupPhotoBodies()[0].bodies[1];
    Context body;
    body["id"] = 0LL;
    for (const double v : {double(box.x) / rgb.cols, double(box.y) / rgb.rows, double(box.br().x) / rgb.cols,
                           double(box.br().y) / rgb.rows})
        body["bbox"].push_back(Context(v));
    caller["objects"].push_back(body);
    Context config;
    config["unit_type"] = std::string("HUMAN_POSE_ESTIMATOR");
    config["modification"] = std::string("heavy");
    pairedWithBare(state, config, caller, VULTEX_POSE_MODEL);
}

BENCHMARK(BM_AgeBlock)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenderBlock)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskBlock)->Iterations(bench_once::iterations(100))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmotionBlock)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EyeOpennessBlock)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityBlock)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgeCRoute)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CropAndTensor)->Arg(62)->Arg(112)->Iterations(bench_once::iterations(2000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlassesBlock)->Iterations(bench_once::iterations(300))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoseBlock)->Iterations(bench_once::iterations(20))->Unit(benchmark::kMillisecond);

}  // namespace estimation_blocks_bench
