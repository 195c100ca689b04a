#include "modules/functions/module_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/functions/image_functions.h"
#include "support/engine_error.h"
#include "support/temp_path.h"
#include "utils/rassert/error.h"

namespace {

using qel::data::context::v2::Context;
namespace fs = std::filesystem;

constexpr std::size_t kMaxBytes = qel::modules::kMaxLabelMapBytes;

// `count` more points of a fit of `fitter`, point i of "points" at the fractions
// (i / 1000, 0.25 + i / 4000): on a 1000 x 4000 image it lies at the pixel (i, 1000 + i).
void appendFit(Context& keypoints, const std::string& fitter, int count) {
    keypoints["fitter_type"] = fitter;
    Context& points = keypoints["points"];
    if (points.isNone()) points = Context::createArray();
    for (int i = int(points.size()), end = i + count; i < end; ++i) {
        Context point;
        point["proj"] = Context::createArray({Context(i / 1000.0), Context(0.25 + i / 4000.0)});
        points.push_back(std::move(point));
    }
}

Context indexedKeypoints(const std::string& fitter, int count) {
    Context keypoints;
    appendFit(keypoints, fitter, count);
    return keypoints;
}

struct LandmarkCase {
    const char* fitter;
    int points;
    double expected[21];  // source point of each named landmark; means of groups are fractional
};

const LandmarkCase kLandmarkCases[] = {
    {"fda", 21, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
    {"mesh",
     470,
     {70, 105, 107, 336, 334, 300, 33, 153.75, 133, 362, 381.25, 263, 93, 218, 1, 294, 361, 78, 13.5, 308, 152}},
    {"tddfa", 68, {17, 19, 21, 22, 24, 26, 36, 38, 39, 42, 44, 45, 2, 31, 30, 35, 14, 48, 57.5, 54, 8}},
};

TEST(ModuleFunctions, NamedLandmarksOfEachFitter) {
    for (const LandmarkCase& c : kLandmarkCases) {
        SCOPED_TRACE(c.fitter);
        Context keypoints = indexedKeypoints(c.fitter, c.points);
        keypoints["nose"]["proj"] = Context::createArray({Context(9.0), Context(9.0), Context(9.0)});
        qel::modules::addNamedLandmarks(keypoints);
        std::vector<cv::Point2f> pixels;
        qel::modules::extract21Landmarks(keypoints, pixels, 1000, 4000);
        ASSERT_EQ(pixels.size(), 21u);
        for (int i = 0; i < 21; ++i) {
            SCOPED_TRACE(qel::modules::kNamedLandmarks[i]);
            const Context& proj = keypoints.at(qel::modules::kNamedLandmarks[i]).at("proj");
            ASSERT_EQ(proj.size(), 2u);
            EXPECT_NEAR(proj[0].get<double>(), c.expected[i] / 1000, 1e-12);
            EXPECT_NEAR(proj[1].get<double>(), 0.25 + c.expected[i] / 4000, 1e-12);
            EXPECT_NEAR(pixels[i].x, c.expected[i], 1e-3);
            EXPECT_NEAR(pixels[i].y, 1000 + c.expected[i], 1e-3);
        }
    }
}

// After a fit of one kind and a fit of another, the named landmarks are the second fit's, from
// its points at the end of "points"; so are the landmarks read from the points alone.
TEST(ModuleFunctions, NamedLandmarksDescribeTheLastFit) {
    for (const LandmarkCase& first : kLandmarkCases)
        for (const LandmarkCase& last : kLandmarkCases) {
            if (&first == &last) continue;
            SCOPED_TRACE(std::string(first.fitter) + " then " + last.fitter);
            Context keypoints = indexedKeypoints(first.fitter, first.points);
            qel::modules::addNamedLandmarks(keypoints);
            appendFit(keypoints, last.fitter, last.points);
            Context points_only = keypoints;
            for (const char* name : qel::modules::kNamedLandmarks) points_only.erase(name);
            qel::modules::addNamedLandmarks(keypoints);
            std::vector<cv::Point2f> pixels, from_points;
            qel::modules::extract21Landmarks(keypoints, pixels, 1000, 4000);
            qel::modules::extract21Landmarks(points_only, from_points, 1000, 4000);
            for (int i = 0; i < 21; ++i) {
                SCOPED_TRACE(qel::modules::kNamedLandmarks[i]);
                const double expected = first.points + last.expected[i];
                EXPECT_NEAR(keypoints.at(qel::modules::kNamedLandmarks[i]).at("proj")[0].get<double>(),
                            expected / 1000, 1e-12);
                EXPECT_NEAR(pixels[i].y, 1000 + expected, 1e-3);
                EXPECT_NEAR(from_points[i].x, expected, 1e-3);
            }
        }
}

// The caller's named landmarks, when all 21 are there, are the ones read.
TEST(ModuleFunctions, ExtractedLandmarksAreTheNamedOnes) {
    Context keypoints = indexedKeypoints("fda", 21);
    qel::modules::addNamedLandmarks(keypoints);
    keypoints["chin"]["proj"] = Context::createArray({Context(0.5), Context(0.75)});
    std::vector<cv::Point2f> pixels;
    qel::modules::extract21Landmarks(keypoints, pixels, 1000, 4000);
    EXPECT_EQ(pixels.at(20), cv::Point2f(500, 3000));
    EXPECT_EQ(pixels.at(19), cv::Point2f(19, 1019));
}

TEST(ModuleFunctions, NamedLandmarksRefuseIncompleteKeypoints) {
    std::vector<cv::Point2f> pixels;
    Context untyped = indexedKeypoints("fda", 21);
    untyped.erase("fitter_type");
    EXPECT_THROW(qel::modules::addNamedLandmarks(untyped), std::out_of_range);
    Context unknown = indexedKeypoints("lbf", 68);
    EXPECT_EQ(vultex_test::errorOf([&] { qel::modules::extract21Landmarks(unknown, pixels, 10, 10); }),
              (vultex_test::EngineError{0x5e21d0a3, ""}));
    Context short_mesh = indexedKeypoints("mesh", 300);
    EXPECT_EQ(vultex_test::errorOf([&] { qel::modules::addNamedLandmarks(short_mesh); }),
              (vultex_test::EngineError{0x5e21d0a4, ""}));
    EXPECT_FALSE(short_mesh.contains("left_eye_brow_left"));  // nothing written before the failure
}

TEST(ModuleFunctions, CheckBoxSizeInRelativeAndPixelModes) {
    struct Case {
        double min_size, max_size;
        bool expected;
    };
    // A box 0.1 wide and 0.2 high, 100 x 200 pixels of a 1000 x 1000 image.
    const Case cases[] = {
        {0, 0, true},        {0.05, 0, true},   {0.1, 0, true},      {0.15, 0, false},  {0, 0.2, true},
        {0, 0.15, false},    {20, 0, true},     {100, 0, true},      {150, 0, false},   {0, 200, true},
        {0, 150, false},     {0.05, 400, true}, {0.5, 0.9, false},   {0.05, 150, false},
    };
    Context tall, wide;  // and the same box turned
    tall["bbox"] = Context::createArray({Context(0.1), Context(0.1), Context(0.2f), Context(0.3)});
    wide["bbox"] = Context::createArray({Context(0.1), Context(0.1), Context(0.3), Context(0.2f)});
    for (const Case& c : cases) {
        EXPECT_EQ(qel::modules::checkBoxSize(tall, 1000, 1000, c.min_size, c.max_size), c.expected)
            << c.min_size << " " << c.max_size;
        EXPECT_EQ(qel::modules::checkBoxSize(wide, 1000, 1000, c.min_size, c.max_size), c.expected)
            << c.min_size << " " << c.max_size;
    }
    Context whole;
    whole["bbox"] = Context::createArray({Context(0LL), Context(0), Context(1LL), Context(1)});
    EXPECT_TRUE(qel::modules::checkBoxSize(whole, 640, 480, 480, 640));
    EXPECT_FALSE(qel::modules::checkBoxSize(whole, 640, 480, 0, 600));
}

TEST(ModuleFunctions, ExpandBoxToAspect) {
    struct Case {
        std::array<double, 4> box;
        int width, height;
        double scale;
        std::array<double, 4> expected;
    };
    const Case cases[] = {
        {{0, 0, 2, 1}, 1, 1, 1, {0, -0.5, 2, 1.5}},    // too wide: taller
        {{0, 0, 1, 2}, 1, 1, 1, {-0.5, 0, 1.5, 2}},    // too high: wider
        {{0, 0, 4, 2}, 2, 1, 1.5, {-1, -0.5, 5, 2.5}},  // right aspect: only scaled
        {{10, 10, 20, 20}, 3, 4, 2, {5, 15 - 40 / 3.0, 25, 15 + 40 / 3.0}},
    };
    for (const Case& c : cases) {
        const std::array<double, 4> box = qel::modules::expandBoxToAspect(c.box, c.width, c.height, c.scale);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], c.expected[i], 1e-12) << i;
    }
    EXPECT_THROW(qel::modules::expandBoxToAspect({0, 0, 1, 1}, 0, 1, 1), qel::utils::rassert::Error);
}

TEST(ModuleFunctions, HeatmapPointsToContext) {
    const std::map<int, std::string> labels = {{0, "nose"}, {1, "neck"}, {2, "nose"}};
    const Context points = qel::modules::heatmapPointsToContext({{10, 20, 0.5f}, {30, 70, 0.25f}, {7, 9, 0.75f}},
                                                                labels, 300, 200);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.at("neck").at("proj")[0].get<double>(), static_cast<double>(30.f / 200.f));
    EXPECT_EQ(points.at("neck").at("proj")[1].get<double>(), static_cast<double>(70.f / 300.f));
    EXPECT_EQ(points.at("neck").at("confidence").get<double>(), 0.25);
    // The later point of a name replaces the earlier one.
    EXPECT_EQ(points.at("nose").at("proj")[0].get<double>(), static_cast<double>(7.f / 200.f));
    EXPECT_EQ(points.at("nose").at("confidence").get<double>(), 0.75);
    EXPECT_THROW(qel::modules::heatmapPointsToContext({{1, 1, 1}, {2, 2, 2}}, {{0, "a"}}, 10, 10),
                 qel::utils::rassert::Error);
    EXPECT_THROW(qel::modules::heatmapPointsToContext({{1, 1, 1}}, {{0, "a"}}, 10, 0), qel::utils::rassert::Error);
}

class LabelMapFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::uniqueTempPath("label_map_secret");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& text) {
        const fs::path path = dir_ / "private_labels.json";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(LabelMapFile, ReadsIndexedNames) {
    const auto labels = qel::modules::readLabelMap(write(R"({"0": "nose", "10": "left_ankle", "2": "neck"})"));
    const std::map<int, std::string> expected = {{0, "nose"}, {2, "neck"}, {10, "left_ankle"}};
    EXPECT_EQ(labels, expected);
    EXPECT_TRUE(qel::modules::readLabelMap((dir_ / "missing.json").string()).empty());
    EXPECT_TRUE(qel::modules::readLabelMap(dir_.string()).empty());  // a folder cannot be opened as a file
}

TEST_F(LabelMapFile, ErrorsNeverQuoteTheFile) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string too_large = "{\"0\": \"nose\"}" + std::string(kMaxBytes - 13 + 1, ' ');
    const Case cases[] = {
        {"bad name", R"({"nose_secret": "nose"})"},
        {"name with a tail", R"({"1secret": "nose"})"},
        {"name past int", R"({"99999999999": "nose"})"},
        {"bad JSON", R"({"0": "secret_value)"},
        {"an array", R"(["secret"])"},
        {"a number", "7"},
        {"value not text", R"({"0": 5})"},
        {"1 MiB + 1", too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.text);
        try {
            qel::modules::readLabelMap(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("private_labels"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(qel::modules::readLabelMap(write(R"({"x": "a"})")), std::invalid_argument);
    for (const char* text : {"7", "[]"}) {
        EXPECT_EQ(vultex_test::errorOf([&] { qel::modules::readLabelMap(write(text)); }),
                  (vultex_test::EngineError{0x4c0a7d17, ""}))
            << text;
    }
    EXPECT_THROW(qel::modules::readLabelMap(write(R"({"0": )")), std::runtime_error);
    // Exactly 1 MiB is read.
    const std::string largest = "{\"0\": \"nose\"}" + std::string(kMaxBytes - 13, ' ');
    ASSERT_EQ(largest.size(), kMaxBytes);
    EXPECT_EQ(qel::modules::readLabelMap(write(largest)).at(0), "nose");
}

}  // namespace

namespace {

TEST(Softmax, ProbabilitiesOfRawScores) {
    struct Case {
        const char* name;
        std::vector<float> values;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"two zeros", {0, 0}, {0.5, 0.5}},
        {"ln 3 apart", {0, float(std::log(3.0))}, {0.25, 0.75}},
        {"large scores stay finite", {1000, 1001}, {0.2689414213699951, 0.7310585786300049}},
        {"one value", {-50}, {1}},
    };
    for (const Case& c : cases) {
        const std::vector<double> result = qel::modules::softmax(c.values);
        ASSERT_EQ(result.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_TRUE(std::isfinite(result[i])) << c.name;
            EXPECT_NEAR(result[i], c.expected[i], 1e-7) << c.name << " " << i;
        }
    }
    // Adding the same constant to every score changes nothing beyond rounding.
    const std::vector<float> scores = {-2.5f, 0.25f, 3.0f, 1.0f};
    const std::vector<double> base = qel::modules::softmax(scores);
    for (const float shift : {-300.0f, 17.0f, 700.0f}) {
        std::vector<float> shifted = scores;
        for (float& v : shifted) v += shift;
        const std::vector<double> result = qel::modules::softmax(shifted);
        for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(result[i], base[i], 1e-5) << shift;
    }
}

}  // namespace
