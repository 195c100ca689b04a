// Which values a float image must hold for each installed block that reads "image": the portrait
// given as 8-bit RGB, then as 32-bit float RGB with values 0 to 1, -1 to 1 and 0 to 255, and the
// block's results compared. The range whose results match the 8-bit image's is the block's; the
// header's comment on processing blocks states this table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"

namespace {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;

enum class Range { Unit, Signed, Byte, Any, Neither };

const char* nameOf(Range r) {
    switch (r) {
    case Range::Unit: return "0..1";
    case Range::Signed: return "-1..1";
    case Range::Byte: return "0..255";
    case Range::Any: return "any";
    default: return "neither";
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

// The "objects" a block writes for the portrait given as `image`, after the caller's own.
std::vector<double> resultsOf(ProcessingBlock& block, const cv::Mat& image, const Context& objects) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    if (!objects.isNone()) ctx["objects"] = objects;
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

TEST(FloatImageRangesPhotos, EachBlockReadsOneRange) {
    cv::Mat bgr = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg");
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb, unit, signed_unit, byte;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(unit, CV_32F, 1.0 / 255);
    rgb.convertTo(signed_unit, CV_32F, 1.0 / 127.5, -1.0);
    rgb.convertTo(byte, CV_32F);

    // The face the detectors find and the fitter fits, given to the blocks that read faces.
    ProcessingBlock detector = makeBlock("FACE_DETECTOR", "uld", 1);
    ProcessingBlock fitter = makeBlock("FACE_FITTER", "mesh", 1);
    Context found;
    qel::data::cvMatToBsm(found["image"], rgb, true);
    detector.process(found);
    fitter.process(found);
    ASSERT_EQ(found.at("objects").size(), 1u);
    const Context faces = found.at("objects");

    const struct {
        const char* unit;
        const char* modification;
        long long version;
        bool reads_faces;
        Range range;
    } rows[] = {
        {"FACE_DETECTOR", "uld", 1, false, Range::Byte},
        {"FACE_DETECTOR", "ssyv", 1, false, Range::Unit},
        {"FACE_DETECTOR", "ssyv_light", 1, false, Range::Unit},
        {"FACE_DETECTOR", "blf_front", 1, false, Range::Signed},
        {"FACE_DETECTOR", "blf_back", 1, false, Range::Signed},
        {"HUMAN_BODY_DETECTOR", "ssyv", 1, false, Range::Unit},
        {"OBJECT_DETECTOR", "ssyv", 1, false, Range::Byte},
        {"FACE_FITTER", "mesh", 1, true, Range::Signed},
        {"FACE_FITTER", "fda", 1, true, Range::Unit},
        {"AGE_ESTIMATOR", "light", 1, true, Range::Unit},
        {"AGE_ESTIMATOR", "light", 2, true, Range::Unit},
        {"EMOTION_ESTIMATOR", "light", 1, true, Range::Unit},
        {"MASK_ESTIMATOR", "light", 1, true, Range::Any},
        {"GLASSES_ESTIMATOR", "anyglasses", 1, true, Range::Any},
        {"EYE_OPENNESS_ESTIMATOR", "light", 1, true, Range::Any},
    };
    for (const auto& row : rows) {
        ProcessingBlock block = makeBlock(row.unit, row.modification, row.version);
        const Context given = row.reads_faces ? faces : Context();
        const std::vector<double> eight = resultsOf(block, rgb, given);
        // The range of the closest results, when they lie within 5 % of the 8-bit image's and the
        // other ranges' three times as far: rounding aside, a block reading another range gives
        // other faces, boxes or verdicts. Blocks that standardise their crop read any range.
        std::vector<std::pair<double, Range>> found;
        std::string failure;
        for (const auto& [r, image] : {std::pair{Range::Unit, unit}, std::pair{Range::Signed, signed_unit}, std::pair{Range::Byte, byte}}) {
            try {
                found.push_back({deviation(resultsOf(block, image, given), eight), r});
            } catch (const std::exception& e) {
                failure += std::string(nameOf(r)) + ": " + e.what() + "; ";
                found.push_back({INFINITY, r});
            }
        }
        std::sort(found.begin(), found.end());
        Range range = Range::Neither;
        if (found[2].first < 0.05)
            range = Range::Any;
        else if (found[0].first < 0.25 && 3 * found[0].first < found[1].first)
            range = found[0].second;
        EXPECT_EQ(nameOf(range), std::string(nameOf(row.range)))
            << row.unit << " " << row.modification << " " << row.version << " " << failure;
    }
}

}  // namespace
