/*
 * Tests the face descriptor built from histograms of cells around landmarks, and the binary record
 * that stores its settings. One part checks the descriptor's length, cell order and counts on a
 * real face, another the errors for unusable landmarks. The record tests write fields by hand into
 * a temporary file, load them and compare flags, geometry and descriptor length. A record comes in
 * a long form with geometry and a short one without, and a refused record must leave the
 * preprocessor unchanged.
 */
#include "preprocessors/preprocessor_lbph.h"
#include "support/temp_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/engine_error.h"
#include "utils/binaryio/binaryio.h"

using qel::fitter::QelKeyPoints;
using qel::preprocessors::PreprocessorLBPH;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

namespace bio = qel::utils::binaryio;

std::shared_ptr<imaget::ImageT> orlFace() {
    const cv::Mat gray = cv::imread(image_test::sharedPath("data/orl-faces/s1/1.pgm"), cv::IMREAD_GRAYSCALE);
    return imaget::fromMat(gray, false, false);
}

// Brows, eyes, nose and mouth of the face of orlFace, in the 21-point layout.
QelKeyPoints facePoints() {
    return QelKeyPoints::fromFdaPoints({{20, 38}, {28, 35}, {38, 37}, {54, 37}, {64, 35}, {72, 38}, {22, 48},
                                        {29, 47}, {37, 48}, {55, 48}, {63, 47}, {70, 48}, {46, 50}, {38, 68},
                                        {46, 70}, {54, 68}, {46, 62}, {34, 85}, {46, 87}, {58, 85}, {46, 100}},
                                       {});
}

TEST(PreprocessorLbph, DescriptorOfAFaceWithTwentyOnePoints) {
    for (const bool sqrt : {true, false}) {
        SCOPED_TRACE(sqrt ? "square roots" : "counts");
        const PreprocessorLBPH preprocessor(true, sqrt);
        // Starts with three entries to show that the call replaces the contents instead of
        // appending to them.
        std::vector<PreprocessorLBPH::CellDescription> descriptions(3);
        const cv::Mat descriptor = preprocessor.preprocess(orlFace(), facePoints(), &descriptions);
        // 18 landmarks x 5 passes x 16 cells are 1440 cells, and with 59 bins each that makes
        // 84960 columns.
        ASSERT_EQ(descriptor.size(), cv::Size(84960, 1));
        ASSERT_EQ(descriptor.type(), sqrt ? CV_32FC1 : CV_8UC1);
        ASSERT_EQ(descriptions.size(), 1440u);
        for (std::size_t j = 0; j < descriptions.size(); ++j) {
            const auto& d = descriptions[j];
            // Cells follow each other without gaps, so cell 2 owns columns 118 to 176.
            ASSERT_EQ(d.range, cv::Rect(59 * static_cast<int>(j), 0, 59, 1)) << j;
            // 18 landmarks (6, 6, 3, 3 per area), 5 passes, 16 cells each.
            const int per_pass = 16 * (j < 960 ? 6 : 3);
            // Six landmarks give an area 6 x 5 x 16 = 480 cells and three give 240, so the areas
            // begin at 0, 480, 960 and 1200. Cell 1100 is in area 2, 140 cells after its begin; at
            // 48 cells per pass that is scale 2.
            const int area = j < 480 ? 0 : j < 960 ? 1 : j < 1200 ? 2 : 3;
            const int area_begin = area < 2 ? 480 * area : 960 + 240 * (area - 2);
            ASSERT_EQ(d.area, area) << j;
            ASSERT_EQ(d.scale, (static_cast<int>(j) - area_begin) / per_pass) << j;
            // Every cell counts its 10 x 10 inner pixels.
            double sum = 0;
            for (int i = d.range.x; i < d.range.x + d.range.width; ++i) {
                const double v = sqrt ? descriptor.at<float>(i) : descriptor.at<uchar>(i);
                // Squaring undoes the root, so both modes must add up to the same pixel count; the
                // tolerance is for float rounding.
                sum += sqrt ? v * v : v;
            }
            ASSERT_NEAR(sum, 100, 1e-3) << j;
        }
        // Cell centres of the first landmark's 4 x 4 cells, normalised by 30 pixels at scale 1:
        // one cell (1/3) apart.
        EXPECT_NEAR(descriptions[1].x - descriptions[0].x, 1 / 3.0, 1e-5);
        // Cell 4 is directly below cell 0, since the cells are ordered row by row with four in a
        // row.
        EXPECT_NEAR(descriptions[4].y - descriptions[0].y, 1 / 3.0, 1e-5);
    }
}

TEST(PreprocessorLbph, RefusesUnknownLandmarkSetsAndFarCuts) {
    const PreprocessorLBPH preprocessor(true, true);
    // Builds a set of `count` identical points, for layouts where only the number of points
    // matters.
    const auto set_of = [](std::size_t count, cv::Point2d at) {
        QelKeyPoints points;
        points.setPoints(std::vector<QelKeyPoints::Point>(count, QelKeyPoints::Point{-1, at.x, at.y}));
        return points;
    };
    const QelKeyPoints sixty_eight = set_of(68, {10, 10});
    const EngineError unknown{0xcd304289, "Assertion 'areas_count > 0' failed, error code: 0xcd304289."};
    // The area count depends on the layout, and 68 points match none, so the descriptor and the
    // area transform must fail with the same error.
    EXPECT_EQ(errorOf([&] { preprocessor.preprocess(orlFace(), sixty_eight); }), unknown);
    EXPECT_EQ(errorOf([&] { qel::preprocessors::getAreaTransform(sixty_eight, 0, 1); }), unknown);
    // The layout is known here and the index is wrong: the areas of the 21-point layout are 0 to
    // 3.
    EXPECT_EQ(errorOf([&] { qel::preprocessors::getAreaTransform(facePoints(), 4, 1); }).code, 0xa14983d6u);
    EXPECT_EQ(errorOf([&] { qel::preprocessors::getAreaPoints(facePoints(), -1); }).code, 0x0dc061b7u);

    // Landmarks that place cells beyond any image, or nowhere.
    QelKeyPoints far = facePoints();
    far.points[7].x = 1e9;
    QelKeyPoints nowhere = facePoints();
    // Comparisons with NaN are false, so a check that only looks for values beyond a limit would
    // let this point through.
    nowhere.points[14].y = std::numeric_limits<double>::quiet_NaN();
    for (const QelKeyPoints& points : {far, nowhere})
        EXPECT_EQ(errorOf([&] { preprocessor.preprocess(orlFace(), points); }).code, 0x1275b57fu);
    EXPECT_EQ(errorOf([&] { preprocessor.preprocess(nullptr, facePoints()); }),
              (EngineError{0, "Assertion 'source' failed, error code: 0x00000000."}));
}

// Owns a file path for one test and removes the file at scope end. It has to be created inside a
// running test, because current_test_info() is null elsewhere.
struct TempFile {
    std::string path = test_support::uniqueTempPath(std::string("lbph_record_") +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ~TempFile() { std::remove(path.c_str()); }

    void write(const std::function<void(std::ofstream&)>& fill) const {
        // Opening truncates, so each write replaces the previous record, and the stream closes on
        // return, which flushes the data before a load reads it.
        std::ofstream out(path, std::ios::binary);
        fill(out);
    }
};

// Writes a long record field by field in the order load reads it, without checking values, so that
// tests can store invalid ones. The integer writer takes the value first and the float writer
// takes the stream first.
void writeRecord(std::ofstream& out, int uniform, int sqrt, float scale, float factor, int count, int cell_size,
                 int begin, int end) {
    bio::saveIntBin(0x16ed03e8, out);
    bio::saveIntBin(uniform, out);
    bio::saveIntBin(sqrt, out);
    bio::saveFloatBin(out, scale);
    bio::saveFloatBin(out, factor);
    for (const int v : {count, cell_size, begin, end}) bio::saveIntBin(v, out);
    bio::saveIntBin(0x0e5d4c85, out);
}

void expectGeometry(const PreprocessorLBPH& p, const PreprocessorLBPH::Geometry& expected) {
    const PreprocessorLBPH::Geometry& g = p.geometry();
    // Floats are compared exactly, which works because a stored value comes back with the same
    // bits.
    EXPECT_EQ(g.scale, expected.scale);
    EXPECT_EQ(g.scale_factor, expected.scale_factor);
    EXPECT_EQ(g.scales_count, expected.scales_count);
    EXPECT_EQ(g.cell_size, expected.cell_size);
    EXPECT_EQ(g.cell_begin, expected.cell_begin);
    EXPECT_EQ(g.cell_end, expected.cell_end);
}

void load(PreprocessorLBPH& preprocessor, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    preprocessor.load(in);
}

TEST(PreprocessorLbph, SaveLoadRoundTripAndShortRecord) {
    const TempFile file;
    file.write([](std::ofstream& out) { writeRecord(out, 0, 1, 1.25f, 0.75f, 3, 8, -1, 3); });
    // The constructor flags are the opposite of those in the record, so the expected flags can
    // only come from loading.
    PreprocessorLBPH stored(true, false);
    load(stored, file.path);
    // Saving overwrites the hand-written record, so the second object reads what save produced.
    file.write([&](std::ofstream& out) { stored.save(out); });
    PreprocessorLBPH loaded(true, false);
    load(loaded, file.path);
    for (const PreprocessorLBPH* p : {&stored, &loaded}) {
        EXPECT_FALSE(p->uniform());
        EXPECT_TRUE(p->sqrt());
        expectGeometry(*p, {1.25f, 0.75f, 3, 8, -1, 3});
    }
    // The loaded extractor is the raw one: 256 bins per cell.
    EXPECT_EQ(loaded.preprocess(orlFace(), facePoints()).cols, 256 * 18 * 3 * 16);

    file.write([](std::ofstream& out) {
        // The short form holds a start label, the two flags and an end label. The first label is
        // above the largest int and needs the cast, as a braced list refuses narrowing.
        for (const std::int32_t v : {static_cast<std::int32_t>(0xe8a98b87), 1, 0, 0x3ff09607}) bio::saveIntBin(v, out);
    });
    load(loaded, file.path);
    EXPECT_TRUE(loaded.uniform());
    EXPECT_FALSE(loaded.sqrt());
    // The object still held the geometry of the long record, so a short record has to reset it to
    // the defaults.
    expectGeometry(loaded, PreprocessorLBPH::Geometry{});
    EXPECT_EQ(loaded.preprocess(orlFace(), facePoints()).cols, 84960);
}

TEST(PreprocessorLbph, RefusedRecordsLeaveThePreprocessorAsItWas) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(std::ofstream&)> fill;
        std::uint32_t code;
        std::string message;
    };
    const auto record = [](float scale, float factor, int count, int cell_size, int begin, int end) {
        // Captures by value, because the returned function runs after this call has ended.
        return [=](std::ofstream& out) { writeRecord(out, 0, 0, scale, factor, count, cell_size, begin, end); };
    };
    // The range cases spoil one rule at a time. Equal begin and end leave no cells. With 256 bins,
    // 2000000000 passes of 16 cells at 18 landmarks need about 1.5e14 columns, beyond an int. 2^29
    // passes of 2048 x 2048 cells need 18 x 2^59, beyond a signed 64-bit number, so a plain
    // product would wrap before it could be compared.
    const Case cases[] = {
        {"start label", [](std::ofstream& out) { bio::saveIntBin(0x12345678, out); }, 0,
         "Assertion 'start_label == 0x16ed03e8' failed, error code: 0x00000000."},
        {"end label",
         [](std::ofstream& out) {
             for (const int v : {0x16ed03e8, 0, 0}) bio::saveIntBin(v, out);
             // These continue the record after the flags: scale, factor, count, cell size, begin
             // and end, with 7 in place of the end label.
             for (const int v : {1, 1, 5, 10, -2, 2, 7}) bio::saveIntBin(v, out);
         },
         0, "Assertion 'qel::utils::binaryio::loadIntBin(file) == 0x0e5d4c85' failed, error code: 0x00000000."},
        {"short end label",
         [](std::ofstream& out) {
             for (const std::int32_t v : {static_cast<std::int32_t>(0xe8a98b87), 0, 0, 0}) bio::saveIntBin(v, out);
         },
         0, "Assertion 'qel::utils::binaryio::loadIntBin(file) == 0x3ff09607' failed, error code: 0x00000000."},
        {"cut short", [](std::ofstream& out) { for (const int v : {0x16ed03e8, 0, 0}) bio::saveIntBin(v, out); },
         0x4f2b7e02, "Assertion 'file.good()' failed, error code: 0x4f2b7e02."},
        {"scale zero", record(0, 0.8f, 5, 10, -2, 2), 0xcc10af30, ""},
        {"scale infinite", record(inf, 0.8f, 5, 10, -2, 2), 0xcc10af30, ""},
        {"factor negative", record(1, -0.8f, 5, 10, -2, 2), 0x74e580c5, ""},
        {"factor not a number", record(1, nan, 5, 10, -2, 2), 0x74e580c5, ""},
        {"no scale pass", record(1, 0.8f, 0, 10, -2, 2), 0x2643b86b, ""},
        {"empty cells", record(1, 0.8f, 5, 0, -2, 2), 0xc55abdf5, ""},
        {"cell end at begin", record(1, 0.8f, 5, 10, 2, 2), 0x9320e27a, ""},
        {"cells far out", record(1, 0.8f, 5, 10, -2147483647, -2147483646), 0xb8760374, ""},
        {"cells too wide", record(1, 0.8f, 5, 2000, -1, 2), 0xb8760374, ""},
        {"descriptor too long", record(1, 0.8f, 2000000000, 1, -2, 2), 0x6c982167, ""},
        {"descriptor length past 64 bits", record(1, 0.8f, 1 << 29, 1, -1024, 1024), 0x6c982167, ""},
    };
    const TempFile file;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file.write(c.fill);
        // Both flags start as true while the complete records store 0, so a flag assigned before
        // the checks are done would show.
        PreprocessorLBPH preprocessor(true, true);
        EXPECT_EQ(errorOf([&] { load(preprocessor, file.path); }), (EngineError{c.code, c.message}));
        EXPECT_TRUE(preprocessor.uniform());
        EXPECT_TRUE(preprocessor.sqrt());
        expectGeometry(preprocessor, PreprocessorLBPH::Geometry{});
        // The descriptor length also covers the inner extractor: one switched to raw codes would
        // give 256 x 1440 = 368640 columns.
        EXPECT_EQ(preprocessor.preprocess(orlFace(), facePoints()).cols, 84960);
    }
}

}  // namespace
