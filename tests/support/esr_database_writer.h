/*
 * Serializes an ESR database held as plain structs, and makes random ones whose counts and blocks
 * agree. A test takes a database from esrDatabase or fills one by hand, changes what it wants, and
 * passes it to bytesOf or write. Nothing compares the counts with the vector lengths on the way,
 * so a mismatch reaches the output as it stands.
 */
#pragma once
// Test-side writer of ESR databases. Every count is a field of its own and every block is
// written as given, so tests can write consistent databases (`esrDatabase`) or break any field.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "fitter/esr/esr_data.h"
#include "support/byte_writer.h"

namespace vultex_test::esr {

using Position = qel::fitter::EsrSamplePosition;
using Test = qel::fitter::EsrFernTest;

// One fern: its pixel comparisons and the values of all its bins in one flat run. L is the
// landmark count, so a bin holds as many values as the mean shape.
struct Fern {
    std::vector<Test> tests;  // fern_depth tests
    std::vector<float> bins;  // 2^fern_depth bins of 3L values
};

// fern_regions has one entry for each fern, in the same order as ferns.
struct Stage {
    std::int32_t pixels_count = 0;
    std::vector<Position> positions;
    std::vector<std::int32_t> fern_regions;  // groups x ferns per group
    std::vector<Fern> ferns;
};

struct Database {
    std::int32_t stages_count = 0;
    std::int32_t groups_count = 0;
    std::int32_t ferns_per_group = 0;
    std::int32_t fern_depth = 0;
    std::int32_t landmarks_count = 0;
    std::int32_t regions_count = 0;
    float face_size = 0;
    std::vector<float> mean_shape;  // x, y, occlusion per landmark
    std::vector<std::int32_t> landmark_regions;
    std::vector<float> region_weights;
    std::vector<Stage> stages;
    std::int32_t model_points_count = 0;
    std::vector<std::int32_t> model_landmarks;
    std::vector<cv::Point3f> model_points;
    std::int32_t extra_count = 0;
    std::vector<std::int32_t> extra_values;
};

// Vector lengths are not written, so a reader can find a block's end only from the counts. One
// value too many or too few shifts everything behind it, and the order of the blocks here is the
// format itself.
inline void write(Bytes& out, const Database& d) {
    for (std::int32_t v : {d.stages_count, d.groups_count, d.ferns_per_group, d.fern_depth, d.landmarks_count, d.regions_count}) {
        out.i32(v);
    }
    out.f32(d.face_size);
    for (float v : d.mean_shape) out.f32(v);
    for (std::int32_t v : d.landmark_regions) out.i32(v);
    for (float v : d.region_weights) out.f32(v);
    for (const Stage& s : d.stages) {
        // Positions follow as records of 16 bytes, so 100 pixels take 1600 bytes after this count.
        out.i32(s.pixels_count);
        for (const Position& p : s.positions) {
            out.i32(p.landmark_a);
            out.i32(p.landmark_b);
            out.f32(p.along);
            out.f32(p.across);
        }
        for (std::int32_t r : s.fern_regions) out.i32(r);
        for (const Fern& f : s.ferns) {
            // Tests are records too, 12 bytes each, and a fern's bins come straight after its own
            // tests, before the next fern.
            for (const Test& t : f.tests) {
                out.i32(t.pixel_a);
                out.i32(t.pixel_b);
                out.i32(t.threshold);
            }
            for (float v : f.bins) out.f32(v);
        }
    }
    out.i32(d.model_points_count);
    // Indices and points are two separate runs, not pairs: all landmarks first, then all points.
    for (std::int32_t l : d.model_landmarks) out.i32(l);
    for (const cv::Point3f& p : d.model_points) {
        out.f32(p.x);
        out.f32(p.y);
        out.f32(p.z);
    }
    out.i32(d.extra_count);
    for (std::int32_t v : d.extra_values) out.i32(v);
}

inline std::string bytesOf(const Database& d) {
    Bytes out;
    write(out, d);
    return out.data;
}

// The sizes esrDatabase builds from. Landmarks, regions and pixels must each be at least 1, since
// indices are drawn from 0 to the count minus 1.
struct Shape {
    std::int32_t stages, groups, ferns_per_group, fern_depth, landmarks, regions, pixels;
    float face_size;
};

// A consistent database of the given counts from `seed`: a mean shape spread over the face
// square (relative to its centre), positions between random landmark pairs, thresholds within
// +-40 gray values, bins within +-`step` pixels, and six pose model points (a generic head).
inline Database esrDatabase(const Shape& c, std::uint32_t seed, float step = 0.5f) {
    // All values come from this one generator, so the order of the draws fixes the result for a
    // seed; a draw added in the middle changes everything after it.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1, 1);
    std::uniform_int_distribution<std::int32_t> landmark(0, c.landmarks - 1);
    std::uniform_int_distribution<std::int32_t> region(0, c.regions - 1);
    std::uniform_int_distribution<std::int32_t> pixel(0, c.pixels - 1);
    std::uniform_int_distribution<std::int32_t> threshold(-40, 40);
    Database d;
    d.stages_count = c.stages;
    d.groups_count = c.groups;
    d.ferns_per_group = c.ferns_per_group;
    d.fern_depth = c.fern_depth;
    d.landmarks_count = c.landmarks;
    d.regions_count = c.regions;
    d.face_size = c.face_size;
    for (int l = 0; l < c.landmarks; ++l) {
        // With a face size of 100 the coordinates stay within 35 of the centre, and the third
        // value lies between 0.05 and 0.45.
        d.mean_shape.push_back(0.35f * c.face_size * unit(random));
        d.mean_shape.push_back(0.35f * c.face_size * unit(random));
        d.mean_shape.push_back(0.25f + 0.2f * unit(random));
        d.landmark_regions.push_back(region(random));
    }
    for (int r = 0; r < c.regions; ++r) d.region_weights.push_back(0.3f + 0.1f * unit(random));
    // Widened before multiplying so that the product is not computed in 32 bits. Depth 5 with 68
    // landmarks gives 32 x 3 x 68 = 6528 values per fern.
    const std::size_t bin_values = (std::size_t{1} << c.fern_depth) * 3 * static_cast<std::size_t>(c.landmarks);
    for (int t = 0; t < c.stages; ++t) {
        Stage s;
        s.pixels_count = c.pixels;
        // Braces evaluate their items from left to right, so the draws keep a fixed order, which
        // function arguments would not promise. Both landmarks of a pair can be the same one.
        for (int p = 0; p < c.pixels; ++p) s.positions.push_back({landmark(random), landmark(random), 0.5f + 0.5f * unit(random), 0.3f * unit(random)});
        for (int f = 0; f < c.groups * c.ferns_per_group; ++f) {
            s.fern_regions.push_back(region(random));
            Fern fern;
            for (int i = 0; i < c.fern_depth; ++i) fern.tests.push_back({pixel(random), pixel(random), threshold(random)});
            for (std::size_t v = 0; v < bin_values; ++v) fern.bins.push_back(step * unit(random));
            s.ferns.push_back(fern);
        }
        d.stages.push_back(s);
    }
    const std::vector<cv::Point3f> head{{-45, -35, 10}, {45, -35, 10}, {0, 0, -20}, {-25, 40, 5}, {25, 40, 5}, {0, -45, 0}};
    d.model_points_count = static_cast<std::int32_t>(head.size());
    // The remainder keeps the indices valid when there are fewer than six landmarks: with 5, the
    // points use 0, 1, 2, 3, 4 and 0 again.
    for (std::size_t i = 0; i < head.size(); ++i) d.model_landmarks.push_back(static_cast<std::int32_t>(i) % c.landmarks);
    d.model_points = head;
    // Must match the number of values below for the database to stay consistent.
    d.extra_count = 2;
    d.extra_values = {7, -7};
    return d;
}

}  // namespace vultex_test::esr
