// The face analysers and the V1 estimators on writer-made analyser files whose networks give
// constant outputs: file checks, the gender threshold, age classes, emotion order and the
// emotions stream, refused non-finite outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "estimators/age_gender_variants.h"
#include "estimators/analyser_test_files.h"
#include "estimators/emotions_v1.h"
#include "estimators/estimator_factories.h"
#include "estimators/face_analyser.h"
#include "raw_sample/sample_fixtures.h"
#include "support/engine_error.h"

namespace {

using namespace murn::vultex;
using namespace estimators_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The two points are level and 40 pixels apart, well inside the 200 by 200 image. The networks
// have constant outputs, so the picture's content does not affect the results.
RawSample sample() { return sample_test::frontal(sample_test::plainImage(200, 200), {80, 90}, {120, 90}); }

// Builds the text of a failed load check, which carries code zero and no context, so the
// expression alone tells the checks apart.
std::string assertion(const std::string& expression) {
    return "Assertion '" + expression + "' failed, error code: 0x00000000.";
}

TEST(FaceAnalyser, FileChecks) {
    using F = AnalyserFile;
    // Takes the file by value, so a change applies to a copy and the next row starts again from a
    // valid file.
    const auto with = [](F f, auto change) {
        change(f);
        return f;
    };
    // The number of outputs follows the kind: one for age, two for gender and four for emotion.
    const F age = F::of(F::kAge, {30});
    const F gender = F::of(F::kGender, {0, 0});
    const F emotion = F::of(F::kEmotion, {0, 0, 0, 0});
    // One expression covers both types, so a wrong second label gives the same text for an age
    // file and for a gender file.
    const std::string label2 =
        "(_cnn_type == GENDER_CNN && code_2 == 0x64fa4789) || (_cnn_type == AGE_CNN && code_2 == 0xe7b7bb91)";
    // The first three rows prove that the unchanged files load, so a failure further down comes
    // from the change made in that row. Changes that must keep the eyes level set left_y and
    // right_y together; otherwise the check for equal heights could answer in place of the
    // intended one.
    const struct {
        F file;
        std::string message;  // empty: loads
    } cases[] = {
        {age, ""},
        {gender, ""},
        {emotion, ""},
        {with(age, [](F& f) { f.start = 0x61f35a87; }), "Error 'wrong cnn type', error code: 0x00000000."},
        // The type's own second label is checked before the network is read: none follows.
        {with(age, [](F& f) { f.label2 = 0x64fa4789; f.network_bytes.clear(); }), assertion(label2)},
        {with(gender, [](F& f) { f.label2 = 0xe7b7bb91; f.network_bytes.clear(); }), assertion(label2)},
        {with(age, [](F& f) { f.label3 = 0xb3fa2e44; }),
         assertion("(_cnn_type == GENDER_CNN && code_3 == 0xb3fa2e44) || (_cnn_type == AGE_CNN && code_3 == "
                   "0x4b70625b)")},
        {with(emotion, [](F& f) { f.start = 0x61f35a86; }),
         assertion("qel::utils::binaryio::loadIntBin(file) == 0xac9413a9")},
        {with(emotion, [](F& f) { f.label2 = 0x64fa4789; f.network_bytes.clear(); }),
         assertion("qel::utils::binaryio::loadIntBin(file) == 0xc40ea2f2")},
        {with(emotion, [](F& f) { f.label3 = 0; }), assertion("qel::utils::binaryio::loadIntBin(file) == 0x6ac4c250")},
        {with(age, [](F& f) { f.height = 41; f.left_y = f.right_y = 16; }),
         assertion("_cnn->input_size().rows == _input_size.height")},
        {with(gender, [](F& f) { f.width = 39; }), assertion("_cnn->input_size().cols == _input_size.width")},
        {with(age, [](F& f) { f.network_bytes = nw::networkBytes(network(3, 40, 40, {1})); }),
         assertion("_cnn->input_size().channels == 1")},
        {with(emotion, [](F& f) { f.network_bytes = nw::networkBytes(network(3, 40, 40, {0, 0, 0, 0})); }),
         assertion("_emotion_cnn->input_size().channels == 1")},
        // Eye targets, in the order checked.
        {with(age, [](F& f) { f.left_x = 28; }), assertion("_input_left_eye.x < _input_right_eye.x")},
        {with(gender, [](F& f) { f.left_x = 0; }), assertion("_input_left_eye.x > 0")},
        {with(age, [](F& f) { f.right_x = 40; }), assertion("_input_right_eye.x < _input_size.width")},
        {with(emotion, [](F& f) { f.right_y = 16.5f; }), assertion("_input_left_eye.y == _input_right_eye.y")},
        {with(age, [](F& f) { f.left_y = f.right_y = 0; }), assertion("_input_left_eye.y > 0")},
        {with(age, [](F& f) { f.left_y = f.right_y = 40; }), assertion("_input_right_eye.y < _input_size.height")},
    };
    for (const auto& c : cases) {
        std::istringstream file(c.file.bytes());
        const EngineError error = errorOf([&] {
            // The kind stored in the file record picks the loader here, not the bytes, so an
            // emotion file with a wrong start label still goes to the emotion analyser and meets
            // that analyser's own check.
            if (c.file.kind == F::kEmotion) qel::analysis::FaceEmotionAnalyser_CNN().load(file);
            else qel::analysis::FaceAnalyser_CNN().load(file);
        });
        // The whole record is compared, so a load that fails with the right text but a code other
        // than zero is also a mismatch.
        if (c.message.empty()) EXPECT_FALSE(error.raised) << error.message;
        else EXPECT_EQ(error, (EngineError{0, c.message}));
    }
    // A new string stream counts as good even with no content, so the fail bit is set by hand to
    // reach the state check. A string stream has no is_open, yet the expected text names it,
    // because the message is the same for whatever stream is passed.
    std::istringstream empty;
    empty.setstate(std::ios::failbit);
    EXPECT_EQ(errorOf([&] { qel::analysis::FaceAnalyser_CNN().load(empty); }),
              (EngineError{0, assertion("file.is_open() && file.good()")}));
}

// One analyser loaded from a file of the given outputs.
template <class Analyser>
Analyser loaded(const AnalyserFile& file) {
    // The stream ends with this function, so the analyser has to take what it needs from it during
    // load.
    std::istringstream in(file.bytes());
    Analyser analyser;
    analyser.load(in);
    return analyser;
}

TEST(FaceAnalyser, GenderAndEmotionDecisions) {
    using F = AnalyserFile;
    const RawSample s = sample();
    // Class 1 needs a probability strictly above one half, and that probability grows with the
    // first logit minus the second. For {2, 1} it is 1 / (1 + exp(-1)), about 0.731, which gives
    // 1; equal logits give exactly one half and so 0, whatever their size.
    const struct {
        std::vector<float> logits;
        std::int32_t gender;
    } genders[] = {
        {{0, 0}, 0},             // p = 0.5 exactly: not above the threshold
        {{4e-7f, 0}, 1},         // p = 0.5000001
        {{1000, -1000}, 1},      // no overflow
        {{-1000, 1000}, 0},
        {{1000, 1000}, 0},
        {{2, 1}, 1},
    };
    for (const auto& g : genders) {
        const auto r = loaded<qel::analysis::FaceAnalyser_CNN>(F::of(F::kGender, g.logits)).estimate(s.image(), s.keypoints());
        EXPECT_TRUE(r.gender_data.gender_determined);
        EXPECT_EQ(r.gender_data.gender, g.gender) << g.logits[0];
        // A gender file must leave the other two parts of the result marked as not determined,
        // because callers rely on these flags to see which analyser ran.
        EXPECT_FALSE(r.age_data.age_determined);
        EXPECT_FALSE(r.emotion_data.emotion_determined);
    }
    // Near zero the probability is about 0.5 plus a quarter of the difference, here 0.5 + 1e-7.
    // Floats just above 0.5 lie about 6e-8 apart, so this is two steps over the threshold and
    // still distinguishable from it.
    EXPECT_EQ(qel::analysis::FaceAnalyser_CNN::genderProbability(4e-7f, 0), 0.5000001f);

    // Softmax undoes the logarithm when the values add up to one, so a row can state the
    // probabilities it wants, such as 0.5, 0.3, 0.1 and 0.1, and get them back up to rounding.
    const auto logits = [](std::vector<float> p) {
        for (float& v : p) v = std::log(v);
        return p;
    };
    // An emotion is determined when the best probability is more than twice the second. With 0.7
    // against 0.2 the bar is 0.4 and is passed; with 0.5 against 0.3 it is 0.6 and is not, which
    // leaves -1 as the emotion. The code is not the output's index: the fourth output has code 5.
    const struct {
        std::vector<float> logits;
        bool determined;
        std::int32_t emotion;
    } emotions[] = {
        {logits({0.5f, 0.3f, 0.1f, 0.1f}), false, -1},  // 0.5 is not above twice 0.3
        // Exactly twice the second (exp(-0.6931472f) rounds to 0.5f): not above it.
        {{0.6931472f, 0.0f, -1000, -1000}, false, -1},
        {{0.6931481f, 0.0f, -1000, -1000}, true, 0},
        {logits({0.05f, 0.05f, 0.2f, 0.7f}), true, 5},
        {logits({0.7f, 0.2f, 0.05f, 0.05f}), true, 0},
        {{1000, -1000, -1000, 1000}, false, -1},
        {{-1000, 1000, -1000, -1000}, true, 1},
    };
    for (const auto& e : emotions) {
        const auto analyser = loaded<qel::analysis::FaceEmotionAnalyser_CNN>(F::of(F::kEmotion, e.logits));
        const auto r = analyser.estimate(s.image(), s.keypoints());
        EXPECT_EQ(r.emotion_data.emotion_determined, e.determined);
        EXPECT_EQ(r.emotion_data.emotion, e.emotion);
        float sum = 0;
        // The full list is checked for undetermined rows too, as it does not depend on the
        // decision. A plain exponential of 1000 overflows a float to infinity, and dividing
        // infinities gives NaN, so the rows with logits of 1000 test that the softmax avoids this.
        for (const auto& [confidence, code] : analyser.estimateAll(s.image(), s.keypoints())) {
            EXPECT_FALSE(std::isnan(confidence));
            sum += confidence;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
}

// Age and gender files share one code because the same class handles them; the emotion analyser
// has its own. Negative infinity is refused as well, although a softmax would turn it into a
// harmless looking zero.
TEST(FaceAnalyser, NonFiniteOutputsAreRefused) {
    using F = AnalyserFile;
    const RawSample s = sample();
    const struct {
        F file;
        std::uint32_t code;
    } cases[] = {
        {F::of(F::kAge, {kNaN}), 0x1f6c3a58},
        {F::of(F::kGender, {0, kNaN}), 0x1f6c3a58},
        {F::of(F::kGender, {INFINITY, 0}), 0x1f6c3a58},
        {F::of(F::kEmotion, {0, 0, kNaN, 0}), 0x7d04e6b1},
        {F::of(F::kEmotion, {0, -INFINITY, 0, 0}), 0x7d04e6b1},
    };
    for (const auto& c : cases) {
        // Loading happens inside the guarded call too, so the message is printed on a mismatch to
        // show which step failed.
        const EngineError error = errorOf([&] {
            if (c.file.kind == F::kEmotion)
                loaded<qel::analysis::FaceEmotionAnalyser_CNN>(c.file).estimate(s.image(), s.keypoints());
            else
                loaded<qel::analysis::FaceAnalyser_CNN>(c.file).estimate(s.image(), s.keypoints());
        });
        EXPECT_EQ(error.code, c.code) << error.message;
    }
}

// Estimators built through their factories on analyser files in a tree.
class EstimatorTree : public Tree {
public:
    // Writes both analyser files before the config that names them, since the factory opens them
    // while it builds the estimator. The file names are fixed, so a later call on the same tree
    // replaces them; estimators made earlier stay in use after that and must not depend on the
    // files any more.
    std::unique_ptr<AgeGenderEstimator> ageGender(const AnalyserFile& age, const AnalyserFile& gender) const {
        write("share/age.bin", age.bytes());
        write("share/gender.bin", gender.bytes());
        const std::string path =
            conf("ag.yml", "age_gender_impl_name: the_one\nanalysisa: share/age.bin\nanalysisg: share/gender.bin\n");
        return createAgeGenderEstimator(path.c_str());
    }
    // The logits become the constant outputs of the emotion network, so the caller decides the
    // softmax result exactly.
    std::unique_ptr<EmotionsEstimator> emotions(const std::vector<float>& logits) const {
        write("share/emotion.bin", AnalyserFile::of(AnalyserFile::kEmotion, logits).bytes());
        const std::string path = conf("em.yml", "emotion_impl_name: the_one\nanalysis: share/emotion.bin\n");
        return createEmotionsEstimator(path.c_str());
    }
};

TEST(AgeGenderEstimatorV1, AgeClassesAndGender) {
    using F = AnalyserFile;
    EstimatorTree tree;
    const RawSample s = sample();
    // A bound belongs to the class above it: 17.99 is under 18 while 18.0 opens the next class,
    // and 37.0 and 55.0 behave the same way. A network can also put out a negative age, which
    // falls in the lowest class and is reported unchanged.
    const struct {
        float age;
        AgeGenderEstimator::Age age_class;
    } cases[] = {
        {17.99f, AgeGenderEstimator::AGE_UNDER_18}, {18.0f, AgeGenderEstimator::AGE_18_TO_37},
        {36.99f, AgeGenderEstimator::AGE_18_TO_37}, {37.0f, AgeGenderEstimator::AGE_37_TO_55},
        {55.0f, AgeGenderEstimator::AGE_55_AND_OVER}, {-3.5f, AgeGenderEstimator::AGE_UNDER_18},
    };
    for (const auto& c : cases) {
        // The second gender logit is the larger one, so the probability is below one half and the
        // result is female for the whole table.
        const auto estimator = tree.ageGender(F::of(F::kAge, {c.age}), F::of(F::kGender, {-1, 1}));
        std::int32_t age = -1, gender = -1;
        float years = 0;
        void* exception = nullptr;
        estimator->estimateAgeGender(&s, &age, &gender, &years, &exception);
        // A failed call would leave the outputs at their starting values, so the test stops here
        // instead of reporting misleading mismatches.
        ASSERT_EQ(exception, nullptr);
        EXPECT_EQ(age, c.age_class) << c.age;
        EXPECT_EQ(years, c.age);
        EXPECT_EQ(gender, AgeGenderEstimator::GENDER_FEMALE);
    }
    // NaN compares false with the bounds, so it ends up in the top class. This is the class
    // function by itself; a NaN from a network is refused earlier, by the analyser.
    EXPECT_EQ(AgeGenderEstimator::ageClass(std::nanf("")), AgeGenderEstimator::AGE_55_AND_OVER);

    // A gender file as the age analyser: the age is not determined.
    const auto swapped = tree.ageGender(F::of(F::kGender, {1, -1}), F::of(F::kGender, {1, -1}));
    // The gender slot holds a valid gender file, so the code can come from the missing age alone.
    EXPECT_EQ(errorOf([&] { swapped->estimateAgeGender(s); }).code, 0x99964903u);
    const auto no_gender = tree.ageGender(F::of(F::kAge, {20}), F::of(F::kAge, {20}));
    // The mirror case: the age is determined and the gender is not, which has a code of its own.
    EXPECT_EQ(errorOf([&] { no_gender->estimateAgeGender(s); }).code, 0xe13bb229u);
    // A sample without eyes fails in its accessor.
    RawSample no_eyes = sample_test::profile(sample_test::plainImage(200, 200), cv::RotatedRect({100, 100}, {80, 80}, 0));
    // The swapped estimator is used on purpose. It fails with the undetermined age code once its
    // analyser has run, so a different code here shows that the missing eyes stop the call before
    // that.
    EXPECT_EQ(errorOf([&] { swapped->estimateAgeGender(no_eyes); }).code, 0x229242c5u);
}

// The stream is a std::string passed as void, so the caller must hand over the address of one.
// Appending lets the entries arrive in one piece or in several.
void appendToString(void* stream, const void* buffer, std::uint64_t bytes) {
    static_cast<std::string*>(stream)->append(static_cast<const char*>(buffer), bytes);
}

TEST(EmotionsEstimatorV1, OrderTiesAndTheStream) {
    EstimatorTree tree;
    const RawSample s = sample();
    using E = EmotionsEstimator;
    const auto log = [](float p) { return std::log(p); };
    // The network's outputs stand for happy, neutral, angry and surprised, in that order, and the
    // entries come sorted by falling confidence. Ties are listed with the later output first: four
    // equal logits give surprised, angry, neutral, happy. In the last row 1000 against 999 gives 1
    // / (1 + exp(-1)), about 0.731, and the two zero entries again follow the tie rule.
    const struct {
        std::vector<float> logits;
        std::vector<std::pair<E::Emotion, float>> entries;
    } cases[] = {
        {{log(0.1f), log(0.2f), log(0.3f), log(0.4f)},
         {{E::EMOTION_SURPRISED, 0.4f}, {E::EMOTION_ANGRY, 0.3f}, {E::EMOTION_NEUTRAL, 0.2f}, {E::EMOTION_HAPPY, 0.1f}}},
        {{2, 2, 2, 2},
         {{E::EMOTION_SURPRISED, 0.25f}, {E::EMOTION_ANGRY, 0.25f}, {E::EMOTION_NEUTRAL, 0.25f}, {E::EMOTION_HAPPY, 0.25f}}},
        {{1000, -1000, 999, -1000},
         {{E::EMOTION_HAPPY, 0.7310586f}, {E::EMOTION_ANGRY, 0.2689414f}, {E::EMOTION_SURPRISED, 0}, {E::EMOTION_NEUTRAL, 0}}},
    };
    for (const auto& c : cases) {
        const auto estimator = tree.emotions(c.logits);
        std::string bytes;
        void* exception = nullptr;
        // Four entries are returned even when some have zero confidence, as in the last row.
        ASSERT_EQ(estimator->estimateEmotions(&s, &bytes, appendToString, &exception), 4);
        ASSERT_EQ(exception, nullptr);
        // Four entries of eight bytes each. The loop below reads up to byte 32, so a shorter
        // buffer has to stop the test here.
        ASSERT_EQ(bytes.size(), 32u);
        float sum = 0;
        for (int i = 0; i < 4; ++i) {
            std::int32_t emotion;
            float confidence;
            // An entry is a 32-bit emotion followed by a 32-bit float without padding, so entry 2
            // has its emotion at byte 16 and its confidence at byte 20. The values are copied out
            // because the character buffer cannot be read directly as another type.
            std::memcpy(&emotion, bytes.data() + 8 * i, 4);
            std::memcpy(&confidence, bytes.data() + 8 * i + 4, 4);
            EXPECT_EQ(emotion, c.entries[i].first) << i;
            EXPECT_NEAR(confidence, c.entries[i].second, 1e-6f) << i;
            sum += confidence;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
    // Codes without an emotion and lists longer than the record.
    EXPECT_EQ(errorOf([] { EmotionsEstimatorV1::fromPairs({{0.5f, 0}, {0.5f, 2}}); }),
              (EngineError{0xd769871b, "Assertion 'emotion_int_res >= 0' failed, error code: 0xd769871b."}));
    // An empty list is an error with its own code, not a record with a count of zero.
    EXPECT_EQ(errorOf([] { EmotionsEstimatorV1::fromPairs({}); }).code, 0xce60e39au);
    // Code 1 maps to an emotion, so the eight pairs pass the code check and it is their number
    // that fails.
    EXPECT_EQ(errorOf([] { EmotionsEstimatorV1::fromPairs(std::vector<std::pair<float, std::int32_t>>(8, {0.1f, 1})); }),
              (EngineError{0x757e4367, "Assertion 'to_return.count < to_return.max_count' failed, error code: "
                                       "0x757e4367."}));
}

TEST(EstimatorConstruction, MissingAndUnopenedFiles) {
    Tree tree;
    // The one analyser file in this tree. The share/none.bin named by some rows is not written, so
    // opening it fails with the system's text for a missing file.
    tree.write("share/age.bin", AnalyserFile::of(AnalyserFile::kAge, {20}).bytes());
    const std::string missing_file = std::string("No such file or directory");
    // The rows follow the steps of construction: a path absent from the config is reported before
    // a file is opened, and a named file that cannot be opened has another code. With the_two the
    // parameters are checked together, so leaving out either analysisa or age_second_impl gives
    // the same code.
    const struct {
        std::string name, body;
        EngineError error;
    } cases[] = {
        {"ag.yml", "age_gender_impl_name: the_one\nanalysisg: share/age.bin\n",
         {0x76a64f29, "Assertion '!path.empty()' failed (error creating AgeGenderEstimator: analysisaanalysis not "
                      "specified. Check config ), error code: 0x76a64f29."}},
        {"ag.yml", "age_gender_impl_name: the_one\nanalysisa: share/age.bin\n",
         {0x76a64f29, "Assertion '!path.empty()' failed (error creating AgeGenderEstimator: analysisganalysis not "
                      "specified. Check config ), error code: 0x76a64f29."}},
        {"ag.yml", "age_gender_impl_name: the_one\nanalysisa: share/none.bin\nanalysisg: share/age.bin\n",
         {0xa9aa892b, "Assertion 'file.is_open() && file.good()' failed (error creating AgeGenderEstimator: "
                      "analysisaanalysis file not opened.System error description: " + missing_file +
                          " ), error code: 0xa9aa892b."}},
        {"ag.yml", "age_gender_impl_name: the_two\nanalysisa: share/age.bin\nanalysisg: share/age.bin\n",
         {0x4ec92c46, "Assertion '(!path_age.empty() && !path_gender.empty() && !age_impl_name.empty())' failed "
                      "(error creating AgeGenderEstimator: params not specified (analysisa, analysisg or "
                      "age_second_impl). Check config ), error code: 0x4ec92c46."}},
        {"ag.yml", "age_gender_impl_name: the_two\nanalysisg: share/age.bin\nage_second_impl: age_model_second\n",
         {0x4ec92c46, ""}},
        {"ag.yml",
         "age_gender_impl_name: the_two\nanalysisa: share/age.bin\nanalysisg: share/none.bin\nage_second_impl: x\n",
         {0xe83d578b, "Assertion 'file_gender.is_open() && file_gender.good()' failed (An error occurred while opening "
                      "the file: " + tree.root() + "share/none.bin. System error description: " + missing_file +
                          ". \"\") Error code: 0xe83d578b."}},
        {"em.yml", "emotion_impl_name: the_one\n",
         {0x4e4ce806, "Assertion '!analysis.empty()' failed (error creating EmotionsEstimator: analysis not "
                      "specified ), error code: 0x4e4ce806."}},
        {"em.yml", "emotion_impl_name: the_one\nanalysis: share/none.bin\n",
         {0x8c654468, "Assertion 'analysis_file.is_open() && analysis_file.good()' failed (error creating "
                      "EmotionsEstimator: analysis file not opened ), error code: 0x8c654468."}},
    };
    for (const auto& c : cases) {
        // Rows reuse the config names, so the config has to be written again just before its
        // factory call.
        const std::string path = tree.conf(c.name, c.body);
        const EngineError error = errorOf([&] {
            // The created estimator is dropped at once, because the expected errors come from
            // construction and no estimate is needed.
            if (c.name == "em.yml") createEmotionsEstimator(path.c_str());
            else createAgeGenderEstimator(path.c_str());
        });
        EXPECT_EQ(error, c.error) << c.body;
    }
}

}  // namespace
