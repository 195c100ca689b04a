// The Mask R-CNN detector end to end on test-written stage models, and its model file.
#include "detector/mask_rcnn/mrcnn_detector.h"
#include "image/image_builders.h"
#include "mrcnn_model_writer/mrcnn_model_writer.h"
#include "stage_models.h"
#include "support/engine_error.h"
#include "utils/binaryio/rc4.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <functional>
#include <stdexcept>

using namespace mask_rcnn_test;
using qel::detector::MRCNNBox;
using qel::detector::MRCNNDetector;
using qel::tools::mrcnn_model_writer::MRCNNModelDescription;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

class MaskRcnnDetector : public ::testing::Test {
protected:
    // Returns the path of the written model file, which the tests hand to the detector's
    // constructor together with the key name.
    std::string write(const MRCNNModelDescription& d) { return writeModel(keys, d); }
    TestKeys keys;
};

// The centre of the found box is compared with the true centre, allowing one anchor step of error,
// since boxes start from anchors on a grid and need not hit the square exactly.
TEST_F(MaskRcnnDetector, FindsOneBrightSquareWhereverItIs) {
    MRCNNDetector detector(write(squareFinderModel()), kKeyName, qel::cnn::RuntimeSettings());
    const int side = 80;
    for (const cv::Size size : {cv::Size(320, 200), cv::Size(200, 320)}) {
        // The longer side is fitted to 64 network pixels. Both sizes have a longer side of 320, so
        // the scale is 0.2.
        const float scale = 64.0f / static_cast<float>(std::max(size.width, size.height));
        // The step is 1 * 64 / 16 = 4 network pixels, and dividing by the scale of 0.2 turns it
        // into 20 picture pixels.
        const float spacing = 1 * 64.0f / 16.0f / scale;
        // The 80-pixel square stays inside the picture at each of these corners in both
        // orientations. In the 320 x 200 picture, for instance, the last corner has y = 200 / 2 +
        // 7 = 107 and the square ends at 187.
        for (const cv::Point corner : {cv::Point(0, 0), cv::Point(37, 51), cv::Point(size.width - side, size.height - side),
                                       cv::Point(size.width / 2 - 13, 9), cv::Point(11, size.height / 2 + 7)}) {
            const cv::Rect square(corner, cv::Size(side, side));
            SCOPED_TRACE(testing::Message() << size << " square " << square);
            const std::vector<MRCNNBox> boxes = detector.run(squarePicture(size, square));
            // This has to be fatal, because the lines below read boxes[0].
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].class_id, 1);
            const float cx = boxes[0].x + boxes[0].width / 2.0f, cy = boxes[0].y + boxes[0].height / 2.0f;
            EXPECT_LE(std::hypot(cx - (square.x + side / 2.0f), cy - (square.y + side / 2.0f)), spacing);
        }
    }
}

// One detector object goes through an empty result, a thrown error and a successful run in that
// order, so any state left behind by the first two would show in the last.
TEST_F(MaskRcnnDetector, UniformPictureGivesNoBoxesAndAFailedRunLeavesTheDetectorUsable) {
    MRCNNDetector detector(write(squareFinderModel()), kKeyName, qel::cnn::RuntimeSettings());
    EXPECT_EQ(detector.inputHeight(), 64);
    EXPECT_EQ(detector.inputWidth(), 64);
    const cv::Mat uniform(200, 320, CV_8UC1, cv::Scalar(90));
    EXPECT_TRUE(detector.run(imaget::fromMat(uniform, false, true)).empty());
    // The null picture must end in the engine's own assertion, with both its code and its text,
    // rather than in a crash.
    EXPECT_EQ(errorOf([&] { detector.run(nullptr); }), (EngineError{0xf097bc18, "Assertion failed, error code: 0xf097bc18."}));
    EXPECT_EQ(detector.run(squarePicture({320, 200}, {100, 60, 80, 80})).size(), 1u);
}

// The plain file of `d` with `change` applied, enciphered under the test key.
std::string enciphered(const MRCNNModelDescription& d, const std::function<void(std::string&)>& change = {}) {
    std::string bytes = qel::tools::mrcnn_model_writer::mrcnnModelBytes(d, {});
    // The change is made on the plain bytes, before enciphering, so the offsets used by the tests
    // refer to the plain layout. A default-constructed function tests false and leaves the bytes
    // as they are.
    if (change) change(bytes);
    const std::vector<unsigned char> key = TestKeys::key(kKeyName);
    // The cipher runs in place, with the same buffer as source and destination. RC4 is a stream
    // cipher, so the length stays the same and a shortened plain file gives an equally short
    // enciphered one.
    qel::utils::binaryio::Rc4Cipher(key.size(), key.data())
        .apply(reinterpret_cast<const unsigned char*>(bytes.data()), reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
    return bytes;
}

// The returned function captures by value because it runs after this call has returned. memcpy
// writes the four bytes in the machine's own byte order and needs no alignment.
std::function<void(std::string&)> setInt(std::size_t offset, std::int32_t value) {
    return [=](std::string& bytes) { std::memcpy(&bytes[offset], &value, sizeof value); };
}
// XOR with a nonzero constant is certain to change the byte whatever it held, so the caller need
// not know the stored value. One changed byte is enough to alter the integer.
std::function<void(std::string&)> flipInt(std::size_t offset) {
    return [=](std::string& bytes) { bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a); };
}
// Offsets count from the start of the file, so cutting at a field's offset keeps all that precedes
// the field and removes it entirely.
std::function<void(std::string&)> cutAt(std::size_t size) {
    return [=](std::string& bytes) { bytes.resize(size); };
}

// Each case damages one spot of a good file and expects the code of the check responsible for that
// spot. The checks after the table cover the runtime settings, the key name and the opening of the
// file.
TEST_F(MaskRcnnDetector, ModelFileFaultsFailWithTheirCodes) {
    const MRCNNModelDescription good = squareFinderModel();
    // Offsets of the plain layout: 2 anchor scales, 1 ratio.
    const std::size_t n1 = good.firstStageModel.size(), n2 = good.headModel.size();
    // The fixed part ends at 64. A label and a blob size of 4 bytes each put the first blob at 72,
    // four check values of 4 bytes follow at 72 + n1, and the head repeats the pattern from 88 +
    // n1. Its blob therefore starts at 96 + n1, its checks at 96 + n1 + n2 and the end label 16
    // bytes later.
    const std::size_t firstLabel = 64, firstBlob = 68, firstChecks = 72 + n1, headLabel = 88 + n1, headChecks = 96 + n1 + n2,
                      endLabel = 112 + n1 + n2;
    // Edits a fresh copy, so no case sees another's change and `good` still matches the offsets
    // above.
    auto with = [&](const std::function<void(MRCNNModelDescription&)>& edit) {
        MRCNNModelDescription d = good;
        edit(d);
        return d;
    };
    // The first code means the file ended inside or before a fixed-size field. The second means a
    // count or size asks for more than the file still holds, which covers truncated arrays too:
    // cut at 20, the file promises two scales in 8 bytes but has only 4 left after the count.
    constexpr std::uint32_t kCut = 0x4f2b7e02, kTooLarge = 0xe0be8a4b;
    struct Case {
        const char* what;
        std::string file;
        std::uint32_t code;
    };
    // The order of the checks matters where two faults meet: with the third and fourth check
    // values both wrong, the code differs from that of the fourth alone. A damaged byte in the
    // middle of the head blob is reported with the code of a wrong first check value.
    const Case cases[] = {
        {"start label", enciphered(good, flipInt(0)), 0xbe61f5ed},
        {"input height 0", enciphered(with([](auto& d) { d.inputHeight = 0; })), 0x1b50fdee},
        {"input width -1", enciphered(with([](auto& d) { d.inputWidth = -1; })), 0x4b6bbf57},
        {"no anchor scales", enciphered(with([](auto& d) { d.anchorScales.clear(); })), 0x403b4ec6},
        {"negative ratio count", enciphered(good, setInt(24, -3)), 0x403b4ec6},
        {"absurd scale count", enciphered(good, setInt(12, 0x7fffffff)), kTooLarge},
        {"NumClasses above 65536", enciphered(with([](auto& d) { d.numClasses = 65537; })), 0xd687a7b0},
        {"first-stage label", enciphered(good, flipInt(firstLabel)), 0xa6bb6f14},
        {"empty first-stage blob", enciphered(with([](auto& d) { d.firstStageModel.clear(); })), 0xea140f34},
        {"absurd blob size", enciphered(good, setInt(firstBlob, 0x7fffffff)), kTooLarge},
        {"first check value", enciphered(good, flipInt(firstChecks)), 0x1a804cf9},
        {"second check value", enciphered(good, flipInt(firstChecks + 4)), 0x8f857042},
        {"third and fourth check values",
         enciphered(good, [&](std::string& b) { flipInt(firstChecks + 8)(b), flipInt(firstChecks + 12)(b); }), 0x32fa7323},
        {"fourth check value", enciphered(good, flipInt(firstChecks + 12)), 0xb5f6020a},
        {"head blob byte", enciphered(good, flipInt(headLabel + 8 + n2 / 2)), 0x1a804cf9},
        {"head fourth check value", enciphered(good, flipInt(headChecks + 12)), 0xb5f6020a},
        {"head label", enciphered(good, flipInt(headLabel)), 0x057645e1},
        {"end label", enciphered(good, flipInt(endLabel)), 0xa1b52c66},
        {"cut in the start label", enciphered(good, cutAt(2)), kCut},
        {"cut before the width", enciphered(good, cutAt(8)), kCut},
        {"cut in the scales", enciphered(good, cutAt(20)), kTooLarge},
        {"cut before the stride", enciphered(good, cutAt(32)), kCut},
        {"cut before the NMS threshold", enciphered(good, cutAt(44)), kCut},
        {"cut before NumClasses", enciphered(good, cutAt(60)), kCut},
        {"cut before the first label", enciphered(good, cutAt(firstLabel)), kCut},
        {"cut before the blob size", enciphered(good, cutAt(firstBlob)), kCut},
        {"cut in the blob", enciphered(good, cutAt(firstBlob + 4 + n1 / 2)), kTooLarge},
        {"cut in the checks", enciphered(good, cutAt(firstChecks + 6)), kCut},
        {"cut before the head label", enciphered(good, cutAt(headLabel)), kCut},
        {"cut before the end label", enciphered(good, cutAt(endLabel)), kCut},
    };
    for (const Case& c : cases) {
        // The same path is overwritten for each case. No detector survives a round, so none
        // depends on the earlier contents.
        const std::string path = keys.folder() + "/case.enc";
        writeFile(path, c.file);
        // The empty text leaves the message out of the comparison; the wording for 0xbe61f5ed is
        // checked in full further down.
        EXPECT_EQ(errorOf([&] { MRCNNDetector(path, kKeyName, qel::cnn::RuntimeSettings()); }), (EngineError{c.code, ""})) << c.what;
    }

    const std::string path = write(good);
    // The undamaged file has to load, otherwise the refusals around it would prove nothing.
    EXPECT_NO_THROW(MRCNNDetector(path, kKeyName, qel::cnn::RuntimeSettings()));
    qel::cnn::RuntimeSettings no_threads;
    // Zero threads is refused even though the file and the key are good.
    no_threads.num_threads = 0;
    EXPECT_EQ(errorOf([&] { MRCNNDetector(path, kKeyName, no_threads); }), (EngineError{0xf5b54188, "Assertion failed, error code: 0xf5b54188."}));
    // Names that lead to no key, including a path and the empty name, fail with one common code
    // before the file contents matter.
    for (const char* name : {"l-0099", "./share/rfd/m_106.enc", ""})
        EXPECT_EQ(errorOf([&] { MRCNNDetector(path, name, qel::cnn::RuntimeSettings()); }), (EngineError{0x6ade5b03, "Assertion failed, error code: 0x6ade5b03."})) << name;
    // This name is accepted but its key is not the one the file was enciphered with. Deciphering
    // then yields a wrong start label, so a wrong key is reported as a broken file, with the path
    // in the text.
    EXPECT_EQ(errorOf([&] { MRCNNDetector(path, "l-0014", qel::cnn::RuntimeSettings()); }),
              (EngineError{0xbe61f5ed, "Assertion 'bin_label0 == loadIntBin(file)' failed (file `" + path +
                                           "` is broken Try to re-download or reinstall Orvane.), error code: 0xbe61f5ed."}));
    // Nothing is written at this path, so opening it fails and the message has to carry both the
    // path and the system's own error description.
    const std::string missing = keys.folder() + "/missing.enc";
    EXPECT_EQ(errorOf([&] { MRCNNDetector(missing, kKeyName, qel::cnn::RuntimeSettings()); }),
              (EngineError{0x0d7b458a, "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                                           missing + ". System error description: No such file or directory. \"Model loading error. "
                                           "If you are using a CUDA/AVX2: make sure the `Zelvano` component was selected when installing "
                                           "the distribution. Alternatively, you can re-download or reinstall Orvane.\") Error code: 0x0d7b458a."}));
    // This replaces the good file at `path`, so it has to stay after the checks that need that
    // file. A class count of -1 ends in std::length_error rather than in an engine error with a
    // code, which keeps it out of the table.
    writeFile(path, enciphered(with([](auto& d) { d.numClasses = -1; })));
    EXPECT_THROW(MRCNNDetector(path, kKeyName, qel::cnn::RuntimeSettings()), std::length_error);
}

// The files written here pass the checks of the file format. The refusals come from comparing the
// tensors of the stage models with each other and with the settings stored in the file.
TEST_F(MaskRcnnDetector, StageModelsThatDisagreeWithTheFileAreRefused) {
    auto with = [](const std::function<void(MRCNNModelDescription&)>& edit) {
        MRCNNModelDescription d = squareFinderModel();
        edit(d);
        return d;
    };
    // Builds the first-stage model anew from a default specification with one edit and leaves the
    // rest of the description alone, so a refusal can be traced to that single difference.
    auto firstStage = [&](const std::function<void(FirstStageSpec&)>& edit) {
        return with([&](MRCNNModelDescription& d) {
            FirstStageSpec spec;
            edit(spec);
            d.firstStageModel = firstStageModel(spec);
        });
    };
    // Does the same for the head, with the first stage unchanged.
    auto head = [&](const std::function<void(HeadSpec&)>& edit) {
        return with([&](MRCNNModelDescription& d) {
            HeadSpec spec;
            edit(spec);
            d.headModel = headModel(spec);
        });
    };
    struct Case {
        const char* what;
        MRCNNModelDescription model;
        std::uint32_t code;
    };
    // Ratios and stride determine how many anchors the scores must cover. Changing either in the
    // file therefore fails with the same code as a model that gives three scores per anchor.
    const Case cases[] = {
        {"AnchorStride 0", with([](auto& d) { d.anchorStride = 0; }), 0x58de4914},
        {"one scale for two levels", with([](auto& d) { d.anchorScales = {16}; }), 0x7d1e283b},
        {"3-D feature level", firstStage([](auto& s) { s.flatLevel = true; }), 0x5fbf83ce},
        {"no input named Image", firstStage([](auto& s) { s.imageName = "Picture"; }), 0xfe0d2278},
        {"Image smaller than the file says", with([](auto& d) { d.inputHeight = 32; }), 0x74bcedb1},
        {"three scores per anchor", firstStage([](auto& s) { s.scoreValues = 3; }), 0xefc99099},
        {"two regressions per anchor", firstStage([](auto& s) { s.boxValues = 2; }), 0x9e10ae03},
        {"two ratios for one-ratio outputs", with([](auto& d) { d.anchorRatios = {1, 2}; }), 0xefc99099},
        {"stride 2 for stride-1 outputs", with([](auto& d) { d.anchorStride = 2; }), 0xefc99099},
        {"no MaskRCNNClass", head([](auto& s) { s.className = "Classes"; }), 0x1dcd3409},
        {"no classes", head([](auto& s) { s.emptyClassOutput = true; }), 0x1dcd3409},
        {"three regressions per class", head([](auto& s) { s.boxValues = 3; }), 0x76b08f2c},
        {"more head classes than NumClasses", head([](auto& s) { s.classes = 3; }), 0x3a59628b},
        {"head input smaller than a crop", head([](auto& s) { s.channels = 2; }), 0x776d837c},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.model);
        // As in the file fault table, the empty text means that the code alone is compared.
        EXPECT_EQ(errorOf([&] { MRCNNDetector(path, kKeyName, qel::cnn::RuntimeSettings()); }), (EngineError{c.code, ""})) << c.what;
    }

    // Without feature levels there are no anchors and no boxes.
    MRCNNDetector no_levels(write(firstStage([](auto& s) { s.levelPrefix = "Level_"; })), kKeyName, qel::cnn::RuntimeSettings());
    // The picture holds a square of the kind found in the other tests, so the empty result is due
    // to the renamed levels and not to the picture. Having no levels is allowed, unlike having
    // fewer scales than levels.
    EXPECT_TRUE(no_levels.run(squarePicture({320, 200}, {100, 60, 80, 80})).empty());

    // A five-dimensional head input and more names than head classes are fine.
    MRCNNDetector detector(write(with([](auto& d) {
                               HeadSpec spec;
                               spec.fiveDimensions = true;
                               d.headModel = headModel(spec);
                               // The file may name more classes than the head scores. The reverse,
                               // a head with 3 classes against the file's unchanged count, is
                               // refused in the table above.
                               d.numClasses = 5;
                           })),
                           kKeyName, qel::cnn::RuntimeSettings());
    EXPECT_EQ(detector.run(squarePicture({200, 320}, {60, 100, 80, 80})).size(), 1u);
}

}  // namespace
