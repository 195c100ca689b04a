// The installed age-and-gender and emotions estimators on real faces: the ORL faces through
// the manual mesh capturer at committed eye positions (made once by the default capturer,
// DISABLED_WriteOrlEyeFixture), the shared photos through the default capturer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "capturer/capturer_tree.h"
#include "data/context/v2/ndarray.h"
#include "estimators/age_gender_estimator.h"
#include "estimators/emotions_estimator.h"
#include "estimators/estimator_factories.h"
#include "face_geometry/aligned_crop.h"
#include "image/image_t.h"
#include "block_factory/block_factory.h"
#include "support/fetched_data.h"

namespace {

using namespace capturer_test;
using murn::vultex::AgeGenderEstimator;
using murn::vultex::EmotionsEstimator;
using murn::vultex::RawSample;

// The three fixture files are read from the source tree and the models from the build tree, so
// writing the eye fixture changes a file under tests/estimators/data. The macros must be string
// literals, as they are joined to the paths at compile time.
const std::string kFixture = VULTEX_SOURCE_DIR "/tests/estimators/data/orl_eyes.txt";
const std::string kGenders = VULTEX_SOURCE_DIR "/tests/estimators/data/orl_genders.txt";
const std::string kGlasses = VULTEX_SOURCE_DIR "/tests/estimators/data/orl_glasses.txt";
const std::string kModelsDir = VULTEX_BINARY_DIR "/share/vultex/models/";

// "s8/3" becomes data/orl-faces/s8/3.pgm below the shared directory, so image names keep the slash
// between person and picture number.
std::string orlFile(const std::string& image) { return image_test::sharedPath("data/orl-faces/" + image + ".pgm"); }

// An ORL image in the middle of a black canvas three times its size, and its sample's face object
// (RawSample::toContext) moved with it: ORL images are tight face crops whose faces reach past
// the picture, where the face blocks give no verdict; on the canvas the blocks' crops read the
// same pixels, black beyond the photo, as their padding gave them.
void orlOnCanvas(qel::data::context::v2::Context& ctx, const std::string& image, const RawSample& sample, int flags) {
    using qel::data::context::v2::Context;
    // The caller's flags choose one or three channels, and the canvas takes the photo's type, so
    // the copy below works for both.
    const cv::Mat photo = cv::imread(orlFile(image), flags);
    cv::Mat canvas = cv::Mat::zeros(photo.rows * 3, photo.cols * 3, photo.type());
    // The rectangle is the middle ninth of the canvas. A photo of 92 x 112 gives a canvas of 276 x
    // 336 with the photo at x 92 to 183 and y 112 to 223.
    photo.copyTo(canvas(cv::Rect(photo.cols, photo.rows, photo.cols, photo.rows)));
    qel::data::cvMatToBsm(ctx["image"], canvas, true);
    Context& face = ctx["objects"][0];
    // This has to come before the moves below, which rescale in place the fractions it writes.
    sample.toContext(face);
    // Coordinates are fractions of the picture. A point at f of a width w lies at f * w + w on a
    // canvas 3 * w wide, which is (f + 1) / 3: 0 becomes 1/3, 0.5 stays 0.5 and 1 becomes 2/3. The
    // same formula serves x and y because both sides grow threefold. Each list must be moved just
    // once, since a second pass would shrink it again.
    const auto moved = [](Context& fractions) {
        for (Context& v : fractions) v = (v.get<double>() + 1) / 3;
    };
    moved(face["bbox"]);
    // Entries under "keypoints" that are not objects, or have no "proj", hold no position to move
    // and are left as they are.
    for (auto point = face["keypoints"].kvbegin(); point != face["keypoints"].kvend(); ++point)
        if (point->second.isObject() && point->second.contains("proj")) moved(point->second["proj"]);
}

// ORL image ("s8/3") -> eye centres (left on the image's left, right).
std::map<std::string, std::pair<cv::Point2f, cv::Point2f>> orlEyes() {
    std::map<std::string, std::pair<cv::Point2f, cv::Point2f>> eyes;
    std::ifstream file(kFixture);
    std::string line;
    while (std::getline(file, line)) {
        // Skipping '#' lines also drops the "no face" notes of DISABLED_WriteOrlEyeFixture, so an
        // image without a detected face has no entry in the map.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string image;
        cv::Point2f l, r;
        // An image enters the map only when its name and all four numbers were read. If an image
        // is listed twice, the later line wins.
        if (in >> image >> l.x >> l.y >> r.x >> r.y) eyes[image] = {l, r};
    }
    return eyes;
}

// For "s12/5" the slash is at index 3, so two characters are taken from index 1, giving 12. The
// name needs a one-letter prefix followed by digits, or std::stoi throws.
int person(const std::string& image) { return std::stoi(image.substr(1, image.find('/') - 1)); }

// The ORL people marked female in the genders fixture.
std::set<int> orlWomen() {
    std::set<int> women;
    std::ifstream file(kGenders);
    std::string line;
    int people = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name, gender;
        if (!(in >> name >> gender)) continue;
        // Counts the lines that hold both a name and a gender. Without the check for 40 below, a
        // person left out of the fixture would pass as a man, since callers only ask whether a
        // number is in the returned set.
        ++people;
        if (gender == "F") women.insert(std::stoi(name.substr(1)));
    }
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(people, 40) << kGenders;
    return women;
}

// The ORL images marked with glasses ("s4/8").
std::set<std::string> orlGlasses() {
    std::set<std::string> marked;
    std::ifstream file(kGlasses);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name;
        in >> name;
        // The numbers after the name choose the pictures: "s4 8" marks s4/8 alone, while "s4" with
        // no number marks s4/1 to s4/10. Reading stops at the first word that is not a number.
        std::vector<int> images;
        for (int i; in >> i;) images.push_back(i);
        if (images.empty())
            for (int i = 1; i <= 10; ++i) images.push_back(i);
        for (const int i : images) marked.insert(name + "/" + std::to_string(i));
    }
    return marked;
}

// GoogleTest builds a new object of this class for each test, so every test has its own
// configuration tree and opens its own capturers. They are opened on first use, which spares a
// test the loading of a capturer it does not need.
class RealFacePhotos : public ::testing::Test {
protected:
    void SetUp() override {
        // One model file stands for the whole set. A skip in SetUp also keeps the test body from
        // running, so the tests need not repeat this check.
        if (!std::filesystem::exists(kModelsDir + "gender_analyser.bin")) GTEST_SKIP() << "no model set in the build tree";
        tree_.copyInstalledConf();
    }

    // The capturer gets the encoded file and decodes it itself, so the eye points must be in
    // pixels of the original photo, not of the canvas made by orlOnCanvas. The caller owns the
    // returned sample.
    std::unique_ptr<RawSample> orlSample(const std::string& image, const std::pair<cv::Point2f, cv::Point2f>& eyes) {
        if (!manual_) manual_ = tree_.open("capturer_manual_mesh.yml");
        const std::vector<std::uint8_t> bytes = image_test::readFile(orlFile(image));
        return std::unique_ptr<RawSample>(manual_->manualCapture(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                                                 eyes.first.x, eyes.first.y, eyes.second.x,
                                                                 eyes.second.y));
    }

    // The default capturer's one face on a shared photo.
    std::unique_ptr<RawSample> photoSample(const std::string& name) {
        if (!default_) default_ = tree_.open("common_capturer_uld_mesh.xml");
        Samples samples = captureEncoded(*default_, photoFile(name));
        // A count other than one fails the test but does not end it. With no face the result is
        // null, so callers check it before use; with several faces the first is returned.
        EXPECT_EQ(samples.size(), 1u) << name;
        return samples.empty() ? nullptr : std::move(samples.front());
    }

    std::unique_ptr<AgeGenderEstimator> ageGender(const char* name) {
        return murn::vultex::createAgeGenderEstimator(tree_.confPath(name).c_str());
    }

    // Declared before the capturers so that it is destroyed after them, as members are destroyed
    // in reverse order.
    CapturerTree tree_;
    std::unique_ptr<murn::vultex::Capturer> manual_, default_;
};

// Run by hand (--gtest_also_run_disabled_tests) to write the fixture again.
TEST_F(RealFacePhotos, DISABLED_WriteOrlEyeFixture) {
    const auto capturer = tree_.open("common_capturer_uld_mesh.xml");
    // Opening the stream empties the existing fixture at once, so a run that is broken off leaves
    // only the images written so far.
    std::ofstream out(kFixture);
    out << "# ORL image, left eye x y, right eye x y: the largest face of the default capturer\n";
    for (int p = 1; p <= 40; ++p)
        for (int i = 1; i <= 10; ++i) {
            const std::string image = "s" + std::to_string(p) + "/" + std::to_string(i);
            const Samples samples = captureEncoded(*capturer, image_test::readFile(orlFile(image)));
            // Points into samples, so it is valid only within this pass of the loop. The strict
            // comparison below keeps the first of two faces of equal area.
            const RawSample* best = nullptr;
            for (const auto& s : samples)
                if (!best || s->getRectangle().area() > best->getRectangle().area()) best = s.get();
            if (!best) {
                out << "# " << image << " no face\n";
                continue;
            }
            const cv::Point2f l = best->getLeftEye(), r = best->getRightEye();
            // The order of the fields must match the reads in orlEyes.
            out << image << ' ' << l.x << ' ' << l.y << ' ' << r.x << ' ' << r.y << '\n';
        }
}

TEST_F(RealFacePhotos, GenderOnOrlAndThePhotos) {
    const auto eyes = orlEyes();
    // Up to 20 of the 400 images may lack an eye line, that is, a face found by the default
    // capturer.
    ASSERT_GE(eyes.size(), 380u);
    const auto estimator = ageGender("age_gender_estimator.xml");
    const std::set<int> women = orlWomen();
    // Four women with ten pictures each give the 40 images, and the other 36 people the 360, on
    // which the limits below are based.
    ASSERT_EQ(women.size(), 4u);
    int right = 0, women_right = 0, men_right = 0;
    for (const auto& [image, e] : eyes) {
        const auto sample = orlSample(image, e);
        const bool woman = women.count(person(image)) > 0;
        // Any answer other than GENDER_FEMALE counts as "man", so an image of a man is right
        // whenever the estimator does not say female.
        const bool said_woman = estimator->estimateAgeGender(*sample).gender == AgeGenderEstimator::GENDER_FEMALE;
        right += woman == said_woman;
        (woman ? women_right : men_right) += woman == said_woman;
    }
    // Images without a fixture line count as wrong.
    std::cout << "ORL genders right: " << right << " of 400, women " << women_right << " of 40, men " << men_right
              << " of 360\n";
    // The limits are counts out of 400, 40 and 360, whatever number of eye lines exists. With only
    // 380 lines, every one of those images would have to be right.
    EXPECT_GE(right, 380);
    EXPECT_GE(women_right, 36);
    EXPECT_GE(men_right, 340);
    for (const char* photo : {"portrait.jpg", "liveness_image_T1.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg"}) {
        const auto sample = photoSample(photo);
        ASSERT_TRUE(sample);
        EXPECT_EQ(estimator->estimateAgeGender(*sample).gender, AgeGenderEstimator::GENDER_FEMALE) << photo;
    }
}

TEST_F(RealFacePhotos, OlderFacesLookOlderInBothVariants) {
    const auto eyes = orlEyes();
    // Five people of ten pictures make at most 50 images a group. The checks for 40 below allow
    // ten missing images in each, and also keep the averages from dividing by zero.
    const std::set<int> older = {2, 13, 14, 32, 34}, young = {1, 5, 12, 18, 30};
    for (const char* conf : {"age_gender_estimator.xml", "age_gender_estimator_v2.xml"}) {
        const auto estimator = ageGender(conf);
        double older_sum = 0, young_sum = 0;
        int older_count = 0, young_count = 0;
        for (const auto& [image, e] : eyes) {
            const int p = person(image);
            if (!older.count(p) && !young.count(p)) continue;
            // The sample is a temporary that lives to the end of this statement, long enough for
            // the estimate; only the number is kept.
            const float years = estimator->estimateAgeGender(*orlSample(image, e)).age_years;
            (older.count(p) ? older_sum : young_sum) += years;
            ++(older.count(p) ? older_count : young_count);
        }
        ASSERT_GE(older_count, 40) << conf;
        ASSERT_GE(young_count, 40) << conf;
        std::cout << conf << ": older " << older_sum / older_count << " years, young " << young_sum / young_count
                  << '\n';
        // Compares group averages, so single faces may be misjudged. Both variants must reach the
        // ten years on their own.
        EXPECT_GE(older_sum / older_count - young_sum / young_count, 10.0) << conf;
        for (const char* photo : {"portrait.jpg", "liveness_image_T1.jpg"}) {
            const auto sample = photoSample(photo);
            ASSERT_TRUE(sample);
            const float years = estimator->estimateAgeGender(*sample).age_years;
            EXPECT_GE(years, 15.0f) << conf << ' ' << photo;
            EXPECT_LE(years, 35.0f) << conf << ' ' << photo;
        }
    }
}

// Hand-marked ORL images: broad smiles and neutral faces.
const char* const kSmiles[] = {"s3/1",  "s3/2",  "s3/7",  "s3/8",  "s5/1",  "s5/2",  "s5/3",  "s5/4",
                               "s5/6",  "s5/7",  "s7/2",  "s12/2", "s12/5", "s12/10", "s22/1", "s22/4",
                               "s22/5", "s22/7", "s24/5", "s33/6", "s35/1", "s35/2", "s35/3", "s35/4"};
const char* const kNeutral[] = {"s1/1",  "s1/3",  "s1/7",  "s1/8",  "s4/1",  "s4/2",  "s4/3",  "s4/7",
                                "s16/2", "s16/10", "s18/1", "s18/2", "s18/9", "s23/3", "s23/4", "s29/1",
                                "s29/2", "s29/4", "s30/1", "s30/2", "s36/2", "s36/3", "s38/3", "s38/7"};

// HAPPY leads on more than half of the smiles and on under half of the neutral faces.
void expectHappyLeads(const std::string& who, const std::function<bool(const char*)>& happy_leads) {
    // The predicate is called once per listed image, and its true or false is added as 1 or 0. An
    // image it cannot judge should also report a failure of its own, because a plain false would
    // help the neutral count.
    int smiles = 0, neutral = 0;
    for (const char* image : kSmiles) smiles += happy_leads(image);
    for (const char* image : kNeutral) neutral += happy_leads(image);
    std::cout << who << ": HAPPY highest on " << smiles << " of " << std::size(kSmiles) << " smiles, " << neutral
              << " of " << std::size(kNeutral) << " neutral faces\n";
    // Doubling the count avoids halving an integer. With 24 images in each list, 13 smiles pass
    // and 12 fail, while 11 neutral faces pass and 12 fail.
    EXPECT_GT(2 * smiles, static_cast<int>(std::size(kSmiles)));
    EXPECT_LT(2 * neutral, static_cast<int>(std::size(kNeutral)));
}

TEST_F(RealFacePhotos, HappyLeadsOnSmilesNotOnNeutralFaces) {
    VULTEX_FETCHED_DATA(graph, "VULTEX_EMOTION_GRAPH");
    ASSERT_TRUE(std::filesystem::exists(kModelsDir + "emotion_analyser.bin"))
        << "the build did not find " << graph << ": configure the build tree again";
    // The emotions configuration is installed with the emotion file only.
    std::filesystem::copy_file(VULTEX_SOURCE_DIR "/conf/emotions_estimator.xml", tree_.confPath("emotions_estimator.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    // The factory gets the path of the configuration copied just above, so the copy has to come
    // first.
    const auto estimator = murn::vultex::createEmotionsEstimator(tree_.confPath("emotions_estimator.xml").c_str());
    const auto eyes = orlEyes();
    const auto happyFirst = [&](const char* const* images, std::size_t count) {
        int happy = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto found = eyes.find(images[i]);
            // The image lists are written by hand and may name a picture without an eye line. That
            // fails the test here, and the image is then left out instead of dereferencing the end
            // iterator.
            EXPECT_NE(found, eyes.end()) << images[i];
            if (found == eyes.end()) continue;
            const EmotionsEstimator::Emotions e = estimator->estimateEmotions(*orlSample(found->first, found->second));
            EXPECT_EQ(e.count, 4) << images[i];
            double sum = 0;
            for (int k = 0; k < e.count; ++k) sum += e.confidence[k];
            EXPECT_NEAR(sum, 1.0, 1e-6) << images[i];
            // Entry 0 is taken as the leading emotion. BlockEstimatorsOnOrl searches for the
            // highest confidence instead, because its list comes in a fixed order.
            happy += e.emotion[0] == EmotionsEstimator::EMOTION_HAPPY;
        }
        return happy;
    };
    const int smiles = happyFirst(kSmiles, std::size(kSmiles)), neutral = happyFirst(kNeutral, std::size(kNeutral));
    std::cout << "HAPPY first on " << smiles << " of " << std::size(kSmiles) << " smiles, " << neutral << " of "
              << std::size(kNeutral) << " neutral faces\n";
    EXPECT_GT(2 * smiles, static_cast<int>(std::size(kSmiles)));
    EXPECT_LT(2 * neutral, static_cast<int>(std::size(kNeutral)));
}

// The build tree's emotion and age blocks (made by the factory) on the manually captured ORL
// faces as RawSample::toContext gives them: "HAPPY" highest on more than half of the smiles and on
// under half of the neutral faces; persons 2, 13, 14, 32 and 34 at least 10 years older on average
// than persons 1, 5, 12, 18 and 30; the gender of at least 90 % of the ORL images.
TEST_F(RealFacePhotos, EstimationBlocksOnOrl) {
    using qel::data::context::v2::Context;
    // Builds a block from the two settings that choose it, the unit type and the modification,
    // with the build tree as its root directory.
    const auto block = [](const char* unit) {
        Context config;
        config["unit_type"] = std::string(unit);
        config["modification"] = std::string("light");
        return std::make_unique<murn::vultex::zqu::ProcessingBlock>(config, VULTEX_BINARY_DIR);
    };
    const auto eyes = orlEyes();
    // Runs one block on one image: captures the face at the fixture's eyes, puts it on a gray
    // canvas, processes the context and returns the first object, where the block has written its
    // answer. Loops over eyes always find their image; only the hand-marked lists can miss, and
    // then the result is an empty context.
    const auto objectOf = [&](murn::vultex::zqu::ProcessingBlock& made, const std::string& image) {
        const auto found = eyes.find(image);
        EXPECT_NE(found, eyes.end()) << image;
        if (found == eyes.end()) return Context();
        Context ctx;
        orlOnCanvas(ctx, image, *orlSample(found->first, found->second), cv::IMREAD_GRAYSCALE);
        made.process(ctx);
        // Returned as a Context of its own, since ctx ends with this call and a reference into it
        // would dangle.
        return Context(ctx.at("objects")[0]);
    };

    const auto age = block("AGE_ESTIMATOR");
    double older = 0, younger = 0;
    // Index 1 counts the older group and index 0 the younger one. The divisions below must use the
    // same order.
    int counted[2] = {0, 0};
    for (const auto& [image, points] : eyes) {
        const int p = person(image);
        const bool is_older = p == 2 || p == 13 || p == 14 || p == 32 || p == 34;
        if (!is_older && p != 1 && p != 5 && p != 12 && p != 18 && p != 30) continue;
        const double years = double(objectOf(*age, image).at("age").get<long long>());
        (is_older ? older : younger) += years;
        ++counted[is_older ? 1 : 0];
    }
    // Keeps the averages below from dividing by zero.
    ASSERT_GT(counted[0], 0);
    ASSERT_GT(counted[1], 0);
    older /= counted[1];
    younger /= counted[0];
    std::cout << "age block: persons 2, 13, 14, 32, 34 " << older << " years on average (" << counted[1]
              << " images), persons 1, 5, 12, 18, 30 " << younger << " (" << counted[0] << ")\n";
    EXPECT_GE(older - younger, 10.0);

    // Gender: every ORL image against the genders fixture (images without an eye line count as
    // wrong), at least 90 % right.
    const std::set<int> women = orlWomen();
    ASSERT_FALSE(women.empty());
    const auto gender = block("GENDER_ESTIMATOR");
    // An image is right when "the block says FEMALE" and "the person is in the fixture's women"
    // are both true or both false, so any other answer of the block counts as male.
    int right = 0;
    for (const auto& [image, points] : eyes)
        right += (objectOf(*gender, image).at("gender").get<std::string>() == "FEMALE") == (women.count(person(image)) > 0);
    std::cout << "gender block: " << right << " of 400 ORL images right\n";
    // 360 is 90 % of all 400 images. With 380 eye lines, 20 are already wrong and only 20 more may
    // be.
    EXPECT_GE(right, 360);

    // This check comes after the age and gender parts, so they run even without the emotion file.
    // The skip leaves the test body at this point.
    if (!std::filesystem::exists(VULTEX_BINARY_DIR "/share/processing_block/emotion_estimator/light/1.enc"))
        GTEST_SKIP() << "no emotion block file: the tfjs emotion graph was not fetched";
    const auto emotion = block("EMOTION_ESTIMATOR");
    expectHappyLeads("emotion block", [&](const char* image) {
        // Held by value, because the object returned by objectOf is a temporary that ends with
        // this statement.
        const Context emotions = objectOf(*emotion, image).at("emotions");
        EXPECT_EQ(emotions.size(), 7u) << image;
        // Searches for the entry with the highest confidence. The strict comparison keeps the
        // earlier entry on a tie.
        std::size_t best = 0;
        for (std::size_t k = 1; k < emotions.size(); ++k)
            if (emotions[std::int64_t(k)].at("confidence").get<double>() >
                emotions[std::int64_t(best)].at("confidence").get<double>())
                best = k;
        return emotions[std::int64_t(best)].at("emotion").get<std::string>() == "HAPPY";
    });
}

}  // namespace

namespace {

// The installed "version_3.0" estimator says "female" of the ORL faces as often, within 2 %,
// as the gender block it runs does on the same faces given by their boxes; the "version_2.0"
// emotions estimator answers the emotion block's seven pairs in the block's order, the
// confidences equal to the block's on the same aligned crop, and leads with HAPPY on more than
// half of the smiles and under half of the neutral faces.
TEST_F(RealFacePhotos, BlockEstimatorsOnOrl) {
    using qel::data::context::v2::Context;
    const auto eyes = orlEyes();
    Context config;
    config["unit_type"] = std::string("GENDER_ESTIMATOR");
    config["modification"] = std::string("light");
    murn::vultex::zqu::ProcessingBlock gender_block(config, VULTEX_BINARY_DIR);
    const auto v3 = ageGender("age_gender_estimator_v3.xml");
    int v3_female = 0, block_female = 0, faces = 0;
    for (const auto& [image, e] : eyes) {
        const auto sample = orlSample(image, e);
        Context ctx;
        // The canvas has three channels here, where EstimationBlocksOnOrl gives its blocks a gray
        // one.
        orlOnCanvas(ctx, image, *sample, cv::IMREAD_COLOR);
        gender_block.process(ctx);
        block_female += ctx.at("objects")[0].at("gender").get<std::string>() == "FEMALE";
        // The estimator gets the captured sample itself, while the block gets the canvas with the
        // moved face box. Only the two totals are compared, so differences in opposite directions
        // cancel out.
        v3_female += v3->estimateAgeGender(*sample).gender == AgeGenderEstimator::GENDER_FEMALE;
        ++faces;
    }
    std::cout << "ORL faces said female: version_3.0 " << v3_female << ", gender block " << block_female << " of "
              << faces << '\n';
    ASSERT_GE(faces, 380);
    // The integer division rounds the 2 % down: 400 faces allow a difference of 8, and 380 allow
    // 7.
    EXPECT_LE(std::abs(v3_female - block_female), faces / 50);

    if (!std::filesystem::exists(VULTEX_BINARY_DIR "/share/processing_block/emotion_estimator/light/1.enc"))
        GTEST_SKIP() << "no emotion block file: the tfjs emotion graph was not fetched";
    const auto v2 = murn::vultex::createEmotionsEstimator(tree_.confPath("emotions_estimator_v2.xml").c_str());
    // The config is reused, with "light" still set as its modification. The gender block was built
    // from it earlier and is not run again after this change.
    config["unit_type"] = std::string("EMOTION_ESTIMATOR");
    murn::vultex::zqu::ProcessingBlock emotion_block(config, VULTEX_BINARY_DIR);
    // The emotion value expected at each place of the estimator's answer: 2 first, 4 second and 3
    // last. The confidences are compared by place, so this order is what ties each of them to its
    // emotion.
    const int order[] = {2, 4, 5, 1, 0, 6, 3};
    expectHappyLeads("version_2.0", [&](const char* image) {
        const auto found = eyes.find(image);
        EXPECT_NE(found, eyes.end()) << image;
        if (found == eyes.end()) return false;
        const auto sample = orlSample(found->first, found->second);
        const EmotionsEstimator::Emotions e = v2->estimateEmotions(*sample);
        cv::Mat transform;
        // The test makes the aligned crop of 224 pixels itself from the sample's image and
        // landmarks. Its settings must stay equal to those the estimator uses, or the exact
        // comparison of confidences below fails.
        const cv::Mat crop = qel::crop_by_fda::alignedCrop(sample->image()->getRGB(), sample->keypoints(), 224,
                                                           qel::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true,
                                                           true);
        Context ctx;
        // No face object is put into this context, unlike in orlOnCanvas: the crop is the whole
        // input, and the answer is read from the first object after processing.
        qel::data::cvMatToBsm(ctx["image"], crop, true);
        emotion_block.process(ctx);
        const Context& list = ctx.at("objects")[0].at("emotions");
        EXPECT_EQ(e.count, 7) << image;
        int best = 0;
        for (int k = 0; k < e.count; ++k) {
            EXPECT_EQ(e.emotion[k], order[k]) << image;
            // The block's double is narrowed to float before the comparison, which then allows no
            // tolerance.
            EXPECT_EQ(e.confidence[k], float(list[k].at("confidence").get<double>())) << image;
            // The list is in a fixed order rather than sorted, so the leading emotion has to be
            // searched for. On a tie the earlier entry stays.
            if (e.confidence[k] > e.confidence[best]) best = k;
        }
        return e.emotion[best] == EmotionsEstimator::EMOTION_HAPPY;
    });
}

}  // namespace

namespace {

// The build tree's "anyglasses" block on the manually captured ORL faces: at least 80 % of the
// images marked with glasses true, at most 10 % of the others.
TEST_F(RealFacePhotos, GlassesBlockOnOrl) {
    using qel::data::context::v2::Context;
    const auto marked = orlGlasses();
    // Pins the contents of the glasses fixture, so that an edited or misread file is noticed
    // before the rates below are judged.
    ASSERT_EQ(marked.size(), 119u);
    Context config;
    config["unit_type"] = std::string("GLASSES_ESTIMATOR");
    config["modification"] = std::string("anyglasses");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    int found = 0, false_found = 0, others = 0;
    double marked_sum = 0, others_sum = 0;
    // The map returned by orlEyes lives as long as the loop. A marked image without an eye line is
    // not visited, yet it still counts in marked.size() below and so lowers the rate.
    for (const auto& [image, points] : orlEyes()) {
        Context ctx;
        orlOnCanvas(ctx, image, *orlSample(image, points), cv::IMREAD_GRAYSCALE);
        block.process(ctx);
        const Context& glasses = ctx.at("objects")[0].at("glasses");
        const bool said = glasses.at("value").get<bool>();
        if (marked.count(image)) {
            found += said;
            marked_sum += glasses.at("confidence").get<double>();
        } else {
            false_found += said;
            others_sum += glasses.at("confidence").get<double>();
            ++others;
        }
    }
    std::cout << "glasses block: " << found << " of " << marked.size() << " marked ORL images (mean score "
              << marked_sum / double(marked.size()) << "), " << false_found << " of " << others << " others (mean "
              << others_sum / others << ")\n";
    // Both limits are in whole numbers, to avoid rounding. Of 119 marked images 96 must be found,
    // as 960 reaches 952 and 950 does not. If all 400 images have eyes there are 281 others, and
    // at most 28 of them may be said to wear glasses.
    EXPECT_GE(found * 10, int(marked.size()) * 8);
    EXPECT_LE(false_found * 10, others);
}

}  // namespace
