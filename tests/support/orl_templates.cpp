#include "support/orl_templates.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>

namespace test_support {

namespace {

cv::Mat readFace(const std::string& dir, int person, int image, const OrlImageChange& change = {}) {
    const std::string path = dir + "/s" + std::to_string(person + 1) + "/" + std::to_string(image) + ".pgm";
    cv::Mat face = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (face.empty()) return face;
    if (change) face = change(face);
    cv::Mat row;
    face.reshape(1, 1).convertTo(row, CV_32F, 1.0 / 255.0);
    return row;
}

std::vector<float> normalised(const cv::Mat& row) {
    cv::Mat n;
    cv::normalize(row, n);
    return std::vector<float>(n.begin<float>(), n.end<float>());
}

}  // namespace

std::string orlDirectory() {
    const char* shared = std::getenv("VULTEX_SHARED_DIR");
#ifdef VULTEX_SHARED_DIR
    if (!shared) shared = VULTEX_SHARED_DIR;
#endif
    return std::string(shared ? shared : "../shared") + "/data/orl-faces";
}

OrlSet orlFeatures(const std::string& orl_dir, unsigned seed) {
    std::vector<OrlSet> sets = orlFeatureSets(orl_dir, seed, {OrlImageChange()});
    return sets.empty() ? OrlSet() : std::move(sets[0]);
}

std::vector<OrlSet> orlFeatureSets(const std::string& orl_dir, unsigned seed, const std::vector<OrlImageChange>& changes) {
    constexpr int kPeople = 40, kPixels = 92 * 112;
    cv::Mat gallery;
    std::vector<cv::Mat> images(changes.size());  // per change, gallery rows then probe rows
    std::vector<int> people[2];
    for (int half = 0; half < 2; ++half) {
        for (int p = 0; p < kPeople; ++p) {
            for (int i = 1 + 5 * half; i <= 5 + 5 * half; ++i) {
                const cv::Mat row = readFace(orl_dir, p, i);
                if (row.cols != kPixels) return {};
                if (half == 0) gallery.push_back(row);
                people[half].push_back(p);
                for (std::size_t c = 0; c < changes.size(); ++c)
                    images[c].push_back(changes[c] ? readFace(orl_dir, p, i, changes[c]) : row);
            }
        }
    }
    cv::Mat mean;
    cv::reduce(gallery, mean, 0, cv::REDUCE_AVG);
    cv::Mat projection(kPixels, 512, CV_32F);
    cv::RNG rng(seed);
    rng.fill(projection, cv::RNG::NORMAL, 0.0, 1.0);
    const cv::PCA pca(gallery, mean, cv::PCA::DATA_AS_ROW, 32);
    cv::Mat all;
    for (const cv::Mat& m : images) all.push_back(m);
    cv::Mat centred = all - cv::repeat(mean, all.rows, 1);
    cv::Mat features;
    cv::gemm(centred, projection, 1.0, cv::noArray(), 0.0, features);
    const cv::Mat small = pca.project(all);
    std::vector<OrlSet> sets(changes.size());
    const int per_set = static_cast<int>(people[0].size() + people[1].size());
    for (std::size_t c = 0; c < changes.size(); ++c) {
        for (int r = 0; r < per_set; ++r) {
            const int at = static_cast<int>(c) * per_set + r;
            const bool probe = r >= static_cast<int>(people[0].size());
            const int person = probe ? people[1][static_cast<std::size_t>(r) - people[0].size()] : people[0][static_cast<std::size_t>(r)];
            (probe ? sets[c].probes : sets[c].gallery)
                .push_back({person, normalised(features.row(at)), normalised(small.row(at))});
        }
    }
    return sets;
}

std::vector<std::unique_ptr<murn::vultex::BufferedTemplate>> orlTemplates(const murn::vultex::MethodParams& method,
                                                                          murn::vultex::TemplateChunkAllocator& allocator,
                                                                          const std::vector<OrlFace>& faces) {
    std::vector<std::unique_ptr<murn::vultex::BufferedTemplate>> templates;
    for (const OrlFace& f : faces) {
        templates.push_back(
            std::make_unique<murn::vultex::BufferedTemplate>(method, f.features.data(), f.small.data(), allocator));
    }
    return templates;
}

}  // namespace test_support
