/*
 * Turns the raw float outputs of the liveness models into the "liveness" record of a face object,
 * and runs the two blocks built on those records. Decoding cuts the outputs from one buffer,
 * refuses short or non-finite scores, takes softmaxes and combines them into a confidence. The
 * single-model block checks the face count and leaves the rest to its base class. The ensemble
 * runs two stages in turn on the same Context, each leaving its score in "liveness", and keeps the
 * smaller score.
 */
#include "liveness/blocks/pad_estimation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

const std::array<std::string, 6>& attackTypeNames() {
    // Built once, on the first call. The order is the class order of the model's scores:
    // attackRecord uses the same index for a score and its name.
    static const qel::utils::NeverDestroyed<const std::array<std::string, 6>> names(
        std::array<std::string, 6>{"none", "replay", "photo", "regions", "2d_mask", "3d_mask"});
    return *names;
}

namespace pad_details {
namespace {

// The model's outputs cut out of the buffer one after the other; at least `count` outputs, the
// first with a batch of one.
std::vector<std::vector<float>> cutOutputs(const inference::ByteBuffer& output, const inference::Shapes& shapes,
                                           std::size_t count) {
    QEL_ASSERT_EXPLAINED_NOEXPR(shapes.size() >= count, kPadShortOutputCode,
                                "the model gives " + std::to_string(shapes.size()) + " outputs, the block reads " +
                                    std::to_string(count),
                                "");
    // Reading shapes[0] relies on the count check above, as both callers ask for at least one
    // output. The products below start at the second extent, so the batch never enters an output's
    // length.
    if (shapes[0].empty() || shapes[0][0] != 1)
        utils::rassert::failWithText("batch output not supported yet", kPadOutputBatchCode);
    std::vector<std::vector<float>> outputs;
    std::size_t offset = 0;
    for (std::size_t t = 0; t < count; ++t) {
        // Shapes {1, 6} and {1, 3} give 6 and 3 floats, so the second output starts at offset 6. A
        // shape with no extent after the first counts as one float.
        std::size_t floats = 1;
        for (std::size_t i = 1; i < shapes[t].size(); ++i) {
            // Checked before the cast, which would turn -1 into a huge unsigned length. A zero
            // extent passes and gives an empty output, which the callers' minimum counts refuse.
            QEL_ASSERT_EXPLAINED_NOEXPR(shapes[t][i] >= 0, kPadShortOutputCode, "the model has a negative extent", "");
            floats *= static_cast<std::size_t>(shapes[t][i]);
        }
        // The cast comes before the addition, so the offset counts floats, not bytes.
        const auto* values = reinterpret_cast<const float*>(output.get()) + offset;
        outputs.emplace_back(values, values + floats);
        offset += floats;
    }
    return outputs;
}

// The first output's scores: its first n values, n the second entry of its shape.
std::vector<float> firstScores(const std::vector<float>& first, const std::vector<long long>& shape, std::size_t least) {
    // A shape without a positive second entry gives 0, which the check below refuses because the
    // callers ask for six.
    const std::size_t n = shape.size() > 1 && shape[1] > 0 ? static_cast<std::size_t>(shape[1]) : 0;
    QEL_ASSERT_EXPLAINED_NOEXPR(n >= least && n <= first.size(), kPadShortOutputCode,
                                "the model's first output has " + std::to_string(n) + " scores, the block reads " +
                                    std::to_string(least),
                                "");
    // Scores beyond the ones read stay in: with 8 classes the softmax spreads over all 8, though
    // only the first six are used.
    return {first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The softmax of scores that must all be finite numbers (a NaN would read as any verdict).
std::vector<double> finiteSoftmax(const std::vector<float>& scores) {
    for (const float v : scores) estimation_details::finiteScore(v);
    return softmax(scores);
}

}  // namespace

Context attackRecord(const inference::ByteBuffer& output, const inference::Shapes& shapes, float threshold) {
    if (!output) return Context();
    const std::vector<std::vector<float>> outputs = cutOutputs(output, shapes, 2);
    const std::vector<double> p = finiteSoftmax(firstScores(outputs[0], shapes[0], 6));
    QEL_ASSERT_EXPLAINED_NOEXPR(outputs[1].size() >= 3, kPadShortOutputCode,
                                "the model's second output has fewer than 3 scores", "");
    const std::vector<double> q = finiteSoftmax(outputs[1]);
    // "none" needs both heads to agree, while either head can raise "replay" or "photo". With p =
    // {0.7, 0.1, 0.1, 0.05, 0.03, 0.02} and q = {0.4, 0.5, 0.1} the scores are {0.4, 0.5, 0.1,
    // 0.05, 0.03, 0.02}; they need not add up to 1.
    const double scores[6] = {std::min(p[0], q[0]), std::max(p[1], q[1]), std::max(p[2], q[2]), p[3], p[4], p[5]};
    std::size_t best = 0;
    double best_value = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
        if (scores[i] > best_value) {
            best = i;
            best_value = scores[i];
        }
    Context record;
    record["confidence"] = scores[0];
    // The verdict looks at "none" alone, not at the winning class: the scores above with a
    // threshold of 0.3 give "REAL" beside the attack type "replay". A score equal to the threshold
    // is "FAKE".
    record["value"] = std::string(scores[0] > static_cast<double>(threshold) ? "REAL" : "FAKE");
    for (std::size_t i = 0; i < 6; ++i) record["attack_type_scores"][attackTypeNames()[i]] = scores[i];
    record["attack_type"] = attackTypeNames()[best];
    return record;
}

double liveScoreOf2D(const inference::ByteBuffer& output, const inference::Shapes& shapes) {
    const std::vector<std::vector<float>> outputs = cutOutputs(output, shapes, 1);
    const std::vector<double> p = finiteSoftmax(firstScores(outputs[0], shapes[0], 6));
    // Probabilities 0.1, 0.2 and 0.05 for classes 3 to 5 give 0.8. The other classes count only
    // through their share of the softmax.
    return 1 - std::max({p[3], p[4], p[5]});
}

void placeLiveness(Context& ctx, Context record) {
    // The record is moved out, so only one call of the lambda can deliver it; the count of one
    // goes with that.
    placeResults(ctx, 1, [&](Context& object, std::size_t) { object["liveness"] = std::move(record); });
}

}  // namespace pad_details

// ----------------------------------------------------------------------------------------------

namespace {
// Refuses a Context whose "objects" (none: no object) hold another number of faces than one.
void requireOneFace(const Context& ctx) {
    std::size_t faces = 0;
    if (ctx.contains("objects"))
        for (const Context& object : ctx.at("objects")) faces += isFaceObject(object) ? 1 : 0;
    if (faces != 1) utils::rassert::failWithText("The number of objects to process should be one", kOneObjectCode);
}
}  // namespace

PadEstimationModule::PadEstimationModule(const Context& config) : BaseEstimationModule(config) {
    modelVersion = static_cast<std::int32_t>(config.getRetypedOrDefault<long long>("model_version", 1));
    innerBlock = std::make_unique<PadEstimationInference<PadEstimationModule, TypeCrop(3)>>(config);
}

// Takes ownership of the inner block; "model_version" is not read here.
PadEstimationModule::PadEstimationModule(const Context& config, std::unique_ptr<ProcessingBlock> inner)
    : BaseEstimationModule(config) {
    innerBlock = std::move(inner);
}

PadEstimationModule::~PadEstimationModule() = default;

inference::ModelKeyProvider PadEstimationModule::modelKeyProvider() {
    return inference::tableKeyProvider("liveness_attack");
}

void PadEstimationModule::process(Context& ctx) {
    // Without "objects" the count would be 0 and the image refused, yet a bare image is valid
    // input here.
    if (ctx.contains("objects")) requireOneFace(ctx);
    BaseEstimationModule::process(ctx);
}

LivenessEnsembleModule::LivenessEnsembleModule(const Context& config)
    : confidenceThreshold(config.getRetypedOrDefault<double>("confidence_threshold", 0.5)) {
    // The stages' configurations differ only in "model_path"; a "confidence_threshold" given by
    // the caller reaches both.
    Context first = config;
    first["model_path"] = config.at("model_path_part_1");
    Context second = config;
    second["model_path"] = config.at("model_path_part_2");
    firstStage = std::make_unique<PadEstimationInference<LivenessEnsembleModule, TypeCrop(3)>>(first);
    secondStage = std::make_unique<Liveness2DEstimationInference<LivenessEnsembleModule, TypeCrop(4)>>(second);
}

LivenessEnsembleModule::LivenessEnsembleModule(std::unique_ptr<ProcessingBlock> first,
                                               std::unique_ptr<ProcessingBlock> second, double confidence_threshold)
    : firstStage(std::move(first)), secondStage(std::move(second)), confidenceThreshold(confidence_threshold) {}

LivenessEnsembleModule::~LivenessEnsembleModule() = default;

inference::ModelKeyProvider LivenessEnsembleModule::modelKeyProvider() {
    return inference::tableKeyProvider("liveness_ensemble");
}

void LivenessEnsembleModule::process(Context& caller) {
    requireOneFace(caller);
    keepOnFailure(caller, [&](Context& ctx) {
        forEachFace(ctx, [&] {
            const std::int64_t face = ctx.at("objects@current_id").get<std::int32_t>();
            const auto score = [&] {
                return estimation_details::finiteScore(ctx.at("objects").at(face).at("liveness").at("confidence").get<double>());
            };
            firstStage->process(ctx);
            // Must be read before the second stage runs, because that stage replaces the whole
            // "liveness" record.
            const double first = score();
            secondStage->process(ctx);
            // Scores of 0.9 and 0.35 fuse to 0.35, "FAKE" at the default threshold of 0.5: either
            // model alone can reject a face.
            const double fused = std::min(first, score());
            Context& liveness = ctx["objects"][face]["liveness"];
            liveness["confidence"] = fused;
            liveness["value"] = std::string(fused > confidenceThreshold ? "REAL" : "FAKE");
        });
    });
}

}  // namespace qel::modules
