// Tracks the faces of a video with an installed libvultex.so, linked through its C header:
// OpenCV reads the frames (and writes the annotated copy), the library's tracking capturer
// follows the faces. Frames are fed at the video's own rate, as a camera would give them.
// Prints one line per frame with each face's track id and box, and writes
// <video>_tracks.avi (Motion JPEG) with the boxes, ids and face outlines into the working
// directory.
// Usage: track INSTALL_PREFIX VIDEO [CAPTURER_FILE]
// CAPTURER_FILE is a name in INSTALL_PREFIX/conf/vultex (default video_capturer_uld_mesh.xml)
// or a path.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "vultex/vultex.h"

namespace {

constexpr int kBgr = 2;
constexpr int kMeshPoints = 470;
// The mesh points around the face, in order.
constexpr int kOutline[] = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377,
                            152, 148, 176, 149, 150, 136, 172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};

// The library's error, printed and freed; true when there was one.
bool failed(void* exception, const std::string& doing) {
    if (!exception) return false;
    std::fprintf(stderr, "%s failed: %s\n", doing.c_str(), VULTEX_FN(apiException_what)(exception));
    VULTEX_FN(apiObject_destructor)(exception);
    return true;
}

// Owns one object of the library.
struct Object {
    void* handle = nullptr;
    Object() = default;
    explicit Object(void* h) : handle(h) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() {
        if (handle) VULTEX_FN(apiObject_destructor)(handle);
    }
};

void keepSamples(void* result, void** samples, uint64_t count) {
    auto* kept = static_cast<std::vector<void*>*>(result);
    kept->assign(samples, samples + count);
}

void keepPoints(void* result, const float* xyz, uint64_t count) {
    static_cast<std::vector<float>*>(result)->assign(xyz, xyz + count);
}

struct Face {
    int32_t id = 0;
    cv::Rect box;
    std::vector<cv::Point> outline;
};

// Reads one sample; false when a query failed.
bool readFace(void* sample, Face& face) {
    void* exception = nullptr;
    face.id = VULTEX_FN(RawSample_getID)(sample, &exception);
    if (failed(exception, "reading the face's id")) return false;
    VULTEX_FN(RawSample_getRectangle)(sample, &face.box.x, &face.box.y, &face.box.width, &face.box.height, &exception);
    if (failed(exception, "reading the face's box")) return false;
    std::vector<float> points;
    VULTEX_FN(RawSample_getLandmarks)(sample, &points, keepPoints, &exception);
    if (failed(exception, "reading the face's landmarks")) return false;
    if (points.size() == 3 * kMeshPoints)
        for (int k : kOutline) face.outline.emplace_back(cvRound(points[3 * k]), cvRound(points[3 * k + 1]));
    return true;
}

// Lines one pixel wide up to 960 pixels of the frame's longer side, three at 1920; the id's
// letters with them.
void draw(cv::Mat& frame, const Face& face) {
    const int unit = std::max(1, (std::max(frame.cols, frame.rows) + 320) / 640);
    const cv::Scalar colour = cv::Scalar(0, 255, 0);
    cv::rectangle(frame, face.box, colour, unit);
    if (!face.outline.empty()) cv::polylines(frame, face.outline, true, cv::Scalar(0, 255, 255), unit, cv::LINE_AA);
    cv::putText(frame, "#" + std::to_string(face.id), face.box.tl() + cv::Point(0, -4 * unit), cv::FONT_HERSHEY_SIMPLEX,
                0.5 * unit, colour, unit, cv::LINE_AA);
}

std::string capturerPath(const std::string& prefix, const std::string& given) {
    if (given.find('/') != std::string::npos) return given;
    return prefix + "/conf/vultex/" + given;
}

// <video's file name without its extension>_tracks.avi
std::string outputName(const std::string& video) {
    const size_t slash = video.rfind('/');
    std::string base = slash == std::string::npos ? video : video.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    return base + "_tracks.avi";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr,
                     "usage: %s INSTALL_PREFIX VIDEO [CAPTURER_FILE]\n"
                     "  CAPTURER_FILE: a name in INSTALL_PREFIX/conf/vultex (default video_capturer_uld_mesh.xml)\n"
                     "                 or a path to a tracking capturer file\n",
                     argv[0]);
        return 2;
    }
    const std::string prefix = argv[1], video_path = argv[2];
    const std::string capturer_file = capturerPath(prefix, argc == 4 ? argv[3] : "video_capturer_uld_mesh.xml");

    cv::VideoCapture video(video_path);
    if (!video.isOpened()) {
        std::fprintf(stderr, "cannot read %s\n", video_path.c_str());
        return 1;
    }
    double fps = video.get(cv::CAP_PROP_FPS);
    if (!(fps > 0 && fps < 1000)) fps = 30;

    void* exception = nullptr;
    Object service(VULTEX_FN(VultexService_constructor2)((prefix + "/conf/vultex").c_str(), nullptr, nullptr, &exception));
    if (failed(exception, "service creation")) return 1;
    Object capturer(
        VULTEX_FN(VultexService_createCapturerE)(service.handle, capturer_file.c_str(), 0, nullptr, nullptr, &exception));
    if (failed(exception, "capturer creation")) return 1;

    const std::string output_name = outputName(video_path);
    cv::VideoWriter output;
    cv::Mat frame;
    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; video.read(frame); ++frames) {
        // A camera gives the frames at their rate: wait when ahead of it.
        std::this_thread::sleep_until(start + std::chrono::duration<double>(frames / fps));
        if (!frame.isContinuous()) frame = frame.clone();
        std::vector<void*> samples;
        VULTEX_FN(Capturer_capture_raw_image)(capturer.handle, frame.data, frame.cols, frame.rows, kBgr, &samples,
                                              keepSamples, &exception);
        if (failed(exception, "capture of frame " + std::to_string(frames))) return 1;
        std::vector<Object> owned(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) owned[i].handle = samples[i];

        std::string line = "frame " + std::to_string(frames) + ": " + std::to_string(samples.size()) + " faces";
        for (const Object& sample : owned) {
            Face face;
            if (!readFace(sample.handle, face)) return 1;
            line += "; #" + std::to_string(face.id) + " " + std::to_string(face.box.x) + "," +
                    std::to_string(face.box.y) + " " + std::to_string(face.box.width) + "x" +
                    std::to_string(face.box.height);
            draw(frame, face);
        }
        std::printf("%s\n", line.c_str());
        if (!output.isOpened() &&
            !output.open(output_name, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, frame.size())) {
            std::fprintf(stderr, "cannot write %s\n", output_name.c_str());
            return 1;
        }
        output.write(frame);
    }
    std::printf("wrote %s (%d frames)\n", output_name.c_str(), frames);
    return 0;
}
