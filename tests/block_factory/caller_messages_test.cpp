// What a caller reads when a block refuses its Context or its configuration: the key that is
// missing, the form or the limit asked for, under a code of its own; never a bare lookup's text
// ("map::at"), the image library's ("cvtColor", "SHRT_MAX") or a conversion's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "block_factory/block_factory.h"
#include "data/context/v2/ndarray.h"
#include "support/engine_error.h"
#include "utils/rassert/error.h"

namespace {

using murn::vultex::zqu::ProcessingBlock;
using qel::data::context::v2::Context;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Names one row of the registry. The strings are literals, so a Unit can be copied freely into the
// cases.
struct Unit {
    const char* type;
    const char* modification;
    long long version;
};

// kAge and kAgeByPoints differ in the version alone. Version 2 is the one tried with a missing key
// point, so its cases are kept apart from those on the box.
const Unit kAge{"AGE_ESTIMATOR", "light", 1}, kAgeByPoints{"AGE_ESTIMATOR", "light", 2},
    kGender{"GENDER_ESTIMATOR", "light", 1}, kEmotion{"EMOTION_ESTIMATOR", "light", 1},
    kMask{"MASK_ESTIMATOR", "light", 1}, kGlasses{"GLASSES_ESTIMATOR", "anyglasses", 1},
    kEyes{"EYE_OPENNESS_ESTIMATOR", "light", 1}, kMesh{"FACE_FITTER", "mesh", 1}, kFda{"FACE_FITTER", "fda", 1},
    kPose{"HUMAN_POSE_ESTIMATOR", "heavy", 1}, kPlain{"FACE_DETECTOR", "plain", 1},
    kBlf{"FACE_DETECTOR", "blf_front", 1};

Context configOf(const Unit& unit) {
    Context config;
    config["unit_type"] = std::string(unit.type);
    config["modification"] = std::string(unit.modification);
    config["version"] = unit.version;
    return config;
}

// The installed block of `unit`, made once.
ProcessingBlock& blockOf(const Unit& unit) {
    // Making a block loads its model, so blocks are shared by all the cases of a run. The
    // references returned stay valid as the map grows, because each block lives behind its own
    // unique_ptr.
    static std::map<std::string, std::unique_ptr<ProcessingBlock>> made;
    auto& block = made[std::string(unit.type) + unit.modification + std::to_string(unit.version)];
    // If the constructor throws, the entry stays null, and the next call for the same unit tries
    // again.
    if (!block) block = std::make_unique<ProcessingBlock>(configOf(unit), VULTEX_BINARY_DIR);
    return *block;
}

// An 8-bit RGB image of 100 x 100 and one face on it with its box, key points and id.
Context faceContext() {
    // Holds every key the blocks under test ask for, so that a case which removes or spoils one
    // key fails for that key and no other.
    Context ctx = Context::fromJsonString(
        R"({"objects":[{"id":0,"bbox":[0.3,0.3,0.7,0.7],"keypoints":{"left_eye":{"proj":[0.4,0.45]},)"
        R"("right_eye":{"proj":[0.6,0.45]},"mouth":{"proj":[0.5,0.6]}}}]})");
    qel::data::cvMatToBsm(ctx["image"], cv::Mat(100, 100, CV_8UC3, cv::Scalar(90, 100, 110)), true);
    return ctx;
}

// The old image is cleared first, so no key of it is left beside those of the new one.
void putImage(Context& ctx, const cv::Mat& image) {
    ctx["image"].clear();
    qel::data::cvMatToBsm(ctx["image"], image, true);
}

// Fragments of texts from the standard library, the image library and value conversions. Finding
// one in a message means a check came too late and a lower layer's error reached the caller.
const char* const kForeignTexts[] = {"map::at", "cvtColor", "CvtHelper", "SHRT_MAX", "Bad conversion",
                                     "vector",  "OpenCV",   "no item",   "(-215",    "(((0) &"};

// Checks the code, the words that must appear and those that must not. The checks are EXPECTs, so
// a wrong message is reported in full on each count and the remaining cases still run.
void expectOwnMessage(const EngineError& error, std::uint32_t code, const std::string& named) {
    EXPECT_TRUE(error.raised) << "no engine error";
    EXPECT_EQ(error.code, code) << error.message;
    EXPECT_NE(error.message.find(named), std::string::npos) << error.message;
    for (const char* foreign : kForeignTexts) EXPECT_EQ(error.message.find(foreign), std::string::npos) << error.message;
}

TEST(CallerMessages, BlocksNameTheKeyTheFormOrTheLimit) {
    struct Case {
        std::string what;
        Unit unit;
        // Spoils a fresh context just before the run; edits never add up from one case to the
        // next.
        std::function<void(Context&)> edit;
        std::uint32_t code;
        std::string named;
    };
    std::vector<Case> cases;
    // Nine units with three cases each. A missing "image" and an image without its "blob" or
    // "shape" are refused under three different codes, so the caller can tell them apart.
    for (const Unit& unit : {kAge, kGender, kEmotion, kMask, kGlasses, kEyes, kMesh, kFda, kPose}) {
        cases.push_back({"no image", unit, [](Context& c) { c.erase("image"); }, 0x1a6e0c01, "no \"image\""});
        cases.push_back({"no blob", unit, [](Context& c) { c["image"].erase("blob"); }, 0x2b7e15a1, "no \"blob\""});
        cases.push_back({"no shape", unit, [](Context& c) { c["image"].erase("shape"); }, 0x2b7e15a3, "no \"shape\""});
    }
    // The image's own description is at fault here: no element type, then one the reader does not
    // take. The second must quote the given name back.
    cases.push_back({"no dtype", kBlf, [](Context& c) { c["image"].erase("dtype"); }, 0x2b7e15a2, "no \"dtype\""});
    cases.push_back({"unknown dtype", kBlf, [](Context& c) { c["image"]["dtype"] = "float64"; }, 0x2b7e15a4,
                     "\"float64\" is none of uint8_t"});
    // A box of the wrong length and a box with text in it share one code and one message, since
    // both break the same rule of four numbers.
    for (const Unit& unit : {kAge, kGlasses, kMesh, kPose}) {
        cases.push_back({"three-value bbox", unit,
                         [](Context& c) { c["objects"][0]["bbox"] = Context::fromJsonString("[0.1,0.1,0.5]"); },
                         0x1a6e0c03, "\"bbox\" must be an array of four numbers"});
        cases.push_back({"text in bbox", unit,
                         [](Context& c) { c["objects"][0]["bbox"][0] = "0.1"; }, 0x1a6e0c03,
                         "\"bbox\" must be an array of four numbers"});
    }
    // One pixel above the limit: 32767 where 32766 is the most allowed. The height of 8 keeps the
    // image small, so the width alone can be the reason.
    for (const Unit& unit : {kMesh, kFda, kPlain, kEyes})
        cases.push_back({"32767 wide", unit, [](Context& c) { putImage(c, cv::Mat(8, 32767, CV_8UC3, cv::Scalar(9))); },
                         0x1a6e0c04, "at most 32766 pixels a side"});
    // A missing landmark and, below, a landmark without its "proj" share a code; the text tells
    // which key is absent and in which object.
    cases.push_back({"no named landmark", kEyes, [](Context& c) { c["objects"][0]["keypoints"].erase("right_eye"); },
                     0x1a6e0c02, "\"keypoints\" holds no \"right_eye\""});
    cases.push_back({"landmark without proj", kEyes, [](Context& c) { c["objects"][0]["keypoints"]["left_eye"].erase("proj"); },
                     0x1a6e0c02, "\"left_eye\" holds no \"proj\""});
    cases.push_back({"no named landmark", kAgeByPoints, [](Context& c) { c["objects"][0]["keypoints"].erase("mouth"); },
                     0x1a6e0c02, "\"keypoints\" holds no \"mouth\""});
    // Two channels can be stored in a Context but not read by the detector, so the refusal must
    // come from the block and give the count it was handed.
    cases.push_back({"two channels", kBlf, [](Context& c) { putImage(c, cv::Mat(50, 50, CV_8UC2, cv::Scalar(1, 2))); },
                     0x3b1f0a02, "1, 3 or 4 channels, not 2"});
    // The same empty image is refused by both units with the words "no pixels" but under different
    // codes, because each has its own check.
    cases.push_back({"0 x 0", kBlf, [](Context& c) { putImage(c, cv::Mat(0, 0, CV_8UC3)); }, 0x3b1f0a03, "no pixels"});
    cases.push_back({"0 x 0", kPose, [](Context& c) { putImage(c, cv::Mat(0, 0, CV_8UC3)); }, 0x9d4e2a31, "no pixels"});
    cases.push_back({"no id", kPose, [](Context& c) { c["objects"][0].erase("id"); }, 0x1a6e0c02, "holds no \"id\""});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit.type) + " " + c.unit.modification + " " + std::to_string(c.unit.version) + ": " +
                     c.what);
        // The block is made outside errorOf(), so a failure to build it is not taken for the
        // refusal the case expects.
        ProcessingBlock& block = blockOf(c.unit);
        Context ctx = faceContext();
        c.edit(ctx);
        expectOwnMessage(errorOf([&] { block.process(ctx); }), c.code, c.named);
    }
}

// A missing model reads as such, with the path it was looked for at, normalised and absolute;
// the liveness "2d" forms, whose files the block names itself, say it in the same words.
TEST(CallerMessages, MissingModelFilesAreNamedByTheirNormalisedPath) {
    // The expected paths start from the working directory, because the relative "@sdk_path" below
    // climbs back to it: "conf/vultex/../.." goes down two levels and up two.
    const std::filesystem::path root = std::filesystem::current_path();
    const struct {
        Unit unit;
        const char* file;
    } cases[] = {
        {kAge, "age_estimator/light/1.enc"},
        {{"LIVENESS_ESTIMATOR", "2d", 2}, "liveness_estimator/2d/2.enc"},
        {{"LIVENESS_ESTIMATOR", "2d", 1}, "liveness_estimator/2d/1/part1.enc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Context config = configOf(c.unit);
        // Overrides the binary directory given to the constructor, where the installed models are;
        // without it the blocks would be made and no error raised.
        config["@sdk_path"] = std::string("conf/vultex/../..");  // as a service opened at "conf/vultex" gives it
        const EngineError error = errorOf([&] { ProcessingBlock block(config, VULTEX_BINARY_DIR); });
        const std::string path = (root / "share/processing_block" / c.file).string();
        expectOwnMessage(error, 0x836504b4, "the model file is missing: " + path);
        // The message has to start from the missing file, without the wrapping that failed
        // assertions put around their texts.
        EXPECT_EQ(error.message.find("Assertion"), std::string::npos) << error.message;
    }
}

}  // namespace
