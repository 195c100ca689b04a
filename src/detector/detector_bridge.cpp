/*
 * Lets an adapter's capturer-side detection answer an engine-side request. Turning the frame and
 * mapping rectangles back use the same copy of the options, so both follow one base angle.
 */
#include "detector/detector_bridge.h"

#include "detector/base_angle.h"
#include "utils/rassert/error.h"

namespace qel::detector {

std::vector<DetectedFace> detectThroughBridge(QelFaceDetector& adapter, const std::shared_ptr<imaget::ImageT>& image,
                                              const DetectionParams& params, const BridgeRules& rules) {
    const DetectionParams options = params;
    const std::shared_ptr<imaget::ImageT> frame = rules.turn_by_base_angle ? rotateImageByBaseAngle(image, options) : image;
    std::vector<DetectedRect> records;
    std::vector<DetectedFace> faces;
    if (adapter.detect(frame, records, false)) {
        for (const DetectedRect& record : records) {
            DetectedFace face;
            face.rect = rules.turn_by_base_angle ? rotateRectBack(frame, record.rect, options) : record.rect;
            face.score = record.score;
            if (rules.copy_eye_points) {
                face.left_eye = record.points[0];
                face.right_eye = record.points[1];
            }
            faces.push_back(face);
        }
    }
    // The loop adds one face per record, so the counts differ only when the adapter returned false
    // yet left records behind.
    QEL_ASSERT_BARE(faces.size() == records.size(), rules.count_check_code);
    return faces;
}

}  // namespace qel::detector
