/*
 * Drives the face quality block with a session whose outputs the test sets, so scores are known
 * beforehand and model inputs can be read back. rampContext supplies an image whose pixel values
 * tell their position, and boxFace describes faces by fractions of its size. The session goes
 * through QualityBlock into a ProcessingServer, process fills the context, and the tests then read
 * scores from the context and inputs from session->given. Refusals are checked together with the
 * state they leave in the context.
 */
#include "modules/estimation/face_quality_module.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/estimation/set_output_session.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using estimation_test::SetOutputSession;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;

// The test keeps its own pointer to the session handed to the server, which lets it look at
// session->given after process.
class QualityBlock : public qel::modules::TotalQualityFaceEstimationModule {
public:
    explicit QualityBlock(std::shared_ptr<SetOutputSession> session)
        : TotalQualityFaceEstimationModule(std::make_shared<qel::inference::ProcessingServer>(session)) {}
};

// Each inner vector of runs is the output of one model run, so a test lists them in the order of
// its faces.
std::shared_ptr<SetOutputSession> qualitySession(std::vector<std::vector<float>> runs, long long channels = 3) {
    return std::make_shared<SetOutputSession>(std::vector<long long>{1, channels, 4, 4}, false,
                                              std::vector<long long>{1, 1}, std::move(runs));
}

// A 40 x 20 BGR image whose pixel (x, y) is (x, y, 7).
Context rampContext() {
    cv::Mat image(20, 40, CV_8UC3);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(x), std::uint8_t(y), 7);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    return ctx;
}

Context boxFace(double x1, double y1, double x2, double y2) {
    Context face;
    face["class"] = "face";
    face["bbox"] = Context::createArray({Context(x1), Context(y1), Context(x2), Context(y2)});
    return face;
}

TEST(FaceQualityBlock, ScoresEachFaceFromItsBoxInRawBgrPlanes) {
    auto session = qualitySession({{0.25f}, {-3.f}});
    QualityBlock block(session);
    Context ctx = rampContext();
    // Swapped corners and a box past the image edge: the columns 10..14 and 20..40.
    ctx["objects"].push_back(boxFace(0.375, 0.8, 0.25, 0.0));
    ctx["objects"].push_back(boxFace(0.5, 0.0, 1.5, 1.0));
    // An entry already under "quality" has to survive the writing of the score next to it.
    ctx["objects"][1]["quality"]["other"] = 1LL;
    block.process(ctx);
    EXPECT_DOUBLE_EQ(ctx.at("objects")[0].at("quality").at("total_score").get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(ctx.at("objects")[1].at("quality").at("total_score").get<double>(), -3.0);
    EXPECT_EQ(ctx.at("objects")[1].at("quality").at("other").get<long long>(), 1);
    EXPECT_FALSE(ctx.contains("objects@current_id"));
    ASSERT_EQ(session->given.size(), 2u);
    // Planes B, G, R of raw values: the 5-column cut scaled to 4, so plane 0 rises from 10.
    const std::vector<float>& first = session->given[0];
    // Blue equals the column, so the first row of plane 0 must stay within columns 10 to 14, below
    // 15 even at its right end.
    EXPECT_GE(first[0], 10.f);
    EXPECT_LT(first[3], 15.f);
    // Index 32 = 2 * 16 opens plane 2, where red is 7 everywhere and scaling cannot change it.
    EXPECT_FLOAT_EQ(first[32], 7.f);
}

TEST(FaceQualityBlock, ObjectsNeedAClassAndTheScoreMustBeFinite) {
    Context ctx = rampContext();
    ctx["objects"].push_back(boxFace(0, 0, 1, 1));
    ctx["objects"][0].erase("class");
    QualityBlock block(qualitySession({{0.5f}}));
    EXPECT_EQ(errorOf([&] { block.process(ctx); }),
              (EngineError{qel::modules::kQualityObjectCode,
                           "Error 'Please make sure you are passing a specific object.', error code: 0x833a1c60."}));
    EXPECT_FALSE(ctx.at("objects")[0].contains("quality"));
    EXPECT_FALSE(ctx.contains("objects@current_id"));

    // Without objects the model runs on the whole image, then object 0 is missing.
    auto whole = qualitySession({{0.5f}});
    QualityBlock image_only(whole);
    Context bare = rampContext();
    EXPECT_EQ(errorText([&] { image_only.process(bare); }), "Context has no index 0");
    EXPECT_EQ(whole->given.size(), 1u);
    EXPECT_FALSE(bare.contains("objects"));

    // A score that is no number at the second object: no object keeps a score.
    Context nan = rampContext();
    nan["objects"].push_back(boxFace(0, 0, 1, 1));
    nan["objects"].push_back(boxFace(0, 0, 1, 1));
    const Context before = nan;
    QualityBlock not_a_number(qualitySession({{0.5f}, {std::numeric_limits<float>::quiet_NaN()}}));
    EXPECT_EQ(errorOf([&] { not_a_number.process(nan); }), (EngineError{0x5e7a0c18, ""}));
    EXPECT_TRUE(nan.compare(before));

    // The failed call left both faces in place, so this context is still good input and the single
    // channel is what gets refused.
    QualityBlock one_channel(qualitySession({{0.5f}}, 1));
    EXPECT_EQ(errorOf([&] { one_channel.process(nan); }), (EngineError{qel::modules::kQualityChannelsCode, ""}));
}

}  // namespace
