#pragma once
// The fake single-face detector (unit FACE_DETECTOR "plain"): preset square regions of the image
// ("fake_rects", or three defaults) fitted by a face fitter block, each moved to where its fitted
// landmarks put a face template (a weighted Gauss-Newton fit of angle, side and centre), refitted
// "rerun_count" times (at least once), duplicates removed; the answer is the region of the best
// visibility above "face_visibility_threshold" whose box is at least 10 pixels high, as one
// object with "id", "class", "bbox" and "confidence", or an empty "objects" array. An image
// of values its fitter does not read (-1 to 1 for the mesh fitter, 0 to 1 for FDA,
// "model_version" 3) is refused by that fitter, and a fit the inner fitter refuses fails the
// run: such an image is never answered with a face. A failed run leaves the Context as it was.
//
// The template's row j is paired with the fitter's named landmark j, weighted by that point's
// visibility (the FDA fitter's point j, else the face's visibility, which is every mesh point's).
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

class FakeDetectorSingleFaceModule : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    // Writes "extra_output" = true into `config` before building the inner fitter.
    explicit FakeDetectorSingleFaceModule(Context& config);
    // Internal (tests): the block over an inner block made elsewhere.
    FakeDetectorSingleFaceModule(const Context& config, std::unique_ptr<ProcessingBlock> inner);
    ~FakeDetectorSingleFaceModule() override;

    void process(Context& ctx) override;

    // The face regions of the fake rectangles on a width x height image (centres outside skipped).
    static std::vector<cv::RotatedRect> fakeRegions(const Context& rects, int width, int height);
    // The region that the object's fitted landmarks give, or its "rrect" when the fit does not
    // lower the weighted error to 90 % of the first.
    static cv::RotatedRect refitRotatedRect(const Context& object, int width, int height);
    static bool isSameFace(const cv::RotatedRect& a, const cv::RotatedRect& b);

private:
    void readSettings(const Context& config);
    void detect(Context& ctx);
    void suppressDuplicates(Context& objects) const;

    std::unique_ptr<ProcessingBlock> innerFitter;
    double faceVisibilityThreshold = 0.4;
    Context fakeRects;
    double minBoxHeight = 10;
    long long rerunCount = 5;
};

}  // namespace qel::modules
