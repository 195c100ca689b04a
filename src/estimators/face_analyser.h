#pragma once
// The small face analyser networks on a gray crop aligned by the two eye centres: one network
// for the gender or the age (FaceAnalyser_CNN) or for four emotions (FaceEmotionAnalyser_CNN).
// Each loads itself from a file of its own format (labels, crop size, eye targets, network).
// After load an analyser is read only; estimates may run on several threads at once.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/types.hpp>

#include "keypoints/qel_keypoints.h"

namespace imaget {
class ImageT;
}
namespace qel::cnn {
class Module;
}

namespace qel::analysis {

struct AnalysisResult {
    struct {
        std::int32_t gender = -1;
        bool gender_determined = false;
    } gender_data;
    struct {
        float age = -1.0f;
        bool age_determined = false;
    } age_data;
    struct {
        std::int32_t emotion = -1;
        bool emotion_determined = false;
    } emotion_data;
};

class IFaceAnalyser {
public:
    virtual ~IFaceAnalyser();
    virtual AnalysisResult estimate(const std::shared_ptr<imaget::ImageT>& image,
                                    const fitter::QelKeyPoints& keypoints) const = 0;
    // Not implemented by either analyser: fails with "not implemented".
    virtual void estimateMany() const;
    virtual void load(std::istream& file) = 0;
};

// Crop geometry shared by both analysers.
struct AnalyserCrop {
    cv::Size input_size;
    cv::Point2f left_eye, right_eye;

    // Size and eye targets as the files store them.
    void read(std::istream& file);
    // The eye targets' constraints.
    void check() const;
    // The gray crop, eyes on their targets.
    cv::Mat cut(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints) const;
};

class FaceAnalyser_CNN : public IFaceAnalyser {
public:
    enum CnnType : std::int32_t { GENDER_CNN = 0, AGE_CNN = 1 };

    AnalysisResult estimate(const std::shared_ptr<imaget::ImageT>& image,
                            const fitter::QelKeyPoints& keypoints) const override;
    void load(std::istream& file) override;

    // Gender: the probability of logit 0, 1 / (1 + e^(o1 - o0)).
    static float genderProbability(float o0, float o1);

private:
    std::int32_t _cnn_type = -1;
    float _gender_threshold = 0;
    AnalyserCrop _crop;
    cv::Ptr<cnn::Module> _cnn;
};

class FaceEmotionAnalyser_CNN : public IFaceAnalyser {
public:
    // Analyser codes of the network's four outputs, in output order.
    static constexpr std::int32_t kCodes[4] = {0, 1, 3, 5};

    AnalysisResult estimate(const std::shared_ptr<imaget::ImageT>& image,
                            const fitter::QelKeyPoints& keypoints) const override;
    void load(std::istream& file) override;

    // The four (confidence, code) pairs in output order; confidences by a softmax.
    std::vector<std::pair<float, std::int32_t>> estimateAll(const std::shared_ptr<imaget::ImageT>& image,
                                                            const fitter::QelKeyPoints& keypoints) const;

private:
    AnalyserCrop _crop;
    cv::Ptr<cnn::Module> _emotion_cnn;
};

// e^(v - max) / sum, in place; the values must be finite.
void softmax(std::vector<float>& values);

}  // namespace qel::analysis
