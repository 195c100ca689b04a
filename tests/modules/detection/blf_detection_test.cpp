/*
 * Builds small enciphered model files and runs the detection block on them. A list of candidates
 * becomes anchors, regression rows and logits; these become a network with an anchor block beside
 * it, and the path and key of the written file go into the block's config. The rows are chosen by
 * the test, so the expected boxes, scores and ids are known in advance and do not depend on what
 * the pictures show. Other tests look at the prepared model input and at settings, images and
 * anchor blocks that must be refused.
 */
#include "modules/detection/blf_detection_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "cnn/labels.h"
#include "data/context/v2/ndarray.h"
#include "detector/blf_test_model.h"
#include "modules/detection/detection_callers.h"
#include "network_writer/network_writer.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace blf_detection_test {

using qel::data::context::v2::Context;
using detection_test::callerWith;
using detector_test::BlfFile;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;

// Files are enciphered with this key and configOf() hands out the same one, so the two must change
// together.
const std::string kBlfKey = "blf-detection-test-key";
constexpr int kSide = detector_test::kBlfInputSide;

// Key points of a face whose box is [0.2, 0.25, 0.6, 0.68] on an image at most twice as high
// as wide (eyes 0.2 of the height above the mouth, ears 0.4 of the width apart), scaled by
// `s` around (0.4, 0.45) and moved by (dx, dy).
std::array<float, 12> facePoints(float dx, float dy, float s) {
    const float at[12] = {0.3f, 0.4f, 0.5f, 0.4f, 0.4f, 0.5f, 0.4f, 0.6f, 0.2f, 0.45f, 0.6f, 0.45f};
    std::array<float, 12> points{};
    for (std::size_t i = 0; i < 12; i += 2) {
        // Scaling comes before the move. With s = 0.5 and dx = 0.4 the point at x = 0.6 goes to
        // 0.4 + 0.5 * 0.2 + 0.4 = 0.9.
        points[i] = 0.4f + s * (at[i] - 0.4f) + dx;
        points[i + 1] = 0.45f + s * (at[i + 1] - 0.45f) + dy;
    }
    return points;
}

struct Candidate {
    float logit;
    float cx = 0.4f, cy = 0.5f, w = 0.4f, h = 0.4f;
    float dx = 0, dy = 0, s = 1;  // the key points moved and scaled
};

BlfFile fileOf(const std::vector<Candidate>& candidates, bool scores_first = false) {
    BlfFile file;
    file.network_scores_first = scores_first;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Anchors are cell centres of a grid four wide, row by row: candidate 5 gets (1.5 / 4, 1.5
        // / 4) = (0.375, 0.375). Each regression row is made for its own anchor, so anchors, rows
        // and logits must be appended in the same order.
        const std::array<float, 4> anchor{(float(i % 4) + 0.5f) / 4, (float(i / 4) + 0.5f) / 4, 1, 1};
        const Candidate& c = candidates[i];
        const auto row = detector_test::blfRow(anchor, c.cx, c.cy, c.w, c.h, facePoints(c.dx, c.dy, c.s));
        file.anchors.push_back(anchor);
        file.regressions.insert(file.regressions.end(), row.begin(), row.end());
        file.scores.push_back(c.logit);
    }
    return file;
}

// The anchor block: the count, then centre x, centre y, y scale, x scale per anchor.
std::string anchorBlock(const std::vector<std::array<float, 4>>& anchors, std::int32_t count) {
    // `count` is passed apart from `anchors`, so a test can write a count that does not fit the
    // records.
    std::string bytes(4, '\0');
    std::memcpy(&bytes[0], &count, 4);
    for (const auto& a : anchors) {
        const float record[4] = {a[0], a[1], a[3], a[2]};
        bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
    }
    return bytes;
}

std::string blockFile(const BlfFile& file, const std::string& extra) {
    namespace nw = qel::tools::network_writer;
    const std::vector<char> model = detector_test::blfNetwork(file);
    const std::int32_t values = std::int32_t(file.regressions.size() + file.scores.size());
    const std::string network =
        nw::networkBytes(nw::ModuleRecord{qel::cnn::labels::adapter_tflite, {3, kSide, kSide}, {values + 2, 1, 1}, {}, {}, {}, model});
    // `extra` is framed together with the network before the enciphering, so a damaged anchor
    // block still sits inside a properly enciphered file.
    return test_support::writeModelFile(test_support::enciphered(test_support::framedModel(network, extra), kBlfKey));
}

Context configOf(const std::string& path, Context config = Context()) {
    config["model_path"] = path;
    config["key_len"] = static_cast<long long>(kBlfKey.size());
    config["key_data"] = kBlfKey;
    return config;
}

Context configOf(const BlfFile& file, Context config = Context()) {
    return configOf(blockFile(file, anchorBlock(file.anchors, std::int32_t(file.anchors.size()))), std::move(config));
}

Context configWithLogits(const std::vector<float>& logits) {
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Logits 0 to 3 go to the centres of the four quarters, and the fifth starts again at the
        // first. Boxes 0.4 wide span 0.05 to 0.45 or 0.55 to 0.95, so the first four do not
        // overlap. Moving by x - 0.4 and y - 0.45 brings the centre of the key points to the same
        // place.
        const float x = 0.25f + 0.5f * float(i % 2), y = 0.25f + 0.5f * float(i / 2 % 2);
        candidates.push_back({logits[i], x, y, 0.4f, 0.4f, x - 0.4f, y - 0.45f, 0.5f});
    }
    Context config = configOf(fileOf(candidates));
    config["modification"] = std::string("blf_back");
    return config;
}

struct Face {
    long long id;
    double confidence;
    std::vector<double> bbox;
};

// The default threshold 0.67 lies between sigmoid(0.7), about 0.668, and sigmoid(0.8), about
// 0.690, so a case with these two logits keeps just the second.
double sigmoid(double logit) { return 1 / (1 + double(std::exp(-float(logit)))); }

TEST(BlfDetectionModule, Detections) {
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        Context config;
        cv::Size image;
        std::vector<Face> faces;
        bool scores_first = false;
    };
    const auto settings = [](std::initializer_list<std::pair<std::string, Context>> items) {
        return Context::createObject(items);
    };
    const cv::Size tall(40, 80);
    const std::vector<double> box = {0.2, 0.25, 0.6, 0.68};
    const auto moved = [&](double dx, double dy) {
        return std::vector<double>{box[0] + dx, box[1] + dy, box[2] + dx, box[3] + dy};
    };
    // Two candidates 0.02 apart share 0.38 of a joint width of 0.42, about 0.90, so one of them
    // goes unless the threshold is negative. The better score wins, and on a tie the earlier
    // candidate. The size filter acts after ids are given: the half-scaled face is only 0.2 by
    // 0.215, below 0.3, and drops out, which leaves ids 0 and 2.
    const std::vector<Case> cases = {
        {"the box from the key points", {{2}}, {}, tall, {{0, sigmoid(2), box}}},
        {"the scores output first", {{2}}, {}, tall, {{0, sigmoid(2), box}}, true},
        {"a square image stretched", {{2}}, {}, cv::Size(80, 80), {{0, sigmoid(2), {0.2, 0.25, 0.6, 0.25 + 0.43}}}},
        {"a score equal to the threshold is dropped", {{0}, {1, 0.8f, 0.8f, 0.2f, 0.2f, 0.4f, 0.4f}},
         settings({{"confidence_threshold", 0.5}}), tall, {{0, sigmoid(1), moved(0.4, 0.4)}}},
        {"default threshold 0.67", {{0.7f}, {0.8f, 0.8f, 0.8f, 0.2f, 0.2f, 0.4f, 0.4f}}, {}, tall,
         {{0, sigmoid(0.8), moved(0.4, 0.4)}}},
        {"a later better candidate removes the earlier", {{1}, {2, 0.42f, 0.5f, 0.4f, 0.4f, 0.02f, 0}}, {}, tall,
         {{0, sigmoid(2), moved(0.02, 0)}}},
        {"equal scores keep the first", {{2}, {2, 0.42f, 0.5f, 0.4f, 0.4f, 0.02f, 0}}, {}, tall,
         {{0, sigmoid(2), box}}},
        {"a negative threshold keeps all in anchor order", {{1}, {2, 0.42f, 0.5f, 0.4f, 0.4f, 0.02f, 0}},
         settings({{"iou_threshold", -1.0}}), tall, {{0, sigmoid(1), box}, {1, sigmoid(2), moved(0.02, 0)}}},
        {"a box of no area is skipped", {{3, 0.4f, 0.5f, 0, 0.4f}, {2, 0.4f, 0.5f, 0.4f, -0.1f}}, {}, tall, {}},
        {"boxes are not clamped", {{2, 0.2f, 0.2f, 0.4f, 0.4f, -0.25f, -0.3f}}, {}, tall,
         {{0, sigmoid(2), moved(-0.25, -0.3)}}},
        {"the size filter leaves id gaps",
         {{3, 0.25f, 0.25f, 0.4f, 0.4f, -0.15f, -0.15f}, {2, 0.9f, 0.9f, 0.1f, 0.1f, 0.5f, 0.45f, 0.5f},
          {1, 0.75f, 0.25f, 0.4f, 0.4f, 0.35f, 0}},
         settings({{"min_size", 0.3}}), tall,
         {{0, sigmoid(3), moved(-0.15, -0.15)}, {2, sigmoid(1), moved(0.35, 0)}}},
        {"nothing found replaces earlier objects", {{-2}}, {}, tall, {}},
    };
    for (const Case& c : cases) {
        qel::modules::BLFDetectionModule block(configOf(fileOf(c.candidates, c.scores_first), c.config));
        Context caller = callerWith(cv::Mat(c.image, CV_8UC3, cv::Scalar(10, 20, 30)));
        block.process(caller);
        ASSERT_TRUE(caller.at("objects").isArray()) << c.name;
        // A wrong count ends the test here, before the loop could index a face that is not there.
        ASSERT_EQ(caller.at("objects").size(), c.faces.size()) << c.name;
        for (std::size_t i = 0; i < c.faces.size(); ++i) {
            const Context& face = caller.at("objects")[std::int64_t(i)];
            EXPECT_EQ(face.at("id").get<long long>(), c.faces[i].id) << c.name;
            EXPECT_EQ(face.at("class").get<std::string>(), "face") << c.name;
            EXPECT_FALSE(face.contains("score")) << c.name;
            EXPECT_NEAR(face.at("confidence").get<double>(), c.faces[i].confidence, 1e-6) << c.name;
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_NEAR(face.at("bbox")[std::int64_t(k)].get<double>(), c.faces[i].bbox[k], 1e-5) << c.name << k;
        }
        EXPECT_FALSE(caller.contains("objects@input")) << c.name;
    }
}

// The model input: the caller's image stretched, its channels reversed, v * 2 / 255 - 1; the
// caller's pixels unchanged.
TEST(BlfDetectionModule, ModelInput) {
    struct Case {
        const char* name;
        cv::Mat image;
        std::vector<float> pixel;  // the input's three values at every pixel
    };
    // The expected values are in reversed channel order. From (0, 51, 255) the last comes first:
    // 255 gives 1, 51 gives 51 * 2 / 255 - 1 = -0.6 and 0 gives -1. A fourth channel is dropped,
    // gray fills all three places, and float pixels are reversed but not rescaled.
    const std::vector<Case> cases = {
        {"colour of the input's size", cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar(0, 51, 255)), {1, 0.4f - 1, -1}},
        {"colour stretched", cv::Mat(3 * kSide, 2 * kSide, CV_8UC3, cv::Scalar(0, 51, 255)), {1, 0.4f - 1, -1}},
        {"four channels", cv::Mat(kSide, kSide, CV_8UC4, cv::Scalar(0, 51, 255, 7)), {1, 0.4f - 1, -1}},
        {"gray", cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(51)), {0.4f - 1, 0.4f - 1, 0.4f - 1}},
        {"float", cv::Mat(kSide, kSide, CV_32FC3, cv::Scalar(0.5, 2, 3)), {3, 2, 0.5f}},
    };
    qel::modules::BLFDetectionModule block(configOf(fileOf({{2}})));
    EXPECT_EQ(block.anchorList().size(), 1u);
    for (const Case& c : cases) {
        Context run = callerWith(c.image);
        // Only the preparing step runs, so `objects@input` is still there to read; a full
        // process() removes it. The values are interleaved, three per pixel.
        block.preprocess(run);
        const auto* input = reinterpret_cast<const float*>(
            run.at("objects@input")[0].at("input_ptr").get<const qel::inference::ByteBuffer&>().get());
        for (int p = 0; p < kSide * kSide; ++p)
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(input[p * 3 + k], c.pixel[std::size_t(k)], 1e-6) << c.name << p;
        EXPECT_EQ(cv::norm(qel::data::bsmToCvMat(run.at("image"), false), c.image, cv::NORM_INF), 0) << c.name;
    }
}

TEST(BlfDetectionModule, Failures) {
    const BlfFile file = fileOf({{2}, {1}});
    Context caller = callerWith(cv::Mat(kSide, kSide, CV_16UC3, cv::Scalar::all(0)));
    EXPECT_EQ(errorOf([&] { qel::modules::BLFDetectionModule(configOf(file)).process(caller); }),
              (EngineError{0x11113333, "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333."}));
    // The failed run must keep the caller's earlier object and leave no model input behind.
    EXPECT_EQ(caller.at("objects").size(), 1u);
    EXPECT_FALSE(caller.contains("objects@input"));
    Context two = callerWith(cv::Mat(kSide, kSide, CV_8UC2, cv::Scalar::all(0)));
    EXPECT_FALSE(errorText([&] { qel::modules::BLFDetectionModule(configOf(file)).process(two); }).empty());

    for (const char* key : {"confidence_threshold", "iou_threshold"})
        for (const Context& value : {Context(1ll), Context(0.5f)}) {
            Context config;
            config[key] = value;
            EXPECT_NE(errorText([&] { qel::modules::BLFDetectionModule{configOf(file, config)}; }).find("Context type mismatch"),
                      std::string::npos)
                << key;
        }

    // A damaged anchor block, refused before any run.
    const auto anchors = file.anchors;
    // The model has two rows, so a fitting block holds two anchors: 4 bytes of count and 2 * 16 of
    // records, 36 in all. The record cut short leaves 35. A count must agree both with the bytes
    // present and with the rows of the model.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"no block", ""},
        {"a short count", std::string(3, '\0')},
        {"no anchor", anchorBlock({}, 0)},
        {"a negative count", anchorBlock(anchors, -1)},
        {"a count past the bytes", anchorBlock(anchors, 3)},
        {"a record cut short", anchorBlock(anchors, 2).substr(0, 4 + 16 + 15)},
        {"fewer anchors than rows", anchorBlock({anchors[0]}, 1)},
        {"more anchors than rows", anchorBlock({anchors[0], anchors[1], anchors[0]}, 3)},
    };
    for (const auto& [name, extra] : damaged) {
        const std::string& block = extra;  // lambdas cannot capture a structured binding in C++17
        EXPECT_EQ(errorOf([&] { qel::modules::BLFDetectionModule{configOf(blockFile(file, block))}; }).code,
                  qel::modules::kBlfModelCode)
            << name;
    }
    // A model whose two outputs have other rows.
    BlfFile uneven = file;
    // Three logits now face two regression rows, while the anchor block still holds two entries.
    uneven.scores.push_back(0);
    EXPECT_EQ(errorOf([&] { qel::modules::BLFDetectionModule{configOf(uneven)}; }).code, qel::modules::kBlfModelCode);
}

}  // namespace blf_detection_test
