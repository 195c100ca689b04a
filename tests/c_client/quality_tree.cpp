// Writes the tree of the quality C client: configurations of the ISO estimator (a writer-made
// noise network), of the assessment-tree estimator (quality/Train.txt: symmetry, gray mean, gray
// deviation, lighting class) and of the face-quality estimator (models written for the test), the
// portrait's sample as saved by the library, and what the C++ estimators give for that sample
// once loaded: "lighting noise blur flare face_quality" of the first two and the assessment
// trees' "lighting noise blur flare" in expected.txt.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api_base/api_object.h"
#include "api_base/streams.h"
#include "estimators/estimator_factories.h"
#include "estimators/face_quality_estimator.h"
#include "estimators/quality/face_quality_model_file.h"
#include "estimators/quality/quality_test_support.h"
#include "estimators/quality_estimator.h"
#include "image/image_builders.h"
#include "raw_sample/sample_streams.h"

namespace fs = std::filesystem;
using namespace quality_test;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A model of zero means and identity matrices over the cells of the sample's FDA layout: scores
// minus the squared norm of a face's cells.
std::string fdaModel(const murn::vultex::RawSample& sample) {
    qel::fitter::QelKeyPoints fda;
    qel::FaceQualityModel::layoutOf(sample.keypoints(), fda);
    ModelFile file;
    for (const cv::Mat& cell : descriptorCells(imaget::fromMat(portrait().bgr, false, true), fda))
        file.areas.push_back({cv::Mat::zeros(1, cell.cols, CV_32F), cv::Mat::eye(cell.cols, cell.cols, CV_32F)});
    return file.write();
}

// One 1 x 1 area: loads, never scores the sample's layout.
std::string smallModel() {
    ModelFile file;
    file.areas.push_back({cv::Mat::zeros(1, 1, CV_32F), cv::Mat::eye(1, 1, CV_32F)});
    return file.write();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s work-folder\n", argv[0]);
        return 2;
    }
    try {
        const fs::path work = argv[1];
        fs::create_directories(work / "conf/vultex");
        const auto sample = MeshCapturer::shared().sample(portrait());
        fs::copy_file(writeNetwork("noise", 200, 200, 0.5f), work / "noise.bin", fs::copy_options::overwrite_existing);
        fs::copy_file(fdaModel(*sample), work / "fda.fqm", fs::copy_options::overwrite_existing);
        fs::copy_file(smallModel(), work / "other.fqm", fs::copy_options::overwrite_existing);
        writeText(work / "conf/vultex/iso.yml", "%YAML:1.0\n---\nquality_impl_name: the_iso\nqm_fne: noise.bin\n"
                                                "qm_ill: noise.bin\nquality_estimator_iso_v: 2\n"
                                                "num_quality_gradations: 10\n");
        // Ten rows per lighting class, their features well apart.
        std::string table;
        for (int c = 1; c <= 5; ++c)
            for (int i = 0; i < 10; ++i)
                table += std::to_string(0.1 * c) + " " + std::to_string(20 * c + i) + " " + std::to_string(5 + i) +
                         " " + std::to_string(c) + "\n";
        fs::create_directories(work / "quality");
        writeText(work / "quality/Train.txt", table);
        writeText(work / "conf/vultex/trees.yml", "%YAML:1.0\n---\nquality_impl_name: the_one\nquality_dir: quality\n");
        writeText(work / "conf/vultex/face_quality.yml",
                  "%YAML:1.0\n---\nface_quality_impl_name: the_one\nfqm_fda: fda.fqm\nfqm_esr: other.fqm\n"
                  "fqm_lbf: other.fqm\n");
        {
            std::ofstream saved(work / "portrait.sample", std::ios::binary);
            murn::stl_wraps::WrapOStreamImpl out(&saved);
            sample->save(out, 1, false, 0, 0, 1);
        }
        std::ifstream saved(work / "portrait.sample", std::ios::binary);
        sample_test::MemoryIStream in(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(saved), {}));
        const murn::vultex::RawSample loaded = murn::vultex::RawSample::load(in, nullptr, 0, 0, 1);

        void* exception = nullptr;
        std::int32_t lighting = -1, noise = -1, blur = -1, flare = -1;
        const auto iso = murn::vultex::createQualityEstimator((work / "conf/vultex/iso.yml").c_str());
        iso->estimateQuality(&loaded, &lighting, &noise, &blur, &flare, &exception);
        std::int32_t trees_grades[4] = {-1, -1, -1, -1};
        const auto trees = murn::vultex::createQualityEstimator((work / "conf/vultex/trees.yml").c_str());
        if (!exception)
            trees->estimateQuality(&loaded, &trees_grades[0], &trees_grades[1], &trees_grades[2], &trees_grades[3],
                                   &exception);
        const auto face = murn::vultex::createFaceQualityEstimator((work / "conf/vultex/face_quality.yml").c_str());
        const auto& face_quality = static_cast<const murn::vultex::FaceQualityEstimator&>(*face);
        const float score = exception ? 0 : face_quality.estimateQuality(&loaded, &exception);
        if (exception) {
            const auto* error = static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(exception));
            std::fprintf(stderr, "estimate failed: %s\n", error->message.c_str());
            return 1;
        }
        std::ofstream(work / "expected.txt") << lighting << ' ' << noise << ' ' << blur << ' ' << flare << ' '
                                             << std::hexfloat << score << '\n'
                                             << trees_grades[0] << ' ' << trees_grades[1] << ' ' << trees_grades[2]
                                             << ' ' << trees_grades[3] << '\n';
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
