// The video pattern detector on clips whose faces no pattern lights: the shots of the made ORL
// clip (slow pans and zooms over eight ORL faces) and of the liveness clip (the four liveness
// photos, the camera tilting), each asked for square waves of two periods at two phases;
// opencv-doc's Megamind clip (every frame found and fitted) in windows of 30 and of 20 frames, one
// starting every 5 frames, each asked for square waves of several periods; and a still portrait
// shaken by up to 2 pixels a frame, with camera noise and JPEG, in clips of 30 and of 90 frames.
// Every accepted pattern is a false accept; the README's limits quote the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>

#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"
#include "support/made_clip.h"
#include "support/opencv_examples.h"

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

// Frames as the pattern block takes them: each found and fitted, with its time.
class FittedFrames {
public:
    // `detector` configures the ULD detector block.
    FittedFrames(double fps, const char* detector)
        : detector_(block("FACE_DETECTOR", "uld", detector)), fitter_(block("FACE_FITTER", "mesh")), fps_(fps) {}

    void add(const cv::Mat& bgr) {
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        Context frame;
        qel::data::cvMatToBsm(frame["image"], rgb, true);
        detector_.process(frame);
        fitter_.process(frame);
        frames_.push_back(std::move(frame));
    }
    int size() const { return static_cast<int>(frames_.size()); }

    // Frames first..first+count-1 as one video asked for a square wave of `period` frames.
    Context asked(int first, int count, int period) const {
        Context video;
        video["video_frames"] = Context::createArray();
        for (int k = 0; k < count; ++k) {
            video["video_frames"].push_back(frames_[first + k]);
            video["pts"].push_back(static_cast<long long>(std::llround(k * 1000.0 / fps_)));
            video["pattern"].push_back((k / (period / 2)) % 2 ? 1.0 : 0.0);
        }
        return video;
    }

private:
    ProcessingBlock detector_, fitter_;
    std::vector<Context> frames_;
    double fps_;
};

enum class Verdict { accepted, rejected, not_judged };

Verdict judge(ProcessingBlock& pattern, Context video) {
    pattern.process(video);
    if (video.at("info").get<std::string>() != "") return Verdict::not_judged;
    return video.at("pattern_result").at("value").get<bool>() ? Verdict::accepted : Verdict::rejected;
}

struct Counts {
    int judged = 0, accepted = 0;
};

// Counts by asked period over windows of `length` frames, one starting every `step` frames.
std::map<int, Counts> judgeWindows(const FittedFrames& frames, int length, int step, const std::vector<int>& periods,
                                   const char* what) {
    ProcessingBlock pattern = block("PATTERN_DETECTOR", "default");
    std::map<int, Counts> counts;
    for (int first = 0; first + length <= frames.size(); first += step)
        for (const int period : periods) {
            const Verdict verdict = judge(pattern, frames.asked(first, length, period));
            counts[period].judged += verdict != Verdict::not_judged;
            counts[period].accepted += verdict == Verdict::accepted;
        }
    for (const auto& [period, c] : counts)
        std::printf("%s, %d frames, period %d: %d of %d judged accepted\n", what, length, period, c.accepted, c.judged);
    return counts;
}

TEST(PatternUnmodulatedVideo, FilmAcceptsSlowPatternsAndShortClips) {
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(path, "Megamind.avi");
    cv::VideoCapture capture(path);
    ASSERT_TRUE(capture.isOpened());
    FittedFrames frames(capture.get(cv::CAP_PROP_FPS), R"({"precision_level": 3})");
    for (cv::Mat bgr; capture.read(bgr);) frames.add(bgr);
    ASSERT_GE(frames.size(), 200);

    const auto thirty = judgeWindows(frames, 30, 5, {8, 10, 12, 16, 20, 30}, "Megamind windows");
    const auto twenty = judgeWindows(frames, 20, 5, {8, 10}, "Megamind windows");
    // Periods of up to 10 frames in clips of 30 are seldom taken from the film's own changes of
    // light (1 of the 7 judged windows each), slower periods and shorter clips mostly are.
    for (const int period : {8, 10}) {
        ASSERT_GE(thirty.at(period).judged, 5);
        EXPECT_LE(thirty.at(period).accepted * 4, thirty.at(period).judged);
    }
    for (const int period : {12, 16, 20, 30}) EXPECT_GT(thirty.at(period).accepted * 2, thirty.at(period).judged);
    EXPECT_GT(twenty.at(8).accepted * 2, twenty.at(8).judged);
}

// A still portrait, shaken by up to 2 pixels a frame, with camera noise, through JPEG.
cv::Mat shaken(const cv::Mat& still, std::mt19937& random) {
    std::uniform_int_distribution<int> shift(-2, 2);
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, shift(random), 0, 1, shift(random));
    cv::Mat frame;
    cv::warpAffine(still, frame, move, still.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    cv::Mat noisy, noise(frame.size(), CV_16SC3);
    cv::randn(noise, 0, 2);
    frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC3);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
    return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

TEST(PatternUnmodulatedVideo, ShakenPhotoOftenPassesTheAskedPeriod) {
    const cv::Mat portrait = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(portrait.empty());
    constexpr int kLength = 30, kClips = 36, kPeriods[2] = {8, 10};
    std::mt19937 random(7);
    cv::setRNGSeed(7);
    FittedFrames frames(25, "{}");  // its one large face is found at the first level
    for (int k = 0; k < kClips * kLength; ++k) frames.add(shaken(portrait, random));

    // Clips taken two by two, the first asked for a period of 8 frames, the second of 10.
    ProcessingBlock pattern = block("PATTERN_DETECTOR", "default");
    int judged = 0, accepted = 0, pairs = 0;
    for (int pair = 0; pair < kClips / 2; ++pair) {
        int both = 1;
        for (int k = 0; k < 2; ++k) {
            const Verdict verdict = judge(pattern, frames.asked((2 * pair + k) * kLength, kLength, kPeriods[k]));
            judged += verdict != Verdict::not_judged;
            accepted += verdict == Verdict::accepted;
            both &= verdict == Verdict::accepted;
        }
        pairs += both;
    }
    std::printf("shaken portrait, %d frames: %d of %d judged clips accepted for their period; %d of %d pairs for both\n",
                kLength, accepted, judged, pairs, kClips / 2);
    const auto long_clips = judgeWindows(frames, 90, 90, {8}, "shaken portrait");
    EXPECT_EQ(judged, kClips);
    // A third of the clips or more pass for the period asked, and a pair in ten or more passes
    // two periods in turn; clips three times as long pass for one in twelve or fewer.
    EXPECT_GE(accepted * 3, kClips);
    EXPECT_GE(pairs * 10, kClips / 2);
    EXPECT_EQ(long_clips.at(8).judged, kClips * kLength / 90);
    EXPECT_LE(long_clips.at(8).accepted * 12, long_clips.at(8).judged);
}

}  // namespace
