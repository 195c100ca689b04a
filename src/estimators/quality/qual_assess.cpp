/*
 * Grades a face image for lighting, noise, blur and flare. The constructor reads the training
 * table through readTable, which refuses malformed lines, trains the forest set up by makeForest,
 * and clears _empty only once training has succeeded. estimate measures the gray face, asks the
 * forest for the lighting class, grades the other three by fixed limits, and takes the worst of
 * the four as the total.
 */
#include "estimators/quality/qual_assess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "face_recognition/libquality/quality_measures.h"

namespace qel {

namespace {

constexpr std::uintmax_t kMaxTableBytes = std::uintmax_t{64} << 20;
constexpr int kColumns = 4;

[[noreturn]] void refuseLine(const std::string& path, std::size_t line, const std::string& why) {
    throw std::logic_error("QualAssess: " + path + " line " + std::to_string(line) + ": " + why);
}

// One table line (without its line feed; a CR before it is allowed) as four values.
void parseLine(const std::string& path, std::size_t number, std::string line, float* row) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A tab has to be refused here: strtof skips leading white space, so a word starting with one
    // would pass as a number. The cast is needed because isspace is undefined for negative char
    // values.
    const bool other_space = std::any_of(line.begin(), line.end(), [](char c) {
        return c != ' ' && std::isspace(static_cast<unsigned char>(c));
    });
    if (other_space || std::count(line.begin(), line.end(), ' ') != kColumns - 1)
        refuseLine(path, number, "expected four numbers separated by single blanks");
    std::size_t start = 0;
    for (int column = 0; column < kColumns; ++column) {
        const std::size_t end = column + 1 < kColumns ? line.find(' ', start) : line.size();
        // Counting blanks is not enough: "1  2 3" has three of them, but its second word is empty
        // and end equals start.
        if (end == std::string::npos || end == start)
            refuseLine(path, number, "expected four numbers separated by single blanks");
        const std::string word = line.substr(start, end - start);
        char* stop = nullptr;
        errno = 0;
        const float value = std::strtof(word.c_str(), &stop);
        // strtof stops at the first character it cannot use, so "1.5x" ends before the x and is
        // refused.
        if (stop != word.c_str() + word.size())
            refuseLine(path, number, "'" + word + "' is not a number");
        // strtof accepts "inf" and "nan" and turns an overflow into infinity, so the result has to
        // be tested as well.
        if (!std::isfinite(value)) refuseLine(path, number, "'" + word + "' is not a finite value");
        row[column] = value;
        start = end + 1;
    }
    const float label = row[kColumns - 1];
    if (label != std::floor(label) || label < 1 || label > 5)
        refuseLine(path, number, "the class must be an integer from 1 to 5");
}

// The limits must descend, since the first one reached decides. With 80, 60, 40, 20 a value of 65
// misses 80 and reaches 60, grade 2, while 10 reaches none and gets 5. NaN fails every comparison
// and would also end at 5, hence the test before the loop.
template <typename T>
std::int32_t gradeAbove(T value, const T (&limits)[4]) {
    if (std::isnan(value)) return 0;
    for (int i = 0; i < 4; ++i)
        if (value >= limits[i]) return i + 1;
    return 5;
}

}  // namespace

cv::Mat QualAssess::readTable(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) throw std::logic_error("QualAssess: " + path + " cannot be read");
    // The size is tested before the text is read, because the whole file is then held in memory.
    if (size > kMaxTableBytes) throw std::logic_error("QualAssess: " + path + " is larger than 64 MiB");
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The iterators read the stream buffer directly and set no flag at the end of the file, so
    // this catches a file that failed to open.
    if (!file.good() && !file.eof()) throw std::logic_error("QualAssess: " + path + " cannot be read");

    // Lines ended by a line feed; a last line without one is left out.
    const std::size_t rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // Without a line feed the table has no rows, and the constructor refuses it as empty.
    cv::Mat table(static_cast<int>(rows), kColumns, CV_32F, cv::Scalar(0));
    std::size_t start = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t end = text.find('\n', start);
        // An empty line is refused too, as it has no blanks, so a file must not end in two line
        // feeds.
        parseLine(path, r + 1, text.substr(start, end - start), table.ptr<float>(static_cast<int>(r)));
        start = end + 1;
    }
    return table;
}

cv::Ptr<cv::ml::RTrees> QualAssess::makeForest() {
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    trees->setMaxDepth(15);
    trees->setMinSampleCount(5);
    trees->setRegressionAccuracy(0);
    trees->setUseSurrogates(false);
    trees->setMaxCategories(15);
    // One equal weight for each class from 1 to 5, so that a class with few lines is not
    // outweighed by a frequent one.
    trees->setPriors(cv::Mat(1, 5, CV_32F, cv::Scalar(1)));
    trees->setCalculateVarImportance(false);
    trees->setActiveVarCount(4);
    // Training stops at 100 trees, or earlier once the out-of-bag error falls below 0.01.
    trees->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 100, double(0.01f)));
    return trees;
}

QualAssess::QualAssess(const std::string& dir) {
    if (!std::filesystem::exists(dir)) throw std::logic_error("QualAssess: " + dir + " folder not exists");
    const std::string table_path = dir + "/Train.txt";
    if (!std::filesystem::exists(table_path)) throw std::logic_error("QualAssess: " + table_path + " not exists");
    const cv::Mat table = readTable(table_path);
    const auto failed = [&] { return std::logic_error("QualAssess: error training trees, path=" + dir); };
    if (table.empty()) throw failed();

    const int features = table.cols - 1;
    cv::Mat var_type(1, table.cols, CV_8U, cv::Scalar(cv::ml::VAR_NUMERICAL));
    // A categorical class column makes the forest a classifier. As a numerical one it would be
    // trained for regression, and estimate would cut values between two classes down to an
    // integer.
    var_type.at<std::uint8_t>(0, features) = cv::ml::VAR_CATEGORICAL;
    const cv::Ptr<cv::ml::TrainData> data =
        cv::ml::TrainData::create(table.colRange(0, features), cv::ml::ROW_SAMPLE, table.col(features), cv::noArray(),
                                  cv::noArray(), cv::noArray(), var_type);
    cv::Ptr<cv::ml::RTrees> trees = makeForest();
    if (!trees->train(data, 0)) throw failed();
    _trees = trees;
    _empty = false;
}

// Here a higher value is worse and the limits are inclusive, so 15 grades 2 and 15.1 grades 3. NaN
// would fall through to 5 without its own test.
std::int32_t QualAssess::noiseGrade(float noise_sigma) {
    if (std::isnan(noise_sigma)) return 0;
    if (noise_sigma <= 8) return 1;
    if (noise_sigma <= 15) return 2;
    if (noise_sigma <= 20) return 3;
    if (noise_sigma <= 27) return 4;
    return 5;
}

std::int32_t QualAssess::blurGrade(float focus) { return gradeAbove(focus, {80.0f, 60.0f, 40.0f, 20.0f}); }

std::int32_t QualAssess::flareGrade(float band_similarity) {
    // Thresholds of the same precision as the value: a similarity of 0.7 grades 4.
    return gradeAbove(band_similarity, {0.91f, 0.88f, 0.8f, 0.7f});
}

bool QualAssess::estimate(const cv::Mat& image, const cv::Rect& rect, const cv::Size& size,
                          Assessment& assessment) const {
    assessment = Assessment();
    const cv::Rect whole(0, 0, image.cols, image.rows);
    // A rectangle that is only partly inside the image is refused, not clipped.
    if (_empty || !image.data || image.empty() || rect.width == 0 || rect.height == 0 || (rect & whole) != rect)
        return false;
    cv::Mat gray;
    if (image.type() == CV_8UC1) {
        gray = image;
    } else if (image.type() == CV_8UC3) {
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    } else {
        return false;
    }
    // Noise is estimated on twice the face's width and height around the same centre, clipped to
    // the image: a 50 x 60 face at (100, 100) gives 100 x 120 at (75, 70). This region is not
    // resized, unlike the face.
    const cv::Rect enlarged =
        cv::Rect(rect.x - rect.width / 2, rect.y - rect.height / 2, 2 * rect.width, 2 * rect.height) & whole;
    const cv::Mat region = gray(enlarged);
    cv::Mat face = gray(rect);
    if (size.area() > 0) cv::resize(face, face, size, 0, 0, cv::INTER_LINEAR);

    Assessment a;
    a.symmetry = libquality::leftRightSymmetry(face);
    libquality::grayLevelStatistics(face, a.gray_mean, a.gray_deviation);
    a.noise_sigma = libquality::estimateNoise(region);
    a.focus = libquality::FocusMeasure().measure(face);
    a.band_similarity = libquality::bandSimilarity(face);

    const float row[6] = {float(a.symmetry),    float(a.gray_mean), float(a.gray_deviation),
                          float(a.noise_sigma), float(a.focus),     float(a.band_similarity)};
    // The header covers just the first three floats of row and does not copy them. Their order has
    // to match the feature columns of the training table; the other three values are graded by
    // limits below.
    const cv::Mat features(1, 3, CV_32F, const_cast<float*>(row));
    a.lighting = static_cast<std::int32_t>(_trees->predict(features));
    a.noise = noiseGrade(row[3]);
    a.blur = blurGrade(row[4]);
    a.flare = flareGrade(row[5]);
    // The worst grade decides: lighting 2, noise 1, blur 4 and flare 3 give 4.
    a.total = std::max({std::max(a.lighting, 0), a.noise, a.blur, a.flare});
    assessment = a;
    return a.total != 0;
}

}  // namespace qel
