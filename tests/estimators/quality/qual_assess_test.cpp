// Assessment trees: the training table's checks, the grade tables, and a forest trained on
// ORL faces under illumination gradients.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "estimators/quality/qual_assess.h"
#include "face_recognition/libquality/quality_measures.h"
#include "quality_test_support.h"

namespace {

using qel::QualAssess;
using quality_test::sharedPath;

// A temporary directory that lives as long as the object: the constructor creates it and the
// destructor removes it with everything inside, also when an ASSERT leaves the test early.
struct Folder {
    std::filesystem::path path = test_support::uniqueTempPath("quality");
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() { std::filesystem::remove_all(path); }
    // Each call replaces the previous table. Binary mode writes line ends exactly as given, and
    // the temporary stream closes at the end of the statement, so the file is complete before a
    // QualAssess opens it.
    void table(const std::string& text) const { std::ofstream(path / "Train.txt", std::ios::binary) << text; }
};

// Returns the message of a std::logic_error. Without an exception it returns a text that matches
// none of the expected messages, and an exception of another type passes through and fails the
// test.
std::string logicError(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "no logic error";
}

// Ten rows per class, features well apart.
std::string separableTable(const std::string& eol) {
    // The second column alone separates the classes: it runs from 20c to 20c + 9, so class 1 has
    // 20 to 29 and class 2 has 40 to 49. Row i = 3 of class 2 reads "0.200000 43 8 2". The third
    // column is the same for each class.
    std::string text;
    for (int c = 1; c <= 5; ++c)
        for (int i = 0; i < 10; ++i)
            text += std::to_string(0.1 * c) + " " + std::to_string(20 * c + i) + " " + std::to_string(5 + i) + " " +
                    std::to_string(c) + eol;
    return text;
}

TEST(QualAssessTable, RefusedTablesNameTheFileAndLine) {
    Folder folder;
    const std::string table = (folder.path / "Train.txt").string();
    const std::string good = "0.5 100 20 1\n";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {good + "0.5\t100 20 1\n", table + " line 2: expected four numbers separated by single blanks"},
        {good + "0.5 100 20\n", table + " line 2: expected four numbers separated by single blanks"},
        {good + "0.5  100 20 1\n", table + " line 2: expected four numbers separated by single blanks"},
        {good + "0.5 100 20 1 7\n", table + " line 2: expected four numbers separated by single blanks"},
        {good + "0.5 100 20 1 \n", table + " line 2: expected four numbers separated by single blanks"},
        {good + "0.5 100 20 6\n", table + " line 2: the class must be an integer from 1 to 5"},
        {good + "0.5 100 20 2.5\n", table + " line 2: the class must be an integer from 1 to 5"},
        {good + "nan 100 20 1\n", table + " line 2: 'nan' is not a finite value"},
        {good + "0.5 1e40 20 1\n", table + " line 2: '1e40' is not a finite value"},
        {good + "0.5 x 20 1\n", table + " line 2: 'x' is not a number"},
        {"\n", table + " line 1: expected four numbers separated by single blanks"},
    };
    for (const Case& c : cases) {
        folder.table(c.text);
        EXPECT_EQ(logicError([&] { QualAssess assess(folder.path.string()); }), "QualAssess: " + c.message) << c.text;
    }
    // A row counts only once its line feed is there, so this table is empty and the failure comes
    // from training, not from parsing.
    folder.table("0.5 100 20 1");  // no line feed: no rows
    EXPECT_EQ(logicError([&] { QualAssess assess(folder.path.string()); }),
              "QualAssess: error training trees, path=" + folder.path.string());
    std::filesystem::remove(folder.path / "Train.txt");
    EXPECT_EQ(logicError([&] { QualAssess assess(folder.path.string()); }), "QualAssess: " + table + " not exists");
    const std::string missing = (folder.path / "none").string();
    EXPECT_EQ(logicError([&] { QualAssess assess(missing); }), "QualAssess: " + missing + " folder not exists");
    // Over 64 MiB.
    { std::ofstream(table) << good; }
    // One byte above the limit. The file now goes on after its first valid row with bytes that are
    // no table rows, so this message shows that the size is checked before the lines are parsed.
    std::filesystem::resize_file(table, (std::uintmax_t{64} << 20) + 1);
    EXPECT_EQ(logicError([&] { QualAssess assess(folder.path.string()); }), "QualAssess: " + table + " is larger than 64 MiB");
}

TEST(QualAssessTable, CrLfAndAMissingLastLineFeedTrain) {
    Folder folder;
    for (const std::string& text : {separableTable("\r\n"), separableTable("\n") + "0.3 60 7 3"}) {
        folder.table(text);
        // Both tables give 50 rows: the carriage returns do not spoil the class column, and the
        // 51st row of the second table is dropped because it has no line feed.
        EXPECT_EQ(QualAssess::readTable((folder.path / "Train.txt").string()).rows, 50);
        const QualAssess assess(folder.path.string());
        EXPECT_FALSE(assess.empty());
    }
}

TEST(QualAssessGrades, Thresholds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        int noise, blur;
    } cases[] = {{0, 1, 5},  {8, 1, 5},      {8.01f, 2, 5}, {15, 2, 5}, {20, 3, 4}, {27, 4, 4},
                 {27.5f, 5, 4}, {40, 5, 3}, {60, 5, 2},  {79.9f, 5, 2}, {80, 5, 1}, {nan, 0, 0}};
    // The same value goes to both scales, which run in opposite directions: 0 is noise grade 1 but
    // blur grade 5, and 80 is noise grade 5 but blur grade 1. NaN gives 0, outside the grades 1 to
    // 5.
    for (const Case& c : cases) {
        EXPECT_EQ(QualAssess::noiseGrade(c.value), c.noise) << c.value;
        EXPECT_EQ(QualAssess::blurGrade(c.value), c.blur) << c.value;
    }
    // Flare falls as the value rises. The pairs 0.91 / 0.9 and 0.7 / 0.69 sit on either side of a
    // change of grade, and values below zero still get 5.
    const std::pair<float, int> flare[] = {{1.0f, 1}, {0.91f, 1}, {0.9f, 2}, {0.88f, 2}, {0.85f, 3},
                                           {0.8f, 3}, {0.7f, 4},  {0.69f, 5}, {-3.0f, 5}, {nan, 0}};
    for (const auto& [value, grade] : flare) EXPECT_EQ(QualAssess::flareGrade(value), grade) << value;
}

// ORL faces under a left-to-right gradient: pixel x (1 + s (2x / (W - 1) - 1)).
cv::Mat gradient(const cv::Mat& gray, double s) {
    // With s = 0.8 the factor goes from 0.2 at the left edge to 1.8 at the right, so a gray of 200
    // becomes 40 on the left and is clamped to 255 on the right. The image needs at least two
    // columns, because the position is divided by cols - 1.
    cv::Mat out(gray.size(), CV_8UC1);
    for (int y = 0; y < gray.rows; ++y)
        for (int x = 0; x < gray.cols; ++x)
            out.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(gray.at<std::uint8_t>(y, x) * (1 + s * (2.0 * x / (gray.cols - 1) - 1)));
    return out;
}

// The position in this table plus one is the class in the training rows, so no gradient is class 1
// and 0.8 is class 5.
const double kStrengths[5] = {0, 0.2, 0.4, 0.6, 0.8};

// imread returns an empty image when the file cannot be read, which the forest test uses to skip
// itself.
cv::Mat orl(int person, int photo) {
    return cv::imread(sharedPath("data/orl-faces/s" + std::to_string(person) + "/" + std::to_string(photo) + ".pgm"),
                      cv::IMREAD_GRAYSCALE);
}

TEST(QualAssessForest, LightingGradientsOnOrlFaces) {
    if (orl(1, 1).empty()) GTEST_SKIP() << "no ORL faces";
    Folder folder;
    cv::Mat table(0, 4, CV_32F);
    {
        std::FILE* out = std::fopen((folder.path / "Train.txt").c_str(), "w");
        for (int person = 1; person <= 30; ++person) {
            for (int photo = 1; photo <= 10; ++photo) {
                for (int c = 0; c < 5; ++c) {
                    cv::Mat face;
                    cv::resize(gradient(orl(person, photo), kStrengths[c]), face, cv::Size(120, 120));
                    double mean = 0, deviation = 0;
                    libquality::grayLevelStatistics(face, mean, deviation);
                    const float row[4] = {float(libquality::leftRightSymmetry(face)), float(mean), float(deviation),
                                          float(c + 1)};
                    // Nine significant digits bring a float back unchanged from text, so the
                    // forest trained from the file sees the same values as the reference trained
                    // from the matrix.
                    std::fprintf(out, "%.9g %.9g %.9g %d\n", row[0], row[1], row[2], c + 1);
                    // The header only points at the local array; push_back copies the row into the
                    // table before the array goes away.
                    table.push_back(cv::Mat(1, 4, CV_32F, const_cast<float*>(row)));
                }
            }
        }
        // Closing flushes the rows, which has to happen before the assessment reads the file.
        std::fclose(out);
    }
    for (const std::uint64_t seed : {0x12345678u, 0x9abcdefu}) {
        // Training draws random numbers from OpenCV's global generator and so moves its state on.
        // Setting the seed again before the reference makes both forests start from the same
        // state.
        cv::theRNG().state = seed;
        const QualAssess assess(folder.path.string());
        // The reference: OpenCV's forest with the same settings, from the same generator state.
        cv::theRNG().state = seed;
        const cv::Ptr<cv::ml::RTrees> reference = cv::ml::RTrees::create();
        reference->setMaxDepth(15);
        reference->setMinSampleCount(5);
        reference->setRegressionAccuracy(0);
        reference->setUseSurrogates(false);
        reference->setMaxCategories(15);
        reference->setPriors(cv::Mat::ones(1, 5, CV_32F));
        reference->setCalculateVarImportance(false);
        reference->setActiveVarCount(4);
        // The float 0.01f widened to double is not the double 0.01, and the forests can only be
        // expected to match if their settings are exactly equal.
        reference->setTermCriteria({cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, double(0.01f)});
        cv::Mat types(1, 4, CV_8U, cv::Scalar(cv::ml::VAR_NUMERICAL));
        // Entry 3 is the response after the three features. Marking it categorical makes the
        // forest classify instead of fitting a number.
        types.at<std::uint8_t>(3) = cv::ml::VAR_CATEGORICAL;
        ASSERT_TRUE(reference->train(
            cv::ml::TrainData::create(table.colRange(0, 3), cv::ml::ROW_SAMPLE, table.col(3), {}, {}, {}, types)));

        int above = 0;
        // People 31 to 40 are not in the training rows, which use 1 to 30.
        for (int person = 31; person <= 40; ++person) {
            for (int photo = 1; photo <= 10; ++photo) {
                int lighting[2] = {};
                for (int k = 0; k < 2; ++k) {
                    const cv::Mat image = gradient(orl(person, photo), k ? 0.8 : 0.0);
                    QualAssess::Assessment a;
                    ASSERT_TRUE(assess.estimate(image, cv::Rect(0, 0, image.cols, image.rows), {120, 120}, a));
                    // Same order as the training columns: symmetry, mean, deviation.
                    const float features[3] = {float(a.symmetry), float(a.gray_mean), float(a.gray_deviation)};
                    EXPECT_EQ(a.lighting, static_cast<int>(reference->predict(cv::Mat(1, 3, CV_32F, const_cast<float*>(features)))));
                    // The total is the worst of the four grades, as a higher grade is a poorer
                    // one.
                    EXPECT_EQ(a.total, std::max({a.lighting, a.noise, a.blur, a.flare}));
                    lighting[k] = a.lighting;
                }
                above += lighting[1] > lighting[0];
            }
        }
        EXPECT_GE(above, 90) << seed;
        std::printf("seed %#llx: strongest gradient above none for %d of 100\n", (unsigned long long)seed, above);
    }
}

TEST(QualAssessForest, FacesOutsideTheImageAndWrongTypes) {
    Folder folder;
    folder.table(separableTable("\n"));
    const QualAssess assess(folder.path.string());
    const cv::Mat image = orl(1, 1);
    QualAssess::Assessment a;
    // A value left over from before, so the 0 checked after the refusal proves that the result is
    // reset even when nothing is estimated.
    a.noise = 9;
    // A rectangle that is only partly outside is refused and not clipped to the image.
    EXPECT_FALSE(assess.estimate(image, cv::Rect(-10, 0, 50, 50), {120, 120}, a));
    EXPECT_EQ(a.noise, 0);
    EXPECT_FALSE(assess.estimate(image, cv::Rect(0, 0, 0, 50), {120, 120}, a));
    EXPECT_FALSE(assess.estimate(cv::Mat(), cv::Rect(0, 0, 5, 5), {120, 120}, a));
    EXPECT_FALSE(assess.estimate(cv::Mat(50, 50, CV_16UC1), cv::Rect(0, 0, 5, 5), {120, 120}, a));
    cv::Mat bgr;
    cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    QualAssess::Assessment from_gray, from_bgr;
    ASSERT_TRUE(assess.estimate(image, cv::Rect(10, 10, 70, 90), {}, from_gray));
    ASSERT_TRUE(assess.estimate(bgr, cv::Rect(10, 10, 70, 90), {}, from_bgr));
    // The three channels are copies of the gray image, so turning them back to gray changes
    // nothing and the results must be exactly equal.
    EXPECT_EQ(from_gray.focus, from_bgr.focus);
    EXPECT_EQ(from_gray.noise_sigma, from_bgr.noise_sigma);
}

}  // namespace
