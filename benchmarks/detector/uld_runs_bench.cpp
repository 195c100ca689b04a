// What each of the ULD detector's six network runs (320, 640 and 1280 wide; face and
// masked-face network) finds on the hand-marked photos: the shared photos and the face-api
// group photos (VULTEX_GROUP_PHOTOS, scripts/fetch_test_data.sh), each also with drawn masks.
// UldRun: one run over every photo, with the marked faces it finds, those no other run finds,
// and its boxes that match no face. UldSetting: the adapter at a minimum face size, mask
// threshold and suppression type over the same photos, and over the 400 ORL photos upscaled to
// 320 wide, counting the boxes that lie inside another box. One thread. Run once: the shared
// photos, one ORL person and the installed setting.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "detector/uld/uld_adapter.h"
#include "support/benchmark_once.h"

namespace {

using namespace detector_test;

constexpr float kRunsCoarse = 0.7f, kRunsNms = 0.3f, kScore = 0.7f;
const char* const kFiles[] = {"uld_part1.bin", "uld_part2.bin", "uld_part3.bin"};
const char* const kKeys[] = {"uld-part1", "uld-part2", "uld-part3"};

struct Photo {
    std::string name;
    bool masked;
    std::shared_ptr<imaget::ImageT> image;
    std::vector<cv::Rect> faces;
};

const std::vector<Photo>& photos() {
    static const std::vector<Photo> all = [] {
        cv::setNumThreads(1);
        useInstalledKeyTable();
        std::vector<std::pair<cv::Mat, PhotoFaces>> read;
        for (const PhotoFaces& p : photoFaces()) read.push_back({photo(p.name), p});
        const char* folder = std::getenv("VULTEX_GROUP_PHOTOS");
        if (folder && !bench_once::asked())
            for (const PhotoFaces& p : groupPhotoFaces())
                read.push_back({cv::imread(std::string(folder) + "/" + p.name, cv::IMREAD_COLOR), p});
        std::vector<Photo> out;
        for (auto& [bgr, p] : read) {
            out.push_back({p.name, false, imageOf(bgr), p.faces});
            cv::Mat masked = bgr.clone();
            drawMasks(masked, p.faces);
            out.push_back({p.name, true, imageOf(masked), p.faces});
        }
        return out;
    }();
    return all;
}

std::vector<cv::Rect> rects(const std::vector<qel::detector::ScoredBox>& boxes) {
    std::vector<cv::Rect> out;
    for (const auto& b : boxes)
        if (b.score >= kScore)
            out.push_back(cv::Rect(cv::Point(int(b.box.x1), int(b.box.y1)), cv::Point(int(b.box.x2), int(b.box.y2))));
    return out;
}

// found[run][photo][face]
using Found = std::vector<std::vector<std::vector<bool>>>;

std::vector<cv::Rect> runOnce(int engine, int network, const Photo& p) {
    static std::unique_ptr<qel::detector::UldEngineHandle> handles[3];
    auto& handle = handles[engine];
    if (!handle)
        handle = std::make_unique<qel::detector::UldEngineHandle>(
            qel::detector::EngineKey{modelPath(kFiles[engine]), kKeys[engine], qel::cnn::RuntimeSettings()});
    return rects(handle->engine()->detect(p.image, kRunsCoarse, kRunsNms, network == 0 ? kScore : 1.f,
                                                              network == 1 ? kScore : 1.f));
}

const Found& foundByRun() {
    static const Found found = [] {
        Found f(6);
        for (int run = 0; run < 6; ++run)
            for (const Photo& p : photos()) {
                const auto boxes = runOnce(run / 2, run % 2, p);
                std::vector<bool> hit;
                for (const cv::Rect& face : p.faces) {
                    bool any = false;
                    for (const cv::Rect& b : boxes) any = any || matches(face, b);
                    hit.push_back(any);
                }
                f[std::size_t(run)].push_back(hit);
            }
        return f;
    }();
    return found;
}

// range(0): engine 0..2 (320, 640, 1280); range(1): 0 face network, 1 masked-face network.
void UldRun(benchmark::State& state) {
    const int engine = int(state.range(0)), network = int(state.range(1)), run = engine * 2 + network;
    const Found& found = foundByRun();
    for (auto _ : state)
        for (const Photo& p : photos()) benchmark::DoNotOptimize(runOnce(engine, network, p));
    double faces = 0, masked = 0, only = 0, false_boxes = 0;
    for (std::size_t i = 0; i < photos().size(); ++i) {
        const Photo& p = photos()[i];
        for (std::size_t f = 0; f < p.faces.size(); ++f) {
            if (!found[std::size_t(run)][i][f]) continue;
            (p.masked ? masked : faces) += 1;
            bool elsewhere = false;
            for (int other = 0; other < 6; ++other) elsewhere = elsewhere || (other != run && found[std::size_t(other)][i][f]);
            only += !elsewhere;
        }
        false_boxes += matchFaces(p.faces, runOnce(engine, network, p)).false_boxes;
    }
    state.counters["faces"] = faces;
    state.counters["masked"] = masked;
    state.counters["only_here"] = only;
    state.counters["false"] = false_boxes;
}

// range(0): minimum face size in thousandths (of the width below 1000, else pixels x 1000);
// range(1): mask threshold in thousandths; range(2): use_old_type_nms.
qel::UldAdapter adapterOf(const benchmark::State& state) {
    return qel::UldAdapter(modelPath(kFiles[0]), modelPath(kFiles[1]), modelPath(kFiles[2]), kKeys[0], kKeys[1], kKeys[2],
                           qel::cnn::RuntimeSettings(), int(state.range(2)), kRunsCoarse, kRunsNms,
                           float(state.range(1)) / 1000, kScore, float(state.range(0)) / 1000);
}

void UldSetting(benchmark::State& state) {
    photos();
    auto adapter = adapterOf(state);
    double faces = 0, masked = 0, marked = 0, worst_false = 0;
    for (auto _ : state) {
        faces = masked = marked = worst_false = 0;
        for (const Photo& p : photos()) {
            std::vector<cv::Rect> found;
            adapter.detect(p.image, found, false);
            const Matches m = matchFaces(p.faces, found);
            (p.masked ? masked : faces) += m.found;
            marked += p.masked ? 0 : double(p.faces.size());
            worst_false = std::max(worst_false, double(m.false_boxes));
        }
    }
    state.counters["marked"] = marked;
    state.counters["faces"] = faces;
    state.counters["masked"] = masked;
    state.counters["most_false"] = worst_false;
}

void UldSettingOnOrl(benchmark::State& state) {
    photos();
    auto adapter = adapterOf(state);
    double inner = 0, none = 0;
    const auto persons = bench_once::size(40, 1);
    for (auto _ : state) {
        inner = none = 0;
        for (int person = 1; person <= persons; ++person)
            for (int k = 1; k <= 10; ++k) {
                cv::Mat gray = cv::imread(
                    sharedPath("data/orl-faces/s" + std::to_string(person) + "/" + std::to_string(k) + ".pgm"),
                    cv::IMREAD_GRAYSCALE);
                cv::resize(gray, gray, cv::Size(320, 390), 0, 0, cv::INTER_LINEAR);
                std::vector<cv::Rect> found;
                adapter.detect(imageOf(gray), found, false);
                bool any_inside = false;
                for (std::size_t a = 0; a < found.size(); ++a)
                    for (std::size_t b = 0; b < found.size(); ++b)
                        any_inside = any_inside || (a != b && (found[a] & found[b]) == found[a]);
                inner += any_inside;
                none += found.empty();
            }
    }
    state.counters["photos_with_inner_box"] = inner;
    state.counters["photos_without_box"] = none;
}

// Today's file before this work, the shipped one, and the neighbours of the choice; run once, the
// first alone (the installed capturer files' setting).
void settings(benchmark::internal::Benchmark* b) {
    b->ArgNames({"min_size", "mask", "old_nms"});
    b->Args({50, 700, 0});
    if (!bench_once::asked()) b->Args({60, 1000, 1})->Args({60, 700, 1})->Args({60, 1000, 0})->Args({100, 1000, 1});
}

BENCHMARK(UldRun)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"engine", "masked_net"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(UldSetting)->Apply(settings)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(UldSettingOnOrl)->Apply(settings)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
