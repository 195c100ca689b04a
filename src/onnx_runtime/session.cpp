/*
 * Loads an ONNX model from memory and runs it, on the kernel plan if one can be built and
 * otherwise through OpenCV's dnn. The constructor makes that choice once, and run() follows it
 * after matching the caller's names and values to the model's declarations. Both paths hold the
 * session's run lock while they execute. The OpenCV path also goes through a process-wide gate,
 * since sessions share OpenCV's thread count. Errors found here are thrown as Failure.
 */
#include "onnx_runtime/session.h"

#include "onnx_runtime/status.h"
#include "onnx_runtime/tensor.h"
#include "utils/never_destroyed.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using ort_runtime::Failure;
using ort_runtime::TensorDescription;

// Returns a reference to the element inside the list, not to a copy: run() subtracts the vector's
// data pointer from its address to get the index.
const TensorDescription& findByName(const std::vector<TensorDescription>& list, const char* name,
                                    const char* what) {
    ort_runtime::requireArgument(name, what);
    for (const auto& entry : list)
        if (entry.name == name) return entry;
    throw Failure(ORT_INVALID_ARGUMENT, std::string("the model has no ") + what + " named '" + name + "'");
}

// The fed value must have the declared element type, rank and fixed dimensions.
void checkFed(const TensorDescription& declared, const OrtValue& value) {
    const auto& expected = declared.type.tensor;
    if (value.info.type != expected.type)
        throw Failure(ORT_INVALID_ARGUMENT, "input '" + declared.name + "' has the wrong element type");
    // Comparing ranks first keeps the loop's indexing in range. A negative declared dimension
    // accepts any size, so {-1, 3} takes {8, 3} but not {8, 4}.
    bool fits = value.info.dims.size() == expected.dims.size();
    for (std::size_t i = 0; fits && i < expected.dims.size(); ++i)
        fits = expected.dims[i] < 0 || expected.dims[i] == value.info.dims[i];
    if (!fits) throw Failure(ORT_INVALID_ARGUMENT, "input '" + declared.name + "' has the wrong shape");
}

// The declared shape when it is fixed and matches the blob, else the blob's own shape.
std::vector<std::int64_t> outputDims(const TensorDescription& declared, const cv::Mat& blob) {
    std::vector<std::int64_t> dims = declared.type.tensor.dims;
    std::size_t count = 1;
    // A negative dimension turns the count to 0 and it stays 0, so {-1, 3} falls through to the
    // blob's shape. Declared {2, 3} is kept for a blob of shape {6}, as both hold 6 elements. An
    // empty list leaves the count at 1, so a scalar output keeps rank 0 for a one-element blob.
    for (std::int64_t d : dims) count = d < 0 ? 0 : count * static_cast<std::size_t>(d);
    if (count == blob.total() && count != 0) return dims;
    dims.clear();
    for (int i = 0; i < blob.dims; ++i) dims.push_back(blob.size[i]);
    return dims;
}

// The environment's verbose level (the lowest).
constexpr int kVerboseLogLevel = 0;

void logVerbose(const OrtEnv& env, const std::string& message) {
    if (env.log_level <= kVerboseLogLevel) std::fprintf(stderr, "[%s verbose] %s\n", env.log_id.c_str(), message.c_str());
}

// OpenCV's thread count is one setting of the process: a run that needs another count than the
// runs in progress waits for them to end. When the last run ends the count the process had is
// restored. A count of 0 leaves OpenCV as it is.
class OpenCvThreads {
public:
    static OpenCvThreads& instance() {
        static const qel::utils::NeverDestroyed<OpenCvThreads> threads;
        return *threads;
    }

    void enter(int count) {
        if (count <= 0) return;
        std::unique_lock<std::mutex> lock(lock_);
        // With runs on 4 threads in progress, another asking for 4 joins at once, while one asking
        // for 2 sleeps until active_ is back to 0.
        changed_.wait(lock, [&] { return active_ == 0 || current_ == count; });
        // Only the first run of a group saves and sets the count; a later one would save the
        // group's own count as the value to restore.
        if (active_ == 0) {
            restore_ = cv::getNumThreads();
            cv::setNumThreads(count);
            current_ = count;
        }
        ++active_;
    }

    // Must be called once for each enter() that returned, with the same count, so that the calls
    // skipped for 0 match on both sides.
    void leave(int count) {
        if (count <= 0) return;
        std::lock_guard<std::mutex> lock(lock_);
        if (--active_ == 0) {
            cv::setNumThreads(restore_);
            current_ = 0;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Runs between enter() and leave() with a positive count.
    int active_ = 0;
    int current_ = 0;
    // Valid only while active_ is above 0.
    int restore_ = 0;
};

// The plan's threads: the option's count, all cores for 0 (the default).
int planThreads(int intra_op_threads) {
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
    return intra_op_threads > 0 ? intra_op_threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

OrtSession::~OrtSession() = default;

OrtSession::OrtSession(const void* bytes, std::size_t length, const OrtSessionOptions& session_options, const OrtEnv& env)
    : options(session_options) {
    ort_runtime::ReadModel read = ort_runtime::readModel(bytes, length);
    model = std::move(read.description);
    // Non-tensor inputs and outputs are refused here because run() reads type.tensor of the
    // declarations without checking again.
    for (const auto& input : model.inputs)
        if (!input.type.is_tensor) throw Failure(ORT_NOT_SUPPORTED, "input '" + input.name + "' is not a tensor");
    for (const auto& output : model.outputs)
        if (!output.type.is_tensor) throw Failure(ORT_NOT_SUPPORTED, "output '" + output.name + "' is not a tensor");
    std::string why_not;
    plan_ = ort_runtime::KernelPlan::build(read.model, planThreads(options.intra_op_threads), &why_not);
    if (plan_) {
        logVerbose(env, "the graph runs on the engine's kernels with " + std::to_string(plan_->threads()) + " threads");
        return;
    }
    logVerbose(env, "the graph runs on OpenCV's dnn: " + why_not);
    try {
        // Non-empty adapted bytes replace the caller's model bytes for OpenCV's importer.
        net_ = read.adapted_bytes.empty()
                   ? cv::dnn::readNetFromONNX(static_cast<const char*>(bytes), length)
                   : cv::dnn::readNetFromONNX(read.adapted_bytes.data(), read.adapted_bytes.size());
    } catch (const cv::Exception& e) {
        throw Failure(ORT_NOT_SUPPORTED, std::string("the model cannot be executed: ") + e.what());
    }
    if (net_.empty()) throw Failure(ORT_NOT_SUPPORTED, "the model cannot be executed");
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net_.enableFusion(options.optimization_level != ORT_OPTIMIZATION_NONE);
}

void OrtSession::run(const char* const* input_names, const OrtValue* const* inputs, std::size_t input_count,
                     const char* const* output_names, std::size_t output_count, OrtValue** outputs, int threads) {
    if (input_count != model.inputs.size())
        throw Failure(ORT_INVALID_ARGUMENT, "the model takes " + std::to_string(model.inputs.size()) + " inputs");
    if (output_count == 0) throw Failure(ORT_INVALID_ARGUMENT, "no output requested");
    ort_runtime::requireArgument(input_names, "input names");
    ort_runtime::requireArgument(inputs, "inputs");
    ort_runtime::requireArgument(output_names, "output names");
    ort_runtime::requireArgument(outputs, "outputs");

    // Inputs may be fed in any order; this list puts them in the model's order. As the count
    // equals the model's and a repeated name is refused, no slot is left null after the loop.
    std::vector<const OrtValue*> ordered(model.inputs.size(), nullptr);
    for (std::size_t i = 0; i < input_count; ++i) {
        const TensorDescription& declared = findByName(model.inputs, input_names[i], "input");
        ort_runtime::requireArgument(inputs[i], "input value");
        const std::size_t index = static_cast<std::size_t>(&declared - model.inputs.data());
        if (ordered[index]) throw Failure(ORT_INVALID_ARGUMENT, "input '" + declared.name + "' fed twice");
        checkFed(declared, *inputs[i]);
        ordered[index] = inputs[i];
    }
    std::vector<const TensorDescription*> wanted;
    for (std::size_t i = 0; i < output_count; ++i) wanted.push_back(&findByName(model.outputs, output_names[i], "output"));

    if (plan_) {
        std::vector<std::size_t> indices;
        for (const TensorDescription* w : wanted) indices.push_back(static_cast<std::size_t>(w - model.outputs.data()));
        std::lock_guard<std::mutex> lock(run_lock_);
        plan_->run(ordered, indices, outputs, threads);
        return;
    }

    std::vector<std::pair<std::string, cv::Mat>> blobs;
    for (std::size_t i = 0; i < ordered.size(); ++i) blobs.emplace_back(model.inputs[i].name, ort_runtime::toFloatBlob(*ordered[i]));
    std::vector<cv::String> layer_names;
    for (const TensorDescription* w : wanted) layer_names.push_back(w->name);

    std::vector<cv::Mat> results;
    {
        // When both counts are set the smaller wins: 8 asked with an option of 4 gives 4. When one
        // is 0 the other is used, and two zeros leave OpenCV's setting alone.
        const int count = threads > 0 && options.intra_op_threads > 0 ? std::min(threads, options.intra_op_threads)
                                                                       : std::max(threads, options.intra_op_threads);
        // The network keeps its inputs between setInput() and forward(), so the lock spans both to
        // stop another run from replacing them.
        std::lock_guard<std::mutex> lock(run_lock_);
        OpenCvThreads::instance().enter(count);
        // Built only after enter() has returned, so leave() is never called without it, yet still
        // runs if setInput() or forward() throws. It is destroyed before the run lock is released.
        struct Leave {
            int count;
            ~Leave() { OpenCvThreads::instance().leave(count); }
        } leave{count};
        for (const auto& fed : blobs) net_.setInput(fed.second, fed.first);
        net_.forward(results, layer_names);
    }
    if (results.size() != output_count) throw Failure(ORT_RUNTIME_ERROR, "the network returned too few outputs");

    std::vector<std::unique_ptr<OrtValue>> made;
    for (std::size_t i = 0; i < output_count; ++i) {
        // A blob with gaps between its rows is copied into one packed block before conversion.
        cv::Mat blob = results[i].isContinuous() ? results[i] : results[i].clone();
        if (blob.type() != CV_32F) blob.convertTo(blob, CV_32F);
        made.emplace_back(ort_runtime::fromFloatBlob(blob, wanted[i]->type.tensor.type, outputDims(*wanted[i], blob)));
    }
    // Ownership passes to the caller only once every output is converted. If a conversion throws,
    // the values made so far are freed and the caller's array is untouched.
    for (std::size_t i = 0; i < output_count; ++i) outputs[i] = made[i].release();
}
