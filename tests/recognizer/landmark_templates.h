#pragma once
// Saved templates of the landmark-aligned members extracted from the captured ORL faces by
// recognizers on tiny writer-made networks (each extraction one FDA fit through the build
// tree's FDA file). Each set is made once per test executable, on first use, while the build
// tree's key table is in force (before any PartSet of the test).
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "keypoint_parts_support.h"
#include "landmark_support.h"

namespace landmark_test {

// The 400 ORL photos person by person (1 to 40, photos 1 to 10): as they are, mirrored, or
// turned 10 degrees about the image centre.
enum class Faces { orl, mirrored, turned };

inline const std::vector<murn::vultex::RawSample>& capturedFaces(Faces faces) {
    static std::map<Faces, std::vector<murn::vultex::RawSample>> made;
    if (const auto found = made.find(faces); found != made.end()) return found->second;
    const test_support::CapturedSamples captured;
    std::vector<murn::vultex::RawSample> samples;
    for (int person = 1; person <= 40; ++person) {
        for (int photo = 1; photo <= 10; ++photo) {
            if (faces == Faces::orl) {
                samples.push_back(captured.orl(person, photo));
                continue;
            }
            cv::Mat image = cv::imread(test_support::orlImage(person, photo), cv::IMREAD_GRAYSCALE);
            if (faces == Faces::mirrored) {
                cv::flip(image, image, 1);
            } else {
                const cv::Point2f centre((image.cols - 1) / 2.f, (image.rows - 1) / 2.f);
                cv::warpAffine(image, image, cv::getRotationMatrix2D(centre, 10, 1), image.size(), cv::INTER_LINEAR,
                               cv::BORDER_REPLICATE);
            }
            samples.push_back(captured.orl(image));
        }
    }
    return made.emplace(faces, std::move(samples)).first->second;
}

// The heads of the extracting recognizers: outputs of a few hundredths, so that the four-bit
// values spread over their range.
inline keypoint_parts_test::Heads extractionHeads(unsigned small_seed = 9) { return {0.0002f, small_seed}; }

// Saved templates of `impl` on `faces`, in their order; `small_seed` seeds the small head.
inline const std::vector<Bytes>& extractedTemplates(const std::string& impl, Faces faces, unsigned small_seed = 9) {
    static std::map<std::tuple<std::string, Faces, unsigned>, std::vector<Bytes>> made;
    const auto key = std::make_tuple(impl, faces, small_seed);
    if (const auto found = made.find(key); found != made.end()) return found->second;
    keypoint_parts_test::fdaKey();
    const std::vector<murn::vultex::RawSample>& samples = capturedFaces(faces);
    eye_parts_test::PartSet set;
    const murn::vultex::MethodParams& m = method(impl);
    const int rows = murn::vultex::cnnrimpl::keyPointMethodLayout(m)->crop.input_rows;
    const auto r = eye_parts_test::create(
        keypoint_parts_test::keyPointSet(set, m, eye_parts_test::eyeNetwork(48, 2, {3, rows, 112}), 48, "",
                                         extractionHeads(small_seed)),
        murn::vultex::kProcessingFlag);
    std::vector<Bytes> saved;
    for (const murn::vultex::RawSample& sample : samples) saved.push_back(eye_parts_test::templateBytes(*r, sample));
    return made.emplace(key, std::move(saved)).first->second;
}

}  // namespace landmark_test
