/*
 * Reads the database file front to back into an EsrData, one 4-byte value after another. The
 * header counts come first, since they size the vectors and give the limits for the indices read
 * after them; then follow the mean shape, regions, stages, pose model and extra values. Each block
 * is checked against the bytes left in the file before its storage grows, so a false count fails
 * early instead of asking for huge memory. Helpers report a broken rule by throwing, and Load
 * turns the exception into a message and a return code.
 */
#include "fitter/esr/esr_data.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "utils/binaryio/binaryio.h"

namespace qel::fitter {
namespace {

using utils::binaryio::bifstream;
using utils::binaryio::loadFloatBin;
using utils::binaryio::loadIntBin;

// A file that breaks the format; the message names the field.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void require(bool condition, const char* what) {
    if (!condition) throw FormatError(what);
}

// Fails unless `count` values of `bytes` each fit in what the file still holds.
void requireValues(const bifstream& in, std::uint64_t count, std::uint64_t bytes) {
    utils::binaryio::requireReadable(in, utils::binaryio::saturatedProduct({count, bytes}));
}

// Refusing negatives here lets callers cast the count to an unsigned type; -1 would otherwise turn
// into a huge size.
std::int32_t loadCount(bifstream& in, const char* what) {
    const std::int32_t count = loadIntBin(in);
    require(count >= 0, what);
    return count;
}

// A limit of 0 refuses every index, so a file with landmarks or ferns must also have at least one
// region.
std::int32_t loadIndex(bifstream& in, std::int32_t limit, const char* what) {
    const std::int32_t index = loadIntBin(in);
    require(index >= 0 && index < limit, what);
    return index;
}

void loadStage(bifstream& in, const EsrData& data, EsrStage& stage) {
    const std::int32_t pixels = loadCount(in, "negative count of sample positions");
    requireValues(in, static_cast<std::uint64_t>(pixels), 16);
    stage.positions.resize(static_cast<std::size_t>(pixels));
    for (EsrSamplePosition& p : stage.positions) {
        p.landmark_a = loadIndex(in, data.landmarks_count, "sample position landmark out of range");
        p.landmark_b = loadIndex(in, data.landmarks_count, "sample position landmark out of range");
        p.along = loadFloatBin(in);
        p.across = loadFloatBin(in);
    }
    const std::uint64_t ferns = static_cast<std::uint64_t>(data.groups_count) * static_cast<std::uint64_t>(data.ferns_per_group);
    requireValues(in, ferns, 4);
    stage.fern_regions.resize(static_cast<std::size_t>(ferns));
    for (std::int32_t& region : stage.fern_regions) region = loadIndex(in, data.regions_count, "fern region out of range");

    // Fits in 64 bits: depth < 31 and 3L < 2^31 (checked at the header).
    const std::size_t bin_values = (std::size_t{1} << data.fern_depth) * 3 * static_cast<std::size_t>(data.landmarks_count);
    // Each test takes 12 bytes, two position indices and a threshold. With depth 0 a fern has no
    // tests and a single bin.
    requireValues(in, ferns, 12 * static_cast<std::uint64_t>(data.fern_depth));
    // A fern of depth 5 over 68 landmarks has 32 * 3 * 68 = 6528 bin values, or 26112 bytes.
    requireValues(in, ferns, utils::binaryio::saturatedProduct({bin_values, 4}));
    stage.ferns.resize(static_cast<std::size_t>(ferns));
    for (EsrFern& fern : stage.ferns) {
        fern.tests.resize(static_cast<std::size_t>(data.fern_depth));
        for (EsrFernTest& t : fern.tests) {
            t.pixel_a = loadIndex(in, pixels, "fern test position out of range");
            t.pixel_b = loadIndex(in, pixels, "fern test position out of range");
            t.threshold = loadIntBin(in);
        }
        fern.bins.resize(bin_values);
        for (float& v : fern.bins) v = loadFloatBin(in);
    }
}

void loadDatabase(bifstream& in, EsrData& data) {
    data.stages_count = loadCount(in, "negative stage count");
    data.groups_count = loadCount(in, "negative fern group count");
    data.ferns_per_group = loadCount(in, "negative count of ferns per group");
    data.fern_depth = loadCount(in, "negative fern depth");
    // The depth is a shift count for the number of bins, and at most 30 keeps that number at 2^30
    // or below.
    require(data.fern_depth < 31, "fern depth of 31 or more");
    data.landmarks_count = loadCount(in, "negative landmark count");
    // Keeps 3 * landmarks within an int, as the mean shape's row count and loop index need; the
    // largest count allowed, 715827882, gives 2147483646.
    require(data.landmarks_count <= std::numeric_limits<std::int32_t>::max() / 3, "landmark count too large");
    data.regions_count = loadCount(in, "negative region count");
    data.face_size = loadFloatBin(in);
    require(std::isfinite(data.face_size) && data.face_size > 0, "face size not finite and positive");

    const std::int32_t landmarks = data.landmarks_count;
    requireValues(in, 3 * static_cast<std::uint64_t>(landmarks), 4);
    data.mean_shape.create(3 * landmarks, 1, CV_32F);
    for (int i = 0; i < 3 * landmarks; ++i) data.mean_shape.at<float>(i) = loadFloatBin(in);
    requireValues(in, static_cast<std::uint64_t>(landmarks), 4);
    data.landmark_regions.resize(static_cast<std::size_t>(landmarks));
    for (std::int32_t& region : data.landmark_regions) region = loadIndex(in, data.regions_count, "landmark region out of range");
    requireValues(in, static_cast<std::uint64_t>(data.regions_count), 4);
    data.region_weights.resize(static_cast<std::size_t>(data.regions_count));
    for (float& w : data.region_weights) w = loadFloatBin(in);

    requireValues(in, static_cast<std::uint64_t>(data.stages_count), 4);
    data.stages.resize(static_cast<std::size_t>(data.stages_count));
    for (EsrStage& stage : data.stages) loadStage(in, data, stage);

    const std::int32_t points = loadCount(in, "negative pose model point count");
    // Each image axis in the pose estimate has four unknowns, so a smaller model could not
    // determine them; 0 points means no pose is estimated.
    require(points == 0 || points >= 4, "fewer than four pose model points");
    requireValues(in, static_cast<std::uint64_t>(points), 16);
    data.model_landmarks.resize(static_cast<std::size_t>(points));
    for (std::int32_t& l : data.model_landmarks) l = loadIndex(in, landmarks, "pose model landmark out of range");
    data.model_points.create(points, 4, CV_32F);
    for (int n = 0; n < points; ++n) {
        for (int c = 0; c < 3; ++c) data.model_points.at<float>(n, c) = loadFloatBin(in);
        // The file holds no fourth coordinate; the constant 1 lets the pose solver find a
        // translation along with the rotation.
        data.model_points.at<float>(n, 3) = 1;
    }
    const std::int32_t extra = loadCount(in, "negative count of extra values");
    requireValues(in, static_cast<std::uint64_t>(extra), 4);
    data.extra_values.resize(static_cast<std::size_t>(extra));
    for (std::int32_t& v : data.extra_values) v = loadIntBin(in);
}

}  // namespace

int EsrData::Load(const std::string& path) {
    try {
        std::ifstream file(path, std::ios::binary);
        require(file.is_open(), "the file cannot be opened");
        bifstream in(file);
        loadDatabase(in, *this);
        // Closing by hand lets a failure be reported, which the destructor would swallow.
        file.close();
        require(!file.fail(), "the file cannot be closed");
        return 0;
    } catch (const std::exception& e) {
        // Failed allocations and OpenCV errors derive from std::exception too and end here as
        // well.
        std::cerr << "IO Exception: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace qel::fitter
