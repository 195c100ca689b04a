// A public face detector model through the adapter: its best priors must lie on the faces that
// OpenCV's cascade detector finds in the same photo.
#include "inference/onnx_adapter/adapter_onnx.h"

#include "inference/onnx_adapter/onnx_test_models.h"
#include "utils/binaryio/binaryio.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

const std::string kShared = VULTEX_SHARED_DIR;
// The prior count follows from the grids below: 40 * 30 * 3 + 20 * 15 * 2 + 10 * 8 * 2 + 5 * 4 * 3
// = 4420. A change of the input size changes it too.
constexpr int kWidth = 320, kHeight = 240, kPriors = 4420;

// Prior centres of the 320x240 detector in its output order, in input pixels.
std::vector<cv::Point2f> priorCentres() {
    // Each stride belongs to the box count at the same index.
    const int strides[] = {8, 16, 32, 64};
    const int boxes_per_cell[] = {3, 2, 2, 3};
    std::vector<cv::Point2f> centres;
    for (int level = 0; level < 4; ++level) {
        // Rounded up, so a partly covered cell counts: at stride 32 a height of 240 gives 8 rows,
        // not 7. Centres are spread over the image by the cell count and not by the stride, which
        // puts the first of those rows at 0.5 / 8 * 240 = 15.
        const int w = (kWidth + strides[level] - 1) / strides[level];
        const int h = (kHeight + strides[level] - 1) / strides[level];
        // Rows, then columns, then the boxes of a cell: centre i is later paired with score i, so
        // this order must match the model's output. Boxes of one cell share their centre.
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                for (int b = 0; b < boxes_per_cell[level]; ++b)
                    centres.emplace_back((i + 0.5f) / w * kWidth, (j + 0.5f) / h * kHeight);
    }
    return centres;
}

// Returns one face score per prior. The photo is stretched to the model's size without keeping its
// proportions, and its bytes are mapped to about -0.99 to 1.
std::vector<float> faceScores(const qel::cnn::AdapterONNX& detector, const cv::Mat& photo) {
    cv::Mat rgb;
    cv::resize(photo, rgb, {kWidth, kHeight});
    // OpenCV loads photos as BGR, so the channels are swapped before they are split into planes.
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    qel::cnn::Tensor input;
    input.resize({3, kHeight, kWidth});
    // The model takes planar values; at this size the adapter passes them on unchanged.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                input.data()[(c * kHeight + y) * kWidth + x] = (rgb.at<cv::Vec3b>(y, x)[c] - 127.0f) / 128.0f;
    qel::cnn::Tensor output;
    detector.forward(input, output);
    std::vector<float> scores(kPriors);
    for (int i = 0; i < kPriors; ++i) {
        // The output holds two values per prior, the face score second. A sum of one confirms that
        // the pairs are read as probabilities at the right offsets.
        EXPECT_NEAR(output.data()[2 * i] + output.data()[2 * i + 1], 1.0f, 1e-4f);
        scores[i] = output.data()[2 * i + 1];
    }
    return scores;
}

}  // namespace

TEST(AdapterONNXUltraface, BestPriorsLieOnTheFaces) {
    std::ifstream file(kShared + "/models/ultraface/version-RFB-320_without_postprocessing.onnx", std::ios::binary);
    const std::string model{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that cannot be opened also ends here, since reading it yields no bytes.
    ASSERT_FALSE(model.empty());
    std::istringstream record(onnx_test::adapterRecord({3, kHeight, kWidth}, {2, kPriors, 1}, model));
    qel::utils::binaryio::bifstream stream(record);
    const qel::cnn::AdapterONNX detector(stream, {});
    const std::vector<cv::Point2f> centres = priorCentres();
    ASSERT_EQ(centres.size(), std::size_t(kPriors));

    cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
    ASSERT_FALSE(cascade.empty());
    // Every face the cascade finds carries a confident prior; on the single-face portrait, where
    // the cascade misses nothing, every confident prior lies on that face.
    const std::pair<const char*, bool> photos[] = {{"portrait.jpg", true}, {"group_photo.jpg", false}};
    for (const auto& [name, all_faces_known] : photos) {
        const cv::Mat photo = cv::imread(kShared + "/data/photos/" + name);
        ASSERT_FALSE(photo.empty()) << name;
        std::vector<cv::Rect> faces;
        // The cascade works on the photo in its full size, so its rectangles are in photo pixels.
        cascade.detectMultiScale(photo, faces, 1.1, 3, 0, {20, 20});
        ASSERT_FALSE(faces.empty()) << name;

        const std::vector<float> scores = faceScores(detector, photo);
        // Separate factors per axis undo the stretching, so centres can be compared with the
        // cascade's rectangles.
        const float sx = float(photo.cols) / kWidth, sy = float(photo.rows) / kHeight;
        // Widens a face by a quarter of its size on each side, since the two detectors frame faces
        // differently: one at x = 200 with width 100 then covers 175 to 325.
        auto around = [](const cv::Rect& f) {
            return cv::Rect2f(f.x - 0.25f * f.width, f.y - 0.25f * f.height, 1.5f * f.width, 1.5f * f.height);
        };
        std::vector<int> confident_on_face(faces.size(), 0);
        int confident = 0;
        for (int i = 0; i < kPriors; ++i) {
            if (scores[i] < 0.7f) continue;
            ++confident;
            const cv::Point2f centre(centres[i].x * sx, centres[i].y * sy);
            bool on_a_face = false;
            // The increment makes the comparison true, so one statement both counts the prior and
            // marks it. The loop goes on after a hit, because widened faces may overlap and each
            // needs its own count.
            for (std::size_t f = 0; f < faces.size(); ++f)
                if (around(faces[f]).contains(centre)) on_a_face = ++confident_on_face[f] > 0;
            // On the group photo the cascade may miss a face, so a confident prior outside its
            // rectangles is no error there.
            if (all_faces_known) {
                EXPECT_TRUE(on_a_face) << name << " prior " << i << " at " << centre;
            }
        }
        EXPECT_GT(confident, 0) << name;
        for (std::size_t f = 0; f < faces.size(); ++f) EXPECT_GT(confident_on_face[f], 0) << name << " " << faces[f];
    }
}
