// The public face models through the interpreter on real photos: the detectors' best anchors
// fall on the faces, and the mesh fitted on a face crop puts its eye and mouth points inside
// the face. The faces of reference are those of OpenCV's frontal-face cascade and, on the
// group photo, the green boxes drawn around its faces.
#include "cnn/tflite/interpreter/test_support.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>

using namespace qel::tflite;
using namespace qel::tflite::testing;

namespace {

cv::Mat photo(const std::string& name) { return cv::imread(sharedDir() + "/data/photos/" + name); }

std::vector<cv::Rect> cascadeFaces(const cv::Mat& image) {
    cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
    EXPECT_FALSE(cascade.empty());
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> faces;
    cascade.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(24, 24));
    return faces;
}

// Square outlines of pure green drawn on the photo.
std::vector<cv::Rect> markedFaces(const cv::Mat& image) {
    cv::Mat green;
    cv::inRange(image, cv::Scalar(0, 180, 0), cv::Scalar(100, 255, 100), green);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(green, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> faces;
    for (const auto& contour : contours) {
        const cv::Rect box = cv::boundingRect(contour);
        if (box.width >= 16 && std::abs(box.width - box.height) <= box.width / 4) faces.push_back(box);
    }
    return faces;
}

std::vector<cv::Rect> referenceFaces(const cv::Mat& image) {
    std::vector<cv::Rect> faces = cascadeFaces(image), marked = markedFaces(image);
    faces.insert(faces.end(), marked.begin(), marked.end());
    return faces;
}

// The image's RGB values scaled to [lo, hi] as a size x size float tensor.
void fillInput(LoadedModel& m, const cv::Mat& bgr, int size, float lo, float hi) {
    cv::Mat rgb;
    cv::resize(bgr, rgb, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3, (hi - lo) / 255.0, lo);
    std::vector<float> values(rgb.ptr<float>(), rgb.ptr<float>() + std::size_t(size) * size * 3);
    m.setInput(0, values);
}

// The best-scoring anchor of a short- or long-range face detector: its box center in the
// coordinates of the square image given to it (0..1), and its score.
struct Anchor {
    cv::Point2f center;
    float score;
};

Anchor bestAnchor(LoadedModel& m, int input_size) {
    const std::vector<float> boxes = m.output(0), scores = m.output(1);
    const int first_stride = input_size / 16;
    std::vector<cv::Point2f> anchors;
    for (int grid : {input_size / first_stride, input_size / (2 * first_stride)})
        for (int y = 0; y < grid; ++y)
            for (int x = 0; x < grid; ++x)
                for (int a = 0; a < (grid == 16 ? 2 : 6); ++a) anchors.emplace_back((x + 0.5f) / grid, (y + 0.5f) / grid);
    EXPECT_EQ(anchors.size(), 896u);
    const std::size_t best = std::max_element(scores.begin(), scores.end()) - scores.begin();
    return {{anchors[best].x + boxes[best * 16] / input_size, anchors[best].y + boxes[best * 16 + 1] / input_size},
            1.0f / (1.0f + std::exp(-scores[best]))};
}

// The photo padded to a square at its bottom and right.
cv::Mat squared(const cv::Mat& image) {
    const int side = std::max(image.cols, image.rows);
    cv::Mat square(side, side, image.type(), cv::Scalar::all(0));
    image.copyTo(square(cv::Rect(0, 0, image.cols, image.rows)));
    return square;
}

bool insideAny(const cv::Point2f& p, const std::vector<cv::Rect>& faces) {
    for (const cv::Rect& f : faces)
        if (cv::Rect2f(f).contains(p)) return true;
    return false;
}

Anchor detect(const std::string& file, int size, const cv::Mat& square) {
    LoadedModel m;
    EXPECT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/" + file))) << m.reporter.text;
    if (!m.interpreter) return {};
    fillInput(m, square, size, -1.0f, 1.0f);
    EXPECT_EQ(m.interpreter->Invoke(), kOk);
    Anchor best = bestAnchor(m, size);
    best.center *= float(square.cols);
    return best;
}

TEST(TfliteFacePhotos, DetectorsFindTheFaces) {
    // Whole photos: both detectors on the portrait; the long-range one on the group photo.
    for (const char* name : {"portrait.jpg", "group_photo.jpg"}) {
        const cv::Mat image = photo(name);
        ASSERT_FALSE(image.empty()) << name;
        const std::vector<cv::Rect> faces = referenceFaces(image);
        ASSERT_FALSE(faces.empty()) << name;
        const bool portrait = std::string(name) == "portrait.jpg";
        for (const char* file : {"face_detection_front.tflite", "face_detection_back.tflite"}) {
            const bool front = std::string(file) == "face_detection_front.tflite";
            if (front && !portrait) continue;
            SCOPED_TRACE(std::string(name) + " " + file);
            const Anchor best = detect(file, front ? 128 : 256, squared(image));
            EXPECT_TRUE(insideAny(best.center, faces)) << best.center;
            if (portrait) {
                EXPECT_GT(best.score, 0.75f);
            }
        }
    }
    // The short-range detector on a square four times the size of each marked face.
    const cv::Mat group = photo("group_photo.jpg");
    const std::vector<cv::Rect> marked = markedFaces(group);
    EXPECT_GE(marked.size(), 8u);
    for (const cv::Rect& face : marked) {
        const int side = face.width * 4;
        cv::Mat square(side, side, group.type(), cv::Scalar::all(0));
        const cv::Rect window(face.x + face.width / 2 - side / 2, face.y + face.height / 2 - side / 2, side, side);
        const cv::Rect visible = window & cv::Rect(0, 0, group.cols, group.rows);
        group(visible).copyTo(square(visible - window.tl()));
        const Anchor best = detect("face_detection_front.tflite", 128, square);
        const cv::Rect2f face_in_window(face - window.tl());
        EXPECT_TRUE(face_in_window.contains(best.center)) << face << " best at " << best.center;
        EXPECT_GT(best.score, 0.5f) << face;
    }
}

TEST(TfliteFacePhotos, MeshPointsLandOnTheFace) {
    const cv::Mat image = photo("portrait.jpg");
    const std::vector<cv::Rect> faces = cascadeFaces(image);
    ASSERT_FALSE(faces.empty());
    const cv::Rect face = *std::max_element(faces.begin(), faces.end(), [](auto& a, auto& b) { return a.area() < b.area(); });
    // A square crop around the face with a quarter of its size as margin on every side.
    const int margin = face.width / 4;
    const cv::Rect crop = cv::Rect(face.x - margin, face.y - margin, face.width + 2 * margin, face.height + 2 * margin) &
                          cv::Rect(0, 0, image.cols, image.rows);
    LoadedModel m;
    ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/face_landmark.tflite"))) << m.reporter.text;
    fillInput(m, image(crop), 192, 0.0f, 1.0f);
    ASSERT_EQ(m.interpreter->Invoke(), kOk);
    const std::vector<float> points = m.output(0);
    EXPECT_GT(m.output(1)[0], 0.0f);  // face presence logit
    const cv::Rect2f face_in_crop((face.x - crop.x) * 192.0f / crop.width, (face.y - crop.y) * 192.0f / crop.height,
                                  face.width * 192.0f / crop.width, face.height * 192.0f / crop.height);
    // Eye corners and the lip centres of the mesh.
    for (int index : {33, 133, 362, 263, 13, 14, 61, 291}) {
        const cv::Point2f p(points[index * 3], points[index * 3 + 1]);
        EXPECT_TRUE(face_in_crop.contains(p)) << "point " << index << " at " << p << " outside " << face_in_crop;
    }
    // Eyes above the mouth, left and right the right way round.
    EXPECT_LT(points[33 * 3 + 1], points[13 * 3 + 1]);
    EXPECT_LT(points[33 * 3], points[263 * 3]);
}

}  // namespace
