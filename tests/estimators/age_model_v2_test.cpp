// The second-generation age model and the V2 estimator on writer-made enciphered networks
// under a test key table.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "estimators/age_model_v2.h"
#include "estimators/analyser_test_files.h"
#include "estimators/estimator_factories.h"
#include "image/image_builders.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "raw_sample/sample_fixtures.h"
#include "support/engine_error.h"

namespace {

using namespace murn::vultex;
using namespace estimators_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

const EngineError kWrongName{0x09fe076b, "Assertion failed, error code: 0x9fe076b."};

// The key table has one entry, age_model_second, and model() enciphers its files with the same
// key_, so the key found by name fits the file.
class AgeModelV2 : public ::testing::Test {
protected:
    void SetUp() override {
        key_.resize(qel::models::kModelKeyBytes);
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 13 + 5);
        const std::string table = tree_.write("keys", "");
        qel::models::writeModelKeyTable(table, {{"age_model_second", std::string(key_.begin(), key_.end())}});
        qel::models::setModelKeyTablePath(table);
    }
    void TearDown() override { qel::models::setModelKeyTablePath(""); }

    // The model file: the mean of the crop's values times `weight`, plus `bias`.
    std::string model(int channels = 3, int side = 112) const {
        // network() weights the plain sum of the inputs, so 40 is divided by their number: 3 * 112
        // * 112 = 37632 values of mean 0.5 give 10 + 20 = 30. The file name is the same for all
        // arguments, so a later call replaces the network that an earlier path refers to.
        return tree_.write("share/age2.bin",
                           nw::networkBytes(network(channels, side, side, {10}, 40.0f / (channels * side * side)), key_));
    }

    Tree tree_;
    std::vector<unsigned char> key_;
};

TEST_F(AgeModelV2, NameFileAndNetworkChecks) {
    const std::string path = model();
    const struct {
        std::string path, name;
        EngineError error;
    } cases[] = {
        {path, "age_model_secon", kWrongName},
        {path, "age_model_second ", kWrongName},
        {path, "Age_model_second", kWrongName},
        {tree_.root() + "share/none.bin", "age_model_secon", kWrongName},  // before the file is opened
        {tree_.root() + "share/none.bin", "age_model_second",
         {0xe21001ba, "Assertion failed, error code: 0xe21001ba."}},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { qel::AgeGenderV2(c.path, c.name); }), c.error) << c.name;
    // A side of 100 and a single channel are both refused while the object is built; these two
    // checks compare just the code.
    EXPECT_EQ(errorOf([&] { qel::AgeGenderV2(model(3, 100), "age_model_second"); }).code, 0x6e3a0f5du);
    EXPECT_EQ(errorOf([&] { qel::AgeGenderV2(model(1, 112), "age_model_second"); }).code, 0x6e3a0f5du);

    // model() is called again because the two calls above left networks of other shapes under the
    // same name.
    qel::AgeGenderV2 age(model(), "age_model_second");
    // No estimate has been made yet, so getAge fails on the size assertion instead of returning an
    // age.
    EXPECT_EQ(errorOf([&] { age.getAge(); }),
              (EngineError{0x7cbeaece, "Assertion 'img.rows == input_size && img.cols == input_size' failed, error "
                                       "code: 0x7cbeaece."}));
    EXPECT_EQ(errorOf([&] { age.estimate(cv::Mat(50, 50, CV_8UC4, cv::Scalar::all(1)), {}); }),
              (EngineError{0x10b2115c, "Assertion 'img.type() == CV_8UC3' failed, error code: 0x10b2115c."}));
}

// Three equal planes merged into BGR hold the same picture as the gray image, so both samples must
// give exactly equal ages; the comparison allows no rounding difference.
TEST_F(AgeModelV2, GraySampleAndItsColourCopyGiveOneAge) {
    model();
    // The gender network ignores the picture: its outputs are 2 and 1 for any input, which fixes
    // the GENDER_MALE expected below.
    tree_.write("share/gender.bin", AnalyserFile::of(AnalyserFile::kGender, {2, 1}).bytes());
    const std::string conf = tree_.conf("ag2.yml", "age_gender_impl_name: the_two\nanalysisa: share/age2.bin\n"
                                                   "analysisg: share/gender.bin\nage_second_impl: age_model_second\n");
    const auto estimator = createAgeGenderEstimator(conf.c_str());
    cv::Mat gray(240, 200, CV_8UC1);
    cv::randu(gray, 0, 255);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{gray, gray, gray}, bgr);
    // 21 face points on a grid around the face: the aligned crop needs more than the eyes.
    std::vector<cv::Point2f> points;
    // x runs from 70 to 130 and y over 90, 110 and 130; the last point, i = 20, is (130, 130). All
    // lie inside the face rectangle centred on (100, 110) with side 120.
    for (int i = 0; i < 21; ++i) points.emplace_back(70.0f + 10 * (i % 7), 90.0f + 20 * (i / 7));
    const auto set = qel::fitter::QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.0f));
    const auto ageOf = [&](const cv::Mat& image) {
        bool low = false;
        const RawSample s = RawSample::create(imaget::fromMat(image, false, true), set,
                                              cv::RotatedRect({100, 110}, {120, 120}, 0), -1, 0, low, {}, 0, 0, 0, 1, 0);
        return estimator->estimateAgeGender(s);
    };
    const auto a = ageOf(gray), b = ageOf(bgr);
    EXPECT_EQ(a.age_years, b.age_years);
    EXPECT_GT(a.age_years, 10.0f);  // the crop's mean is above 0
    EXPECT_EQ(a.gender, AgeGenderEstimator::GENDER_MALE);
    EXPECT_EQ(a.age, AgeGenderEstimator::ageClass(a.age_years));
}

}  // namespace
