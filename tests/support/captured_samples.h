#pragma once
// Samples of the shared photos as the capturers make them, in an installation tree over the
// build tree's model set: the portrait through the default capturer, ORL faces (and changed
// copies of them) through the ORL capturer (the static face at the ORL face box, the mesh
// fitter). Made while the build tree's key table is in force.
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "recognizer_conf/recognizer_conf.h"

namespace test_support {

inline std::string sharedDirectory() {
    const char* shared = std::getenv("VULTEX_SHARED_DIR");
    return shared ? shared : VULTEX_SHARED_DIR;
}

inline std::string modelsDirectory() { return std::string(VULTEX_BINARY_DIR) + "/share/vultex/models"; }

inline murn::vultex::RawSample portraitByTheDefaultCapturer(const qel::tools::recognizer_conf::ModelTree& tree) {
    return qel::tools::recognizer_conf::defaultCapturerSample(
        tree, std::string(VULTEX_SOURCE_DIR) + "/conf/common_capturer_uld_mesh.xml",
        sharedDirectory() + "/data/photos/portrait.jpg");
}

// ORL photo `photo` (1 to 10) of person `person` (1 to 40).
inline std::string orlImage(int person, int photo) {
    return sharedDirectory() + "/data/orl-faces/s" + std::to_string(person) + "/" + std::to_string(photo) + ".pgm";
}

class CapturedSamples {
public:
    CapturedSamples() : tree_(modelsDirectory()), orl_(tree_) {}
    murn::vultex::RawSample portrait() const { return portraitByTheDefaultCapturer(tree_); }
    murn::vultex::RawSample orl(int person, int photo) const { return orl_.captureFile(orlImage(person, photo)); }
    // An ORL-sized gray image of one face.
    murn::vultex::RawSample orl(const cv::Mat& gray) const {
        std::vector<std::uint8_t> file;
        cv::imencode(".pgm", gray, file);
        return orl_.capture(file);
    }

private:
    qel::tools::recognizer_conf::ModelTree tree_;
    qel::tools::recognizer_conf::OrlCapturer orl_;
};

}  // namespace test_support
