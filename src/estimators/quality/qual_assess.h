#pragma once
// Image quality of a face by assessment trees: a random forest, trained from the table
// "Train.txt" of a quality folder, grades lighting from the face's left-right symmetry and
// gray-level mean and deviation; noise, blur and flare are graded by fixed thresholds on the
// noise estimate, the focus measure and the band similarity. Gradations run 1 (best) to 5.
//
// After construction the forest is only read: estimate may run on several threads at once.
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/ml.hpp>

namespace qel {

class QualAssess {
public:
    struct Assessment {
        std::int32_t total = 0;
        std::int32_t lighting = 0;
        std::int32_t noise = 0;
        std::int32_t blur = 0;
        std::int32_t flare = 0;
        double symmetry = 0;
        double gray_mean = 0;
        double gray_deviation = 0;
        double noise_sigma = 0;
        double focus = 0;
        double band_similarity = 0;
    };

    // Trains the forest from `dir`/Train.txt. A missing folder or table, a table that is not
    // lines of four numbers (three finite features and a class 1 to 5) separated by single
    // blanks, a table over 64 MiB, or a failed training throws std::logic_error.
    explicit QualAssess(const std::string& dir);

    bool empty() const { return _empty; }

    // Grades the face at `rect` (inside the 8-bit gray or BGR `image`), resized to `size`
    // when that has an area. False, with every field 0, when nothing could be graded.
    bool estimate(const cv::Mat& image, const cv::Rect& rect, const cv::Size& size, Assessment& assessment) const;

    // Grade tables (0 for a value that is not a number).
    static std::int32_t noiseGrade(float noise_sigma);
    static std::int32_t blurGrade(float focus);
    static std::int32_t flareGrade(float band_similarity);

    // The forest's parameters, as set before training.
    static cv::Ptr<cv::ml::RTrees> makeForest();
    // The table of `path` (rows of three features and the class), checked as above.
    static cv::Mat readTable(const std::string& path);

private:
    cv::Ptr<cv::ml::RTrees> _trees;
    bool _empty = true;
};

}  // namespace qel
