#pragma once
// Head-motion liveness: up to 30 pose records (yaw, pitch, landmark points) kept spread over
// the yaw-pitch plane; once they show the head turned both ways by more than 10 degrees and
// cover more than 25 degrees in all, three affine shape fits tell a solid head (REAL) from a
// flat or gently bent picture (FAKE). Not locked; one thread at a time.
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace qel {

class HeadMotionLiveness {
public:
    static constexpr std::size_t kRecords = 30;

    struct PoseRecord {
        float yaw = 0;
        float pitch = 0;
        std::vector<cv::Point2d> points;
    };

    struct Verdict {
        enum Type : std::int32_t { NOT_ENOUGH_DATA = 0, FAKE = 1, REAL = 2 };
        std::int32_t records_count = 0;
        float error_3d = 0;
        float error_surface = 0;
        float error_plane = 0;
        std::int32_t type = NOT_ENOUGH_DATA;
    };

    // Offers one pose: appended while fewer than 30 are held; then it replaces the record
    // whose neighbourhood it fills best, when it widens the covered ranges or lies farther
    // from the others than that record does; else it is dropped.
    void addPose(const std::vector<cv::Point2d>& points, float yaw, float pitch);
    // The verdict; computed when the records suffice, else the stored one (all zero).
    Verdict estimate();

    const std::vector<PoseRecord>& poses() const { return _poses; }
    const Verdict& lastVerdict() const { return _last_verdict; }

private:
    std::vector<PoseRecord> _poses;
    Verdict _last_verdict;
};

}  // namespace qel
