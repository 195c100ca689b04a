// Emotions "version_2.0" and age and gender "version_3.0" over stub blocks: the configuration
// each block is made from, the crops handed to them and the public records made of their
// answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "config/config_files.h"
#include "data/context/v2/ndarray.h"
#include "estimators/block_estimators.h"
#include "image/image_builders.h"
#include "modules/estimation/estimation_modules.h"
#include "support/function_block.h"
#include "raw_sample/raw_sample.h"
#include "support/engine_error.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;
using vultex_test::EngineError;
using vultex_test::errorOf;

// A block that hands each run's Context to `run`.

struct MadeBlocks {
    // Gains one entry per block asked for, so a test can check both how many blocks were made and
    // with what settings. An empty list shows that construction failed before it got as far as a
    // block.
    std::vector<Context> configs;
    // Does nothing by default, so tests that look at the configuration alone need not set it.
    std::function<void(Context&)> run = [](Context&) {};
    // The maker and its blocks hold `this` and look `run` up when they run. A test may therefore
    // set or replace `run` after the maker is taken, but the MadeBlocks must outlive the estimator
    // and stay where it is.
    EstimationBlockMaker maker() {
        return [this](const Context& config) {
            configs.push_back(config);
            return std::make_unique<vultex_test::FunctionBlock>([this](Context& c) { run(c); });
        };
    }
};

// A configuration file under <dir>/conf/vultex/ opened for reading; the root is <dir>/.
struct StorageConf {
    config_test::TempDir dir;
    cv::FileStorage storage;
    // The trailing slash matters: the model path expected below is this string with the configured
    // path appended directly.
    std::string root() const { return dir.path().string() + "/"; }
    // Rewrites the same file and reopens the same storage, so the reference from an earlier call
    // shows the newest body.
    cv::FileStorage& open(const std::string& body) {
        const std::string path = dir.write("conf/vultex/e.yml", "%YAML:1.0\n---\n" + body);
        storage.open(path, cv::FileStorage::READ);
        return storage;
    }
};

// A frontal sample on a 200 x 160 image whose left half is red, with the box and roll given.
RawSample sampleOn(const cv::Mat& bgr, const cv::RotatedRect& box, double roll) {
    // All 21 points start at one place and five are then moved. Points 7 and 10 serve as the eyes,
    // level and 40 pixels apart.
    std::vector<cv::Point2f> points(21, cv::Point2f(100, 90));
    points[7] = {80, 70};
    points[10] = {120, 70};
    points[14] = {100, 95};
    points[17] = {85, 115};
    points[19] = {115, 115};
    // Spreads the points by 0, 1 or 2 pixels in x. Points 7 and 10 both move by 1 (7 % 3 = 10 % 3
    // = 1), to x = 81 and 121, so the eyes keep their distance and stay level.
    for (std::size_t i = 0; i < points.size(); ++i) points[i].x += float(i % 3);
    bool small = false;
    const auto keypoints = qel::fitter::QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.0f));
    // The roll is handed over as a number and the points stay level whatever it is, so a crop that
    // turns does so because of this argument.
    RawSample sample = RawSample::create(imaget::fromMat(bgr, false, true), keypoints, box, 0, 0, small,
                                         qel::fitter::QelKeyPoints::fromEyes(points[7], points[10]), 0, 0, roll, 1, 0);
    EXPECT_FALSE(small);
    return sample;
}

// The confidence tells the position: the size is read before the entry is added, so the first gets
// 0.125, the second 0.25 and the seventh 0.875. Multiples of 1/8 are exact in binary, so rounding
// cannot blur a comparison.
Context emotionList(const std::vector<std::string>& labels) {
    Context list;
    for (const std::string& label : labels) {
        Context entry;
        entry["emotion"] = label;
        entry["confidence"] = 0.125 * double(list.size() + 1);
        list.push_back(std::move(entry));
    }
    return list;
}

// Label i of the block's list must give the public code expected[i]. The codes are a permutation
// of 0..6, so a label matched to the wrong code shows up, and the rising confidences show that the
// entries were not sorted or moved.
TEST(EmotionsEstimatorV2, BlockLabelsInTheBlocksOrder) {
    std::vector<std::string> labels(qel::modules::kEmotionLabels.begin(), qel::modules::kEmotionLabels.end());
    const EmotionsEstimator::Emotions e = EmotionsEstimatorV2::fromBlock(emotionList(labels));
    ASSERT_EQ(e.count, 7);
    const int expected[] = {2, 4, 5, 1, 0, 6, 3};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(e.emotion[i], expected[i]) << i;
        EXPECT_FLOAT_EQ(e.confidence[i], 0.125f * float(i + 1)) << i;
    }
    // With seven entries already in the list, one more is refused with an engine error instead of
    // being cut off.
    labels.push_back("SAD");
    EXPECT_EQ(errorOf([&] { EmotionsEstimatorV2::fromBlock(emotionList(labels)); }).code, 0x757e4367u);
    // Label matching is case-sensitive: "HAPPY" is accepted further down, while "Happy" fails the
    // lookup with a standard exception rather than an engine error.
    EXPECT_THROW(EmotionsEstimatorV2::fromBlock(emotionList({"Happy"})), std::out_of_range);
    EXPECT_EQ(EmotionsEstimatorV2::fromBlock(Context()).count, 0);
}

TEST(EmotionsEstimatorV2, ConfigurationAndCrop) {
    StorageConf conf;
    // The model file has to exist because the constructor opens it. Its content is free, as the
    // stub block does not read it.
    conf.dir.write("share/e.enc", "x");
    // Switches hold only for the text "true".
    const struct {
        const char* body;
        bool cuda, legacy;
    } cases[] = {{"analysis: share/e.enc\n", false, false},
                 {"analysis: share/e.enc\nuse_cuda: \"true\"\nuse_legacy: \"true\"\n", true, true},
                 {"analysis: share/e.enc\nuse_cuda: \"True\"\nuse_legacy: 1\n", false, false}};
    for (const auto& c : cases) {
        MadeBlocks made;
        EmotionsEstimatorV2 estimator(conf.open(c.body), conf.root(), made.maker());
        ASSERT_EQ(made.configs.size(), 1u);
        EXPECT_EQ(made.configs[0].at("model_path").get<std::string>(), conf.root() + "share/e.enc") << c.body;
        EXPECT_EQ(made.configs[0].at("use_cuda").get<bool>(), c.cuda) << c.body;
        EXPECT_EQ(made.configs[0].at("use_legacy").get<bool>(), c.legacy) << c.body;
        // Without onnx_dir the entry is left out altogether, not set to an empty path.
        EXPECT_FALSE(made.configs[0].contains("ONNXRuntime"));
    }
    // An existing directory reaches the block exactly as configured, without the root in front of
    // it.
    MadeBlocks with_dir;
    const std::string dir = conf.dir.path().string();
    EmotionsEstimatorV2 onnx(conf.open("analysis: share/e.enc\nonnx_dir: \"" + dir + "\"\n"), conf.root(),
                             with_dir.maker());
    EXPECT_EQ(with_dir.configs[0].at("ONNXRuntime").at("library_path").get<std::string>(), dir);

    // Shared by the failing constructions below, so that one check at the end covers them all.
    MadeBlocks unused;
    EXPECT_EQ(errorOf([&] { EmotionsEstimatorV2(conf.open("use_cuda: \"true\"\n"), conf.root(), unused.maker()); }),
              (EngineError{0x4e4ce806, "Assertion '!analysis.empty()' failed (error creating EmotionsEstimator: "
                                       "analysis not specified ), error code: 0x4e4ce806."}));
    EXPECT_EQ(errorOf([&] { EmotionsEstimatorV2(conf.open("analysis: share/none.enc\n"), conf.root(), unused.maker()); }),
              (EngineError{0x8c654468, "Assertion 'analysis_file.is_open() && analysis_file.good()' failed (error "
                                       "creating EmotionsEstimator: analysis file not opened ), error code: "
                                       "0x8c654468."}));
    // One relative and one absolute directory, neither of them created by this test, are refused
    // with the same code.
    for (const char* onnx_dir : {"lib", "/nonexistent/onnx"})
        EXPECT_EQ(errorOf([&] {
                      EmotionsEstimatorV2(conf.open(std::string("analysis: share/e.enc\nonnx_dir: ") + onnx_dir + "\n"),
                                          conf.root(), unused.maker());
                  }).code,
                  0x8c654469u)
            << onnx_dir;
    // The model path, the model file and the runtime directory are all checked before the maker is
    // called, so a bad configuration costs no block.
    EXPECT_TRUE(unused.configs.empty());

    // The block sees the 224 x 224 aligned crop of the RGB form: a red image stays red.
    MadeBlocks run;
    cv::Mat crop;
    // Starts as true so that the check below also fails if the block is not run.
    bool had_objects = true;
    // Stands in for the block: it notes what the estimator passed in, then leaves its answer under
    // objects[0].emotions, where the estimator picks it up.
    run.run = [&](Context& c) {
        had_objects = c.contains("objects");
        crop = qel::data::bsmToCvMat(c.at("image"), true);
        c["objects"][0]["emotions"] = emotionList({"NEUTRAL", "HAPPY"});
    };
    EmotionsEstimatorV2 estimator(conf.open("analysis: share/e.enc\n"), conf.root(), run.maker());
    const cv::Mat red(160, 200, CV_8UC3, cv::Scalar(0, 0, 255));
    const auto result = estimator.estimateEmotions(sampleOn(red, cv::RotatedRect({100, 90}, {80, 80}, 0), 0));
    ASSERT_EQ(result.count, 2);
    EXPECT_EQ(result.emotion[1], EmotionsEstimator::EMOTION_HAPPY);
    EXPECT_FALSE(had_objects);
    ASSERT_EQ(crop.size(), cv::Size(224, 224));
    // OpenCV stores the red image as (0, 0, 255). Reading (255, 0, 0) here proves that the
    // channels were swapped once on the way to the block.
    const cv::Vec3b centre = crop.at<cv::Vec3b>(112, 112);
    EXPECT_EQ(centre, cv::Vec3b(255, 0, 0));
}

// The switches are set crosswise, CUDA for age and legacy for gender, so a mixed-up prefix or
// swapped makers would fail. The number 1 for age_use_legacy counts as false, as does the absent
// gender_use_cuda. Neither model file exists here, so unlike the emotions estimator this
// constructor does not insist on them.
TEST(AgeGenderEstimatorV3, ConfigurationOfBothBlocks) {
    StorageConf conf;
    MadeBlocks age, gender;
    const std::string dir = conf.dir.path().string();
    AgeGenderEstimatorV3 estimator(conf.open("analysisa: a.enc\nanalysisg: g.enc\nage_use_cuda: \"true\"\n"
                                             "gender_use_legacy: \"true\"\nage_use_legacy: 1\nonnx_dir: \"" +
                                             dir + "\"\n"),
                                   conf.root(), age.maker(), gender.maker());
    ASSERT_EQ(age.configs.size(), 1u);
    ASSERT_EQ(gender.configs.size(), 1u);
    EXPECT_EQ(gender.configs[0].at("model_path").get<std::string>(), conf.root() + "g.enc");
    EXPECT_FALSE(gender.configs[0].at("use_cuda").get<bool>());
    EXPECT_TRUE(gender.configs[0].at("use_legacy").get<bool>());
    EXPECT_EQ(age.configs[0].at("model_path").get<std::string>(), conf.root() + "a.enc");
    EXPECT_TRUE(age.configs[0].at("use_cuda").get<bool>());
    EXPECT_FALSE(age.configs[0].at("use_legacy").get<bool>());
    // The one onnx_dir setting goes to both blocks.
    for (const Context& c : {age.configs[0], gender.configs[0]})
        EXPECT_EQ(c.at("ONNXRuntime").at("library_path").get<std::string>(), dir);

    const EngineError missing{0x4ec92c46,
                              "Assertion '(!path_age.empty() && !path_gender.empty())' failed (error creating "
                              "AgeGenderEstimator: params not specified (analysisa, analysisg). Check config ), error "
                              "code: 0x4ec92c46."};
    // Either path missing is enough for the error, and a path given as a number counts as missing.
    for (const char* body : {"analysisa: a.enc\n", "analysisg: g.enc\n", "analysisa: 1\nanalysisg: g.enc\n"}) {
        MadeBlocks a, g;
        EXPECT_EQ(errorOf([&] { AgeGenderEstimatorV3(conf.open(body), conf.root(), a.maker(), g.maker()); }), missing)
            << body;
    }
}

TEST(AgeGenderEstimatorV3, AgeGroupsGenderAndUprightFace) {
    StorageConf conf;
    MadeBlocks age, gender;
    // The stubs capture these by reference, so changing them between calls changes the blocks'
    // answers without building a new estimator.
    long long years = 0;
    std::string gender_text;
    std::vector<cv::Mat> gender_images, age_images;
    // The gender block runs before the age block, and both write to the same place in the Context.
    gender.run = [&](Context& c) {
        EXPECT_FALSE(c.contains("objects"));
        gender_images.push_back(qel::data::bsmToCvMat(c.at("image"), true));
        c["objects"][0]["gender"] = gender_text;
    };
    age.run = [&](Context& c) {
        EXPECT_FALSE(c.contains("objects"));  // the gender block's answer is removed first
        age_images.push_back(qel::data::bsmToCvMat(c.at("image"), true));
        c["objects"][0]["age"] = years;
    };
    AgeGenderEstimatorV3 estimator(conf.open("analysisa: a.enc\nanalysisg: g.enc\n"), conf.root(), age.maker(),
                                   gender.maker());
    // Left half red, right half blue (BGR), so the blocks' RGB crops show which way they turned.
    cv::Mat bgr(160, 200, CV_8UC3, cv::Scalar(255, 0, 0));
    bgr(cv::Rect(0, 0, 100, 160)).setTo(cv::Scalar(0, 0, 255));
    // The ages sit on both sides of the group borders: 17 is still group 0, 18 to 36 group 1, 37
    // to 54 group 2, and 55 opens group 3. Gender is 0 for the exact text "FEMALE"; the other
    // texts here, the lower-case one included, give 1.
    const struct {
        long long age;
        int group;
        const char* gender;
        int code;
    } cases[] = {{0, 0, "FEMALE", 0},   {17, 0, "MALE", 1},    {18, 1, "female", 1}, {36, 1, "FEMALE", 0},
                 {37, 2, "MALE", 1},    {54, 2, "FEMALE", 0},  {55, 3, "", 1}};
    const RawSample upright = sampleOn(bgr, cv::RotatedRect({100, 80}, {60, 60}, 0), 0);
    for (const auto& c : cases) {
        years = c.age;
        gender_text = c.gender;
        const auto result = estimator.estimateAgeGender(upright);
        EXPECT_EQ(result.age, c.group) << c.age;
        EXPECT_EQ(result.age_years, float(c.age));
        EXPECT_EQ(result.gender, c.code) << c.gender;
    }
    // Equal counts mean both blocks ran for each estimate. The 60-pixel box around x = 100 runs
    // from 70 to 130 with both ends counted, hence 61 pixels, and column 5 of the crop is column
    // 75 of the image, in the red half.
    ASSERT_EQ(age_images.size(), gender_images.size());
    // The bounding box of the rotated rectangle's corners, as OpenCV takes it.
    EXPECT_EQ(age_images.back().size(), cv::Size(61, 61));
    EXPECT_EQ(cv::norm(age_images.back(), gender_images.back(), cv::NORM_INF), 0.0);
    // Unturned: red (RGB) on the left.
    EXPECT_EQ(age_images.back().at<cv::Vec3b>(30, 5), cv::Vec3b(255, 0, 0));

    // |roll| >= 20 turns the crop; 19.9 does not. A roll of 90 brings the left (red) half to the
    // bottom, -90 to the top.
    const cv::Mat unturned = age_images.front();
    // Changes nothing but the roll between calls and returns the newest crop, the one the last
    // estimate added.
    const auto turned = [&](double roll) {
        estimator.estimateAgeGender(sampleOn(bgr, cv::RotatedRect({100, 80}, {60, 60}, 0), roll));
        return age_images.back();
    };
    EXPECT_EQ(cv::norm(turned(19.9), unturned, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(turned(20), unturned, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(turned(-20), unturned, cv::NORM_INF), 0.0);
    // Row 56 of column 30 lies near the bottom of the crop, and row 4, used for -90, near the top.
    EXPECT_EQ(turned(90).at<cv::Vec3b>(56, 30), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(turned(-90).at<cv::Vec3b>(4, 30), cv::Vec3b(255, 0, 0));

    // A box partly outside is cut at the border; wholly outside gives an empty image.
    EXPECT_EQ(AgeGenderEstimatorV3::faceImage(bgr, cv::RotatedRect({190, 150}, {40, 40}, 0), 0).size(), cv::Size(30, 30));
    // The box before this one spans 170..210 by 130..170, of which 30 columns and 30 rows lie in
    // the 200 x 160 image. This one begins at 380 and shares no pixel with it; the result is an
    // empty Mat, not an exception.
    EXPECT_TRUE(AgeGenderEstimatorV3::faceImage(bgr, cv::RotatedRect({400, 400}, {40, 40}, 0), 0).empty());
}

}  // namespace
