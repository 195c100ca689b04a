// Faces turned in the image plane keep their "method6" templates: the portrait through the
// default capturer and ORL faces through the ORL capturer, turned by up to 45 degrees, stay
// within the installed table's distance at a false-accept rate of 1e-3 of their upright copies
// (at 45 degrees, all ORL faces but one).
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capturer/turned_faces.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/captured_samples.h"

using namespace murn::vultex;
using capturer_test::turnedCopy;
using capturer_test::turnedOnCanvas;
namespace rc = qel::tools::recognizer_conf;

namespace {

// An unreadable file gives an empty string; the mistake then shows up when the recognizer is
// created from it.
std::string confText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The extension picks OpenCV's encoder. Both formats used below, ".png" and ".pgm", are lossless,
// so the capturers see exactly the turned pixels. The bytes are returned as a string because that
// is what the tree writes.
std::string encodedImage(const cv::Mat& image, const char* extension) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(extension, image, bytes);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(FaceRollTemplatesPhotos, TurnedFacesStayWithinTheThresholdOfTheirUprightCopies) {
    const rc::ModelTree tree(test_support::modelsDirectory());
    const std::string conf =
        tree.write("method6.xml", confText(std::string(VULTEX_SOURCE_DIR) + "/conf/method6_recognizer.xml"));
    const auto recognizer = createRecognizer(conf.c_str(), 0, nullptr, nullptr, kProcessingFlag | kMatchingFlag, 0);
    double threshold = 0, far = 0, frr = 0, score = 0;
    void* exception = nullptr;
    // Asks the installed table for the distance that belongs to a false-accept rate of 1e-3. Every
    // check below uses this value, so a regenerated table moves the limit with it.
    recognizer->getROCCurvePointByFAR(1e-3, &threshold, &far, &frr, &score, &exception);
    ASSERT_EQ(exception, nullptr);
    // The helper returns a value, so it can't use GoogleTest's ASSERT macros, which need a void
    // function. An error is recorded and the template is returned anyway.
    auto templateOf = [&](const RawSample& sample) {
        void* error = nullptr;
        std::unique_ptr<Template> t(recognizer->processing(&sample, &error));
        EXPECT_EQ(error, nullptr);
        return t;
    };
    auto distance = [&](const Template& a, const Template& b) {
        double d = 0, f = 0, r = 0, s = 0;
        void* error = nullptr;
        recognizer->verifyMatch(&a, &b, &d, &f, &r, &s, &error);
        EXPECT_EQ(error, nullptr);
        return d;
    };

    const std::string capturer_file = std::string(VULTEX_SOURCE_DIR) + "/conf/common_capturer_uld_mesh.xml";
    const cv::Mat portrait = cv::imread(test_support::sharedDirectory() + "/data/photos/portrait.jpg");
    ASSERT_FALSE(portrait.empty());
    // Each call writes to the same file name, so the sample has to be captured before the next
    // angle is written. Running the angles in parallel would break this.
    auto portraitAt = [&](double degrees) {
        const std::string path = tree.write("turned_portrait.png", encodedImage(turnedCopy(portrait, degrees).image, ".png"));
        return templateOf(rc::defaultCapturerSample(tree, capturer_file, path));
    };
    const rc::OrlCapturer orl(tree);
    std::vector<cv::Mat> faces;
    for (int person = 1; person <= 40; ++person) {
        faces.push_back(cv::imread(test_support::orlImage(person, 1), cv::IMREAD_GRAYSCALE));
        ASSERT_FALSE(faces.back().empty());
    }
    auto orlAt = [&](std::size_t i, double degrees) {
        // The canvas keeps the size of the original face image, so turning cuts off its corners
        // instead of enlarging the picture.
        const std::string file = encodedImage(turnedOnCanvas(faces[i], degrees, faces[i].size()).image, ".pgm");
        return templateOf(orl.capture({file.begin(), file.end()}));
    };

    // The upright copies take the same path with 0 degrees, including the encoding and the
    // capturer. What remains between two templates is then the effect of the turn.
    const auto portrait_upright = portraitAt(0);
    std::vector<std::unique_ptr<Template>> orl_upright;
    for (std::size_t i = 0; i < faces.size(); ++i) orl_upright.push_back(orlAt(i, 0));
    for (const double degrees : {10.0, 20.0, 30.0, 40.0, 45.0}) {
        const double to_portrait = distance(*portrait_upright, *portraitAt(degrees));
        double worst = 0;
        int beyond = 0;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const double d = distance(*orl_upright[i], *orlAt(i, degrees));
            worst = std::max(worst, d);
            // Adds 1 for each distance strictly above the threshold. A distance equal to it counts
            // as within, in line with the portrait's check below.
            beyond += d > threshold;
        }
        std::printf("turned %.0f degrees: portrait %.4f, ORL worst %.4f, %d of %zu beyond the threshold at FAR 1e-3 "
                    "(%.4f)\n",
                    degrees, to_portrait, worst, beyond, faces.size(), threshold);
        EXPECT_LE(to_portrait, threshold) << degrees;
        // Turned on its own small canvas, an ORL face loses its corners at 45 degrees.
        EXPECT_LE(beyond, degrees <= 40 ? 0 : 1) << degrees;
    }
}
