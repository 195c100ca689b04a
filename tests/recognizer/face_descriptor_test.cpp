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
#include "recognizer/recognizer_factory.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/descriptor_reference.h"
#include "support/fetched_data.h"

using namespace murn::vultex;
namespace rc = qel::tools::recognizer_conf;

namespace {

namespace ref = descriptor_reference;

const std::string kModels = ref::modelsDirectory();

std::string orlDirectory() { return ref::sharedDirectory() + "/data/orl-faces"; }

// Binary mode hands the bytes over unchanged, which the byte-for-byte configuration check at the
// end of the file needs. A file that can't be opened gives an empty string, not an error, so the
// failure shows only where the text is used.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs over the length of `a`, so `b` must have at least as many values. The sum is kept in double
// while each squared difference is still a float. Measured against a vector of zeros, the result
// is the norm of `a`.
float euclidean(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return static_cast<float>(std::sqrt(sum));
}

class FaceDescriptorFile : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests below can open files
    // in `kModels` without checking for the descriptor again. `package` in the message comes from
    // the macro above it.
    void SetUp() override {
        VULTEX_FETCHED_DATA(package, "VULTEX_FACE_DESCRIPTOR");
        ASSERT_TRUE(std::filesystem::exists(kModels + "/face_descriptor.bin"))
            << "the build did not find " << package << ": configure the build tree again";
    }
};

// Many samples: run in the Release build only.
using FaceDescriptorLong = FaceDescriptorFile;
using FaceDescriptorPhotos = FaceDescriptorFile;

TEST_F(FaceDescriptorLong, EqualsItsOnnxCopyAndOpenCvAloneOnOrlAndThePortrait) {
    const rc::ModelTree tree(kModels);
    std::vector<RawSample> samples;
    // Only the sample of each ORL entry is needed, so it is moved out of a list that is not used
    // again.
    for (rc::OrlSample& s : rc::orlSamples(tree, orlDirectory(), 1, 40, 1, 1)) samples.push_back(std::move(s.sample));
    samples.push_back(ref::portraitByTheDefaultCapturer(tree));

    const MethodParams& m = *findMethod("method6");
    // Loaded separately from the recognizer and used only for `eyeCrop` below. It gives the test
    // the engine's own crop, which the recognizer does not hand out.
    const auto entry = cnnrimpl::crop_by_eyes::load(m, {{0, false}, {}}, {}, {kModels + "/face_descriptor.bin"});
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(kModels + "/face_descriptor_reference.onnx");
    const auto recognizer = rc::placeholderRecognizer(tree, "method6");

    // The template is the part's output on the engine's crop: against the ONNX copy on that
    // crop, and against OpenCV alone from the image.
    float worst_network = 0, worst_template = 0, norms = 0;
    // Each sample is measured twice. On the engine's crop only the network can differ; on OpenCV's
    // own crop the warp and resize count as well. A failure of the second check alone therefore
    // points at the cropping.
    for (const RawSample& sample : samples) {
        void* exception = nullptr;
        std::unique_ptr<Template> t(recognizer->processing(&sample, &exception));
        ASSERT_TRUE(t);
        // `f` points into the template owned by `t`, so the 128 floats are copied into `ours`
        // while `t` is alive.
        const auto* f = reinterpret_cast<const float*>(castTemplate(m, t.get()).features());
        const std::vector<float> ours(f, f + 128);

        const cv::Mat crop = cnnrimpl::crop_by_eyes::eyeCrop(entry, sample.image(), sample.keypoints());
        const std::vector<float> theirs = ref::forward(reference, ref::networkInput(crop));
        ASSERT_EQ(theirs.size(), 128u);
        // Keeps the largest difference of a single value over all samples, so one bad component
        // can't hide in an average.
        for (std::size_t i = 0; i < 128; ++i) worst_network = std::max(worst_network, std::abs(ours[i] - theirs[i]));

        const cv::Point2f left = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2f right = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
        // The reference crop places the eyes at (65, 65) and (135, 65): level and 70 px apart. It
        // starts from the whole gray image and the two eye points, and takes nothing from `entry`.
        const std::vector<float> alone = ref::forward(
            reference, ref::networkInput(ref::eyeCrop(sample.image()->getGray(), left, right, {65, 65}, {135, 65})));
        worst_template = std::max(worst_template, euclidean(ours, alone));
        // The distance from the zero vector is the template's norm; the sum is divided by the
        // number of samples after the loop.
        norms += euclidean(ours, std::vector<float>(128, 0.0f));
    }
    const float mean_norm = norms / static_cast<float>(samples.size());
    std::printf("largest difference to the ONNX copy %.3g; largest distance to OpenCV alone %.4f; mean norm %.4f\n",
                worst_network, worst_template, mean_norm);
    // The bound for the network alone is per value and tight. The next one is a distance over the
    // whole template and looser, because it also takes in the differences between two ways of
    // cropping.
    EXPECT_LE(worst_network, 1e-4f);
    EXPECT_LE(worst_template, 0.02f);
    // Two networks that both gave zeros would pass the difference checks, and the norm range rules
    // that out. It also gives the 0.02 above its scale: about 1.5 percent of a norm of 1.3.
    EXPECT_GE(mean_norm, 1.3f);
    EXPECT_LE(mean_norm, 1.6f);
}

TEST_F(FaceDescriptorFile, TheZeroPaddedMethodMeasuresMethod6sDistances) {
    const rc::ModelTree tree(kModels);
    const auto samples = rc::orlSamples(tree, orlDirectory(), 1, 3, 1, 3);
    const auto six = rc::placeholderRecognizer(tree, "method6");
    const auto padded = rc::placeholderRecognizer(tree, "method6v5");
    const rc::PairDistances a = rc::pairDistances(*six, samples), b = rc::pairDistances(*padded, samples);
    // Exact equality is intended: padding zeros add nothing to a sum of squared differences, so no
    // tolerance is needed.
    EXPECT_EQ(a.genuine, b.genuine);
    EXPECT_EQ(a.impostor, b.impostor);
    // Three people with three images each give 3 pairs per person, 9 in total. The count shows
    // that the equalities above did not compare empty lists.
    ASSERT_EQ(a.genuine.size(), 9u);
    // Two recognizers that measured 0 everywhere would also agree, so one distance between
    // different people has to be above 0.
    EXPECT_GT(a.impostor.front(), 0.0);
}

// Different people's small faces never score 1 on the installed table: the nine faces of the
// group photo (about 20 px tall) and ORL people scaled down to eyes 8 px apart.
TEST_F(FaceDescriptorPhotos, DifferentPeopleOfSmallFacesScoreBelowOne) {
    const rc::ModelTree tree(kModels);
    std::vector<RawSample> faces = rc::photoFaces(tree, std::string(VULTEX_SOURCE_DIR) + "/conf/common_capturer_uld_mesh.xml",
                                                  ref::sharedDirectory() + "/data/photos/group_photo.jpg");
    // One of the nine faces may be missed by the capturer without failing the test.
    ASSERT_GE(faces.size(), 8u);
    // One image per person keeps every pair below a pair of different people. Adding a second
    // image of anyone would make the score check wrong for that pair.
    for (rc::OrlSample& s : rc::orlSamples(tree, orlDirectory(), 1, 10, 1, 1)) faces.push_back(rc::scaledFace(s.sample, 8));
    const std::string conf = tree.write("method6.xml", fileText(std::string(VULTEX_SOURCE_DIR) + "/conf/method6_recognizer.xml"));
    const auto recognizer = murn::vultex::createRecognizer(conf.c_str(), 0, nullptr, nullptr, kProcessingFlag | kMatchingFlag, 0);
    std::vector<std::unique_ptr<Template>> templates;
    for (const RawSample& face : faces) {
        void* exception = nullptr;
        templates.emplace_back(recognizer->processing(&face, &exception));
        ASSERT_TRUE(templates.back());
    }
    double highest = 0;
    // Starting at i + 1 takes each pair once and leaves out a template against itself. Nine photo
    // faces and ten ORL faces make 19 * 18 / 2 = 171 pairs.
    for (std::size_t i = 0; i < templates.size(); ++i)
        for (std::size_t j = i + 1; j < templates.size(); ++j) {
            double distance = 0, far = 0, frr = 0, score = 0;
            void* exception = nullptr;
            recognizer->verifyMatch(templates[i].get(), templates[j].get(), &distance, &far, &frr, &score, &exception);
            ASSERT_EQ(exception, nullptr);
            EXPECT_LT(score, 1.0) << i << " " << j << " distance " << distance;
            // A false-accept rate of exactly 0 would claim that such a match can't happen by
            // chance, so it is refused along with a score of 1.
            EXPECT_GT(far, 0.0) << i << " " << j << " distance " << distance;
            highest = std::max(highest, score);
        }
    std::printf("highest score of two people's small faces: %.7f\n", highest);
    // The portrait scaled down to eyes 16 px apart is still its own face.
    const RawSample portrait = ref::portraitByTheDefaultCapturer(tree);
    const RawSample small = rc::scaledFace(portrait, 16);
    const cv::Point2d eyes = small.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE) -
                             small.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    // Confirms that the scaling gave the eye distance the next check relies on. The norm makes the
    // order of the subtraction irrelevant.
    EXPECT_NEAR(cv::norm(eyes), 16, 0.5);
    void* exception = nullptr;
    const std::unique_ptr<Template> a(recognizer->processing(&portrait, &exception)), b(recognizer->processing(&small, &exception));
    ASSERT_TRUE(a && b);
    double distance = 0, far = 0, frr = 0, score = 0;
    recognizer->verifyMatch(a.get(), b.get(), &distance, &far, &frr, &score, &exception);
    std::printf("portrait and its copy with eyes 16 px apart: distance %.4f, false-accept rate %.3g\n", distance, far);
    // The counterpart of the pair loop: small faces must not be kept apart so strictly that the
    // same face is rejected at a false-accept rate of 1e-3.
    EXPECT_LT(far, 1e-3);
}

// Every installed table of the descriptor's methods: a template against itself scores at least
// 0.99 (a false-accept rate of 1e-9, the formula's floor), and no distance gives a false-accept
// rate of 0 or a score outside [0, 1].
TEST_F(FaceDescriptorPhotos, EveryInstalledTableScoresATemplateAgainstItselfNearOne) {
    const rc::ModelTree tree(kModels);
    const RawSample portrait = ref::portraitByTheDefaultCapturer(tree);
    for (const char* method : {"method6", "method6.2", "method6.4", "method6v5"}) {
        SCOPED_TRACE(method);
        const std::string name = std::string(method) + "_recognizer.xml";
        // The installed file is copied into the model tree under its own name, for example
        // "method6.2_recognizer.xml", and the recognizer is created from the path of that copy.
        const std::string conf = tree.write(name, fileText(std::string(VULTEX_SOURCE_DIR) + "/conf/" + name));
        const auto recognizer = createRecognizer(conf.c_str(), 0, nullptr, nullptr, kProcessingFlag | kMatchingFlag, 0);
        void* exception = nullptr;
        const std::unique_ptr<Template> own(recognizer->processing(&portrait, &exception));
        ASSERT_TRUE(own);
        // The distance starts at -1 because 0 is the expected answer: a call that left it
        // untouched would fail the check below.
        double distance = -1, far = 0, frr = 0, score = 0;
        recognizer->verifyMatch(own.get(), own.get(), &distance, &far, &frr, &score, &exception);
        ASSERT_EQ(exception, nullptr);
        EXPECT_EQ(distance, 0);
        EXPECT_GE(score, 0.99);
        // The floor is a float, and 1e-9f widened to double is not the double 1e-9. The expected
        // value goes through the same widening so that the exact comparison holds.
        EXPECT_EQ(far, static_cast<double>(1e-9f));
        // Walks the table in about 1500 steps, so values between its stored points are checked
        // too, not just the ends. `d` is the input; `distance` is only overwritten.
        for (double d = 0; d < 1.5; d += 0.001) {
            recognizer->getROCCurvePointByDistanceThreshold(d, &distance, &far, &frr, &score, &exception);
            ASSERT_EQ(exception, nullptr);
            EXPECT_GT(far, 0) << d;
            EXPECT_GE(score, 0) << d;
            EXPECT_LE(score, 1) << d;
        }
    }
}

// The committed configuration file of "method6" is what its generator writes now.
TEST_F(FaceDescriptorLong, RegeneratingMethod6sConfigurationLeavesItUnchanged) {
    VULTEX_FETCHED_DATA(group_photos, "VULTEX_GROUP_PHOTOS");
    const rc::ModelTree tree(kModels);
    const std::string written =
        rc::generatedConfig(tree, VULTEX_SOURCE_DIR, ref::sharedDirectory(), group_photos, "method6", nullptr);
    // Compares whole texts, so a change of spacing or number format in the generator fails as
    // well. A change to the generator's output and the committed file have to go together.
    EXPECT_EQ(written, fileText(std::string(VULTEX_SOURCE_DIR) + "/conf/method6_recognizer.xml"));
}

}  // namespace
