// The tables of the template extractor's "1000" blocks, measured through the installed blocks
// (block_faces.h). ROOT is the installation tree (the build tree: share/processing_block/).
//
//   vultex_template_tables mean ROOT ORL_FACES_DIR SHARED_PHOTOS_DIR GROUP_PHOTOS_DIR DESCRIPTOR_PACKAGE_DIR
//       > tools/model_set/descriptor_mean.cpp
//   vultex_template_tables roc ROOT ORL_FACES_DIR SHARED_PHOTOS_DIR GROUP_PHOTOS_DIR > conf/block_roc_tables.xml
//
// mean: the backbone file face_template_extractor/1000/1/part1.enc of ROOT on the aligned crop of
// each face of the ORL people s1-s20 (orl_block_faces.h), the descriptor's last layer (from the
// package) on its 256 values; the mean of the 128 values, as the model set's source file.
// roc: the rows of "1000_1" and "1000m_1" (the same rows) come from the 4-bit distances of the
// "1000" templates of all 40 ORL people and of every face of the photos (.jpg) of both folders,
// each also scaled down, on the pairs of two faces at least 40 px wide not cut from one face.
// stderr gets, for reported false-accept rates 1e-3 and 1e-2, the rate measured on impostor pairs:
// the rows' own pairs and each half of the ORL people (both in the rows, so in-sample), rows made
// without one half measured on that half (held out), and pairs of two photo faces; then how many
// of the pairs of two faces of one group photo (GROUP_PHOTOS_DIR, also in the rows) the rows give
// a rate of 1e-3 or less.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "model_set/descriptor_file.h"
#include "model_set/file_bytes.h"
#include "modules/recognition/blocks/template_stages.h"
#include "modules/recognition/distance_kernels.h"
#include "modules/recognition/roc_table.h"
#include "recognizer/block_template.h"
#include "roc_table/roc_table.h"
#include "recognizer_conf/recognizer_conf.h"
#include "template_tables/block_faces.h"

namespace {

using qel::data::context::v2::Context;
namespace tt = qel::tools::template_tables;

// The descriptor's 128 values of each face.
std::vector<std::vector<double>> descriptorsOf(const std::string& root, const std::string& package,
                                               const std::vector<tt::BlockFace>& faces) {
    namespace ms = qel::tools::model_set;
    const std::string model = package + "/model/face_recognition_model";
    const std::vector<char> manifest = ms::readFileBytes(model + "-weights_manifest.json");
    const ms::DescriptorWeights weights =
        ms::readDescriptorWeights({manifest.begin(), manifest.end()}, ms::readFileBytes(model + ".bin"));
    Context stage;
    stage["model_path"] = root + "/share/processing_block/face_template_extractor/1000/1/part1.enc";
    stage["model_version"] = 0LL;
    qel::modules::BackBoneModule backbone(stage);
    std::vector<std::vector<double>> values;
    for (const tt::BlockFace& f : faces) {
        Context input;
        input["image"] = f.face.at("image");
        input["keypoints"] = f.face.at("objects")[0].at("keypoints");
        backbone.process(input);
        const auto& map = input.at("output_ptr").get<const std::shared_ptr<unsigned char>&>();
        const auto* floats = reinterpret_cast<const float*>(map.get());
        values.push_back(ms::descriptorValues(weights, std::vector<float>(floats, floats + 256)));
    }
    return values;
}

std::vector<double> meanOf(const std::vector<std::vector<double>>& values) {
    std::vector<double> mean(128, 0.0);
    for (const auto& v : values)
        for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += v[k] / static_cast<double>(values.size());
    return mean;
}

int mean(const std::string& root, const std::string& orl, const std::string& shared_photos,
         const std::string& group_photos, const std::string& package) {
    tt::BlockFaces source(root, orl);
    std::vector<tt::BlockFace> orl_faces, photo_faces;
    for (int p = 1; p <= 20; ++p)
        for (int s = 1; s <= 10; ++s) orl_faces.push_back({"", "", 0, source.orlFace(p, s)});
    for (const std::string& dir : {shared_photos, group_photos})
        for (const std::string& p : qel::tools::recognizer_conf::photosIn(dir))
            for (tt::BlockFace& f : source.found(p)) photo_faces.push_back(std::move(f));
    const std::vector<double> a = meanOf(descriptorsOf(root, package, orl_faces)),
                              b = meanOf(descriptorsOf(root, package, photo_faces));
    std::printf("// Written by vultex_template_tables mean: see descriptor_mean.h.\n"
                "#include \"model_set/descriptor_mean.h\"\n\nnamespace qel::tools::model_set {\n\n"
                "const double kDescriptorMean[128] = {");
    for (std::size_t k = 0; k < a.size(); ++k)
        std::printf("%s%.17g", k % 4 ? ", " : (k ? ",\n    " : "\n    "), (a[k] + b[k]) / 2);
    std::printf("};\n\n}  // namespace qel::tools::model_set\n");
    std::fprintf(stderr, "mean of %zu ORL faces and of %zu photo faces\n", orl_faces.size(), photo_faces.size());
    return 0;
}

struct Pairs {
    std::vector<double> genuine, impostor;
};

// Faces with their templates.
struct Measured {
    std::vector<tt::BlockFace> faces;
    std::vector<std::shared_ptr<qel::data::Template>> templates;

    void add(murn::vultex::zqu::ProcessingBlock& extractor, std::vector<tt::BlockFace> more) {
        for (tt::BlockFace& f : more) {
            extractor.process(f.face);
            templates.push_back(
                f.face.at("objects")[0].at("face_template").at("template").get<std::shared_ptr<qel::data::Template>>());
            faces.push_back(std::move(f));
        }
    }
};

double distance(const qel::data::Template& a, const qel::data::Template& b) {
    return qel::modules::int4SquaredL2Distance(a.getFeatures(), b.getFeatures(), 2 * a.getFeaturesSize());
}

// The pairs of two faces that `in` accepts, not cut from one face.
template <typename In>
Pairs pairsOf(const Measured& m, In in) {
    Pairs pairs;
    for (std::size_t a = 0; a < m.faces.size(); ++a)
        for (std::size_t b = a + 1; b < m.faces.size(); ++b)
            if (in(m.faces[a]) && in(m.faces[b]) && m.faces[a].source != m.faces[b].source)
                (m.faces[a].person == m.faces[b].person ? pairs.genuine : pairs.impostor)
                    .push_back(distance(*m.templates[a], *m.templates[b]));
    return pairs;
}

std::vector<double> rowsOf(const Pairs& pairs) {
    return qel::tools::roc_table::blockRocTable(pairs.genuine, pairs.impostor, 1.51268f, 15311.3f, 0.0174188, 0.999949);
}

// The distance at which the rows report `far` (the first crossing, interpolated).
double distanceOfFar(const qel::modules::RocTable& rows, double far) {
    for (std::size_t i = 0; i + 1 < rows.roc.size(); ++i)
        if (rows.roc[i + 1].far >= far)
            return rows.roc[i].threshold + (far - rows.roc[i].far) / rows.roc[i].far_slope;
    return rows.threshold_max;
}

void printCalibration(const char* what, const std::vector<double>& table, const std::vector<double>& impostor) {
    const std::vector<float> values(table.begin(), table.end());
    const qel::modules::RocTable rows(values.data(), values.size());
    std::fprintf(stderr, "%-44s %7zu impostor pairs:", what, impostor.size());
    for (const double far : {1e-3, 1e-2}) {
        const double at = distanceOfFar(rows, far);
        const auto accepted = std::count_if(impostor.begin(), impostor.end(), [at](double d) { return d <= at; });
        std::fprintf(stderr, "  reported %g measured %.3g", far, double(accepted) / double(impostor.size()));
    }
    std::fprintf(stderr, "\n");
}

bool orlPerson(const tt::BlockFace& f, int first, int last) {
    if (f.person.rfind("orl", 0) != 0) return false;
    const int p = std::stoi(f.person.substr(3));
    return p >= first && p <= last;
}

int roc(const std::string& root, const std::string& orl, const std::string& shared_photos, const std::string& group_photos) {
    tt::BlockFaces source(root, orl);
    auto extractor = tt::installedBlock(root, "FACE_TEMPLATE_EXTRACTOR", "1000");
    Measured m;
    m.add(extractor, source.orl(1, 40));
    for (const std::string& dir : {shared_photos, group_photos})
        for (const std::string& p : qel::tools::recognizer_conf::photosIn(dir)) m.add(extractor, source.photo(p));
    const auto all = [](const tt::BlockFace&) { return true; };
    const Pairs made = pairsOf(m, all);
    const std::vector<double> table = rowsOf(made);
    std::cout << qel::tools::roc_table::blockRocTablesXml({{"1000_1", table}, {"1000m_1", table}});
    std::fprintf(stderr, "%zu faces, %zu genuine and %zu impostor pairs\n", m.faces.size(), made.genuine.size(),
                 made.impostor.size());
    const auto first = [](const tt::BlockFace& f) { return orlPerson(f, 1, 20); };
    const auto second = [](const tt::BlockFace& f) { return orlPerson(f, 21, 40); };
    const auto photos = [](const tt::BlockFace& f) { return f.person.rfind("orl", 0) != 0; };
    printCalibration("the rows on their own pairs", table, made.impostor);
    printCalibration("the rows on ORL s1-s20", table, pairsOf(m, first).impostor);
    printCalibration("the rows on ORL s21-s40", table, pairsOf(m, second).impostor);
    // Each half of the ORL people kept out of rows made from the other half and the photos.
    const auto without = [&](auto half) { return rowsOf(pairsOf(m, [&](const tt::BlockFace& f) { return !half(f); })); };
    printCalibration("rows without ORL s1-s20, on them", without(first), pairsOf(m, first).impostor);
    printCalibration("rows without ORL s21-s40, on them", without(second), pairsOf(m, second).impostor);
    printCalibration("the rows on two faces of the photos", table, pairsOf(m, photos).impostor);
    const std::vector<float> values(table.begin(), table.end());
    const qel::modules::RocTable rows(values.data(), values.size());
    int group_pairs = 0, accepted = 0;
    for (const std::string& p : qel::tools::recognizer_conf::photosIn(group_photos)) {
        Measured found;
        found.add(extractor, source.found(p));
        const Pairs pairs = pairsOf(found, all);
        for (const double d : pairs.impostor) accepted += rows.figures(static_cast<float>(d)).far <= 1e-3;
        group_pairs += static_cast<int>(pairs.impostor.size());
    }
    std::fprintf(stderr, "group photos: %d of %d pairs of two faces of one photo at a reported rate of 1e-3 or less\n",
                 accepted, group_pairs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "mean" && argc == 7) return mean(argv[2], argv[3], argv[4], argv[5], argv[6]);
        if (mode == "roc" && argc == 6) return roc(argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: " << argv[0]
              << " mean ROOT ORL_FACES_DIR SHARED_PHOTOS_DIR GROUP_PHOTOS_DIR DESCRIPTOR_PACKAGE_DIR"
                 " | roc ROOT ORL_FACES_DIR SHARED_PHOTOS_DIR GROUP_PHOTOS_DIR\n";
    return 2;
}
