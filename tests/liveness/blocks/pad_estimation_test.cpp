// The presentation-attack and liveness ensemble blocks on sessions of set outputs, and their
// factory rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "modules/functions/module_functions.h"
#include "liveness/blocks/pad_estimation.h"
#include "block_factory/block_registry.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using namespace qel::modules;

// A session of one input and set outputs (one list of all outputs' values per run, the last
// again when they run out); it keeps the input of every run.
class HeadsSession : public qel::inference::InferenceSession {
public:
    // Declares one input of 1 x 3 x side x side and one output shape per head. The shapes and the
    // values in runs are independent, so a test can declare heads that the block must refuse.
    HeadsSession(std::vector<std::vector<long long>> outputs, std::vector<std::vector<float>> runs, long long side = 8)
        : InferenceSession({{1, 3, side, side}}, {false}, std::move(outputs)), _runs(std::move(runs)) {}

    // Records the input first and then picks the output, so given.size() is already the number of
    // this run, counted from 1.
    qel::inference::ByteBuffer infer(const std::vector<void*>& inputs) override {
        // The raw pointer carries no length, so the count comes from the declared shape: 3 * 8 * 8
        // = 192 values for side 8.
        const std::size_t count = std::size_t(3 * _inputs[0][2] * _inputs[0][3]);
        const auto* values = static_cast<const float*>(inputs.at(0));
        given.emplace_back(values, values + count);
        // With one list, run 1 takes index min(0, 0) and run 2 takes min(1, 0) = 0, the same list
        // again. With no lists at all, at() throws.
        const std::vector<float>& out = _runs.at(std::min(given.size() - 1, _runs.size() - 1));
        // The heads' values lie back to back in one buffer: six and three floats make 36 bytes.
        // Its size follows the list, not the declared shapes.
        auto bytes = qel::inference::allocateBytes(out.size() * sizeof(float));
        std::memcpy(bytes.get(), out.data(), out.size() * sizeof(float));
        return bytes;
    }

    // Holds one entry per run, so an empty vector shows that the model was not run.
    std::vector<std::vector<float>> given;

private:
    std::vector<std::vector<float>> _runs;
};

using PadInference = PadEstimationInference<PadEstimationModule, TypeCrop(3)>;
using Ensemble2D = Liveness2DEstimationInference<LivenessEnsembleModule, TypeCrop(4)>;

// The values are those of both heads in a row, the six of the first and then those of the second,
// nine for the default shapes.
std::shared_ptr<HeadsSession> padSession(std::vector<float> values, std::vector<long long> second = {1, 3}) {
    return std::make_shared<HeadsSession>(std::vector<std::vector<long long>>{{1, 6}, std::move(second)},
                                          std::vector<std::vector<float>>{std::move(values)});
}

// The session is shared, so the caller can still read what it was given after the block has taken
// it. The same config goes to the inference and to the module around it.
std::unique_ptr<PadEstimationModule> padBlock(std::shared_ptr<HeadsSession> session, double threshold = 0.5) {
    Context config;
    config["confidence_threshold"] = threshold;
    return std::make_unique<PadEstimationModule>(
        config, std::make_unique<PadInference>(std::make_shared<qel::inference::ProcessingServer>(session), config));
}

// Leaves "objects" out altogether, which is not the same to the blocks as an empty array. Tests
// that need a face add it themselves.
Context imageContext(const cv::Mat& image) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    return ctx;
}

// Seeded anew on each call, so two calls of one type give identical pixels. Several tests rely on
// this when they compare runs on separately made images.
cv::Mat noise(int type = CV_8UC3) {
    cv::Mat image(24, 32, type);
    cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Logits whose softmax is the given probabilities (they sum to 1).
std::vector<float> logitsOf(std::vector<double> probabilities) {
    // The exponent of log(p) is p, and the sum is 1, so softmax returns p up to float rounding.
    // Each p must be above zero, since log(0) is minus infinity.
    std::vector<float> logits;
    for (const double p : probabilities) logits.push_back(static_cast<float>(std::log(p)));
    return logits;
}

TEST(PresentationAttackBlock, FusionOfTheTwoHeadsAndTheVerdict) {
    const struct {
        // p holds the six probabilities of the first head and q the three of the second. The
        // entries of q belong to the first three names: none, replay and photo.
        std::vector<double> p, q;
        const char* attack_type;
    } cases[] = {
        // none: min; replay and photo: max; the first highest names the type.
        {{0.6, 0.1, 0.1, 0.1, 0.05, 0.05}, {0.7, 0.2, 0.1}, "none"},
        {{0.2, 0.1, 0.1, 0.5, 0.05, 0.05}, {0.7, 0.2, 0.1}, "regions"},
        {{0.3, 0.1, 0.2, 0.2, 0.1, 0.1}, {0.3, 0.4, 0.3}, "replay"},
        // replay and photo tie highest: the earlier in the list.
        {{0.1, 0.4, 0.4, 0.05, 0.03, 0.02}, {0.2, 0.4, 0.4}, "replay"},
    };
    for (const auto& c : cases) {
        // Both heads' logits go into one list in output order, as the session hands them out in
        // one buffer.
        std::vector<float> values = logitsOf(c.p);
        for (const float v : logitsOf(c.q)) values.push_back(v);
        // The expected scores are computed from the float logits with the block's own softmax, not
        // taken from the table. The float rounding is then the same on both sides, and the doubles
        // can be compared exactly.
        const std::vector<double> p = softmax(std::vector<float>(values.begin(), values.begin() + 6));
        const std::vector<double> q = softmax(std::vector<float>(values.begin() + 6, values.end()));
        // In the third case none is min(0.3, 0.3) = 0.3, replay max(0.1, 0.4) = 0.4 and photo
        // max(0.2, 0.3) = 0.3. Replay wins although the first head alone favors none. The last
        // three types come from the first head unchanged.
        const double expected[6] = {std::min(p[0], q[0]), std::max(p[1], q[1]), std::max(p[2], q[2]), p[3], p[4], p[5]};
        // The threshold equal to the live score gives "FAKE"; just below it, "REAL".
        for (const bool equal : {true, false}) {
            // nextafter towards zero gives the next smaller float, which lies below the double
            // score however that score was rounded.
            const float threshold = equal ? static_cast<float>(expected[0]) : std::nextafter(static_cast<float>(expected[0]), 0.f);
            Context ctx = imageContext(noise());
            padBlock(padSession(values), threshold)->process(ctx);
            // The image came without "objects", so the block made this one itself, with id 0 and
            // class "face".
            ASSERT_EQ(ctx.at("objects").size(), 1u);
            const Context& object = ctx.at("objects").at(0);
            EXPECT_EQ(object.at("id").get<long long>(), 0);
            EXPECT_EQ(object.at("class").get<std::string>(), "face");
            const Context& record = object.at("liveness");
            EXPECT_EQ(record.at("confidence").get<double>(), expected[0]);
            // Rounding the score to float can put the threshold a little below the double score.
            // The verdict is therefore worked out by comparing the two, not taken from equal.
            const bool real = expected[0] > static_cast<double>(threshold);
            EXPECT_EQ(record.at("value").get<std::string>(), real ? "REAL" : "FAKE") << equal;
            EXPECT_EQ(record.at("attack_type").get<std::string>(), c.attack_type);
            // The expected values stand in the order of attackTypeNames(), so a change of that
            // order has to be made in both places.
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(record.at("attack_type_scores").at(attackTypeNames()[std::size_t(i)]).get<double>(), expected[i]);
            // The live score is kept twice, as the confidence and under "none", and the two must
            // agree.
            EXPECT_EQ(record.at("attack_type_scores").at("none").get<double>(), record.at("confidence").get<double>());
        }
    }
}

TEST(PresentationAttackBlock, OneObjectAtMostAndTheWholeImage) {
    // Zero logits are enough here, since these checks look at the model's input and at the
    // object's members, not at the scores.
    const std::vector<float> values(9, 0.f);
    // An empty array is refused just as two objects are, while an image without the key is
    // accepted further down.
    for (const int count : {0, 2}) {
        Context ctx = imageContext(noise());
        ctx["objects"] = Context::createArray();
        for (int i = 0; i < count; ++i) ctx["objects"].push_back(Context::fromJsonString(R"({"id": 5})"));
        auto session = padSession(values);
        // Compares the whole error, code and message, so rewording the message breaks this test.
        EXPECT_EQ(vultex_test::errorOf([&] { padBlock(session)->process(ctx); }),
                  (vultex_test::EngineError{kOneObjectCode, "Assertion failed (The number of objects to process should be "
                                                            "one), error code: 0xd590b2aa."}));
        // The refusal comes before inference, so the model has seen nothing.
        EXPECT_TRUE(session->given.empty());
        for (int i = 0; i < count; ++i) EXPECT_FALSE(ctx.at("objects").at(i).contains("liveness"));
    }
    // One object: its box and key points do not matter, the record replaces its "liveness".
    auto session = padSession(values);
    Context ctx = imageContext(noise());
    // The box covers a small corner of the image. If the block cropped to it, the input would
    // differ from that of the plain image below.
    ctx["objects"] = Context::fromJsonString(R"([{"id": 5, "bbox": [0.1, 0.1, 0.2, 0.2], "liveness": {"old": 1}}])");
    padBlock(session)->process(ctx);
    const Context& liveness = ctx.at("objects").at(0).at("liveness");
    // The record is replaced as a whole, so members from an earlier result don't survive beside
    // the new ones.
    EXPECT_FALSE(liveness.contains("old"));
    EXPECT_FALSE(ctx.contains("objects@current_id"));
    auto whole = padSession(values);
    Context plain = imageContext(noise());
    padBlock(whole)->process(plain);
    // Both images come from noise() and have equal pixels, so the inputs must match value for
    // value.
    EXPECT_EQ(session->given.at(0), whole->given.at(0));
    // A gray image gives what its BGR copy gives.
    cv::Mat gray = noise(CV_8UC1), bgr;
    // GRAY2BGR repeats the gray value in all three channels, which is the form the block has to
    // reach from one channel.
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    auto from_gray = padSession(values), from_bgr = padSession(values);
    Context gray_ctx = imageContext(gray), bgr_ctx = imageContext(bgr);
    padBlock(from_gray)->process(gray_ctx);
    padBlock(from_bgr)->process(bgr_ctx);
    EXPECT_EQ(from_gray->given.at(0), from_bgr->given.at(0));
}

// The block reads 0 to 1 from a float image: the picture of 0 to 1 gives the model what its 8-bit
// form gives (within one level, 1 / 255 / 0.225, of the 8-bit resize's rounding), the picture of
// 0 to 255 levels is refused by name before the model runs.
TEST(PresentationAttackBlock, FloatImagesAreReadAsZeroToOne) {
    const std::vector<float> values(9, 0.f);
    cv::Mat unit, levels;
    // Level 255 becomes 1.0. The other conversion changes the type alone and keeps values up to
    // 255.
    noise().convertTo(unit, CV_32F, 1.0 / 255);
    noise().convertTo(levels, CV_32F);
    auto eight = padSession(values), floats = padSession(values), refused = padSession(values);
    Context eight_ctx = imageContext(noise()), unit_ctx = imageContext(unit), levels_ctx = imageContext(levels);
    padBlock(eight)->process(eight_ctx);
    padBlock(floats)->process(unit_ctx);
    // Equal sizes are required first, because the loop indexes both vectors by the length of one.
    ASSERT_EQ(eight->given.at(0).size(), floats->given.at(0).size());
    for (std::size_t i = 0; i < eight->given[0].size(); ++i)
        ASSERT_NEAR(eight->given[0][i], floats->given[0][i], 1 / 255.0 / 0.225) << i;
    // Taken before the run, so the comparison at the end shows that the refused context is
    // unchanged.
    const Context before = levels_ctx;
    const vultex_test::EngineError error = vultex_test::errorOf([&] { padBlock(refused)->process(levels_ctx); });
    EXPECT_EQ(error.code, kImageOutOfRangeCode);
    EXPECT_NE(error.message.find("far outside 0 to 1,"), std::string::npos) << error.message;
    EXPECT_TRUE(refused->given.empty());
    EXPECT_TRUE(levels_ctx.compare(before));
}

TEST(PresentationAttackBlock, ShortOutputsRefusedBeforeAnythingIsWritten) {
    const struct {
        // The shapes are, in order, a first head of five, a second head of two, a missing second
        // head and a first head with a batch of two.
        std::vector<std::vector<long long>> shapes;
        std::uint32_t code;
    } cases[] = {
        {{{1, 5}, {1, 3}}, kPadShortOutputCode},
        {{{1, 6}, {1, 2}}, kPadShortOutputCode},
        {{{1, 6}}, kPadShortOutputCode},
        {{{2, 6}, {1, 3}}, kPadOutputBatchCode},
    };
    for (const auto& c : cases) {
        // Twenty values are more than any of these shapes needs, the largest being 2 * 6 + 3 = 15.
        // The refusal must therefore come from the declared shapes, not from a short buffer.
        auto session = std::make_shared<HeadsSession>(c.shapes, std::vector<std::vector<float>>{std::vector<float>(20, 0.f)});
        Context ctx = imageContext(noise());
        // The object is there beforehand, so the check below can show that a refusal leaves no
        // record on it.
        ctx["objects"] = Context::fromJsonString(R"([{"id": 5}])");
        EXPECT_EQ(vultex_test::errorOf([&] { padBlock(session)->process(ctx); }).code, c.code);
        EXPECT_FALSE(ctx.at("objects").at(0).contains("liveness"));
    }
}

// A model file of two linear heads over the 2 x 2 planes: the block reads both, as the heads'
// values on the input it gave (kept by a session of set outputs on the same image) decode.
TEST(PresentationAttackBlock, ModelFileOfTwoHeads) {
    // An input of 3 x 2 x 2 has 12 values, so each output of a head has 12 weights: 72 for the
    // first head and 36 for the second.
    std::vector<float> first(6 * 12), second(3 * 12);
    // Both heads draw from one seeded generator, the first before the second. Changing the order
    // of the two loops changes the weights.
    cv::RNG rng(6);
    for (float& w : first) w = rng.uniform(-1.f, 1.f);
    for (float& w : second) w = rng.uniform(-1.f, 1.f);
    const std::string key(16, '\x3c');
    // The heads are listed with six outputs first and three second, the order in which the block
    // reads them.
    const std::string path = test_support::writeModelFile(test_support::enciphered(
        test_support::onnxLinearHeadsNetwork({1, 3, 2, 2}, {{6, first}, {3, second}}), key));
    Context config;
    config["model_path"] = path;
    config["key_len"] = static_cast<long long>(key.size());
    config["key_data"] = key;
    PadEstimationModule block(config);
    // The file goes away before the first run, so the block must have loaded the model when it was
    // constructed.
    std::remove(path.c_str());
    Context ctx = imageContext(noise());
    block.process(ctx);

    // Side 2 gives this session the same input shape as the model file, so the recorded input has
    // the 12 values that the weights expect.
    auto kept = std::make_shared<HeadsSession>(std::vector<std::vector<long long>>{{1, 6}, {1, 3}},
                                               std::vector<std::vector<float>>{std::vector<float>(9, 0.f)}, 2);
    Context same = imageContext(noise());
    padBlock(kept)->process(same);
    const std::vector<float>& input = kept->given.at(0);
    // Repeats a linear head by hand: output r is the sum of weights[r * 12 + i] * input[i],
    // without an offset, followed by softmax.
    const auto head = [&](const std::vector<float>& weights, std::size_t rows) {
        std::vector<float> values(rows, 0.f);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t i = 0; i < input.size(); ++i) values[r] += weights[r * input.size() + i] * input[i];
        return softmax(values);
    };
    const std::vector<double> p = head(first, 6), q = head(second, 3);
    // The same fusion as for set outputs: the minimum for none, the maximum for the two types both
    // heads know, and the first head's value for the rest.
    const double expected[6] = {std::min(p[0], q[0]), std::max(p[1], q[1]), std::max(p[2], q[2]), p[3], p[4], p[5]};
    const Context& record = ctx.at("objects").at(0).at("liveness");
    // The sums are made in float, and their rounding can depend on the order of the additions,
    // hence a tolerance here and not equality.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(record.at("attack_type_scores").at(attackTypeNames()[std::size_t(i)]).get<double>(), expected[i], 1e-5)
            << attackTypeNames()[std::size_t(i)];
}

// An "fda" face with its five alignment points where a face has them.
Context fdaFace() {
    Context face;
    face["class"] = std::string("face");
    face["keypoints"]["fitter_type"] = std::string("fda");
    // The points start on a slanted line from (0.3, 0.3) to (0.7, 0.6), in fractions of the image.
    // Five of them are moved below.
    for (int i = 0; i < 21; ++i) {
        Context proj;
        proj.push_back(0.3 + 0.02 * i);
        proj.push_back(0.3 + 0.015 * i);
        face["keypoints"]["points"].push_back(Context::createObject({{"proj", proj}}));
    }
    const double five[5][2] = {{0.4, 0.4}, {0.6, 0.4}, {0.5, 0.5}, {0.42, 0.62}, {0.58, 0.62}};
    // Entry k names the point that takes five[k], so the two tables must keep the same order.
    // Point 7, for one, moves from (0.44, 0.405) to (0.4, 0.4).
    const int index[5] = {7, 10, 14, 17, 19};
    for (int k = 0; k < 5; ++k) {
        Context proj;
        proj.push_back(five[k][0]);
        proj.push_back(five[k][1]);
        face["keypoints"]["points"][index[k]]["proj"] = proj;
    }
    return face;
}

// Holds the sessions of both stages. They are shared with the blocks that make() builds, so a test
// can read their inputs afterwards.
struct EnsembleParts {
    std::shared_ptr<HeadsSession> first;
    std::shared_ptr<HeadsSession> second;
    std::unique_ptr<LivenessEnsembleModule> make(double threshold) const {
        Context config;
        // This threshold goes to the two stages and stays fixed. The one under test is handed to
        // the ensemble separately, as its last argument.
        config["confidence_threshold"] = 0.5;
        return std::make_unique<LivenessEnsembleModule>(
            std::make_unique<PadEstimationInference<LivenessEnsembleModule, TypeCrop(3)>>(
                std::make_shared<qel::inference::ProcessingServer>(first), config),
            std::make_unique<Ensemble2D>(std::make_shared<qel::inference::ProcessingServer>(second), config), threshold);
    }
};

// The output is as wide as the list, so a list of five declares a model that is one score short.
// Side 16 sets its input apart from the first stage's 8.
std::shared_ptr<HeadsSession> twoDSession(std::vector<double> probabilities) {
    return std::make_shared<HeadsSession>(std::vector<std::vector<long long>>{{1, static_cast<long long>(probabilities.size())}},
                                          std::vector<std::vector<float>>{logitsOf(probabilities)}, 16);
}

TEST(LivenessEnsembleBlock, MinimumOfTheTwoScores) {
    // A live first stage with a low second score gives the low score; and the other way round.
    std::vector<float> live = logitsOf({0.9, 0.02, 0.02, 0.02, 0.02, 0.02});
    // The first stage's two heads in one list. Both give 0.9 for live, so the minimum over the
    // heads is 0.9 too.
    for (const float v : logitsOf({0.9, 0.05, 0.05})) live.push_back(v);
    const struct {
        std::vector<double> second;
    } cases[] = {{{0.1, 0.1, 0.1, 0.5, 0.1, 0.1}}, {{0.9, 0.04, 0.03, 0.01, 0.01, 0.01}}};
    for (const auto& c : cases) {
        const std::vector<double> p = softmax(logitsOf(c.second));
        // The second score is one minus the highest of the last three probabilities, and the first
        // three don't enter it. The first case gives 1 - 0.5 = 0.5, although its first probability
        // is 0.1.
        const double second = 1 - std::max({p[3], p[4], p[5]});
        const std::vector<double> p1 = softmax(std::vector<float>(live.begin(), live.begin() + 6));
        const std::vector<double> q1 = softmax(std::vector<float>(live.begin() + 6, live.end()));
        const double first = std::min(p1[0], q1[0]);
        // The first case fuses to min(0.9, 0.5) = 0.5, decided by the second stage. The other
        // fuses to min(0.9, 0.99) = 0.9, decided by the first.
        const double fused = std::min(first, second);
        // The ensemble needs a score strictly above the threshold for "REAL". The threshold stays
        // a double here, so the equal case is exactly equal.
        for (const auto& [threshold, value] : std::vector<std::pair<double, std::string>>{
                 {fused, "FAKE"}, {std::nextafter(fused, 0.0), "REAL"}}) {
            EnsembleParts parts{padSession(live), twoDSession(c.second)};
            const auto block = parts.make(threshold);
            Context ctx = imageContext(noise());
            ctx["objects"].push_back(fdaFace());
            block->process(ctx);
            const Context& liveness = ctx.at("objects").at(0).at("liveness");
            EXPECT_EQ(liveness.at("confidence").get<double>(), fused);
            EXPECT_LE(fused, first);
            EXPECT_LE(fused, second);
            EXPECT_EQ(liveness.at("value").get<std::string>(), value);
            // The two members are the confidence and the value. The first stage's attack type
            // belongs to its own score and would not fit the fused one.
            EXPECT_EQ(liveness.size(), 2u);  // no attack type left
            EXPECT_FALSE(liveness.contains("attack_type"));
            EXPECT_FALSE(ctx.contains("objects@current_id"));
            // The same image and points give the same result again.
            Context again = imageContext(noise());
            again["objects"].push_back(fdaFace());
            // The same block runs a second time on a new context, which shows that nothing from
            // the first run changes the next.
            block->process(again);
            EXPECT_EQ(again.at("objects").at(0).at("liveness").at("confidence").get<double>(), fused);
        }
    }
}

TEST(LivenessEnsembleBlock, OneObjectAndShortSecondOutput) {
    const std::vector<float> values(9, 0.f);
    EnsembleParts parts{padSession(values), twoDSession({0.5, 0.1, 0.1, 0.1, 0.1, 0.1})};
    const auto block = parts.make(0.5);
    // The presentation-attack block makes an object for a bare image, but the ensemble refuses
    // one.
    Context none = imageContext(noise());
    EXPECT_EQ(vultex_test::errorOf([&] { block->process(none); }).code, kOneObjectCode);
    EXPECT_FALSE(none.contains("objects"));  // refused as it came
    Context two = imageContext(noise());
    two["objects"].push_back(fdaFace());
    two["objects"].push_back(fdaFace());
    EXPECT_EQ(vultex_test::errorOf([&] { block->process(two); }).code, kOneObjectCode);
    // Covers both refusals above, since they went through the same block: the first stage ran for
    // neither.
    EXPECT_TRUE(parts.first->given.empty());
    // A second model of fewer than six scores is refused.
    EnsembleParts short_parts{padSession(values), twoDSession({0.5, 0.2, 0.1, 0.1, 0.1})};
    // The face and the first stage are in order here, so the short output can only be the second
    // stage's.
    Context ctx = imageContext(noise());
    ctx["objects"].push_back(fdaFace());
    EXPECT_EQ(vultex_test::errorOf([&] { short_parts.make(0.5)->process(ctx); }).code, kPadShortOutputCode);
}

// A body is no face to judge: beside a face, the presentation-attack and ensemble blocks judge the
// face and leave the body as it came; alone, it is no face to judge and the run is refused.
TEST(LivenessEnsembleBlock, ABodyIsLeftAsItCame) {
    const std::vector<float> values(9, 0.f);
    // The key points stay those of a face, so the class alone makes the difference.
    Context body = fdaFace();
    body["class"] = std::string("body");
    Context lone = imageContext(noise());
    lone["objects"].push_back(body);
    const Context lone_before = lone;
    // Shared by the refused run and the later accepted one, so the check that it saw no input has
    // to stand before the loop.
    auto session = padSession(values);
    EnsembleParts parts{padSession(values), twoDSession({0.5, 0.1, 0.1, 0.1, 0.1, 0.1})};
    // The body doesn't count as an object to process, so the block finds none and reports the same
    // code as for an empty array.
    EXPECT_EQ(vultex_test::errorOf([&] { padBlock(session)->process(lone); }).code, kOneObjectCode);
    EXPECT_EQ(vultex_test::errorOf([&] { parts.make(0.5)->process(lone); }).code, kOneObjectCode);
    // One check for both blocks: the second was handed the context that the first had refused, and
    // it must still equal the copy.
    EXPECT_TRUE(lone.compare(lone_before));
    EXPECT_TRUE(session->given.empty());
    EXPECT_TRUE(parts.first->given.empty());
    for (const bool ensemble : {false, true}) {
        SCOPED_TRACE(ensemble ? "ensemble" : "presentation attack");
        Context ctx = imageContext(noise());
        // The body comes first, so a block that simply took objects[0] would judge the wrong one.
        ctx["objects"].push_back(body);
        ctx["objects"].push_back(fdaFace());
        if (ensemble)
            parts.make(0.5)->process(ctx);
        else
            padBlock(session)->process(ctx);
        // The whole object is compared, so an added "liveness" or any other changed member would
        // show.
        EXPECT_TRUE(ctx.at("objects").at(0).compare(body));
        EXPECT_TRUE(ctx.at("objects").at(1).contains("liveness"));
    }
}

// The factory's rows: per version the model generation and the threshold's default, a caller's
// threshold kept.
TEST(LivenessBlockRows, GenerationsAndThresholds) {
    // Finds a row by unit type and modification. The version is not part of the search, because
    // one row serves several versions and reads the version from the config. A missing row throws
    // with its name.
    const auto rowOf = [](const std::string& modification) -> const murn::vultex::zqu::BlockRow& {
        for (const auto& row : murn::vultex::zqu::blockRows())
            if (row.unit_type == "LIVENESS_ESTIMATOR" && row.modification == modification) return row;
        throw std::runtime_error("no row " + modification);
    };
    const struct {
        const char* modification;
        // version is the block's and model_version the generation the row must choose for it. The
        // two often differ: "2d" version 2 uses generation 1, and version 3 uses generation 4.
        long long version, model_version;
        double threshold;
    } rows[] = {{"2d", 2, 1, 0.81},          {"2d", 3, 4, 0.81},          {"2d", 4, 5, 0.94},
                {"2d_light", 1, 3, 0.55},    {"2d_light", 2, 2, 0.43},    {"2d_light", 3, 4, 0.86},
                {"2d_light", 4, 5, 0.87},    {"2d_ensemble", 1, 1, 0.69}, {"2d_ensemble", 2, 1, 0.81},
                {"2d_ensemble_light", 1, 1, 0.77}, {"2d_ensemble_light", 2, 1, 0.65},
                {"2d_ensemble_heavy", 1, 2, 0.89}};
    for (const auto& r : rows) {
        for (const bool given : {false, true}) {
            Context config;
            config["version"] = r.version;
            // Starts out equal to the block's version, so the row has to overwrite it. For "2d"
            // version 4 it must change from 4 to 5.
            config["model_version"] = r.version;  // as the factory leaves it
            config["@sdk_path"] = std::string("/root");
            // An integer that is no default of the table, so reading back 3.0 shows that the
            // caller's value was kept.
            if (given) config["confidence_threshold"] = 3ll;
            rowOf(r.modification).complete(config);
            EXPECT_EQ(config.at("model_version").get<long long>(), r.model_version) << r.modification << r.version;
            EXPECT_EQ(config.at("confidence_threshold").get<double>(), given ? 3.0 : r.threshold)
                << r.modification << r.version;
        }
    }
    // Version 1 of "2d" is the pipeline of several parts, so its row gives a folder and no single
    // model file. The folder has the same layout below the root as the one Tree writes.
    Context pipeline;
    pipeline["version"] = 1ll;
    pipeline["@sdk_path"] = std::string("/root");
    rowOf("2d").complete(pipeline);
    EXPECT_EQ(pipeline.at("models_folder_path").get<std::string>(), "/root/share/processing_block/liveness_estimator/2d/1/");
    EXPECT_FALSE(pipeline.contains("model_path"));
    Context attack;
    attack["version"] = 3ll;
    attack["@sdk_path"] = std::string("/root");
    rowOf("2d").complete(attack);
    // The file is named after the block's version, 3, and not after the model generation 4 that
    // the table lists for it.
    EXPECT_EQ(attack.at("model_path").get<std::string>(), "/root/share/processing_block/liveness_estimator/2d/3.enc");
}

// A head's score that is not a finite number is an error, never "REAL": in either head of the
// presentation-attack model and in the ensemble's second stage (whose NaN the minimum would
// pass over). The object comes back as it was.
TEST(LivenessEnsembleBlock, ScoresThatAreNotNumbersAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> live = logitsOf({0.9, 0.02, 0.02, 0.02, 0.02, 0.02});
    for (const float v : logitsOf({0.9, 0.05, 0.05})) live.push_back(v);
    std::vector<float> first_head = live, second_head = live;
    // Index 0 is the first head's live logit. Index 7 below is 6 + 1, the second value of the
    // second head.
    first_head[0] = nan;
    second_head[7] = nan;
    std::vector<float> second_stage = logitsOf({0.9, 0.04, 0.03, 0.01, 0.01, 0.01});
    // Index 4 is among the last three scores, which the second stage's result is made from.
    // Softmax also divides by the sum over all logits, so one NaN spoils every probability.
    second_stage[4] = nan;
    const struct {
        const char* name;
        std::vector<float> first, second;
    } cases[] = {{"first head", first_head, logitsOf({0.9, 0.04, 0.03, 0.01, 0.01, 0.01})},
                 {"second head", second_head, logitsOf({0.9, 0.04, 0.03, 0.01, 0.01, 0.01})},
                 {"second stage", live, second_stage}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second session is built directly because twoDSession takes probabilities and applies
        // the logarithm, while c.second already holds logits.
        EnsembleParts parts{padSession(c.first),
                            std::make_shared<HeadsSession>(std::vector<std::vector<long long>>{{1, 6}},
                                                           std::vector<std::vector<float>>{c.second}, 16)};
        Context ctx = imageContext(noise());
        ctx["objects"].push_back(fdaFace());
        const Context before = ctx.at("objects");
        EXPECT_EQ(vultex_test::errorOf([&] { parts.make(0.5)->process(ctx); }).code, 0x5e7a0c18u);
        // In the last case the first stage has finite scores and the refusal comes from the
        // second. Nothing the first stage worked out may remain on the face.
        EXPECT_TRUE(ctx.at("objects").compare(before));
        EXPECT_FALSE(ctx.contains("objects@current_id"));
    }
    // The presentation-attack block alone.
    Context ctx = imageContext(noise());
    ctx["objects"] = Context::fromJsonString(R"([{"id": 5}])");
    // Uses the NaN in the second head, so this block has to check that head too and not just the
    // live logit of the first.
    EXPECT_EQ(vultex_test::errorOf([&] { padBlock(padSession(second_head))->process(ctx); }).code, 0x5e7a0c18u);
    EXPECT_FALSE(ctx.at("objects").at(0).contains("liveness"));
}

}  // namespace
