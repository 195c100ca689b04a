/*
 * Reads the face images into one float row each and splits them by image number into gallery and
 * probe matrices. The mean, the random projection and the principal axes are set up once and then
 * applied to both matrices, so gallery and probe features are comparable. The resulting faces are
 * what orlTemplates turns into templates, one per face in the same order.
 */
#include "support/orl_templates.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>

namespace test_support {

namespace {

// `person` counts from 0 but the folders from s1, so person 0, image 3 is s1/3.pgm. An unreadable
// file gives an empty Mat.
cv::Mat readFace(const std::string& dir, int person, int image) {
    const std::string path = dir + "/s" + std::to_string(person + 1) + "/" + std::to_string(image) + ".pgm";
    cv::Mat face = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (face.empty()) return face;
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
    // The environment variable wins over the compiled-in folder; the relative path is the last
    // resort.
    if (!shared) shared = VULTEX_SHARED_DIR;
#endif
    return std::string(shared ? shared : "../shared") + "/data/orl-faces";
}

OrlSet orlFeatures(const std::string& orl_dir, unsigned seed) {
    constexpr int kPeople = 40, kPixels = 92 * 112;
    cv::Mat gallery, probes;
    std::vector<int> gallery_people, probe_people;
    for (int p = 0; p < kPeople; ++p) {
        for (int i = 1; i <= 10; ++i) {
            const cv::Mat row = readFace(orl_dir, p, i);
            // An unreadable image has 0 columns, so one missing file or wrong size empties the
            // whole set.
            if (row.cols != kPixels) return {};
            (i <= 5 ? gallery : probes).push_back(row);
            (i <= 5 ? gallery_people : probe_people).push_back(p);
        }
    }
    cv::Mat mean;
    // Averages the gallery alone, so probes leave no trace in the features' reference.
    cv::reduce(gallery, mean, 0, cv::REDUCE_AVG);
    cv::Mat projection(kPixels, 512, CV_32F);
    cv::RNG rng(seed);
    rng.fill(projection, cv::RNG::NORMAL, 0.0, 1.0);
    const cv::PCA pca(gallery, mean, cv::PCA::DATA_AS_ROW, 32);
    OrlSet set;
    auto fill = [&](const cv::Mat& images, const std::vector<int>& people, std::vector<OrlFace>& out) {
        cv::Mat centred = images - cv::repeat(mean, images.rows, 1);
        cv::Mat features;
        cv::gemm(centred, projection, 1.0, cv::noArray(), 0.0, features);
        // Takes the uncentred images, because project() subtracts the mean itself.
        const cv::Mat small = pca.project(images);
        for (int r = 0; r < images.rows; ++r) {
            out.push_back({people[r], normalised(features.row(r)), normalised(small.row(r))});
        }
    };
    fill(gallery, gallery_people, set.gallery);
    fill(probes, probe_people, set.probes);
    return set;
}

std::vector<std::unique_ptr<murn::vultex::BufferedTemplate>> orlTemplates(const murn::vultex::MethodParams& method,
                                                                          murn::vultex::TemplateChunkAllocator& allocator,
                                                                          const std::vector<OrlFace>& faces) {
    std::vector<std::unique_ptr<murn::vultex::BufferedTemplate>> templates;
    for (const OrlFace& f : faces) {
        // Only bare pointers are passed, so `method` must expect 512 and 32 values.
        templates.push_back(
            std::make_unique<murn::vultex::BufferedTemplate>(method, f.features.data(), f.small.data(), allocator));
    }
    return templates;
}

}  // namespace test_support
