// Images the installed detectors cannot read, and Contexts without one: each detector refuses
// them before its networks run, and the caller's Context is as it was (its earlier "objects"
// kept, nothing added).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "block_factory/block_factory.h"
#include "detector/real_models.h"
#include "modules/detection/detection_callers.h"
#include "modules/functions/image_functions.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;

// One installed detector to build. `settings` may be left as a none Context when the two names are
// enough.
struct Detector {
    const char* unit;
    const char* modification;
    Context settings;
};

ProcessingBlock detectorBlock(const Detector& d) {
    detector_test::useInstalledKeyTable();
    // A default Context is none, not an object, so it is replaced by an empty object before keys
    // are set. The names are written afterwards and win over any of the same key in the settings.
    Context config = d.settings.isNone() ? Context::createObject() : d.settings;
    config["unit_type"] = std::string(d.unit);
    config["modification"] = std::string(d.modification);
    return ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// The "cascade" row needs "face_detectors", and each of its entries carries its own
// "modification", from which the cascade chooses the detector.
std::vector<Detector> installedDetectors() {
    const auto entry = [](const char* modification) {
        return Context::createObject({{"modification", Context(std::string(modification))}});
    };
    return {
        {"FACE_DETECTOR", "uld", Context::createObject({{"precision_level", Context(3ll)}})},
        {"FACE_DETECTOR", "ssyv", {}},
        {"FACE_DETECTOR", "ssyv_light", {}},
        {"FACE_DETECTOR", "blf_front", {}},
        {"FACE_DETECTOR", "blf_back", {}},
        {"FACE_DETECTOR", "plain", {}},
        {"FACE_DETECTOR", "cascade",
         Context::createObject({{"face_detectors", Context::createArray({entry("blf_front"), entry("uld")})}})},
        {"HUMAN_BODY_DETECTOR", "ssyv", {}},
        {"OBJECT_DETECTOR", "ssyv", {}},
    };
}

// What a detector is given, and the code it refuses it with (0: any refusal).
struct Refused {
    // Joins the traced names of the detector and its modification, so a failure tells which of the
    // combinations broke.
    const char* name;
    cv::Mat image;  // empty: a Context with no image at all
    std::uint32_t code;
};

TEST(DetectorRefusals, ImagesOfValuesNoNetworkReadsAndContextsWithoutImages) {
    const cv::Size size(64, 48);
    // 1e30 and -1e4 are finite and fit a float, so they pass the check for NaN and infinity and
    // must be caught by the range check, which has its own code. The 16-bit and two-channel images
    // are refused for their type, whatever their values.
    const std::vector<Refused> cases = {
        {"NaN", cv::Mat(size, CV_32FC3, cv::Scalar::all(std::nan(""))), qel::modules::kImageNotFiniteCode},
        {"infinity", cv::Mat(size, CV_32FC3, cv::Scalar::all(HUGE_VAL)), qel::modules::kImageNotFiniteCode},
        {"minus infinity", cv::Mat(size, CV_32FC3, cv::Scalar::all(-HUGE_VAL)), qel::modules::kImageNotFiniteCode},
        {"1e30", cv::Mat(size, CV_32FC3, cv::Scalar::all(1e30)), qel::modules::kImageOutOfRangeCode},
        {"-1e4", cv::Mat(size, CV_32FC3, cv::Scalar::all(-1e4)), qel::modules::kImageOutOfRangeCode},
        {"16-bit", cv::Mat(size, CV_16UC3, cv::Scalar::all(30000)), 0},
        {"two channels", cv::Mat(size, CV_8UC2, cv::Scalar::all(90)), 0},
        {"no image", cv::Mat(), 0},
    };
    for (const Detector& d : installedDetectors()) {
        // One block serves all the cases, so each refusal must also leave it able to judge the
        // next image.
        ProcessingBlock block = detectorBlock(d);
        for (const Refused& c : cases) {
            SCOPED_TRACE(std::string(d.unit) + " " + d.modification + ", " + c.name);
            // The "no image" case has no "objects" either, so the comparison at the end also shows
            // that a refused run adds no keys to a bare Context.
            Context ctx = c.image.empty() ? Context() : detection_test::callerWith(c.image);
            const Context before = ctx;
            if (c.code != 0) {
                EXPECT_EQ(vultex_test::errorOf([&] { block.process(ctx); }), (vultex_test::EngineError{c.code, ""}));
            } else {
                // With code 0 the detectors may differ in how they refuse, so only the presence of
                // an error is required.
                EXPECT_FALSE(vultex_test::errorText([&] { block.process(ctx); }).empty());
            }
            EXPECT_TRUE(ctx.compare(before));
        }
    }
}

// Values a little beyond the range a block reads are read: only values far outside it are refused.
TEST(DetectorRefusals, ValuesNearTheirRangeAreRead) {
    // Each detector gets a value suited to its own range, which is why they differ so much: -300
    // for "uld" but 3 for "ssyv". The same three refuse -1e4 in the test above, so their limits
    // lie somewhere between.
    const struct {
        Detector detector;
        double value;
    } cases[] = {
        {{"FACE_DETECTOR", "uld", {}}, -300},
        {{"FACE_DETECTOR", "ssyv", {}}, 3},
        {{"FACE_DETECTOR", "blf_front", {}}, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.detector.unit) + " " + c.detector.modification);
        ProcessingBlock block = detectorBlock(c.detector);
        Context ctx = detection_test::callerWith(cv::Mat(48, 64, CV_32FC3, cv::Scalar::all(c.value)));
        // Only the absence of an error is checked; what a detector finds on an even image does not
        // matter here.
        EXPECT_EQ(vultex_test::errorText([&] { block.process(ctx); }), "");
    }
}

}  // namespace
