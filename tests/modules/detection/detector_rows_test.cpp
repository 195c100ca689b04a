// The factory's rows of the BLF and cascade detectors over the build tree's installation.
#include <gtest/gtest.h>

#include "detector/real_models.h"
#include "block_factory/block_factory.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;
using vultex_test::errorText;

// The two keys are written after the given settings, so they replace any "unit_type" or
// "modification" that config brings along.
Context detectorConfig(const std::string& modification, Context config = Context()) {
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = modification;
    return config;
}

// Callers compare this pair exactly, with no tolerance, so the thresholds they give must convert
// to double without rounding.
std::pair<double, double> thresholdsOf(const Context& config) {
    return {config.at("confidence_threshold").get<double>(), config.at("iou_threshold").get<double>()};
}

// blf_front's thresholds become doubles, 0.5 and 0.3 when absent; blf_back's are read as given.
TEST(DetectorRows, BlfThresholds) {
    detector_test::useInstalledKeyTable();
    // Constructing the block is enough: completedConfig() shows the filled-in defaults without an
    // image being processed.
    EXPECT_EQ(thresholdsOf(ProcessingBlock(detectorConfig("blf_front"), VULTEX_BINARY_DIR).completedConfig()),
              std::make_pair(0.5, 0.3));
    // An integer and a float, so that both must be converted. 0.25f widens to exactly 0.25,
    // whereas 0.3f would widen to about 0.30000001 and miss the exact comparison.
    const Context given = Context::createObject({{"confidence_threshold", Context(1ll)}, {"iou_threshold", Context(0.25f)}});
    EXPECT_EQ(thresholdsOf(ProcessingBlock(detectorConfig("blf_front", given), VULTEX_BINARY_DIR).completedConfig()),
              std::make_pair(1.0, 0.25));
    // blf_back gets no default here: the key stays absent instead of taking blf_front's 0.3.
    EXPECT_FALSE(ProcessingBlock(detectorConfig("blf_back"), VULTEX_BINARY_DIR).completedConfig().contains("iou_threshold"));
    // The same integer 1 and float 0.25 that blf_front converts make blf_back's constructor fail.
    EXPECT_NE(errorText([&] { ProcessingBlock(detectorConfig("blf_back", given), VULTEX_BINARY_DIR); })
                  .find("Context type mismatch"),
              std::string::npos);
}

// Each entry of a cascade is completed as a detector of its own modification and version.
TEST(DetectorRows, CascadeEntriesCompletedAsTheirOwnRows) {
    detector_test::useInstalledKeyTable();
    const std::string dir = std::string(VULTEX_BINARY_DIR) + "/share/processing_block/face_detector/";
    Context config;
    // Only the third entry names a version, yet all three paths expected below lie in a folder
    // "1", so an entry without a version is completed with that one.
    config["face_detectors"] = Context::createArray(
        {Context::createObject({{"modification", Context(std::string("blf_front"))}}),
         Context::createObject({{"modification", Context(std::string("uld"))}, {"precision_level", Context(2.0)}}),
         Context::createObject({{"modification", Context(std::string("ssyv_light"))}, {"version", Context(1ll)}})});
    const Context done = ProcessingBlock(detectorConfig("cascade", config), VULTEX_BINARY_DIR).completedConfig();
    const Context& entries = done.at("face_detectors");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("model_path").get<std::string>(), dir + "blf_front/1.enc");
    EXPECT_EQ(thresholdsOf(entries[0]), std::make_pair(0.5, 0.3));
    EXPECT_EQ(entries[1].at("model_path_part_3").get<std::string>(), dir + "uld/1/part3.enc");
    // Given as the double 2.0, the level must come back as an integer.
    EXPECT_EQ(entries[1].at("precision_level").get<long long>(), 2);
    EXPECT_EQ(entries[2].at("model_path").get<std::string>(), dir + "ssyv_light/1.enc");
    for (const Context& entry : entries) EXPECT_EQ(entry.at("unit_type").get<std::string>(), "FACE_DETECTOR");

    // One entry of an unknown modification is enough to make the whole cascade's constructor fail.
    const Context unknown = Context::createObject({{"face_detectors", Context::createArray({Context::createObject(
                                                                          {{"modification", Context(std::string("x"))}})})}});
    EXPECT_NE(errorText([&] { ProcessingBlock(detectorConfig("cascade", unknown), VULTEX_BINARY_DIR); }).find("0x836504b2"),
              std::string::npos);
    EXPECT_EQ(errorText([&] { ProcessingBlock(detectorConfig("cascade"), VULTEX_BINARY_DIR); }),
              "Assertion failed (the cascade's configuration holds no \"face_detectors\" ), error code: 0x1a6e0c02.");
    // Entries given as a map instead of an array are refused, nested ones too.
    Context as_map;
    // Indexing by string keys makes "face_detectors" a map with the key "first".
    as_map["face_detectors"]["first"]["modification"] = std::string("blf_front");
    Context nested;
    // The outer list is a proper array holding one cascade entry, so the refusal can come only
    // from the map inside that entry.
    nested["face_detectors"][0] = detectorConfig("cascade", as_map);
    for (const Context& refused : {as_map, nested}) {
        const std::string error =
            errorText([&] { ProcessingBlock(detectorConfig("cascade", refused), VULTEX_BINARY_DIR); });
        EXPECT_NE(error.find("0x6c3a9e01"), std::string::npos) << error;
    }
}

}  // namespace
