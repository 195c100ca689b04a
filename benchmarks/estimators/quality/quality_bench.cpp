// Quality models, flare detection, the face quality sum and forest training, with peers: flare
// detection against its steps with the literal per-label loop over
// cv::connectedComponentsWithStats' labels, and the face quality sum against cv::Mahalanobis
// squared.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "estimators/quality/face_quality_model.h"
#include "estimators/quality/qual_assess.h"
#include "estimators/quality/quality_test_support.h"
#include "image/image_builders.h"
#include "support/byte_writer.h"
#include "support/conv_stack_network.h"
#include "support/temp_path.h"

namespace {

using namespace quality_test;

// A face region of 120 x 160 with `count` bright square blobs on a grid, row by row.
cv::Mat blobRegion(int side, int step, int count = INT_MAX) {
    cv::Mat region(160, 120, CV_8UC3, cv::Scalar(70, 80, 90));
    // The count is only an upper limit, as the edges can end the grid first: with side 9 and step
    // 10, x runs from 4 to 104 (11 values) and y from 4 to 144 (15), so at most 165 squares fit.
    for (int y = 4; y + side < 160; y += step)
        for (int x = 4; x + side < 120 && count > 0; x += step, --count)
            cv::rectangle(region, cv::Rect(x, y, side, side), cv::Scalar::all(255), -1);
    return region;
}

// The labelling step as a loop over labels: one full-size image per label.
cv::Mat acceptedByLabelLoop(const cv::Mat& binary) {
    cv::Mat labels, stats, centroids, accumulator = cv::Mat::zeros(binary.size(), CV_8U);
    const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    // Label 0 is the background, so the loop starts at 1.
    for (int label = 1; label < count; ++label) {
        cv::Mat one = labels == label;
        // A component of 50 pixels is dropped and one of 51 is kept. Labels never overlap, so
        // adding the 0/255 masks gives their union.
        if (cv::countNonZero(one) > 50) cv::add(accumulator, one, accumulator);
    }
    return accumulator;
}

// The constructor runs prepare on the portrait, which leaves the transforms that referenceFlare
// needs for mapping its contours. The using-declaration makes the base class's member public here,
// so that free function can read it.
struct FlareProbe : Probe<qel::QualityModelV2> {
    using qel::QualityModel::_region_to_crop;
    FlareProbe() : Probe(writeNetwork("n", 200, 200, 0), "", 5, kSettings) {
        prepare(portrait().bgr, portraitLandmarks());
    }
};

// Flare detection as its steps read, each component accepted by its own full-size image.
float referenceFlare(const FlareProbe& model, qel::QualityModel::Regions& regions) {
    const cv::Mat& region = model.cropped_image_reduced;
    const int w = region.cols, h = region.rows;
    std::vector<cv::Mat> channels;
    cv::split(region, channels);
    // Grey-like means the three channels agree at every pixel; a single differing pixel selects
    // the lower threshold factor below.
    const bool gray_like = cv::countNonZero(channels[0] != channels[1]) == 0 && cv::countNonZero(channels[1] != channels[2]) == 0;
    cv::Mat mask = cv::Mat::zeros(region.size(), region.type()), masked = cv::Mat::zeros(region.size(), region.type());
    // On a 120 x 160 region the half axes of 60 and 90 reach the sides and pass the top and
    // bottom, so only the corners are blacked out.
    cv::ellipse(mask, cv::Point(w / 2, h / 2), cv::Size(60, 90), 0, 0, 360, cv::Scalar(255, 255, 255, 0), -1, 8, 0);
    region.copyTo(masked, mask);
    cv::Mat gray, blurred, binary;
    cv::cvtColor(masked, gray, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(gray, blurred, cv::Size(11, 11), 0);
    double max_c = 0, max_g = 0;
    // Viewing the image as one channel gives the brightest single channel value, which can exceed
    // the brightest grey value taken next.
    cv::minMaxLoc(masked.reshape(1), nullptr, &max_c);
    cv::minMaxLoc(gray, nullptr, &max_g);
    // A region whose brightest grey is 170 or less has no flare: the share is 0 and no polygon is
    // added.
    if (!(max_g > 170)) return 0;
    // The limit follows the brightest channel value: at 255 it is 247.35 for a grey-like region
    // and 229.5 for a coloured one.
    cv::threshold(blurred, binary, (gray_like ? 0.97 : 0.9) * max_c, max_c, cv::THRESH_BINARY);
    // The empty kernel means a 3 x 3 element. Two erosions remove spots less than 5 px wide, then
    // four dilations grow the rest by 2 px a side overall: a 7 px square away from the edges
    // shrinks to 3 and ends at 11.
    for (int i = 0; i < 2; ++i) cv::erode(binary, binary, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    for (int i = 0; i < 4; ++i) cv::dilate(binary, binary, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    std::vector<std::vector<cv::Point>> contours;
    // Only outer contours are taken, so holes inside a component count towards its area.
    cv::findContours(acceptedByLabelLoop(binary), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // Read from right to left: region points go to the crop, then through the inverse crop
    // transform to the photo the crop was cut from.
    const cv::Mat inverse = cv::Mat(cv::Matx33d(model._crop_transform).inv() * model._region_to_crop);
    double area = 0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        std::vector<cv::Point2f> points(contours[i].begin(), contours[i].end()), mapped;
        cv::perspectiveTransform(points, mapped, inverse);
        std::vector<cv::Point> polygon;
        for (const cv::Point2f& p : mapped) polygon.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
        cv::Mat drawing = cv::Mat::zeros(gray.size(), gray.type());
        cv::drawContours(drawing, contours, static_cast<int>(i), cv::Scalar(255), -1);
        // Only contours whose mean grey exceeds 235 are reported as regions, but the area of each
        // contour is added to the share, reported or not.
        if (cv::mean(gray, drawing)[0] > 235) regions.push_back(polygon);
        area += cv::contourArea(contours[i]);
    }
    // The share is of the whole rectangle, not of the ellipse. An 11 x 11 square has a contour
    // area of 100, as contours run through pixel centres, so in 120 x 160 it adds 100 / 19200,
    // about 0.005.
    return static_cast<float>(area / (w * h));
}

// 300 bright blobs of 9 px, 10 px apart: the blur, threshold and morphology leave many
// components, some below the size limit.
const cv::Mat& manyBlobs() {
    static const cv::Mat region = blobRegion(9, 10, 300);
    return region;
}

// One form timed on the blobs, after both were checked to find the same regions and share.
void flareLoop(benchmark::State& state, float (*detect)(FlareProbe&, qel::QualityModel::Regions&)) {
    FlareProbe model;
    // Only the region is replaced; the transforms stay those that prepare derived from the
    // portrait.
    manyBlobs().copyTo(model.cropped_image_reduced);
    qel::QualityModel::Regions ours, reference;
    const float share = model.detectFlare(ours), reference_share = referenceFlare(model, reference);
    // The comparison is exact, including the order of regions and points. No return is needed,
    // because the benchmark loop runs no iterations after SkipWithError.
    if (ours != reference || share != reference_share) state.SkipWithError("the reference finds other regions");
    state.counters["regions"] = double(ours.size());
    for (auto _ : state) {
        // Detection appends to the list, so a new one is needed each time or it would grow over
        // the iterations.
        qel::QualityModel::Regions regions;
        benchmark::DoNotOptimize(detect(model, regions));
    }
}

void BM_DetectFlare(benchmark::State& state) {
    flareLoop(state, [](FlareProbe& model, qel::QualityModel::Regions& regions) { return model.detectFlare(regions); });
}
BENCHMARK(BM_DetectFlare)->Unit(benchmark::kMicrosecond);

void BM_DetectFlare_ConnectedComponentsPeer(benchmark::State& state) {
    flareLoop(state, [](FlareProbe& model, qel::QualityModel::Regions& regions) { return referenceFlare(model, regions); });
}
BENCHMARK(BM_DetectFlare_ConnectedComponentsPeer)->Unit(benchmark::kMicrosecond);

// 1,440 areas of 59 bins with symmetric positive inverse covariances.
struct Areas {
    std::vector<qel::FaceQualityModel::AreaGaussian> gaussians;
    std::vector<cv::Mat> inverse_covariances, rows;
    Areas() {
        // The fixed seed gives both sum benchmarks the same data.
        cv::RNG rng(3);
        for (int i = 0; i < 1440; ++i) {
            // These must be declared inside the loop: copying a cv::Mat shares its pixels, so
            // matrices reused across turns would overwrite the means and rows already stored.
            cv::Mat a(59, 59, CV_32F), mean(1, 59, CV_32F), x(1, 59, CV_32F);
            rng.fill(a, cv::RNG::UNIFORM, -1, 1);
            rng.fill(mean, cv::RNG::UNIFORM, 0, 4);
            rng.fill(x, cv::RNG::UNIFORM, 0, 4);
            // The product with its own transpose is symmetric with no negative eigenvalues, and
            // adding the identity lifts them to at least about 1.
            inverse_covariances.push_back(a * a.t() + cv::Mat::eye(59, 59, CV_32F));
            gaussians.push_back({mean, inverse_covariances.back()});
            rows.push_back(x);
        }
    }
};

void BM_FaceQualitySum(benchmark::State& state) {
    const Areas areas;
    for (auto _ : state) {
        float sum = 0;
        for (std::size_t i = 0; i < areas.rows.size(); ++i) sum += areas.gaussians[i].score(areas.rows[i]);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_FaceQualitySum)->Unit(benchmark::kMicrosecond);

void BM_FaceQualitySum_MahalanobisPeer(benchmark::State& state) {
    const Areas areas;
    for (auto _ : state) {
        double sum = 0;
        for (std::size_t i = 0; i < areas.rows.size(); ++i) {
            // cv::Mahalanobis expects the inverse covariance and returns the square root of the
            // form, hence the squaring before it is subtracted.
            const double d = cv::Mahalanobis(areas.rows[i], areas.gaussians[i]._mean, areas.inverse_covariances[i]);
            sum -= d * d;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_FaceQualitySum_MahalanobisPeer)->Unit(benchmark::kMicrosecond);

// Whole estimates on the portrait: prepare and estimate.
template <class Model>
void estimateLoop(benchmark::State& state, Model& model) {
    const cv::Mat photo = portrait().bgr;
    for (auto _ : state) {
        qel::QualityModel::Grades grades;
        qel::QualityModel::Regions regions;
        // Preparation is timed along with the estimate and must come first, since it hands the
        // model the photo and landmarks.
        model.prepare(photo, portraitLandmarks());
        model.estimate(grades, regions);
        benchmark::DoNotOptimize(grades.blur);
    }
}

// A network of a real quality model's size (ten 3 x 3 convolutions, 16 to 64 channels) on a
// three-channel rows x cols input, as a plain network file.
std::string sizedNetwork(const std::string& name, int rows, int cols) {
    const std::string path = test_support::uniqueTempPath(name + ".bin");
    // The stream closes on return, so the file is complete before a model opens it.
    std::ofstream out(path, std::ios::binary);
    test_support::writeConvStackNetwork(out, {rows, cols, 3});
    return path;
}

void BM_EstimateV2(benchmark::State& state) {
    qel::QualityModelV2 model(sizedNetwork("n", 200, 200), "", 5, kSettings);
    estimateLoop(state, model);
}
BENCHMARK(BM_EstimateV2)->Unit(benchmark::kMicrosecond);

void BM_EstimateV3(benchmark::State& state) {
    // Sizes are given as rows, then columns: the second network takes an input 90 high and 68
    // wide.
    qel::QualityModelV3 model(sizedNetwork("n", 112, 112), sizedNetwork("w", 90, 68), 5, kSettings);
    estimateLoop(state, model);
}
BENCHMARK(BM_EstimateV3)->Unit(benchmark::kMicrosecond);

// The portrait scored by a dense model of its own cells (identity matrices).
void BM_FaceQualityEstimate(benchmark::State& state) {
    const auto image = imaget::fromMat(portrait().bgr, false, true);
    qel::fitter::QelKeyPoints fda;
    // The same layout points serve the descriptors here and the scoring below, so the model's
    // areas are built from the points it is later scored on.
    qel::FaceQualityModel::layoutOf(portraitLandmarks(), fda);
    qel::preprocessors::PreprocessorLBPH lbph(true, true);
    std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> descs;
    const cv::Mat row = lbph.preprocess(image, fda, &descs);
    std::vector<std::pair<cv::Mat, cv::Mat>> areas;
    for (const auto& d : descs) {
        // Each area takes its cell's columns of the row as the mean, and its identity matrix is as
        // wide as that cell.
        const cv::Mat mean = row.colRange(d.range.x, d.range.x + d.range.width);
        areas.push_back({mean, cv::Mat::eye(mean.cols, mean.cols, CV_32F)});
    }
    const qel::FaceQualityModel model = denseFaceQualityModel(areas);
    for (auto _ : state) benchmark::DoNotOptimize(model.score(image, fda));
    state.counters["areas"] = double(model.distributions().size());
}
BENCHMARK(BM_FaceQualityEstimate)->Unit(benchmark::kMicrosecond);

// Training the assessment forest from a table of 2,000 rows.
void BM_TrainForest2000(benchmark::State& state) {
    const std::filesystem::path dir = test_support::uniqueTempPath("forest");
    std::filesystem::create_directories(dir);
    {
        std::FILE* out = std::fopen((dir / "Train.txt").c_str(), "w");
        cv::RNG rng(5);
        for (int i = 0; i < 2000; ++i) {
            // Classes cycle through 1 to 5, 400 rows each. The first two columns rise with the
            // class, centred on 0.6 and 90 for class 1 and on 1.0 and 130 for class 5; the third
            // is the same noise around 30 for each class.
            const int c = 1 + i % 5;
            std::fprintf(out, "%.6f %.6f %.6f %d\n", 0.5 + 0.1 * c + rng.gaussian(0.05), 80 + 10 * c + rng.gaussian(8),
                         30 + rng.gaussian(5), c);
        }
        // Closing flushes the table, which has to be complete before training reads it.
        std::fclose(out);
    }
    for (auto _ : state) {
        // Construction does the training from the directory, so each iteration repeats it and the
        // directory can be removed only after the loop.
        const qel::QualAssess assess(dir.string());
        benchmark::DoNotOptimize(assess.empty());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrainForest2000)->Unit(benchmark::kMicrosecond);

}  // namespace
