#pragma once
// The mesh fitter: a square crop of 1.5 times the face region's longer side (0.85 of it across,
// upright, edges replicated) in C = 3 planes of S x S (8-bit pixels to -1 ... 1), a network giving
// 468 points (x, y, z in crop pixels) and a presence value; writes 470 points (the two eye
// centres added), the pose from the face plane, "visibility_score" = clamp(presence / 50, 0, 1)
// and the 21 named landmarks. A model of fewer than 1405 values per face or another channel
// count than 3 is refused at construction; a face whose values are not finite, whose points lie
// more than a crop side beyond the crop or give no pose, is refused (fitter_requests.h).
#include <memory>

#include "modules/fitter/fitter_requests.h"

namespace qel::modules {

template <class T>
class MeshFitterInference : public RequestFitterInference<T> {
public:
    using Context = data::context::v2::Context;

    MeshFitterInference(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                        std::shared_ptr<inference::StatisticsCollector> statistics);

    void preprocessSingle(Context& object, Context& request) override;
    void postprocessSingle(inference::ByteBuffer output, Context& object, Context& request, std::int64_t b) override;
    // The crop's pixels go to the network as they lie, channels together.
    bool interleavedInput() const override { return true; }

private:
    // The crop and the model input, kept from request to request (the input a view of the
    // session's own room when it has one).
    cv::Mat crop, blob;
};

class MeshFitterModule : public MeshFitterInference<MeshFitterModule> {
public:
    MeshFitterModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                     std::shared_ptr<inference::StatisticsCollector> statistics);
    static inference::ModelKeyProvider modelKeyProvider();
};

}  // namespace qel::modules
