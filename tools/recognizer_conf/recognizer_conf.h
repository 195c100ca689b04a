#pragma once
// The recognizer configuration files of the methods the engine ships a network for, and the
// faces their ROC tables are measured on: each image of the ORL face database captured by the
// static face at the ORL face box (x 9-82, y 11-100 of the 92 x 112 image) with the mesh
// fitter, the faces of photos found by the default capturer, and both scaled down, through an
// installation tree over a model set.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "raw_sample/raw_sample.h"
#include "recognizer/recognizer.h"

namespace murn::vultex {
class Capturer;
}

namespace qel::tools::recognizer_conf {

// An installation tree in a temporary folder: share/vultex/models is the given model set,
// conf/vultex/ holds files written into it. Removed with the object.
class ModelTree {
public:
    explicit ModelTree(const std::string& models_dir);
    ~ModelTree();
    ModelTree(const ModelTree&) = delete;
    ModelTree& operator=(const ModelTree&) = delete;

    // Writes conf/vultex/<name> and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path root_;
};

// The capturer file of the ORL samples (YAML).
std::string orlCapturerConfig();

struct OrlSample {
    int person;  // 1 to 40
    int image;   // 1 to 10
    murn::vultex::RawSample sample;
};

// The capturer of the ORL samples, made once in a tree: the one face of an ORL-sized image
// (92 x 112), given as an image file or its bytes; throws std::runtime_error when the image
// gives no single face.
class OrlCapturer {
public:
    explicit OrlCapturer(const ModelTree& tree);
    ~OrlCapturer();
    OrlCapturer(const OrlCapturer&) = delete;
    OrlCapturer& operator=(const OrlCapturer&) = delete;

    murn::vultex::RawSample capture(const std::vector<std::uint8_t>& image_file) const;
    murn::vultex::RawSample captureFile(const std::string& path) const;

private:
    std::unique_ptr<murn::vultex::Capturer> capturer_;
};

// One sample per image `first_image` to `last_image` (N.pgm) of people `first` to `last`
// (folders sN), person by person; throws std::runtime_error when an image is missing or gives
// no single face.
std::vector<OrlSample> orlSamples(const ModelTree& tree, const std::string& orl_dir, int first, int last,
                                  int first_image = 1, int last_image = 10);

// The one face the default capturer finds in the image file at `image_path`: `capturer_file`
// (the source tree's conf/common_capturer_uld_mesh.xml) copied into the tree and run there.
// Throws std::runtime_error when the image gives no single face.
murn::vultex::RawSample defaultCapturerSample(const ModelTree& tree, const std::string& capturer_file,
                                              const std::string& image_path);

// Every face the default capturer (`capturer_file` copied into the tree) finds in the image
// file at `image_path`.
std::vector<murn::vultex::RawSample> photoFaces(const ModelTree& tree, const std::string& capturer_file,
                                                const std::string& image_path);

// The part files (paths under the installation root) of a method the engine ships, in part
// order; empty for any other method.
std::vector<std::string> shippedParts(const std::string& impl_name);

// A recognizer of a shipped method over the tree's model set, with a placeholder ROC table.
std::unique_ptr<murn::vultex::Recognizer> placeholderRecognizer(const ModelTree& tree, const std::string& impl_name);

// The squared distances of all pairs of `samples`' templates: of one person, of two.
struct PairDistances {
    std::vector<double> genuine, impostor;
};
PairDistances pairDistances(murn::vultex::Recognizer& recognizer, const std::vector<OrlSample>& samples);

// A face of the measured set: its person (pairs of one person are genuine, of two impostor),
// the face it was scaled from (scaled copies of one face are not paired), the distance of its
// eye centres in pixels, and its sample.
struct MeasuredFace {
    std::string person, source;
    double eye_distance;
    murn::vultex::RawSample sample;
};

// The eye distances (pixels) faces are scaled down to: 32, 24, 16, 12, 8.
const std::vector<double>& scaledEyeDistances();

// `sample`'s face cut with a margin from its image, shrunk by area averaging so that its eyes
// lie `eye_distance` pixels apart, with its landmarks and rectangle moved along.
murn::vultex::RawSample scaledFace(const murn::vultex::RawSample& sample, double eye_distance);

// The faces the ROC tables are measured on: the ORL people s1-s40 of `orl_dir` (the ORL
// capturer), and every face the default capturer (`capturer_file`) finds in each image of
// `photo_paths`, each a person of its own; each face as captured and scaled down to each of
// scaledEyeDistances() below its own (by more than a tenth).
std::vector<MeasuredFace> measuredFaces(const ModelTree& tree, const std::string& capturer_file,
                                        const std::string& orl_dir, const std::vector<std::string>& photo_paths);

// The distance of each pair of `faces`' templates not cut from one face, with whether it is
// genuine and its smaller eye distance.
struct MeasuredPair {
    double distance;
    float eye_distance;
    bool genuine;
};
std::vector<MeasuredPair> measuredPairs(murn::vultex::Recognizer& recognizer, const std::vector<MeasuredFace>& faces);
// The distances of the pairs whose smaller eye distance lies in [low, high).
PairDistances pairsOfEyeDistance(const std::vector<MeasuredPair>& pairs, double low, double high);

// The configuration file (XML) of a shipped method: its parts, `fit_score` 1 and the ROC
// table of `distances` (64 points); its comment says what the pairs are (`measured_on`, after
// "squared distances of the templates of") and names the command that writes it.
std::string methodConfig(const std::string& impl_name, const PairDistances& distances, const std::string& measured_on);

// Faces whose eyes are closer (pixels) are left out of the tables: below it the separation of
// genuine and impostor pairs falls off.
constexpr double kLeastEyeDistance = 16;

// The photos (.jpg) of a folder, sorted.
std::vector<std::string> photosIn(const std::string& dir);

// The configuration file of `impl_name` measured on measuredFaces() of the ORL people of
// `shared_dir`/data/orl-faces and the photos (.jpg) of `shared_dir`/data/photos and
// `group_photos_dir`, on the pairs whose faces both have eyes at least kLeastEyeDistance apart;
// the capturer file is `source_dir`/conf/common_capturer_uld_mesh.xml. With `figures`, prints
// there per range of the smaller eye distance of a pair: the true-accept rate at false-accept
// rates 1e-2, 1e-3, 1e-4 and the equal error rate, then the same for the table's pairs and the
// smallest impostor distance of the table's pairs (below it the table's rates are extrapolated).
std::string generatedConfig(const ModelTree& tree, const std::string& source_dir, const std::string& shared_dir,
                            const std::string& group_photos_dir, const std::string& impl_name, std::FILE* figures);

}  // namespace qel::tools::recognizer_conf
