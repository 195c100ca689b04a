#pragma once
// The recognizer configuration files of the methods the engine ships a network for, and the
// ORL samples their ROC tables are measured on: each image of the ORL face database captured
// by the static face at the ORL face box (x 9-82, y 11-100 of the 92 x 112 image) with the
// mesh fitter, through an installation tree over a model set.
#include <cstdint>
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

// The configuration file (XML) of a shipped method: its parts, `fit_score` 1 and the ROC
// table of `distances` (64 points); its comment names the command that writes it.
std::string methodConfig(const std::string& impl_name, const PairDistances& distances);

}  // namespace qel::tools::recognizer_conf
