// vultex_face_quality_model [--lambda L] MODELS_DIR CAPTURER_FILE OUT_FILE PHOTO...
// Writes the face-quality model (face_quality_file.h) of every face the capturer of
// CAPTURER_FILE (the source tree's conf/common_capturer_uld_mesh.xml, 470-point sets) finds in
// the photos, run over the model set in MODELS_DIR; prints the faces found per photo. L is the
// variance added to each cell's covariance (kFaceQualityLambda when not given).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "model_set/face_quality_file.h"
#include "recognizer_conf/recognizer_conf.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    double lambda = qel::tools::model_set::kFaceQualityLambda;
    if (args.size() >= 2 && args[0] == "--lambda") {
        lambda = std::atof(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 4) {
        std::cerr << "usage: " << argv[0] << " [--lambda L] MODELS_DIR CAPTURER_FILE OUT_FILE PHOTO...\n";
        return 2;
    }
    namespace rc = qel::tools::recognizer_conf;
    try {
        const rc::ModelTree tree(args[0]);
        std::vector<qel::tools::model_set::QualityFace> faces;
        for (std::size_t i = 3; i < args.size(); ++i) {
            const std::vector<murn::vultex::RawSample> found = rc::photoFaces(tree, args[1], args[i]);
            std::printf("%zu faces in %s\n", found.size(), args[i].c_str());
            for (const auto& sample : found) faces.push_back({sample.image(), sample.keypoints()});
        }
        qel::tools::model_set::writeFaceQualityModel(faces, args[2], lambda);
        std::printf("wrote %s from %zu faces (lambda %g)\n", args[2].c_str(), faces.size(), lambda);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
