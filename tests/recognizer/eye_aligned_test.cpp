// The eye-aligned methods on writer-made part files: crop targets, the construction checks in
// order, extraction and its sample checks, the crops against OpenCV's warp, the less-memory flag.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

#include "image/image_t.h"
#include "recognizer/buffered_template.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/eye_crop_part.h"
#include "recognizer/method_params.h"
#include "recognizer/network_extraction.h"
#include "eye_parts_support.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using cnnrimpl::crop_by_eyes::CnnInputParams;
using recognizer_test::reported;
using test_support::Bytes;
using test_support::RecordingStream;
using vultex_test::EngineError;
using vultex_test::errorOf;
// Builds small seeded networks as part files in a temporary installation and checks the
// eye-aligned recognizers against them, from eye targets through loading to finished templates. A
// PartSet writes the files and puts its hash and key tables in force for the whole process until
// it is destroyed, so it must outlive the loads made from it. Two tests bypass the recognizer and
// call load and runPartCnns themselves, to compare raw network output with a template or with an
// OpenCV warp. Several tests read the loader's global load count before and after creating
// recognizers, so only differences between readings have meaning.
TEST(EyeCropPart, TargetsOfTheCropKindsInSinglePrecision) {
    struct Case {
        int s, shift_x, shift_y;
        float lx, ly, rx, ry;
    };
    // The expected values fit 100 + (offset + shift) * 100 / s on a 200-pixel side, with offset
    // -35 or +35 in x and -35 in y. For s 60 and shifts 35, 35 the left eye gives 100 + 0 = 100
    // and the right x gives 100 + 70 / 0.6 = 216.667. Targets may fall outside the crop, as -71.11
    // does in the last row.
    const Case cases[] = {
        {100, 0, 0, 65, 65, 135, 65},
        {70, 0, 0, 50, 50, 150, 50},
        {60, 35, 35, 100, 100, 216.66666f, 100},
        {60, -35, 35, -16.666664f, 100, 100, 100},
        {42, 0, 0, 16.666664f, 16.666664f, 183.33334f, 16.666664f},
        {45, 0, -42, 22.222221f, -71.111115f, 177.77777f, -71.111115f},
    };
    for (const Case& c : cases) {
        CnnInputParams p;
        p.crop_size = c.s;
        p.shift_x = c.shift_x;
        p.shift_y = c.shift_y;
        const cv::Point2f l = cnnrimpl::crop_by_eyes::eyeTarget(p, p.left_eye_x, p.left_eye_y);
        const cv::Point2f r = cnnrimpl::crop_by_eyes::eyeTarget(p, p.right_eye_x, p.right_eye_y);
        // Points are compared exactly, so the order of the float operations matters: a result of
        // 16.666666 instead of 16.666664 fails here.
        EXPECT_EQ(l, cv::Point2f(c.lx, c.ly)) << c.s << " " << c.shift_x;
        EXPECT_EQ(r, cv::Point2f(c.rx, c.ry)) << c.s << " " << c.shift_x;
    }
}

TEST(EyeAlignedConstruction, ChecksInOrderWithTheirCodesAndTexts) {
    struct Case {
        const char* what;
        // Fills a fresh set and returns the path of its configuration; the faulty part is made
        // here, while the error is expected only later, from create.
        std::function<std::string(PartSet&)> config;
        EngineError error;
    };
    // Writes the bytes as part 0 and registers their true hash, so a case built on this passes the
    // hash check and reaches the shape check it is aimed at.
    const auto eye = [](PartSet& set, const char* impl, const std::string& bytes) {
        return set.part(impl, 0, std::string(impl) + "_eye.bin", bytes);
    };
    // The small head takes its input from eye_outputs while the main head takes head_input as
    // given, so a caller can mismatch the main head alone. The seeds differ too, 7 by default for
    // the main head and 9 for the small one.
    const auto withHeads = [](PartSet& set, int eye_outputs, Shape head_input, int small_outputs) {
        const std::string impl = "method6v5";
        return std::vector<std::string>{
            set.part(impl, 0, "eye.bin", eyeNetwork(eye_outputs)),
            set.part(impl, 1, "head.bin", headNetwork(1024, std::move(head_input))),
            set.part(impl, 2, "small.bin", headNetwork(small_outputs, {eye_outputs, 1, 1}, 9))};
    };
    const Case cases[] = {
        {"no part0", [](PartSet& set) { return set.config("c.yml", "method6", {}); },
         {0x66ab405c, "Error 'error creating Recognizer: the network of Method_6 (method6) is not installed: its "
                      "configuration names no part file', error code: 0x66ab405c."}},
        {"a gap before part2",
         [&](PartSet& set) {
             // PartSet::config skips an empty value but still counts its position, so the file
             // names part0, part1 and part3. The small head thus sits at index 3 and nothing is
             // found at index 2.
             std::vector<std::string> parts = withHeads(set, 64, {64, 1, 1}, 32);
             parts.insert(parts.begin() + 2, "");
             return set.config("c.yml", "method6v5", parts);
         },
         {0x84cf9cc6, "Assertion 'NnT::part_index < (int) parts.size()' failed, error code: 0x84cf9cc6."}},
        {"wrong eye part hash",
         [&](PartSet& set) {
             const std::string p0 = eye(set, "method6", eyeNetwork(128));
             // This must follow the writing of the part, which registers the true hash and would
             // overwrite this one. The expected network differs only in its seed, 2 instead of 1,
             // so shape plays no role in the refusal.
             set.expectHash("method6", 0, networkHash(eyeNetwork(128, 2)));
             return set.config("c.yml", "method6", {p0});
         },
         {0x44da94af, "Error 'error creating Recognizer: wrong part hash', error code: 0x44da94af."}},
        {"wrong head hash",
         [&](PartSet& set) {
             const std::vector<std::string> parts = withHeads(set, 64, {64, 1, 1}, 32);
             // The file holds seed 7 and the table expects seed 8. The text equals that of a wrong
             // eye part, and only the code tells the two apart.
             set.expectHash("method6v5", 1, networkHash(headNetwork(1024, {64, 1, 1}, 8)));
             return set.config("c.yml", "method6v5", parts);
         },
         {0x35304b28, "Error 'error creating Recognizer: wrong part hash', error code: 0x35304b28."}},
        {"an eye part of unknown hash",
         [&](PartSet& set) {
             // The last argument leaves the hash out of the table. The code is the same as for a
             // wrong hash of part 0, but the text names the missing check value.
             return set.config("c.yml", "method6", {set.part("method6", 0, "e.bin", eyeNetwork(128), false, false)});
         },
         {0x44da94af, "Error 'error creating Recognizer: the network of Method_6 (method6) is not installed: the "
                      "installation holds no check value of its part 0', error code: 0x44da94af."}},
        {"3 input channels",
         [&](PartSet& set) { return set.config("c.yml", "method6", {eye(set, "method6", eyeNetwork(128, 1, {3, 200, 200}))}); },
         {0x7fef4d73, "Assertion 'input_size.channels == 1' failed, error code: 0x7fef4d73."}},
        {"199 rows",
         [&](PartSet& set) { return set.config("c.yml", "method6", {eye(set, "method6", eyeNetwork(128, 1, {1, 199, 200}))}); },
         {0xb270f211, "Assertion 'input_size.rows == res.input_size' failed, error code: 0xb270f211."}},
        {"199 cols",
         [&](PartSet& set) { return set.config("c.yml", "method6", {eye(set, "method6", eyeNetwork(128, 1, {1, 200, 199}))}); },
         {0xe23e811d, "Assertion 'input_size.cols == res.input_size' failed, error code: 0xe23e811d."}},
        {"1 output",
         [&](PartSet& set) { return set.config("c.yml", "method6", {eye(set, "method6", eyeNetwork(1))}); },
         {0x45f2b59c, "Assertion 'output_size.channels > 1' failed, error code: 0x45f2b59c."}},
        {"head input (1, 1, N) for (N, 1, 1)",
         [&](PartSet& set) { return set.config("c.yml", "method6v5", withHeads(set, 64, {1, 1, 64}, 32)); },
         {0x4aa445b9,
          "Assertion '(!_last_nn) || _last_nn->get_cnn().input_size() == _main_cnn_runner.output_size()' failed, "
          "error code: 0x4aa445b9."}},
        {"127 outputs without a head",
         [&](PartSet& set) { return set.config("c.yml", "method6.3", {eye(set, "method6.3", eyeNetwork(127))}); },
         {0x85bca6e9, "Assertion 'output_size.channels == Template::FEATURE_SIZE' failed, error code: 0x85bca6e9."}},
        {"small head of 31",
         [&](PartSet& set) { return set.config("c.yml", "method6v5", withHeads(set, 64, {64, 1, 1}, 31)); },
         {0x41604394,
          "Assertion 'output_size_s.channels == Template::SMALL_FEATURE_SIZE' failed, error code: 0x41604394."}},
        {"a key the table does not hold",
         [&](PartSet& set) {
             // The key is dropped only after the enciphered files are written, because writing a
             // part creates its key again if it is absent. The key of part 0 stays, so loading
             // gets as far as part 1.
             const std::string path = standardSet(set, method("method6v6"), true, true, 64);
             set.dropKey("method6v6-part1");
             return path;
         },
         {0x7a5c21e3,
          "Assertion failed (The model-key table has no key method6v6-part1. ), error code: 0x7a5c21e3."}},
    };
    // A new set per case keeps hashes and keys of one case from reaching the next. The
    // configuration is built outside errorOf, so an exception thrown while writing files is not
    // taken for the expected error.
    for (const Case& c : cases) {
        PartSet set;
        const std::string path = c.config(set);
        EXPECT_EQ(errorOf([&] { create(path, kProcessingFlag | kMatchingFlag); }), c.error) << c.what;
    }
}

TEST(EyeAlignedExtraction, EachSingleCropMethodMakesItsKindOfTemplate) {
    const RawSample sample = portraitSample();
    struct Case {
        const char* impl;
        bool heads, enciphered;
        std::size_t bytes;
    };
    // The plain sizes follow from 4-byte floats between 4 leading and 4 trailing bytes: 4 + 128 *
    // 4 + 4 = 520 without heads, and 4 + 1024 * 4 + 32 * 4 + 4 = 4232 for method6v5.
    const Case cases[] = {{"method6", false, false, 520},  {"method6.2", false, false, 520},
                          {"method6.3", false, false, 520}, {"method6.4", false, false, 520},
                          {"method6v5", true, false, 4232}, {"method6v6", true, true, 536},
                          {"method8v6", true, true, 536}};
    for (const Case& c : cases) {
        PartSet set;
        const MethodParams& m = method(c.impl);
        // Without a head the eye network must give exactly the 128 template features. With heads
        // its width is free as long as both heads accept it, and 96 shows that it need not match
        // either feature size.
        const auto r = create(standardSet(set, m, c.heads, c.enciphered, c.heads ? 96 : 128), kProcessingFlag | kMatchingFlag);
        const auto t = process(*r, sample);
        ASSERT_TRUE(t) << c.impl;
        EXPECT_EQ(saved(*t).size(), c.bytes) << c.impl;
        EXPECT_EQ(recognizer_test::methodName(*r), m.method_name);
        EXPECT_EQ(castTemplate(m, t.get()).end_label_storage, m.end_label);
        // The same sample gives the same template.
        const auto again = process(*r, sample);
        EXPECT_EQ(saved(*again), saved(*t)) << c.impl;
    }
}

TEST(EyeAlignedExtraction, WithoutAHeadTheTemplateHoldsTheEyeNetworksOutput) {
    PartSet set;
    const MethodParams& m = method("method6");
    const auto r = create(standardSet(set, m, false, false, 128), kProcessingFlag);
    const RawSample sample = portraitSample();
    const auto t = process(*r, sample);

    // The default crop parameters must match those method6 uses, otherwise the direct run sees
    // another crop and the values below differ.
    CnnInputParams crop;
    const qel::cnn::RuntimeSettings settings;
    const std::vector<std::string> parts{set.tree().conf + "/../../share/method6_part0.bin"};
    const auto entry = cnnrimpl::crop_by_eyes::load(m, {{0, false}, crop}, settings, parts);
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    cnnrimpl::crop_by_eyes::runPartCnns({entry}, sample.image(), sample.keypoints(), output, workspace);
    // The size is asserted before 128 floats are read through the raw data pointer.
    ASSERT_EQ(output.size(), (qel::cnn::Size{128, 1, 1}));
    const auto* features = reinterpret_cast<const float*>(castTemplate(m, t.get()).features());
    // Equality is exact, so any scaling or normalisation between the network output and the stored
    // features would fail the test.
    EXPECT_EQ(std::vector<float>(features, features + 128), std::vector<float>(output.data(), output.data() + 128));
}

TEST(EyeAlignedExtraction, SmallFeaturesComeFromTheMainOutputNotTheHeads) {
    const RawSample sample = portraitSample();
    std::vector<Bytes> small, features;
    // Only the seed of the main head changes between the rounds; the eye network and the small
    // head keep theirs.
    for (const unsigned head_seed : {7u, 70u}) {
        PartSet set;
        const std::vector<std::string> parts{set.part("method6v5", 0, "e.bin", eyeNetwork(96)),
                                             set.part("method6v5", 1, "h.bin", headNetwork(1024, {96, 1, 1}, head_seed)),
                                             set.part("method6v5", 2, "s.bin", headNetwork(32, {96, 1, 1}, 9))};
        const auto r = create(set.config("c.yml", "method6v5", parts), kProcessingFlag);
        const Bytes bytes = saved(*process(*r, sample));
        // Offsets count from both ends of the 4232 bytes: the small features fill 4100 to 4228 and
        // the main ones 4 to 4100, so the two ranges meet without overlap.
        small.emplace_back(bytes.end() - 4 - 128, bytes.end() - 4);
        features.emplace_back(bytes.begin() + 4, bytes.begin() + 4 + 4096);
    }
    // Shows that the new seed really changed the main head's result; without it, equal small
    // features would prove nothing.
    EXPECT_NE(features[0], features[1]);
    EXPECT_EQ(small[0], small[1]);
}

TEST(EyeAlignedExtraction, SampleChecksComeFirstAndEyesMustDiffer) {
    PartSet set;
    const MethodParams& m = method("method6");
    const std::string path = standardSet(set, m, false, false, 128);
    const auto r = create(path, kProcessingFlag);
    const RawSample none;
    // A default-made sample has no image, and that is reported before any look at keypoints.
    EXPECT_EQ(processingError(*r, none).code, 0xf0a62746u);
    EXPECT_EQ(processingError(*r, none).message,
              "Assertion '_image' failed (broken sample ), error code: 0xf0a62746. wrap code: 0x98864ff8. sdk "
              "version: 3.25.0.");
    bool fail_low_size = false;
    const auto image = portraitSample().image();
    // A profile sample has no landmarks.
    const RawSample no_eyes =
        RawSample::create(image, {}, cv::RotatedRect({340, 200}, {300, 300}, 0), 0, 1, fail_low_size, {}, 0, 0, 0, 1, 0);
    EXPECT_EQ(processingError(*r, no_eyes).code, 0x229242c5u);
    // Coincident eyes have no similarity: refused, never cropped.
    const RawSample same = portraitSample({300, 170}, {300, 170});
    EXPECT_EQ(processingError(*r, same).message,
              "Assertion 'a_src != b_src' failed, error code: 0x53a7f246. wrap code: 0x98864ff8. sdk version: 3.25.0.");
    // This is 2^23, which puts the eyes 2^24 pixels apart. portraitSample falls back to a
    // 150-pixel face box for such distances, and the refusal has its own code, distinct from that
    // of coincident eyes.
    const float far = 8388608.0f;
    const RawSample apart = portraitSample({-far, 170}, {far, 170});
    EXPECT_EQ(processingError(*r, apart).code, 0x8905a659u);

    // Without the processing flag no file opens; the extraction reads the sample, then fails.
    struct Direct : cnnrimpl::CNNRecognizer {
        using CNNRecognizer::CNNRecognizer;
        using CNNRecognizer::processingImpl;
    };
    // Taken before both matching-only recognizers, the direct one and the one from the factory, so
    // the final comparison covers the two together.
    const std::uint64_t loads = util::CNNLoader::loadCount();
    Direct matching(m, kMatchingFlag, recognizer_test::twoPointRoc(), nullptr);
    EXPECT_EQ(errorOf([&] { matching.processingImpl(none); }).code, 0xf0a62746u);
    EXPECT_EQ(errorOf([&] { matching.processingImpl(portraitSample()); }),
              (EngineError{0xed674866, "Assertion 'cnns.size() > 0' failed, error code: 0xed674866."}));
    create(path, kMatchingFlag | kLessMemoryFlag);
    EXPECT_EQ(util::CNNLoader::loadCount(), loads);
}

TEST(EyeAlignedExtraction, CropsOfTheWholeCanvasAndOfItsCentreEqualOpenCVsWarp) {
    PartSet set;
    const RawSample sample = portraitSample();
    const qel::cnn::RuntimeSettings settings;
    // At 100 the eyes go to x 65 and 135, at 70 to 50 and 150, so the second crop shows the face
    // larger by 100 / 70.
    for (const int s : {100, 70}) {
        const MethodParams& m = method(s == 100 ? "method6" : "method6.3");
        // The probe network passes its input through unchanged, which makes the crop itself
        // readable as output. The root is prepended because part returns a path relative to it.
        const std::vector<std::string> parts{set.tree().root + "/" + set.part(m.impl_name, 0, "probe.bin", probeNetwork())};
        CnnInputParams crop;
        crop.crop_size = s;
        const auto entry = cnnrimpl::crop_by_eyes::load(m, {{0, false}, crop}, settings, parts);
        qel::cnn::Tensor output;
        qel::cnn::Workspace workspace;
        cnnrimpl::crop_by_eyes::runPartCnns({entry}, sample.image(), sample.keypoints(), output, workspace);
        ASSERT_EQ(output.size(), (qel::cnn::Size{40000, 1, 1}));
        // The Mat header only borrows the tensor's memory; the multiplication yields a matrix of
        // its own and brings the values to the 0 to 255 scale of the reference.
        const cv::Mat ours = cv::Mat(200, 200, CV_32F, output.data()) * 255.0;
        cv::Mat reference;
        // The reference becomes float because the subtraction needs equal types, and 8-bit values
        // would clip negative differences to zero.
        referenceCrop(sample, entry.left_eye_target, entry.right_eye_target, 200).convertTo(reference, CV_32F);
        double max_difference = 0;
        cv::minMaxLoc(cv::abs(ours - reference), nullptr, &max_difference);
        // One gray level is allowed for differences in interpolation and rounding, and the extra
        // 0.001 for float error in the scaling.
        EXPECT_LE(max_difference, 1.0 + 1e-3) << s;
        // The crop is the face: its mean gray level is far from the black border's.
        EXPECT_GT(cv::mean(reference)[0], 40) << s;
    }
}

TEST(EyeAlignedConstruction, LessMemoryLoadsApartAndDefaultsShareOneLoad) {
    PartSet set;
    const std::string path = standardSet(set, method("method6"), false, false, 128);
    const std::uint64_t before = util::CNNLoader::loadCount();
    // Both recognizers stay alive to the end of the test, so the user counts below still include
    // them.
    const auto a = create(path, kProcessingFlag), b = create(path, kProcessingFlag);
    EXPECT_EQ(util::CNNLoader::loadCount(), before + 1);
    const auto less = create(path, kProcessingFlag | kLessMemoryFlag);
    EXPECT_EQ(util::CNNLoader::loadCount(), before + 2);
    qel::cnn::RuntimeSettings settings;
    settings.no_advanced_multithreading = true;
    const std::string file = set.tree().conf + "/../../share/method6_part0.bin";
    // Users are counted per file and settings together. The two default recognizers share the
    // entry with full_memory left at its default, and the less-memory one has its own entry with
    // it off.
    EXPECT_EQ(util::CNNLoader::usersOf({file, settings}), 2);
    settings.full_memory = false;
    EXPECT_EQ(util::CNNLoader::usersOf({file, settings}), 1);
    // Equal templates either way.
    const RawSample sample = portraitSample();
    EXPECT_EQ(saved(*process(*less, sample)), saved(*process(*a, sample)));
}
