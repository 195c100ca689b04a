// The build tree's face descriptor part (a .tflite record on the engine's runtime) against
// OpenCV: its ONNX copy on the engine's crops, and the whole template against OpenCV alone
// (warp, resize, dnn); the zero-padded method's distances.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/image_t.h"
#include "recognizer/buffered_template.h"
#include "recognizer/eye_crop_part.h"
#include "recognizer/method_params.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/descriptor_reference.h"
#include "support/fetched_data.h"

using namespace murn::vultex;
namespace rc = qel::tools::recognizer_conf;

namespace {

namespace ref = descriptor_reference;

const std::string kModels = ref::modelsDirectory();

std::string orlDirectory() { return ref::sharedDirectory() + "/data/orl-faces"; }

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

float euclidean(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return static_cast<float>(std::sqrt(sum));
}

class FaceDescriptorFile : public ::testing::Test {
protected:
    void SetUp() override {
        VULTEX_FETCHED_DATA(package, "VULTEX_FACE_DESCRIPTOR");
        ASSERT_TRUE(std::filesystem::exists(kModels + "/face_descriptor.bin"))
            << "the build did not find " << package << ": configure the build tree again";
    }
};

// Many samples: run in the Release build only.
using FaceDescriptorLong = FaceDescriptorFile;

}  // namespace

TEST_F(FaceDescriptorLong, EqualsItsOnnxCopyAndOpenCvAloneOnOrlAndThePortrait) {
    const rc::ModelTree tree(kModels);
    std::vector<RawSample> samples;
    for (rc::OrlSample& s : rc::orlSamples(tree, orlDirectory(), 1, 40, 1, 1)) samples.push_back(std::move(s.sample));
    samples.push_back(ref::portraitByTheDefaultCapturer(tree));

    const MethodParams& m = *findMethod("method6");
    const auto entry = cnnrimpl::crop_by_eyes::load(m, {{0, false}, {}}, {}, {kModels + "/face_descriptor.bin"});
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(kModels + "/face_descriptor_reference.onnx");
    const auto recognizer = rc::placeholderRecognizer(tree, "method6");

    // The template is the part's output on the engine's crop: against the ONNX copy on that
    // crop, and against OpenCV alone from the image.
    float worst_network = 0, worst_template = 0, norms = 0;
    for (const RawSample& sample : samples) {
        void* exception = nullptr;
        std::unique_ptr<Template> t(recognizer->processing(&sample, &exception));
        ASSERT_TRUE(t);
        const auto* f = reinterpret_cast<const float*>(castTemplate(m, t.get()).features());
        const std::vector<float> ours(f, f + 128);

        const cv::Mat crop = cnnrimpl::crop_by_eyes::eyeCrop(entry, sample.image(), sample.keypoints());
        const std::vector<float> theirs = ref::forward(reference, ref::networkInput(crop));
        ASSERT_EQ(theirs.size(), 128u);
        for (std::size_t i = 0; i < 128; ++i) worst_network = std::max(worst_network, std::abs(ours[i] - theirs[i]));

        const cv::Point2f left = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2f right = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
        const std::vector<float> alone = ref::forward(
            reference, ref::networkInput(ref::eyeCrop(sample.image()->getGray(), left, right, {65, 65}, {135, 65})));
        worst_template = std::max(worst_template, euclidean(ours, alone));
        norms += euclidean(ours, std::vector<float>(128, 0.0f));
    }
    const float mean_norm = norms / static_cast<float>(samples.size());
    std::printf("largest difference to the ONNX copy %.3g; largest distance to OpenCV alone %.4f; mean norm %.4f\n",
                worst_network, worst_template, mean_norm);
    EXPECT_LE(worst_network, 1e-4f);
    EXPECT_LE(worst_template, 0.02f);
    EXPECT_GE(mean_norm, 1.3f);
    EXPECT_LE(mean_norm, 1.6f);
}

TEST_F(FaceDescriptorFile, TheZeroPaddedMethodMeasuresMethod6sDistances) {
    const rc::ModelTree tree(kModels);
    const auto samples = rc::orlSamples(tree, orlDirectory(), 1, 3, 1, 3);
    const auto six = rc::placeholderRecognizer(tree, "method6");
    const auto padded = rc::placeholderRecognizer(tree, "method6v5");
    const rc::PairDistances a = rc::pairDistances(*six, samples), b = rc::pairDistances(*padded, samples);
    EXPECT_EQ(a.genuine, b.genuine);
    EXPECT_EQ(a.impostor, b.impostor);
    ASSERT_EQ(a.genuine.size(), 9u);
    EXPECT_GT(a.impostor.front(), 0.0);
}

// The committed configuration file of "method6" is what its generator writes now.
TEST_F(FaceDescriptorLong, RegeneratingMethod6sConfigurationLeavesItUnchanged) {
    const rc::ModelTree tree(kModels);
    const auto recognizer = rc::placeholderRecognizer(tree, "method6");
    const std::string written =
        rc::methodConfig("method6", rc::pairDistances(*recognizer, rc::orlSamples(tree, orlDirectory(), 1, 20)));
    EXPECT_EQ(written, fileText(std::string(VULTEX_SOURCE_DIR) + "/conf/method6_recognizer.xml"));
}
