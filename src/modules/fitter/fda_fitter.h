#pragma once
// The FDA fitter: a gray crop of S x S (C = 1) centred on the face region and turned with it, its
// larger side spanning 70 crop pixels, zeros outside the image, 8-bit pixels to 0 ... 1; a
// network giving 21 points (crop pixels), the top and front directions of the head, 21 point
// visibility logits and a face visibility logit. Writes the 21 points ("fitter_type" "fda"), the
// pose found from the two directions (turned back by the region's angle), "visibility_score" and,
// with "extra_output", the point visibilities and the directions. A model of other than one
// square plane or of fewer than 70 values per face is refused at construction; a face whose
// values are not finite, whose points lie more than a crop side beyond the crop or whose
// directions give no pose, is refused (fitter_requests.h).
#include <memory>

#include <opencv2/core/types.hpp>

#include "modules/fitter/fitter_requests.h"

namespace qel::modules {

// The angles (radians) whose rotation best matches the top and front directions, by gradient
// ascent from yaw 0, pitch 0, roll atan2(top.x, top.z); 15 degrees are added to the pitch. The
// directions given back are those of the last angles evaluated.
void directions2angles(const cv::Point3f& top, const cv::Point3f& front, float& yaw, float& pitch, float& roll,
                       cv::Point3f& top_out, cv::Point3f& front_out);

template <class T>
class FDAFitterInference : public RequestFitterInference<T> {
public:
    using Context = data::context::v2::Context;

    FDAFitterInference(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                       std::shared_ptr<inference::StatisticsCollector> statistics);

    void preprocessSingle(Context& object, Context& request) override;
    void postprocessSingle(inference::ByteBuffer output, Context& object, Context& request, std::int64_t b) override;

protected:
    void objectFromPredict(const std::vector<float>& prediction, Context& object, cv::Size image, const Context& request);

    bool useRknn;  // kept; no accelerator here

private:
    // The crop, its gray form, its planes of levels and the model input, kept from request to request.
    cv::Mat crop, gray, levels, blob;
};

class FdaFitterModule : public FDAFitterInference<FdaFitterModule> {
public:
    FdaFitterModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                    std::shared_ptr<inference::StatisticsCollector> statistics);
    static inference::ModelKeyProvider modelKeyProvider();
};

}  // namespace qel::modules
