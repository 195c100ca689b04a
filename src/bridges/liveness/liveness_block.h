#pragma once
// The liveness block whose work is done by the object interface: a capturer and a 2D liveness
// estimator made through the client layer (bridges/client/object_client.h) from a library file
// of the engine, the engine's own file when the block factory makes it. The block factory's row:
// LIVENESS_ESTIMATOR "2d_additional_check", version 1.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processing_block/processing_block.h"

namespace murn::vultex::zqu {

// The verdict's text: 1 "REAL" ... 13 "BAD_IMAGE_FLARE" (5 "MULTIPLE_FACE_FRAMED" is the
// block's own), "UNKNOWN_STATE" for any other number.
const char* livenessVerdictText(int32_t verdict);

// Codes of the block's own refusals.
constexpr std::int32_t kNotAFileNameCode = 0x3c2f7e61;    // a configuration file name with "/" or ".."
constexpr std::int32_t kNotRgbImageCode = 0x3c2f7e62;     // an image other than 8-bit three-channel
constexpr std::int32_t kNotAScoreCode = 0x3c2f7e63;       // an estimator's score that is not a finite number
constexpr std::int32_t kNoBlockImageCode = 0x3c2f7e64;    // a Context without "image"

// The key that marks the faces the block found itself (true): a later run takes them for none of
// the caller's.
inline constexpr const char* kOwnFaceKey = "found_by_liveness";

class LivenessEstimator : public qel::modules::ProcessingBlock {
public:
    // Keys "sdk_path" (".."), "vultex_conf_dir" (root + "/conf/vultex"), "capturer_config_name"
    // ("common_capturer_uld_fda.xml"), "config_name" ("liveness_2d_estimator_v3.xml"). The
    // library is `library_path`, resolved with the table `names`.
    LivenessEstimator(const qel::data::context::v2::Context& config, const std::string& library_path,
                      const std::vector<std::string>& names);
    ~LivenessEstimator() override;

    // "image" (8-bit RGB) in. One face found is judged; several are "MULTIPLE_FACE_FRAMED".
    // Without faces of the caller ("objects" absent, or an array of none but faces an earlier run
    // found itself, marked with kOwnFaceKey), "objects" becomes the faces found, each so marked,
    // the first with "liveness": a run on the next frame answers it as a fresh Context. With
    // them (a marked face is none of them, and loses any "liveness"), "liveness" goes into each of the
    // caller's faces that a face found is by box (caller_faces.h) and is removed from the others
    // (a verdict of an earlier run is no verdict of this image), every other object and key
    // stays as it was, and a face found that is none of the caller's is not reported.
    // A failure leaves the Context as it came.
    void process(qel::data::context::v2::Context& context) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The block as the factory makes it: over the engine's own library file.
std::unique_ptr<qel::modules::ProcessingBlock> makeLivenessBridgeBlock(const qel::data::context::v2::Context& config);

}  // namespace murn::vultex::zqu
