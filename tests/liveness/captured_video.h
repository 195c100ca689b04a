#pragma once
// The turning-face video captured once per test program by the installed video capturer
// (`video_capturer_uld_mesh.xml`: the FDA-tracker capturer with the ULD detector and the mesh
// fitter, which reports a face from a mesh score of 0.05 on, shut eyes included; the build
// tree's model set): the sample of each frame, if any, and
// the same sample rebuilt with the script's head angles (same image, landmarks, rectangle and
// track id), since the mesh fitter's yaw does not follow a turning flat picture.
#include <memory>
#include <optional>
#include <vector>

#include "../capturer/capturer_tree.h"
#include "raw_sample/raw_sample.h"
#include "support/turning_face_video.h"

namespace liveness_test {

class CapturedVideo {
public:
    static const CapturedVideo& shared() {
        static const CapturedVideo video;
        return video;
    }

    const vultex_test::TurningFaceVideo& script() const { return video_; }
    bool loaded() const { return video_.loaded(); }
    // The frame's sample as captured, or none.
    const std::optional<murn::vultex::RawSample>& captured(int k) const { return samples_[static_cast<std::size_t>(k)]; }
    // The frame's sample with the script's angles, or none.
    std::optional<murn::vultex::RawSample> rebuilt(int k) const {
        const auto& s = captured(k);
        if (!s) return std::nullopt;
        const auto truth = vultex_test::TurningFaceVideo::truth(k);
        bool low = false;
        return murn::vultex::RawSample::create(s->image(), s->keypoints(), s->rrect(), s->id(), s->type(), low,
                                               s->irisKeypoints(), truth.yaw, truth.pitch, truth.roll, s->getScore(),
                                               s->getFaceVisibilityScore());
    }
    const capturer_test::CapturerTree& tree() const { return tree_; }

private:
    CapturedVideo() : video_(sharedDir()) {
        tree_.copyInstalledConf();
        samples_.resize(vultex_test::TurningFaceVideo::kFrames);
        if (!video_.loaded()) return;
        const auto capturer = tree_.open("video_capturer_uld_mesh.xml");
        for (int k = 0; k < vultex_test::TurningFaceVideo::kFrames; ++k) {
            const cv::Mat frame = video_.frame(k);
            const murn::vultex::RawImageArgs args{frame.data, frame.cols, frame.rows, 2, false, -1, -1, -1, -1};
            capturer_test::Samples got;
            capturer->capture(args, &got, capturer_test::collectSamples);
            if (got.size() == 1) samples_[static_cast<std::size_t>(k)] = *got[0];
        }
    }

    static std::string sharedDir() {
        const char* dir = std::getenv("VULTEX_SHARED_DIR");
        return dir ? dir : VULTEX_SHARED_DIR;
    }

    vultex_test::TurningFaceVideo video_;
    capturer_test::CapturerTree tree_;
    std::vector<std::optional<murn::vultex::RawSample>> samples_;
};

}  // namespace liveness_test
