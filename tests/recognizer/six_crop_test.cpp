// The six-crop methods on writer-made part files: the crops of the six positions against
// OpenCV's warp, their outputs joined in position order with the eye-region file read once,
// the construction failures of short part lists and of a file under another key, and a
// template of each method; on the ORL faces, the public descriptor at position 0 through a
// head that copies its values gives Method_6's templates.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>

#include "image/image_t.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/eye_crop_part.h"
#include "recognizer/six_crop_part.h"
#include "recognizer/method_params.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/fetched_data.h"
#include "keypoint_parts_support.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using namespace keypoint_parts_test;
namespace rc = qel::tools::recognizer_conf;
using cnnrimpl::crop_by_eyes::PartCnn;
using recognizer_test::reported;
using test_support::Bytes;
using test_support::RecordingStream;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Crop networks of `outputs` values at positions 0 to 4 (seeded apart), then the heads.
std::vector<std::string> sixCropParts(PartSet& set, const MethodParams& method, bool enciphered,
                                      const std::vector<int>& outputs = {8, 9, 10, 11, 12}) {
    const std::string impl = method.impl_name;
    std::vector<std::string> parts;
    // Number of values the crop networks deliver together, which the heads must accept as their
    // input.
    int joined = 0;
    for (int i = 0; i < 5; ++i) {
        parts.push_back(set.part(impl, i, impl + "_crop" + std::to_string(i) + ".bin",
                                 eyeNetwork(outputs[static_cast<std::size_t>(i)], 1 + i), enciphered));
        // File 2, the eye-region network, runs on both eyes, so its outputs count twice: the
        // default sizes give 8 + 9 + 2 * 10 + 11 + 12 = 60.
        joined += outputs[static_cast<std::size_t>(i)] * (i == 2 ? 2 : 1);
    }
    // The head is part 5 and turns the joined values into the method's feature vector.
    parts.push_back(set.part(impl, 5, impl + "_head.bin", headNetwork(static_cast<int>(method.feature_size), {joined, 1, 1}),
                             enciphered));
    // Part 6 exists only for methods with small features. It reads the same joined values as the
    // head, not the head's result.
    if (method.hasSmallFeatures())
        parts.push_back(set.part(impl, 6, impl + "_small.bin",
                                 headNetwork(static_cast<int>(method.small_feature_size), {joined, 1, 1}, 9), enciphered));
    return parts;
}

}  // namespace

TEST(SixCropParts, EachCropEqualsOpenCVsWarpAndTheOutputsJoinInPositionOrder) {
    PartSet set;
    const MethodParams& m = method("method7");
    const RawSample sample = portraitSample();
    std::vector<std::string> parts;
    for (int i = 0; i < 5; ++i)
        parts.push_back(set.tree().root + "/" + set.part("method7", i, "probe" + std::to_string(i) + ".bin", probeNetwork()));
    // The counter covers the whole process, so the test looks at its increase and not at its
    // value.
    const std::uint64_t before = util::CNNLoader::loadCount();
    const qel::cnn::RuntimeSettings settings;
    std::vector<PartCnn> cnns;
    for (const auto& crop : cnnrimpl::crop_by_eyes::sixCrops(false))
        cnnrimpl::crop_by_eyes::appendPartCnns(cnns, {cnnrimpl::crop_by_eyes::load(m, crop, settings, parts)});
    ASSERT_EQ(cnns.size(), 6u);
    EXPECT_EQ(util::CNNLoader::loadCount() - before, 5u);  // the eye-region file once
    // Both eye positions hold the very same network object, not two equal copies.
    EXPECT_EQ(cnns[2].cnn->network().get(), cnns[3].cnn->network().get());
    // Each position's window on the 200 x 200 canvas (centre, side; the eyes at (65, 65) and
    // (135, 65)) scaled to the network's 200 x 200 input.
    const struct {
        // Centre and side are in canvas pixels. `mirror` is set only for the right-eye window, so
        // that one network can serve both eyes.
        float centre_x, centre_y, side;
        bool mirror;
    } windows[] = {{100, 100, 200, false}, {100, 100, 140, false}, {65, 65, 120, false},
                   {135, 65, 120, true},   {100, 100, 84, false},  {100, 142, 90, false}};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& w = windows[i];
        // Maps a canvas point to a pixel of the network's input. In the left-eye window (centre
        // 65, side 120) the left eye lands at 60 * 200 / 120 = 100, the middle, and the right eye
        // at x = 130 * 200 / 120 = 216.7, outside the crop, which is still a valid target for the
        // warp.
        const auto target = [&](float x, float y) {
            return cv::Point2f((x - w.centre_x + w.side / 2) * 200 / w.side, (y - w.centre_y + w.side / 2) * 200 / w.side);
        };
        EXPECT_LT(cv::norm(cnns[i].left_eye_target - target(65, 65)), 1e-4) << "position " << i;
        // The targets are those before mirroring: at position 3 the right eye is centred and the
        // left one lies at x = -16.7.
        EXPECT_LT(cv::norm(cnns[i].right_eye_target - target(135, 65)), 1e-4) << "position " << i;
        EXPECT_EQ(cnns[i].mirror, w.mirror) << "position " << i;
    }

    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    cnnrimpl::crop_by_eyes::runPartCnns(cnns, sample.image(), sample.keypoints(), output, workspace);
    // One 200 x 200 crop is 40000 values, and the six follow one another along the first
    // dimension, so the crop of position i starts at i * 40000.
    ASSERT_EQ(output.size(), (qel::cnn::Size{6 * 40000, 1, 1}));
    for (std::size_t i = 0; i < 6; ++i) {
        // The inner matrix is a view of the output's memory; the multiplication makes a new matrix
        // and brings the values from 0..1 back to gray levels.
        const cv::Mat ours = cv::Mat(200, 200, CV_32F, output.data() + i * 40000) * 255.0;
        cv::Mat reference;
        // OpenCV warps the same sample to the same eye targets. The targets were checked against
        // the windows above, so this comparison is about the pixels.
        referenceCrop(sample, cnns[i].left_eye_target, cnns[i].right_eye_target, 200).convertTo(reference, CV_32F);
        if (i == 3) cv::flip(reference, reference, 1);  // the right-eye window, mirrored
        double max_difference = 0;
        cv::minMaxLoc(cv::abs(ours - reference), nullptr, &max_difference);
        // One gray level of difference is accepted between the two warps, plus a little for the
        // float arithmetic.
        EXPECT_LE(max_difference, 1.0 + 1e-3) << "position " << i;
        // Two black crops would agree as well; the mean shows that there is a picture in the
        // window.
        EXPECT_GT(cv::mean(reference)[0], 40) << "position " << i;
    }
}

// Gray crop parts read a colour image through its gray form: the same sample on that gray form
// alone gives the same crops to the last bit (a colour warp converted afterwards differs by
// rounding). Six crops and the key-point crop (on FDA points fitted once), on probe networks.
TEST(SixCropParts, AColourImageIsCroppedThroughItsGrayForm) {
    fdaKey();
    const CapturedSamples captured;
    const RawSample sample = captured.portrait();
    PartSet set;
    // The clone gives the gray image pixels of its own, apart from the colour sample's.
    const auto gray = imaget::fromMat(sample.image()->getGray().clone(), false, true);
    std::vector<std::string> parts;
    for (int i = 0; i < 5; ++i)
        parts.push_back(set.tree().root + "/" + set.part("method7", i, "probe" + std::to_string(i) + ".bin", probeNetwork()));
    std::vector<PartCnn> cnns;
    for (const auto& crop : cnnrimpl::crop_by_eyes::sixCrops(false))
        cnnrimpl::crop_by_eyes::appendPartCnns(cnns, {cnnrimpl::crop_by_eyes::load(method("method7"), crop, {}, parts)});
    const cnnrimpl::crop_by_fda::CnnT keypoint = probePart(set, "method8v7");
    // The points are fitted on the colour image and used for both runs. A second fit on the gray
    // image could move them slightly, and the key-point crops would then differ for a reason this
    // test is not about.
    const qel::fitter::QelKeyPoints fda =
        cnnrimpl::crop_by_fda::toFdaKeyPoints(keypoint, sample.image(), sample.keypoints());
    qel::cnn::Workspace workspace;
    // Returns the six crops followed by the key-point crop as one list. The eye positions come
    // from the colour sample in both runs, so the image is the only thing that changes.
    const auto crops = [&](const std::shared_ptr<imaget::ImageT>& image) {
        qel::cnn::Tensor six, kp;
        cnnrimpl::crop_by_eyes::runPartCnns(cnns, image, sample.keypoints(), six, workspace);
        keypoint.process(image, fda, kp, workspace);
        std::vector<float> values(six.data(), six.data() + six.size().total());
        values.insert(values.end(), kp.data(), kp.data() + kp.size().total());
        return values;
    };
    const std::vector<float> colour = crops(sample.image()), plain = crops(gray);
    ASSERT_EQ(colour.size(), 6u * 40000 + 40000);
    // Compares the values exactly, with no tolerance.
    EXPECT_TRUE(colour == plain);
    // Rules out equality of two blank results: the crops must average above 0.15 on the scale
    // 0..1.
    EXPECT_GT(std::accumulate(colour.begin(), colour.end(), 0.0) / static_cast<double>(colour.size()), 0.15);
}

TEST(SixCropConstruction, ShortPartListsAndAFileUnderAnotherKey) {
    const MethodParams& m = method("method7");
    {
        PartSet set;
        std::vector<std::string> parts = sixCropParts(set, m, false);
        // Keeps the files 0 to 3, so construction fails when the last crop position asks for file
        // 4.
        parts.resize(4);
        const std::uint64_t before = util::CNNLoader::loadCount();
        EXPECT_EQ(errorOf([&] { create(set.config("c.yml", "method7", parts), kProcessingFlag); }),
                  (EngineError{0x80afe8db, "Assertion 'part_index < (int) parts.size()' failed, error code: 0x80afe8db."}));
        // Four files cover five positions because file 2 serves positions 2 and 3. The files
        // before the gap are loaded before the missing one is noticed; the list is not checked in
        // advance.
        EXPECT_EQ(util::CNNLoader::loadCount() - before, 4u);  // positions 0 to 4 loaded
        parts = sixCropParts(set, m, false);
        // Now all crop networks are there and the head is missing, which is refused by a different
        // assertion with its own code.
        parts.resize(5);
        EXPECT_EQ(errorOf([&] { create(set.config("c.yml", "method7", parts), kProcessingFlag); }),
                  (EngineError{0x84cf9cc6, "Assertion 'NnT::part_index < (int) parts.size()' failed, error code: 0x84cf9cc6."}));
    }
    {
        PartSet set;
        const MethodParams& enciphered = method("method7v6");
        std::vector<std::string> parts = sixCropParts(set, enciphered, true);
        // Part 3 written under part 4's key.
        const std::string bytes = eyeNetwork(11, 4);
        parts[3] = set.part("method7v6", 4, "other_key.bin", bytes, true, false);
        // Part 3's expected hash is set to that of these plain bytes, in step with the file that
        // replaced it.
        set.expectHash("method7v6", 3, networkHash(bytes));
        // Deciphered under the wrong key, the file is not a network: the reader refuses it.
        EXPECT_EQ(errorOf([&] { create(set.config("c.yml", "method7v6", parts), kProcessingFlag); }),
                  (EngineError{0x5e7d0a01, "Assertion 'start_label == (int32_t) labels::network_start' failed (the "
                                           "data is no network of this engine: another file, or another model's key "
                                           "), error code: 0x5e7d0a01."}));
    }
}

TEST(SixCropExtraction, EachMethodMakesItsKindOfTemplate) {
    const RawSample sample = portraitSample();
    struct Case {
        const char* impl;
        bool enciphered;
        std::size_t bytes;
    };
    // The template size depends on the method, and method7v6 is the one case here whose part files
    // are enciphered.
    for (const Case& c : {Case{"method7", false, 520}, Case{"method7v2", false, 520}, Case{"method7v3", false, 4232},
                          Case{"method7v6", true, 536}}) {
        PartSet set;
        const MethodParams& m = method(c.impl);
        const std::vector<std::string> parts = sixCropParts(set, m, c.enciphered);
        // Seven parts where the method has small features, six otherwise.
        EXPECT_EQ(parts.size(), m.hasSmallFeatures() ? 7u : 6u);
        const auto r = create(set.config("c.yml", c.impl, parts), kProcessingFlag | kMatchingFlag);
        const Bytes t = templateBytes(*r, sample);
        EXPECT_EQ(t.size(), c.bytes) << c.impl;
        // A second extraction with the same recognizer must give the same bytes, so nothing of the
        // first one may carry over.
        EXPECT_EQ(templateBytes(*r, sample), t) << c.impl;
    }
}

TEST(SixCropOrlLong, TheDescriptorThroughACopyingHeadGivesMethod6Templates) {
    VULTEX_FETCHED_DATA(package, "VULTEX_FACE_DESCRIPTOR");
    const std::string models = modelsDir();
    std::ifstream file(models + "/face_descriptor.bin", std::ios::binary);
    ASSERT_TRUE(file) << "the build did not find " << package << ": configure the build tree again";
    // Reads the whole file byte for byte; the stream is opened in binary mode so that no line ends
    // are converted.
    const std::string zero((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<RawSample> samples;
    {
        const rc::ModelTree tree(models);
        // The environment variable, if set, takes precedence over the directory compiled in.
        const char* shared = std::getenv("VULTEX_SHARED_DIR");
        for (rc::OrlSample& s : rc::orlSamples(tree, std::string(shared ? shared : VULTEX_SHARED_DIR) + "/data/orl-faces", 1, 40))
            samples.push_back(std::move(s.sample));
    }
    // The ORL set has 40 people with 10 pictures each. An incomplete set stops the test here.
    ASSERT_EQ(samples.size(), 400u);
    PartSet set;
    const auto single = create(set.config("m6.yml", "method6", {set.part("method6", 0, "zero.bin", zero)}), kProcessingFlag);
    // The same descriptor bytes as for method6, now as position 0 of the six crops.
    std::vector<std::string> parts{set.part("method7", 0, "zero.bin", zero)};
    // The sizes of the other crops do not matter to the result, because the head gives their
    // values the weight 0.
    const int outputs[] = {3, 5, 7, 11};
    for (int i = 1; i <= 4; ++i)
        parts.push_back(set.part("method7", i, "crop" + std::to_string(i) + ".bin", eyeNetwork(outputs[i - 1], 10 + i)));
    // 128 + 3 + 5 + 5 + 7 + 11 joined values; the head copies the first 128.
    const int joined = 159;
    std::vector<float> weights(128 * joined, 0.f);
    // The weights are stored row by row, one row of 159 for each output, so output 2 reads input 2
    // through index 2 * 159 + 2 = 320. The descriptor must come first in the joined values for
    // this to copy it.
    for (int o = 0; o < 128; ++o) weights[static_cast<std::size_t>(o * joined + o)] = 1.f;
    // A single linear layer from 159 to 128 values: first the weights, then 128 biases of 0, so
    // the copied values stay exact.
    const nw::ModuleRecord copy{labels::linear, {joined, 1, 1}, {128, 1, 1}, {joined, 128},
                                {{{128, joined}, weights}, {{128}, std::vector<float>(128, 0.f)}}, {}, {}};
    parts.push_back(set.part("method7", 5, "head.bin",
                             nw::networkBytes({labels::sequential, {joined, 1, 1}, {128, 1, 1}, {}, {}, {copy}, {}})));
    const auto six = create(set.config("m7.yml", "method7", parts), kProcessingFlag);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Bytes a = templateBytes(*single, samples[i]), b = templateBytes(*six, samples[i]);
        ASSERT_EQ(a.size(), 520u);
        // std::equal below takes its length from the first template and would read past the end of
        // a shorter second one, hence the assertions on both sizes.
        ASSERT_EQ(b.size(), 520u);
        // The feature rows, between the methods' own labels.
        EXPECT_TRUE(std::equal(a.begin() + 4, a.end() - 4, b.begin() + 4)) << "sample " << i;
    }
}
