// Which values a float image must hold for each installed block that reads "image": the portrait
// given as 8-bit RGB, as 32-bit float RGB scaled to the block's range, and as floats of 0 to 255.
// The block's range reads as the 8-bit image does; 0 to 255 given to a block of 0 to 1 or -1 to 1
// is refused by name, the caller's Context as it was. The header's comment on processing blocks
// states this table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "block_factory/block_factory.h"
#include "data/context/v2/ndarray.h"
#include "modules/functions/image_functions.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;

enum class Range { Unit, Signed, Byte };

// How the block names its range, and the 8-bit levels carried into it.
struct RangeForm {
    const char* text;
    double scale, offset;
};
RangeForm formOf(Range r) {
    switch (r) {
    case Range::Unit: return {"0 to 1", 1.0 / 255, 0};
    case Range::Signed: return {"-1 to 1", 1.0 / 127.5, -1};
    default: return {"0 to 255", 1, 0};
    }
}

// Every number of a Context tree in order, and every text (as its hash; other leaves left out).
void numbersOf(const Context& c, std::vector<double>& out) {
    if (c.isArray() || c.isObject()) {
        for (const Context& child : c) numbersOf(child, out);
    } else if (c.is<double>() || c.is<long long>()) {
        out.push_back(c.retype_as<double>());
    } else if (c.is<std::string>()) {
        out.push_back(-1e30 - double(std::hash<std::string>()(c.get<std::string>()) % 1000));
    }
}

Context contextOf(const cv::Mat& image, const Context& objects) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    if (!objects.isNone()) ctx["objects"] = objects;
    return ctx;
}

// The "objects" a block writes for the portrait given as `image`, after the caller's own.
std::vector<double> resultsOf(ProcessingBlock& block, const cv::Mat& image, const Context& objects) {
    Context ctx = contextOf(image, objects);
    block.process(ctx);
    std::vector<double> numbers;
    numbersOf(ctx.at("objects"), numbers);
    return numbers;
}

// The largest difference between two result lists, relative to values above 1; infinite when
// the lists differ in length (other faces or keys).
double deviation(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return INFINITY;
    double largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]) / std::max(1.0, std::abs(a[i])));
    return largest;
}

ProcessingBlock makeBlock(const char* unit, const char* modification, long long version) {
    Context config;
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    config["version"] = version;
    return ProcessingBlock(config, VULTEX_BINARY_DIR);
}

TEST(FloatImageRangesPhotos, EachBlockReadsItsRangeAndRefusesLevelsItCannotRead) {
    cv::Mat bgr = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg");
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb, levels;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(levels, CV_32F);

    // The face the detector finds and the fitter fits, given to the blocks that read objects.
    ProcessingBlock detector = makeBlock("FACE_DETECTOR", "uld", 1);
    ProcessingBlock fitter = makeBlock("FACE_FITTER", "mesh", 1);
    Context found = contextOf(rgb, Context());
    detector.process(found);
    fitter.process(found);
    ASSERT_EQ(found.at("objects").size(), 1u);
    const Context faces = found.at("objects");

    const struct {
        const char* unit;
        const char* modification;
        long long version;
        const char* reads;  // the class of the objects it answers, null for none
        Range range;
    } rows[] = {
        {"FACE_DETECTOR", "uld", 1, nullptr, Range::Byte},
        {"FACE_DETECTOR", "ssyv", 1, nullptr, Range::Unit},
        {"FACE_DETECTOR", "ssyv_light", 1, nullptr, Range::Unit},
        {"FACE_DETECTOR", "blf_front", 1, nullptr, Range::Signed},
        {"FACE_DETECTOR", "blf_back", 1, nullptr, Range::Signed},
        {"FACE_DETECTOR", "plain", 1, nullptr, Range::Signed},
        {"HUMAN_BODY_DETECTOR", "ssyv", 1, nullptr, Range::Unit},
        {"OBJECT_DETECTOR", "ssyv", 1, nullptr, Range::Byte},
        {"FACE_FITTER", "mesh", 1, "face", Range::Signed},
        {"FACE_FITTER", "fda", 1, "face", Range::Unit},
        {"AGE_ESTIMATOR", "light", 1, "face", Range::Unit},
        {"AGE_ESTIMATOR", "light", 2, "face", Range::Unit},
        {"GENDER_ESTIMATOR", "light", 1, "face", Range::Unit},
        {"GENDER_ESTIMATOR", "light", 2, "face", Range::Unit},
        {"EMOTION_ESTIMATOR", "light", 1, "face", Range::Unit},
        {"MASK_ESTIMATOR", "light", 1, "face", Range::Unit},
        {"MASK_ESTIMATOR", "light", 2, "face", Range::Unit},
        {"GLASSES_ESTIMATOR", "anyglasses", 1, "face", Range::Byte},
        {"EYE_OPENNESS_ESTIMATOR", "light", 1, "face", Range::Byte},
        {"HUMAN_POSE_ESTIMATOR", "heavy", 1, "body", Range::Unit},
        {"FACE_TEMPLATE_EXTRACTOR", "1000", 1, "face", Range::Byte},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.unit) + " " + row.modification + " " + std::to_string(row.version));
        ProcessingBlock block = makeBlock(row.unit, row.modification, row.version);
        Context given;  // the faces found, as objects of the class the block answers
        if (row.reads)
            for (Context object : faces) {
                object["class"] = std::string(row.reads);
                given.push_back(object);
            }
        const RangeForm form = formOf(row.range);
        const std::vector<double> eight = resultsOf(block, rgb, given);
        cv::Mat in_range;
        rgb.convertTo(in_range, CV_32F, form.scale, form.offset);
        // Rounding aside, a block that read another range would give other faces, boxes or verdicts.
        const std::vector<double> floats = resultsOf(block, in_range, given);
        EXPECT_LT(deviation(floats, eight), 0.25);
        if (row.range == Range::Byte) continue;
        Context ctx = contextOf(levels, given);
        const Context before = ctx;
        const vultex_test::EngineError error = vultex_test::errorOf([&] { block.process(ctx); });
        EXPECT_EQ(error.code, qel::modules::kImageOutOfRangeCode) << error.message;
        EXPECT_NE(error.message.find(std::string("far outside ") + form.text + ","), std::string::npos) << error.message;
        EXPECT_TRUE(ctx.compare(before));
    }
}

}  // namespace
