/*
 * Runs the template extraction block and its backbone stage over tiny ONNX networks whose outputs
 * are known, so that packed bytes, labels and error codes can be predicted exactly. A test builds
 * its networks in Parts, extractorRoot enciphers them into an installation, and a block made over
 * that root processes a Context holding an image and its objects. The finished template is then
 * read back out of the same Context. The backbone tests skip the installation and hand one model
 * file to the module directly. Both routes set the key table first, since the model files are
 * enciphered with keys derived from their stage names.
 */
#include "modules/recognition/blocks/face_recognizer_module.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "data/context/v2/ndarray.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/blocks/template_stages.h"
#include "recognizer/template_kernels.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
namespace ts = test_support;
using vultex_test::errorOf;
using vultex_test::makeRecognitionBlock;

constexpr int kSide = 8;  // the test backbone's crop: 3 x 8 x 8, passed on unchanged as the feature map

// Derives a repeatable key from the stage's name: byte i is i * 13 + 5 * length + last character,
// cut to a byte. The six names used here start at different values, 148 and 150 for the two
// backbones and 128, 129, 132 and 133 for the heads, so a stage opened with another stage's key
// does not go unnoticed.
std::string keyOf(const std::string& name) {
    std::string key(qel::models::kModelKeyBytes, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 13 + name.size() * 5 + name.back());
    return key;
}

// The stages' keys: backbones of rows 0 and 2, heads 0, 1, 4 and 5.
void useStageKeys() {
    // The table is written once per process and its file reused. Only the path is set again on
    // each call.
    static const std::string path = [] {
        const std::string file = ts::uniqueTempPath("stage_keys");
        std::vector<qel::models::ModelKey> keys;
        for (const char* name : {"template_backbone_v0", "template_backbone_v2", "template_head_v0", "template_head_v1",
                                 "template_head_v4", "template_head_v5"})
            keys.push_back({name, keyOf(name)});
        qel::models::writeModelKeyTable(file, keys);
        return file;
    }();
    qel::models::setModelKeyTablePath(path);
}

// The features the test head gives, twice a unit vector whose values pack to 4, -3, 7, -7,
// then zeros and one value that makes the length 1.
std::vector<float> headValues() {
    std::vector<float> values(512, 0.0f);
    values[0] = 0.05f;
    // Packing scales a value, adds 0.5 and cuts toward zero, so opposite values do not pack to
    // opposite numbers. At the scale of 88 the matcher tests use, 0.05 gives 4.9 and packs to 4,
    // while -0.05 gives -3.9 and packs to -3; 0.2 gives 18.1 and is clamped to 7.
    values[1] = -0.05f;
    values[2] = 0.2f;
    values[3] = -0.2f;
    // The four values above have squares summing to 0.085, which leaves the square root of 0.915,
    // about 0.957, for the last.
    values[511] = std::sqrt(1.0f - 2 * 0.0025f - 2 * 0.04f);
    // Doubling makes the length 2, so the expected bytes come out only if the extractor normalises
    // the vector before packing it.
    for (float& v : values) v *= 2.0f;
    return values;
}

// The three networks of one extractor. A ReLU leaves values of 0 and above as they are, so the
// backbone hands the pixels on; the heads ignore their input's values but still fix its shape,
// which has to match the backbone's output. Tests replace a single member to provoke one refusal.
struct Parts {
    std::string backbone = ts::onnxReluNetwork({1, 3, kSide, kSide});
    std::string features = ts::onnxConstantNetwork({1, 3, kSide, kSide}, {1, 512}, headValues());
    // All zeros on purpose: a vector of length 0 cannot be normalised by division, and
    // TemplatesOfFaces checks that it comes out as zeros.
    std::string small = ts::onnxConstantNetwork({1, 3, kSide, kSide}, {1, 64},
                                                                      std::vector<float>(64, 0.0f));
};

// An installation with the ROC rows and the three parts of "1000" (row 0) and "50" (row 2).
std::string extractorRoot(const Parts& parts) {
    useStageKeys();
    const std::string root = vultex_test::rocInstallation({{"1000_1", vultex_test::table1000()}});
    for (const auto& [modification, row] : {std::pair<const char*, int>{"1000", 0}, {"50", 2}}) {
        const std::string dir = root + "/share/processing_block/face_template_extractor/" + modification + "/1/";
        std::filesystem::create_directories(dir);
        // Row r uses backbone r and heads 2r and 2r + 1, so row 2 takes heads 4 and 5. The even
        // head gives the features (part2), the odd one the small features (part3).
        const std::string r = std::to_string(row), h = std::to_string(2 * row), h1 = std::to_string(2 * row + 1);
        ts::writeModelFile(ts::enciphered(parts.backbone, keyOf("template_backbone_v" + r)), dir + "part1.enc");
        ts::writeModelFile(ts::enciphered(parts.features, keyOf("template_head_v" + h)), dir + "part2.enc");
        ts::writeModelFile(ts::enciphered(parts.small, keyOf("template_head_v" + h1)), dir + "part3.enc");
    }
    return root;
}

Context imageContext(const cv::Mat& image) {
    Context data;
    qel::data::cvMatToBsm(data["image"], image, true);
    return data;
}

// The box is left, top, right, bottom as fractions of the image, so on the 60 x 40 images below it
// spans columns 15 to 45 and rows 10 to 30. Passing another kind gives an object the extractor has
// to leave alone.
Context faceObject(const char* kind = "face") {
    Context object;
    object["class"] = std::string(kind);
    object["bbox"].push_back(0.25);
    object["bbox"].push_back(0.25);
    object["bbox"].push_back(0.75);
    object["bbox"].push_back(0.75);
    return object;
}

// Returns a reference to the template the object holds, not a copy. A later run over the same
// Context puts a new result there, so copy whatever must outlive it.
const qel::data::Template& templateOf(const Context& object) {
    return *object.at("face_template").at("template").get<const std::shared_ptr<qel::data::Template>&>();
}

// The object that is not a face comes first, so the test also shows that the template lands on the
// right object. The size of 296 is a 4-byte label, 512 features in 256 bytes, 64 small features in
// 32 bytes and a 4-byte end label.
TEST(FaceRecognizerModule, TemplatesOfFaces) {
    const std::string root = extractorRoot(Parts());
    const auto block = makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", "1000", root);
    Context data = imageContext(cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 20, 30)));
    data["objects"].push_back(faceObject("body"));
    data["objects"].push_back(faceObject());
    block->process(data);
    EXPECT_FALSE(data["objects"][0].contains("face_template"));
    const qel::data::Template& made = templateOf(data["objects"][1]);
    ASSERT_EQ(made.size(), 296);
    EXPECT_EQ(made.getMethodName(), "1000_1");
    const unsigned char* features = made.getFeatures();
    // The first value of a pair takes the low four bits, in two's complement: 4 is 0x4 and -3 is
    // 0xD, giving 0xD4.
    EXPECT_EQ(features[0], 0xD4);  // 4 and -3
    EXPECT_EQ(features[1], 0x97);  // 7 and -7
    // Stops before byte 255, whose high half holds value 511, the large one that completes the
    // length.
    for (int i = 2; i < 255; ++i) EXPECT_EQ(features[i], 0) << i;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(made.getSmallFeatures()[i], 0) << i;  // a zero vector is kept
    EXPECT_EQ(made.getEndLabel(), qel::modules::templateMethodIndex().endLabels[0]);

    // A second run: the same bytes, a new uuid.
    const std::string uuid = data["objects"][1]["face_template"]["uuid"].get<std::string>();
    // Copied before the second run, which replaces the result these bytes belong to.
    const std::vector<unsigned char> bytes(made.getData(), made.getData() + made.size());
    block->process(data);
    const qel::data::Template& again = templateOf(data["objects"][1]);
    EXPECT_EQ(std::vector<unsigned char>(again.getData(), again.getData() + again.size()), bytes);
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_NE(data["objects"][1]["face_template"]["uuid"].get<std::string>(), uuid);
}

// The small features are packed with their own scale, not the features': a small-features head
// of a unit vector whose values pack differently by the two.
TEST(FaceRecognizerModule, SmallFeaturesPackedWithTheirScale) {
    // The squares of the first four values sum to 0.1625, so the last brings the length to 1.
    // Normalising then changes nothing beyond rounding, and the raw values can be packed directly
    // for the expected bytes.
    std::vector<float> small(64, 0.0f);
    small[0] = 0.1f;
    small[1] = -0.15f;
    small[2] = 0.2f;
    small[3] = -0.3f;
    small[63] = std::sqrt(1.0f - 0.01f - 0.0225f - 0.04f - 0.09f);
    Parts parts;
    parts.small = ts::onnxConstantNetwork({1, 3, kSide, kSide}, {1, 64}, small);
    const auto block = makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", "1000", extractorRoot(parts));
    Context data = imageContext(cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 20, 30)));
    data["objects"].push_back(faceObject());
    block->process(data);
    const qel::data::Template& made = templateOf(data["objects"][0]);
    const auto& methods = qel::modules::templateMethodIndex();
    const auto packed = [&](std::int32_t scale) {
        std::vector<unsigned char> bytes(32);
        murn::vultex::kernels::quantize(murn::vultex::kernels::Path::Scalar, small.data(), small.size(), scale,
                                        bytes.data());
        return bytes;
    };
    const std::vector<unsigned char> expected = packed(methods.smallFeatureScales[0]);
    // Guards the test itself: if both scales packed these values alike, the check below would pass
    // whichever one the extractor used.
    ASSERT_NE(expected, packed(methods.featureScales[0]));
    EXPECT_EQ(std::vector<unsigned char>(made.getSmallFeatures(), made.getSmallFeatures() + 32), expected);
}

// Covers the two output forms: a Template object under "face_template", or, with the old
// specification, a plain byte array under "template" and a name containing the method. Both start
// with the method's label, so one check of size and label serves for both.
TEST(FaceRecognizerModule, MethodsAndForms) {
    const std::string root = extractorRoot(Parts());
    struct Case {
        const char* modification;
        Context config;
        std::size_t size;
        std::uint32_t label;
        const char* oldName;  // the older form's member, or null for the current form
    };
    Context old;
    old["use_old_specification"] = true;
    old["template_extractor_method"] = std::string("1000_1");
    Case cases[] = {
        {"50", Context(), 288, 0xdfad2449, nullptr},
        {"1000", old, 296, 0xd96937aa, "face_template_extractor_1000_1"},
    };
    // A method name that is none of the eight makes no extractor (it made "1000_1" templates).
    Context unknown;
    // The modification "1000" is valid here, so the refusal comes from the method name alone, and
    // it comes while the block is made, before any image is processed.
    unknown["template_extractor_method"] = std::string("abc");
    EXPECT_EQ(errorOf([&] { makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", "1000", root, unknown); }).code,
              qel::modules::kUnknownBlockMethodCode);
    for (Case& c : cases) {
        const auto block = makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", c.modification, root, c.config);
        Context data = imageContext(cv::Mat(40, 60, CV_8UC1, cv::Scalar(5)));
        data["objects"].push_back(faceObject());
        block->process(data);
        const Context& object = data["objects"][0];
        const unsigned char* bytes;
        std::size_t size;
        if (c.oldName) {
            const Context& blob = object.at("template").at(c.oldName);
            EXPECT_EQ(blob.at("format").get<std::string>(), "NDARRAY");
            EXPECT_EQ(blob.at("dtype").get<std::string>(), "uint8_t");
            size = static_cast<std::size_t>(blob.at("shape")[0].get<long long>());
            // The raw pointer stays valid because data, which owns the buffer, lives to the end of
            // this iteration.
            bytes = blob.at("blob").get<const std::shared_ptr<unsigned char>&>().get();
            EXPECT_FALSE(object.contains("face_template"));
        } else {
            size = static_cast<std::size_t>(templateOf(object).size());
            bytes = templateOf(object).getData();
        }
        EXPECT_EQ(size, c.size) << c.modification;
        std::uint32_t label;
        // Copied rather than read through a cast pointer, as a byte buffer is not to be accessed
        // as a 32-bit integer.
        std::memcpy(&label, bytes, 4);
        EXPECT_EQ(label, c.label) << c.modification;
    }
}

TEST(FaceRecognizerModule, WithoutObjects) {
    const std::string root = extractorRoot(Parts());
    Context config;
    config["without_objects"] = true;
    const auto whole = makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", "1000", root, config);
    const auto strict = makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", "1000", root);
    Context data = imageContext(cv::Mat(30, 30, CV_32FC3, cv::Scalar(1, 2, 3)));
    data["objects"] = Context::createArray();
    // The strict block has to run first: the other one adds an object to the same Context, after
    // which the list would no longer be empty.
    const auto error = errorOf([&] { strict->process(data); });
    EXPECT_EQ(error.code, 0xbe2486cd);
    EXPECT_EQ(error.message,
              "Assertion 'without_objects' failed (no objects found in input Context. Add "
              "config[\"without_objects\"] = true to initialization Context of FACE_TEMPLATE_EXTRACTOR.), error "
              "code: 0xbe2486cd.");
    EXPECT_EQ(data["objects"].size(), 0u);
    whole->process(data);
    ASSERT_EQ(data["objects"].size(), 1u);
    EXPECT_EQ(data["objects"][0]["class"].get<std::string>(), "face");
    EXPECT_EQ(templateOf(data["objects"][0]).size(), 296);
}

// Each refusal is expected from process, not from making the block: the block is made outside
// errorOf, so an exception there would fail the test.
TEST(FaceRecognizerModule, RefusedModelsAndImages) {
    Parts wrongInput;  // a features head over a map of another size
    wrongInput.features = ts::onnxConstantNetwork({1, 3, 4, 4}, {1, 512}, headValues());
    Parts shortOutput;  // a small-features head of 32 values where the method packs 64
    shortOutput.small = ts::onnxConstantNetwork({1, 3, kSide, kSide}, {1, 32},
                                                                      std::vector<float>(32, 0.1f));
    struct Case {
        const char* name;
        Parts parts;
        cv::Mat image;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"head input of another size", wrongInput, cv::Mat(20, 20, CV_8UC3, cv::Scalar(1)), 0x3e9a1c05},
        {"head output shorter than the method", shortOutput, cv::Mat(20, 20, CV_8UC3, cv::Scalar(1)), 0x3e9a1c06},
        {"16-bit image", Parts(), cv::Mat(20, 20, CV_16UC3, cv::Scalar(1)), 0x3e9a1c01},
        {"four channels", Parts(), cv::Mat(20, 20, CV_8UC4, cv::Scalar(1)), 0x3e9a1c02},
    };
    for (const Case& c : cases) {
        const auto block = makeRecognitionBlock("FACE_TEMPLATE_EXTRACTOR", "1000", extractorRoot(c.parts));
        Context data = imageContext(c.image);
        data["objects"].push_back(faceObject());
        EXPECT_EQ(errorOf([&] { block->process(data); }).code, c.code) << c.name;
        // A refused run leaves no partial result on the object.
        EXPECT_FALSE(data["objects"][0].contains("face_template")) << c.name;
    }
}

// The backbone's input planes, read back through the test backbone, which passes them on.
std::vector<cv::Mat> backbonePlanes(const Context& input) {
    // Gives the planes the network receives, as 50 rows by 100 columns. The module is configured
    // with a model path and version instead of an installation; version 0 goes with the key of
    // "template_backbone_v0" that enciphers the file.
    useStageKeys();
    static const std::string path = ts::writeModelFile(
        ts::enciphered(ts::onnxReluNetwork({1, 3, 50, 100}), keyOf("template_backbone_v0")));
    Context config;
    config["model_path"] = path;
    config["model_version"] = 0LL;
    qel::modules::BackBoneModule backbone(config);
    // Processing writes its output into the Context it is given, so it works on a copy and the
    // caller's input can be used again.
    Context run = input;
    backbone.process(run);
    EXPECT_FALSE(run.contains("objects@input"));
    const float* map = reinterpret_cast<const float*>(run.at("output_ptr").get<const std::shared_ptr<unsigned char>&>().get());
    std::vector<cv::Mat> planes;
    // The planes lie one after another, 50 * 100 = 5000 floats each. The clone is needed because
    // the Mat only wraps memory owned by run, which is gone when this function returns.
    for (int c = 0; c < 3; ++c) planes.push_back(cv::Mat(50, 100, CV_32F, const_cast<float*>(map) + c * 5000).clone());
    return planes;
}

// Boxes that cannot be cut from the image are refused before a corner becomes an integer.
TEST(BackBoneModule, RefusesBoxesItCannotCut) {
    // Two refusals are told apart: a corner that is NaN or outside the image, and corners that are
    // in range but enclose nothing, such as left and right both at 0.5. NaN has its own case
    // because it compares false with every bound, so a check for "below 0 or above 1" would let it
    // pass.
    const double nan = std::nan("");
    const struct {
        const char* name;
        std::vector<double> box;
        std::uint32_t code;
    } cases[] = {
        {"NaN corner", {nan, 0.25, 0.75, 0.75}, 0x3e9a1c07},
        {"corner at 1e12", {0.25, 0.25, 1e12, 0.75}, 0x3e9a1c07},
        {"corner at -1e12", {0.25, -1e12, 0.75, 0.75}, 0x3e9a1c07},
        {"corner past the right edge", {0.25, 0.25, 1.5, 0.75}, 0x3e9a1c07},
        {"empty", {0.5, 0.25, 0.5, 0.75}, 0x3e9a1c08},
    };
    for (const auto& c : cases) {
        Context input = imageContext(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)));
        for (const double v : c.box) input["bbox"].push_back(v);
        EXPECT_EQ(errorOf([&] { backbonePlanes(input); }).code, c.code) << c.name;
    }
    // The edges themselves are inside.
    Context whole = imageContext(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)));
    for (const double v : {0.0, 0.0, 1.0, 1.0}) whole["bbox"].push_back(v);
    // The last pixel of the third plane holds the third channel's value, so the crop reaches the
    // bottom right corner and the channels keep their order.
    EXPECT_EQ(backbonePlanes(whole)[2].at<float>(49, 99), 3.0f);
}

TEST(BackBoneModule, CropsByBoxOrWholeImage) {
    // A 200 x 100 image whose pixel (x, y) holds (x, y, 7).
    cv::Mat image(100, 200, CV_8UC3);
    // Each pixel records its own position, so a value in a plane tells which source column or row
    // it came from. The largest, 199, still fits in a byte.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 7);
    Context boxed = imageContext(image);
    for (const double v : {0.25, 0.25, 0.75, 0.75}) boxed["bbox"].push_back(v);
    Context reversed = imageContext(image);
    // The same two corners in the opposite order have to give the same crop.
    for (const double v : {0.75, 0.75, 0.25, 0.25}) reversed["bbox"].push_back(v);
    // Columns 50 to 149 and rows 25 to 74, already 100 x 50: the planes are the pixels as floats.
    for (const Context* input : {&boxed, &reversed}) {
        const std::vector<cv::Mat> planes = backbonePlanes(*input);
        EXPECT_EQ(planes[0].at<float>(0, 0), 50.0f);
        EXPECT_EQ(planes[0].at<float>(49, 99), 149.0f);
        EXPECT_EQ(planes[1].at<float>(0, 0), 25.0f);
        EXPECT_EQ(planes[1].at<float>(49, 99), 74.0f);
        EXPECT_EQ(planes[2].at<float>(10, 10), 7.0f);
    }
    // The whole image, resized to 100 x 50 whatever its aspect.
    const std::vector<cv::Mat> whole = backbonePlanes(imageContext(image));
    // At half size, output column 99 covers source columns 198 and 199, whose mean is 198.5, and
    // row 49 likewise covers rows 98 and 99. The tolerance of 1 leaves room for how the resize
    // interpolates.
    EXPECT_NEAR(whole[0].at<float>(0, 99), 198.5f, 1.0f);
    EXPECT_NEAR(whole[1].at<float>(49, 0), 98.5f, 1.0f);
    // A gray image: three equal planes.
    const std::vector<cv::Mat> gray = backbonePlanes(imageContext(cv::Mat(100, 200, CV_8UC1, cv::Scalar(77))));
    // The comparison marks the pixels that differ from 77, so a count of 0 means the whole plane
    // holds that value.
    for (const cv::Mat& plane : gray) EXPECT_EQ(cv::countNonZero(plane != 77.0f), 0);
}

}  // namespace
