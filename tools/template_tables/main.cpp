// The tables of the template extractor's "1000" parts, measured on the ORL people s1-s20 (200
// photos, each fitted by the installation's "mesh" block in the hand box, orl_block_faces.h).
//
//   vultex_template_tables axes ROOT ORL_FACES_DIR DESCRIPTOR_PACKAGE_DIR > tools/model_set/descriptor_axes.cpp
//   vultex_template_tables roc ROOT ORL_FACES_DIR > conf/block_roc_tables.xml
//
// axes: the backbone file face_template_extractor/1000/1/part1.enc of ROOT (the installation
// tree) on each face's aligned crop, the descriptor's last layer (from the package) on its 256
// values; the mean of the 128 values and the first 64 axes of their covariance (each axis
// turned so that its largest element is positive), as the model set's source file.
// roc: the "1000" extractor's templates of the faces, the 4-bit distances of the 900 genuine
// and 19,000 impostor pairs, and the blocks' ROC file of "1000_1" and "1000m_1" (the same rows)
// on the blocks' grid. The separation is printed to stderr.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "model_set/descriptor_file.h"
#include "model_set/file_bytes.h"
#include "modules/recognition/blocks/template_stages.h"
#include "modules/recognition/distance_kernels.h"
#include "recognizer/block_template.h"
#include "roc_table/roc_table.h"
#include "template_tables/orl_block_faces.h"

namespace {

using qel::data::context::v2::Context;
using qel::tools::template_tables::OrlBlockFaces;

constexpr int kPeople = 20, kShots = 10;

int axes(const std::string& root, const std::string& orl, const std::string& package) {
    namespace ms = qel::tools::model_set;
    const std::string model = package + "/model/face_recognition_model";
    const std::vector<char> manifest = ms::readFileBytes(model + "-weights_manifest.json");
    const ms::DescriptorWeights weights =
        ms::readDescriptorWeights({manifest.begin(), manifest.end()}, ms::readFileBytes(model + ".bin"));
    OrlBlockFaces faces(root, orl);
    Context stage;
    stage["model_path"] = root + "/share/processing_block/face_template_extractor/1000/1/part1.enc";
    stage["model_version"] = 0LL;
    qel::modules::BackBoneModule backbone(stage);
    cv::Mat values(kPeople * kShots, 128, CV_64F);
    for (int p = 1; p <= kPeople; ++p)
        for (int s = 1; s <= kShots; ++s) {
            Context face = faces.face(p, s);
            Context input;
            input["image"] = face.at("image");
            input["keypoints"] = face.at("objects")[0].at("keypoints");
            backbone.process(input);
            const auto& map = input.at("output_ptr").get<const std::shared_ptr<unsigned char>&>();
            const auto* floats = reinterpret_cast<const float*>(map.get());
            const std::vector<double> d = ms::descriptorValues(weights, std::vector<float>(floats, floats + 256));
            for (int k = 0; k < 128; ++k) values.at<double>((p - 1) * kShots + s - 1, k) = d[static_cast<std::size_t>(k)];
        }
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(values, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS, CV_64F);
    cv::Mat eigenvalues, eigenvectors;
    cv::eigen(covariance, eigenvalues, eigenvectors);
    std::printf("// Written by vultex_template_tables axes: see descriptor_axes.h.\n"
                "#include \"model_set/descriptor_axes.h\"\n\nnamespace qel::tools::model_set {\n\n"
                "const double kDescriptorMean[128] = {");
    for (int k = 0; k < 128; ++k) std::printf("%s%.17g", k % 4 ? ", " : (k ? ",\n    " : "\n    "), mean.at<double>(0, k));
    std::printf("};\n\nconst double kDescriptorAxes[64][128] = {\n");
    double kept = 0, total = cv::sum(eigenvalues)[0];
    for (int a = 0; a < 64; ++a) {
        kept += eigenvalues.at<double>(a);
        int largest = 0;
        for (int k = 1; k < 128; ++k)
            if (std::abs(eigenvectors.at<double>(a, k)) > std::abs(eigenvectors.at<double>(a, largest))) largest = k;
        const double sign = eigenvectors.at<double>(a, largest) < 0 ? -1 : 1;
        std::printf("    {");
        for (int k = 0; k < 128; ++k) std::printf("%s%.17g", k % 4 ? ", " : (k ? ",\n     " : ""), sign * eigenvectors.at<double>(a, k));
        std::printf("},\n");
    }
    std::printf("};\n\n}  // namespace qel::tools::model_set\n");
    std::fprintf(stderr, "64 axes hold %.4f of the variance\n", kept / total);
    return 0;
}

int roc(const std::string& root, const std::string& orl) {
    OrlBlockFaces faces(root, orl);
    auto extractor = qel::tools::template_tables::installedBlock(root, "FACE_TEMPLATE_EXTRACTOR", "1000");
    std::vector<std::shared_ptr<qel::data::Template>> templates;
    for (int p = 1; p <= kPeople; ++p)
        for (int s = 1; s <= kShots; ++s) {
            Context face = faces.face(p, s);
            extractor.process(face);
            templates.push_back(face.at("objects")[0].at("face_template").at("template").get<std::shared_ptr<qel::data::Template>>());
        }
    std::vector<double> genuine, impostor;
    for (std::size_t a = 0; a < templates.size(); ++a)
        for (std::size_t b = a + 1; b < templates.size(); ++b) {
            const double d = qel::modules::int4SquaredL2Distance(templates[a]->getFeatures(), templates[b]->getFeatures(),
                                                                 2 * templates[a]->getFeaturesSize());
            (a / kShots == b / kShots ? genuine : impostor).push_back(d);
        }
    const std::vector<double> table =
        qel::tools::roc_table::blockRocTable(genuine, impostor, 1.51268f, 15311.3f, 0.0174188, 0.999949);
    std::cout << qel::tools::roc_table::blockRocTablesXml({{"1000_1", table}, {"1000m_1", table}});
    std::vector<double> sorted = impostor;
    std::sort(sorted.begin(), sorted.end());
    const double at = sorted[18];
    std::size_t accepted = 0;
    for (const double d : genuine) accepted += d < at;
    std::fprintf(stderr, "%zu genuine, %zu impostor pairs; TAR %.4f below the 19th smallest impostor distance %.0f\n",
                 genuine.size(), impostor.size(), double(accepted) / double(genuine.size()), at);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "axes" && argc == 5) return axes(argv[2], argv[3], argv[4]);
        if (mode == "roc" && argc == 4) return roc(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: " << argv[0] << " axes ROOT ORL_FACES_DIR DESCRIPTOR_PACKAGE_DIR | roc ROOT ORL_FACES_DIR\n";
    return 2;
}
