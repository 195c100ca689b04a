// The liveness PAD pipeline's parts on sessions of set outputs that keep what they were given:
// the two-scale module, the PAD stage and its two classifiers, and the pipeline over them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "liveness/liveness_2d_model_v2.h"
#include "liveness/liveness_2d_v2.h"
#include "modules/estimation/set_output_session.h"
#include "modules/functions/image_functions.h"
#include "liveness/blocks/liveness_pad_pipeline.h"
#include "support/engine_error.h"

namespace {

using estimation_test::SetOutputSession;
using qel::data::context::v2::Context;
using namespace qel::modules;
using qel::Liveness2DModelV2;

using Session = std::shared_ptr<SetOutputSession>;

// A session whose runs give no output buffer.
class NoOutputSession : public qel::inference::InferenceSession {
public:
    NoOutputSession() : InferenceSession({{1, 3, 80, 80}}, {false}, {{1, 3}}) {}
    qel::inference::ByteBuffer infer(const std::vector<void*>&) override { return {}; }
};

// A session of set outputs whose output keeps a batch of two.
class TwoRowSession : public SetOutputSession {
public:
    TwoRowSession() : SetOutputSession({1, 4}, false, {2, 1}, {{0.5f, 0.5f}}) {}
    qel::inference::ByteBuffer infer(const std::vector<void*>& inputs) override {
        auto bytes = SetOutputSession::infer(inputs);
        _outputs[0][0] = 2;
        return bytes;
    }
};

std::shared_ptr<qel::inference::ProcessingServer> serverOf(std::shared_ptr<qel::inference::InferenceSession> session) {
    return std::make_shared<qel::inference::ProcessingServer>(std::move(session));
}

Session stageSession(std::vector<std::vector<float>> runs) {
    return std::make_shared<SetOutputSession>(std::vector<long long>{1, 3, 80, 80}, false, std::vector<long long>{1, 3},
                                              std::move(runs));
}

// The live probability the stage reports for logits (0, x, 0).
float liveProbability(float x) { return Liveness2DModelV2::softmax({0.f, x, 0.f})[1]; }

// An "fda" face: 21 points inside the box (x0, y0) .. (x1, y1) (fractions), eyes, nose and mouth
// where a face has them.
Context fdaFace(double x0, double y0, double x1, double y1) {
    Context face;
    face["class"] = std::string("face");
    face["keypoints"]["fitter_type"] = std::string("fda");
    const auto at = [&](double u, double v) {
        Context proj;
        proj.push_back(x0 + u * (x1 - x0));
        proj.push_back(y0 + v * (y1 - y0));
        return Context::createObject({{"proj", proj}});
    };
    for (int i = 0; i < 21; ++i) face["keypoints"]["points"].push_back(at((i % 7) / 6.0, (i / 7) / 2.0));
    const double five[5][2] = {{0.3, 0.35}, {0.7, 0.35}, {0.5, 0.55}, {0.35, 0.75}, {0.65, 0.75}};
    const int index[5] = {7, 10, 14, 17, 19};
    for (int k = 0; k < 5; ++k) face["keypoints"]["points"][index[k]] = at(five[k][0], five[k][1]);
    return face;
}

// An RGB picture of red 200, green 100, blue 50 with a brighter square in the middle.
cv::Mat picture(int width = 160, int height = 120) {
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(200, 100, 50));
    cv::rectangle(image, cv::Rect(width / 4, height / 4, width / 2, height / 2), cv::Scalar(250, 150, 90), cv::FILLED);
    return image;
}

Context contextOf(const cv::Mat& image) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    return ctx;
}

struct TwoScale {
    Session s27 = stageSession({{0.f, 1.f, 0.f}});
    Session s40 = stageSession({{0.f, 2.f, 0.f}});
    std::unique_ptr<LivenessDetectionModule> make(double threshold = 0.9) const {
        return std::make_unique<LivenessDetectionModule>(std::make_shared<LivenessBaseModule>(serverOf(s27)),
                                                         std::make_shared<LivenessBaseModule>(serverOf(s40)), threshold);
    }
    double average() const { return static_cast<double>(liveProbability(1.f) + liveProbability(2.f)) / 2; }
};

TEST(LivenessTwoScale, AverageThresholdAndUnchangedImage) {
    TwoScale stages;
    const cv::Mat image = picture();
    for (const auto& [threshold, value] :
         std::vector<std::pair<double, std::string>>{{stages.average(), "FAKE"},
                                                     {std::nextafter(stages.average(), 0.0), "REAL"}}) {
        Context ctx = contextOf(image);
        ctx["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
        ctx["objects"][0]["liveness"]["kept"] = 1ll;
        stages.make(threshold)->process(ctx);
        const Context& liveness = ctx.at("objects").at(0).at("liveness");
        EXPECT_EQ(liveness.at("confidence").get<double>(), stages.average());
        EXPECT_EQ(liveness.at("value").get<std::string>(), value);
        EXPECT_EQ(liveness.at("kept").get<long long>(), 1);  // other members stay
        EXPECT_FALSE(ctx.contains("objects@current_id"));
        const cv::Mat after = qel::data::bsmToCvMat(ctx.at("image"), false);
        EXPECT_EQ(cv::norm(after, image, cv::NORM_INF), 0.0);  // bit for bit
    }
}

// The stages see the two crops of the face square in blue, green, red planes, unscaled: with the
// landmarks spanning the whole image no grown square fits and both crops are the square itself.
TEST(LivenessTwoScale, CropsOfTheSquareInBlueGreenRedPlanes) {
    const cv::Mat image = picture(120, 100);
    cv::Mat bgr;
    cv::cvtColor(image, bgr, cv::COLOR_RGB2BGR);
    const struct {
        double x0, y0, x1, y1;
    } faces[] = {{0.0, 0.0, 1.0, 1.0}, {0.35, 0.3, 0.6, 0.6}};
    for (const auto& f : faces) {
        TwoScale stages;
        Context ctx = contextOf(image);
        ctx["objects"].push_back(fdaFace(f.x0, f.y0, f.x1, f.y1));
        stages.make()->process(ctx);
        std::vector<cv::Point2f> landmarks;
        extract21Landmarks(ctx.at("objects").at(0).at("keypoints"), landmarks, image.cols, image.rows);
        const cv::Rect square = murn::vultex::Liveness2DEstimatorV2::faceSquare(
            std::vector<cv::Point2d>(landmarks.begin(), landmarks.end()), image.size());
        for (const auto& [session, scale] : {std::pair{stages.s27, 2.7f}, std::pair{stages.s40, 4.0f}}) {
            const cv::Rect grown = Liveness2DModelV2::enlargedSquare(square, scale, image.size());
            if (f.x1 == 1.0) {
                EXPECT_EQ(grown, square);
            }
            const cv::Mat crop = Liveness2DModelV2::networkCrop(bgr, grown);
            ASSERT_EQ(session->given.size(), 1u);
            const std::vector<float>& planes = session->given[0];
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < 80; y += 13)
                    for (int x = 0; x < 80; x += 11)
                        ASSERT_EQ(planes[std::size_t(c * 6400 + y * 80 + x)], crop.at<cv::Vec3f>(y, x)[c]) << c;
        }
    }
}

TEST(LivenessTwoScale, Refusals) {
    TwoScale stages;
    const auto module = stages.make();
    Context no_objects = contextOf(picture());
    EXPECT_EQ(vultex_test::errorOf([&] { module->process(no_objects); }).code, kLivenessNeedObjectsCode);
    // Nothing to judge, and no refusal: no objects, or a body among them, which stays as it is.
    Context empty = contextOf(picture());
    empty["objects"] = Context::createArray();
    module->process(empty);
    Context body = contextOf(picture());
    body["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
    body["objects"][0]["class"] = std::string("body");
    const Context body_before = body;
    module->process(body);
    EXPECT_TRUE(body.compare(body_before));
    EXPECT_TRUE(stages.s27->given.empty());
    EXPECT_FALSE(empty.contains("objects@current_id"));
    // A stage that leaves no score is refused instead of read.
    LivenessDetectionModule silent(std::make_shared<LivenessBaseModule>(serverOf(std::make_shared<NoOutputSession>())),
                                   std::make_shared<LivenessBaseModule>(serverOf(stages.s40)), 0.9);
    Context face = contextOf(picture());
    face["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
    EXPECT_EQ(vultex_test::errorOf([&] { silent.process(face); }).code, kLivenessStageNoScoreCode);
}

// The PAD branch: PAD network [1, 3, 8, 8] -> 4 values, first classifier 4 -> 1, second 2 -> 1.
struct Branch {
    Session pad = std::make_shared<SetOutputSession>(std::vector<long long>{1, 3, 8, 8}, false,
                                                     std::vector<long long>{1, 4},
                                                     std::vector<std::vector<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}});
    Session cb1 = std::make_shared<SetOutputSession>(std::vector<long long>{1, 4}, false, std::vector<long long>{1, 1},
                                                     std::vector<std::vector<float>>{{0.25f}, {0.75f}});
    Session cb2 = std::make_shared<SetOutputSession>(std::vector<long long>{1, 2}, false, std::vector<long long>{1, 1},
                                                     std::vector<std::vector<float>>{{0.8f}, {0.3f}});
    TwoScale two;
    std::unique_ptr<LivenessPadPipeline> make(double threshold) const {
        return std::make_unique<LivenessPadPipeline>(
            std::make_unique<LivenessPadModule>(serverOf(pad)), std::make_unique<LivenessCB1Module>(serverOf(cb1)),
            std::make_unique<LivenessCB2Module>(serverOf(cb2)), two.make(), threshold);
    }
};

TEST(LivenessPadPipeline, ClassifiersReadWhatTheStagesBeforeGave) {
    Branch branch;
    Context ctx = contextOf(picture());
    ctx["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
    ctx["objects"].push_back(fdaFace(0.1, 0.2, 0.4, 0.6));
    // 0.8 equals the first object's fused value: "REAL".
    branch.make(static_cast<double>(0.8f))->process(ctx);
    ASSERT_EQ(branch.cb1->given.size(), 2u);
    EXPECT_EQ(branch.cb1->given[0], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(branch.cb1->given[1], (std::vector<float>{5, 6, 7, 8}));
    const float c = static_cast<float>(branch.two.average());
    ASSERT_EQ(branch.cb2->given.size(), 2u);
    EXPECT_EQ(branch.cb2->given[0], (std::vector<float>{static_cast<float>(1 - 0.25), c}));
    EXPECT_EQ(branch.cb2->given[1], (std::vector<float>{static_cast<float>(1 - 0.75), c}));
    const Context& objects = ctx.at("objects");
    EXPECT_EQ(objects.at(0).at("liveness").at("confidence").get<double>(), static_cast<double>(0.8f));
    EXPECT_EQ(objects.at(0).at("liveness").at("value").get<std::string>(), "REAL");
    EXPECT_EQ(objects.at(1).at("liveness").at("confidence").get<double>(), static_cast<double>(0.3f));
    EXPECT_EQ(objects.at(1).at("liveness").at("value").get<std::string>(), "FAKE");
    for (const char* key : {"output_ptr", "output_data", "objects@input", "objects@current_id"})
        EXPECT_FALSE(ctx.contains(key)) << key;
    for (auto it = ctx.kvcbegin(); it != ctx.kvcend(); ++it) EXPECT_EQ(it.key().find('@'), std::string::npos) << it.key();
}

// The two branches read raw levels and 0 to 1: a float image of 0 to 255 is refused by the PAD
// branch's range, named, with the caller's objects as they were; one of 0 to 1 is read.
TEST(LivenessPadPipeline, FloatImagesOfLevelsAreRefused) {
    cv::Mat levels, unit;
    picture().convertTo(levels, CV_32F);
    picture().convertTo(unit, CV_32F, 1.0 / 255);
    Branch branch;
    Context read = contextOf(unit);
    read["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
    branch.make(0.5)->process(read);
    EXPECT_TRUE(read.at("objects").at(0).contains("liveness"));
    Context refused = contextOf(levels);
    refused["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
    const Context before = refused;
    const vultex_test::EngineError error = vultex_test::errorOf([&] { branch.make(0.5)->process(refused); });
    EXPECT_EQ(error.code, qel::modules::kImageOutOfRangeCode);
    EXPECT_NE(error.message.find("far outside 0 to 1,"), std::string::npos) << error.message;
    EXPECT_EQ(branch.pad->given.size(), 1u);  // the run of 0 to 1 alone
    EXPECT_TRUE(refused.compare(before));
}

TEST(LivenessPadPipeline, EmptyObjectsRunNothing) {
    Branch branch;
    Context ctx = contextOf(picture());
    ctx["objects"] = Context::createArray();
    branch.make(0.8)->process(ctx);
    EXPECT_TRUE(branch.pad->given.empty());
    EXPECT_FALSE(ctx.contains("output_data"));
    EXPECT_FALSE(ctx.contains("objects@current_id"));
}

// A classifier handed another count of values than its model takes refuses them.
TEST(LivenessPadPipeline, ClassifierInputOfAnotherSizeRefused) {
    Branch branch;
    LivenessPadModule pad(serverOf(branch.pad));
    const auto long_cb1 = std::make_shared<SetOutputSession>(std::vector<long long>{1, 6}, false,
                                                             std::vector<long long>{1, 1},
                                                             std::vector<std::vector<float>>{{0.5f}});
    LivenessCB1Module cb1(serverOf(long_cb1));
    Context ctx = contextOf(picture());
    pad.process(ctx);
    EXPECT_EQ(vultex_test::errorOf([&] { cb1.process(ctx); }).code, kPadInputSizeCode);
    EXPECT_TRUE(long_cb1->given.empty());
    const auto long_cb2 = std::make_shared<SetOutputSession>(std::vector<long long>{1, 3}, false,
                                                             std::vector<long long>{1, 1},
                                                             std::vector<std::vector<float>>{{0.5f}});
    LivenessCB2Module cb2(serverOf(long_cb2));
    ctx["output_data"]["two_liveneses_result"] = std::vector<float>{0.5f, 0.5f};
    EXPECT_EQ(vultex_test::errorOf([&] { cb2.process(ctx); }).code, kPadInputSizeCode);
    EXPECT_TRUE(long_cb2->given.empty());
    // A PAD output that is no blob of known length is refused too.
    ctx["output_ptr"] = qel::inference::allocateBytes(16);
    LivenessCB1Module cb1_right(serverOf(branch.cb1));
    EXPECT_EQ(vultex_test::errorOf([&] { cb1_right.process(ctx); }).code, kPadInputSizeCode);
}

TEST(LivenessPadStage, CropsScalingAndOutputs) {
    // The whole image without objects; 8-bit values end in -1 .. 1, float values are not divided.
    for (const int depth : {CV_8U, CV_32F}) {
        Branch branch;
        LivenessPadModule pad(serverOf(branch.pad));
        cv::Mat image(8, 8, CV_MAKETYPE(depth, 3), cv::Scalar(0, 255, 1));
        if (depth == CV_32F) image = cv::Mat(8, 8, CV_32FC3, cv::Scalar(0, 1, 0.5));
        Context ctx = contextOf(image);
        pad.process(ctx);
        const std::vector<float>& given = branch.pad->given.at(0);
        EXPECT_FLOAT_EQ(given[0], -1.f);
        EXPECT_FLOAT_EQ(given[64], 1.f);
        EXPECT_NEAR(given[128], depth == CV_8U ? 2.0 / 255 - 1 : 0.0, 1e-6);
        const auto& output = ctx.at("output_ptr").get<const qel::inference::ByteBuffer&>();
        EXPECT_EQ(qel::data::blobLength(output), std::optional<std::size_t>(16));
    }
    // A box crop with corners outside the image: "default bbox", the box clamped.
    Branch branch;
    LivenessPadModule pad(serverOf(branch.pad));
    cv::Mat image(40, 40, CV_8UC3, cv::Scalar::all(0));
    image(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar::all(255));
    Context ctx = contextOf(image);
    ctx["objects"] = Context::fromJsonString(R"([{"bbox": [-0.5, -1.0, 0.5, 0.5]}])");
    testing::internal::CaptureStdout();
    pad.process(ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "default bbox\n");
    for (const float v : branch.pad->given.at(0)) ASSERT_FLOAT_EQ(v, 1.f);
    // The first classifier refuses a batch of two; the PAD stage takes that shape.
    LivenessCB1Module cb1(serverOf(std::make_shared<TwoRowSession>()));
    EXPECT_EQ(vultex_test::errorOf([&] { cb1.process(ctx); }).code, kPadBatchCode);
    EXPECT_FALSE(ctx.contains("output_ptr"));
}

// A score that is not a finite number is an error at every step, never a verdict; the caller's
// objects come back as they were, without the steps' working keys.
TEST(LivenessPadPipeline, ScoresThatAreNotNumbersAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> stage27, cb1, cb2;
    } cases[] = {
        {"fused score", {0.f, 1.f, 0.f}, {0.25f}, {nan}},
        {"first classifier", {0.f, 1.f, 0.f}, {inf}, {0.8f}},
        {"stage logits", {0.f, nan, 0.f}, {0.25f}, {0.8f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Branch branch;
        branch.two.s27 = stageSession({c.stage27});
        branch.cb1 = std::make_shared<SetOutputSession>(std::vector<long long>{1, 4}, false, std::vector<long long>{1, 1},
                                                        std::vector<std::vector<float>>{c.cb1});
        branch.cb2 = std::make_shared<SetOutputSession>(std::vector<long long>{1, 2}, false, std::vector<long long>{1, 1},
                                                        std::vector<std::vector<float>>{c.cb2});
        Context ctx = contextOf(picture());
        ctx["objects"].push_back(fdaFace(0.3, 0.3, 0.6, 0.7));
        const Context before = ctx.at("objects");
        EXPECT_EQ(vultex_test::errorOf([&] { branch.make(0.8)->process(ctx); }).code, 0x5e7a0c18u);
        EXPECT_TRUE(ctx.at("objects").compare(before));
        for (const char* key : {"output_ptr", "output_data", "objects@current_id"}) EXPECT_FALSE(ctx.contains(key)) << key;
    }
}

}  // namespace
