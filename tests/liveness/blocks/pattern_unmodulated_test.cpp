// The video pattern detector on clips whose faces no pattern lights: the shots of the made ORL
// clip (slow pans and zooms over eight ORL faces) and of the liveness clip (the four liveness
// photos, the camera tilting), each asked for square waves of two periods at two phases. Every
// accepted pattern is a false accept; the README's limits quote the count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"
#include "support/made_clip.h"

namespace {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;

ProcessingBlock block(const char* unit, const char* modification, const char* json = "{}") {
    Context config = Context::fromJsonString(json);
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    return ProcessingBlock(config, VULTEX_BINARY_DIR);
}

struct Verdicts {
    int accepted = 0, rejected = 0, not_judged = 0;
};

// Each shot of the clip as the pattern block's video (faces found and fitted on every frame),
// judged against each asked pattern.
Verdicts judgeShots(const vultex_test::MadeClip& clip) {
    ProcessingBlock detector = block("FACE_DETECTOR", "uld", R"({"precision_level": 3})");
    ProcessingBlock fitter = block("FACE_FITTER", "mesh");
    ProcessingBlock pattern = block("PATTERN_DETECTOR", "default");
    Verdicts verdicts;
    for (int s = 0; s < clip.shots(); ++s) {
        const int first = clip.shotStart(s);
        const int count = (s + 1 < clip.shots() ? clip.shotStart(s + 1) : clip.frames()) - first;
        Context video;
        video["video_frames"] = Context::createArray();
        for (int k = 0; k < count; ++k) {
            cv::Mat rgb;
            cv::cvtColor(clip.frame(first + k), rgb, cv::COLOR_BGR2RGB);
            Context frame;
            qel::data::cvMatToBsm(frame["image"], rgb, true);
            detector.process(frame);
            fitter.process(frame);
            video["video_frames"].push_back(frame);
            video["pts"].push_back(static_cast<long long>(std::llround(k * 1000.0 / vultex_test::MadeClip::kFps)));
        }
        for (const int period : {10, 20})
            for (const int phase : {0, period / 2}) {
                Context asked = video;
                asked["pattern"] = Context::createArray();
                for (int k = 0; k < count; ++k) asked["pattern"].push_back(((k + phase) / (period / 2)) % 2 ? 1.0 : 0.0);
                pattern.process(asked);
                if (asked.at("info").get<std::string>() != "") {
                    ++verdicts.not_judged;
                } else if (asked.at("pattern_result").at("value").get<bool>()) {
                    ++verdicts.accepted;
                    std::printf("shot %d (%s), period %d, phase %d: accepted at %.3f\n", s, clip.photoName(s).c_str(),
                                period, phase, asked.at("pattern_result").at("confidence").get<double>());
                } else {
                    ++verdicts.rejected;
                }
            }
    }
    return verdicts;
}

TEST(PatternUnmodulatedVideo, FalseAcceptsOnShotsLitByNoPattern) {
    const std::string shared = VULTEX_SHARED_DIR;
    std::vector<vultex_test::MadeClip::OrlFace> faces;
    for (int person = 1; person <= 8; ++person) faces.push_back({person, 1});
    const Verdicts orl = judgeShots(vultex_test::MadeClip::orl(shared + "/data/orl-faces", faces));
    const Verdicts liveness = judgeShots(vultex_test::MadeClip::liveness(shared));
    std::printf("ORL clip: %d accepted, %d rejected, %d not judged; liveness clip: %d, %d, %d\n", orl.accepted,
                orl.rejected, orl.not_judged, liveness.accepted, liveness.rejected, liveness.not_judged);
    EXPECT_EQ(orl.accepted + orl.rejected + orl.not_judged, 32);
    EXPECT_EQ(liveness.accepted + liveness.rejected + liveness.not_judged, 16);
    // The counts the README states. The detector compares spectra, so a slow drift of the face's
    // brightness under a zoom would pass for any square wave of its frequency, at either phase:
    // the ten patterns of 20 frames it took on five of these shots had drifts of 0.05 to 0.22
    // levels (root mean square after the trend), now under the least modulation it accepts
    // (0.25). The liveness clip's tilting camera moves the faces too far to judge.
    EXPECT_EQ(orl.accepted, 0);
    EXPECT_EQ(orl.not_judged, 0);
    EXPECT_EQ(liveness.not_judged, 16);
}

}  // namespace
