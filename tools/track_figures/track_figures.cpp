// Measures the installed tracking capturer against detection on every frame, through the C
// interface of an installed libvultex.so. The faces of a frame are those that the installed ULD
// capturer (common_capturer_uld_mesh.xml, with the tracking file's detection keys) finds on it,
// running every network of the detector whatever networks the tracking file chooses; the
// tracking capturer then gets the frames at the clip's rate, as from a camera. On the made clip
// the reported faces are also compared with the hand-marked faces of its photos
// (tests/detector/photo_faces.h): a reported face that matches none is a false face.
// Usage:
//   track_figures PREFIX SHARED_DIR DEMO_DIR [options]   the made clip (tests/support/made_clip.h)
//   track_figures PREFIX --video FILE [--cuts K,K,...] [options]
//   track_figures --write-clip SHARED_DIR DEMO_DIR OUT.avi
// Options: --check (exit status 1 when a figure misses its bound), --set KEY=VALUE (overrides of
// the tracking file), --detections FILE (the detections of every frame, kept between runs on one
// video), --misses (lists the detected faces not reported, with the reported ones of those frames),
// --own-detection (the faces of a frame are those that the tracking file's own detection keys find).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "support/made_clip_faces.h"
#include "vultex/vultex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBgr = 2;

struct Face {
    int id = -1;
    cv::Rect box;
    float visibility = 0;  // the fitter's face score
    double size() const { return std::sqrt(double(box.width) * box.height); }
    cv::Point2d centre() const { return {box.x + box.width / 2.0, box.y + box.height / 2.0}; }
};

// Two boxes of one face: centres closer than half the larger size, sizes within a factor of 2.
bool sameFace(const Face& a, const Face& b) {
    const double large = std::max(a.size(), b.size()), small = std::min(a.size(), b.size());
    return small > 0.5 * large && cv::norm(a.centre() - b.centre()) < 0.5 * large;
}

[[noreturn]] void fail(void* exception, const std::string& doing) {
    std::fprintf(stderr, "%s failed: %s\n", doing.c_str(), VULTEX_FN(apiException_what)(exception));
    VULTEX_FN(apiObject_destructor)(exception);
    std::exit(2);
}

void keepSamples(void* result, void** samples, uint64_t count) {
    static_cast<std::vector<void*>*>(result)->assign(samples, samples + count);
}

class Capturer {
public:
    Capturer(void* service, const std::string& file, const std::vector<std::string>& keys,
             const std::vector<double>& values) {
        std::vector<const char*> names;
        for (const std::string& key : keys) names.push_back(key.c_str());
        void* exception = nullptr;
        handle_ = VULTEX_FN(VultexService_createCapturerE)(service, file.c_str(), int32_t(names.size()), names.data(),
                                                           values.data(), &exception);
        if (exception) fail(exception, "creating the capturer of " + file);
    }
    ~Capturer() { VULTEX_FN(apiObject_destructor)(handle_); }
    Capturer(const Capturer&) = delete;
    Capturer& operator=(const Capturer&) = delete;

    // The faces of one frame, and the seconds the call took.
    std::vector<Face> capture(const cv::Mat& bgr, double& seconds) {
        std::vector<void*> samples;
        void* exception = nullptr;
        const auto start = Clock::now();
        VULTEX_FN(Capturer_capture_raw_image)(handle_, bgr.data, bgr.cols, bgr.rows, kBgr, &samples, keepSamples,
                                              &exception);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (exception) fail(exception, "capture");
        std::vector<Face> faces;
        for (void* sample : samples) {
            Face face;
            face.id = VULTEX_FN(RawSample_getID)(sample, &exception);
            if (!exception)
                VULTEX_FN(RawSample_getRectangle)(sample, &face.box.x, &face.box.y, &face.box.width,
                                                  &face.box.height, &exception);
            if (!exception) face.visibility = VULTEX_FN(RawSample_getFaceVisibilityScore)(sample, &exception);
            VULTEX_FN(apiObject_destructor)(sample);
            if (exception) fail(exception, "reading a sample");
            faces.push_back(face);
        }
        return faces;
    }

private:
    void* handle_ = nullptr;
};

// Pairs each reported face with at most one detected face, nearest centres first; returns, per
// detected face, the index of its reported face or -1.
std::vector<int> match(const std::vector<Face>& detected, const std::vector<Face>& reported) {
    std::vector<std::pair<double, std::pair<int, int>>> pairs;
    for (size_t d = 0; d < detected.size(); ++d)
        for (size_t r = 0; r < reported.size(); ++r)
            if (sameFace(detected[d], reported[r]))
                pairs.push_back({cv::norm(detected[d].centre() - reported[r].centre()), {int(d), int(r)}});
    std::sort(pairs.begin(), pairs.end());
    std::vector<int> of_detected(detected.size(), -1);
    std::vector<bool> used(reported.size(), false);
    for (const auto& [distance, pair] : pairs)
        if (of_detected[pair.first] < 0 && !used[pair.second]) {
            of_detected[pair.first] = pair.second;
            used[pair.second] = true;
        }
    return of_detected;
}

// Whether `face`, detected on frame k, was detected on frame `first` (or the one after it) and on
// the frames between, two frames without it allowed (detection misses a face now and then).
bool inViewSince(const std::vector<std::vector<Face>>& detected, int first, int k, Face face) {
    int missing = 0;
    for (int j = k - 1; j >= first; --j) {
        const auto earlier = std::find_if(detected[j].begin(), detected[j].end(),
                                          [&](const Face& d) { return sameFace(d, face); });
        if (earlier != detected[j].end()) {
            face = *earlier;
            if (j <= first + 1) return true;
        } else if (++missing > 2) {
            return false;
        }
    }
    return k <= first + 1;
}

struct Source {
    std::vector<cv::Mat> frames;
    std::vector<int> shot_starts;  // first frame of every shot, 0 first
    double fps = 30;
    // The hand-marked faces of every frame, in frame pixels (the made clip only).
    std::vector<std::vector<cv::Rect>> marked;
};

Source madeClip(const std::string& shared, const std::string& demo) {
    const vultex_test::MadeClip clip(shared, demo);
    Source source;
    source.fps = vultex_test::MadeClip::kFps;
    for (int k = 0; k < clip.frames(); ++k) {
        source.frames.push_back(clip.frame(k));
        source.marked.push_back(vultex_test::markedFaces(clip, k));
    }
    for (int s = 0; s < clip.shots(); ++s) source.shot_starts.push_back(clip.shotStart(s));
    return source;
}

Source videoFile(const std::string& path, const std::string& cuts) {
    Source source;
    cv::VideoCapture video(path);
    if (!video.isOpened()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const double fps = video.get(cv::CAP_PROP_FPS);
    if (fps > 0 && fps < 1000) source.fps = fps;
    for (cv::Mat frame; video.read(frame);) source.frames.push_back(frame.clone());
    source.shot_starts.push_back(0);
    for (size_t at = 0; at < cuts.size();) {
        const size_t comma = std::min(cuts.find(',', at), cuts.size());
        source.shot_starts.push_back(std::stoi(cuts.substr(at, comma - at)));
        at = comma + 1;
    }
    return source;
}

int writeClip(const std::string& shared, const std::string& demo, const std::string& out) {
    const vultex_test::MadeClip clip(shared, demo);
    cv::VideoWriter writer(out, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), vultex_test::MadeClip::kFps,
                           {vultex_test::MadeClip::kWidth, vultex_test::MadeClip::kHeight});
    if (!writer.isOpened()) {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return 2;
    }
    for (int k = 0; k < clip.frames(); ++k) writer.write(clip.frame(k));
    std::printf("wrote %s (%d frames, %d shots)\n", out.c_str(), clip.frames(), clip.shots());
    return 0;
}

// The tracking file's detection keys, as overrides of the detection capturer. Unless `own`, the
// ULD detector runs all six of its networks: the smallest face size runs all three engines, and
// the masked-face network of each runs with the gate of the plain one.
void detectionKeys(const std::string& tracking_file, bool own, std::vector<std::string>& keys,
                   std::vector<double>& values) {
    constexpr double kEveryEngineMinSize = 20;  // pixels; at most 60 runs every engine
    cv::FileStorage storage(tracking_file, cv::FileStorage::READ);
    for (const char* key : {"min_size", "score_threshold", "coarse_score_threshold", "mask_score_threshold",
                            "nms_iou_threshold", "use_old_type_nms", "num_threads"}) {
        const std::string name = key;
        const char* from = !own && name == "mask_score_threshold" ? "score_threshold" : key;
        if (!storage[from].isReal() && !storage[from].isInt()) continue;
        keys.push_back(name);
        values.push_back(!own && name == "min_size" ? kEveryEngineMinSize : double(storage[from]));
    }
}

// Detections of every frame, kept in a text file between runs (one line per frame: count, then
// x y width height score of each face).
bool readDetections(const std::string& path, int frames, std::vector<std::vector<Face>>& detected,
                    double& seconds) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    int count = 0;
    bool ok = std::fscanf(file, "%d %lf", &count, &seconds) == 2 && count == frames;
    for (int k = 0; ok && k < frames; ++k) {
        int n = 0;
        ok = std::fscanf(file, "%d", &n) == 1 && n >= 0 && n < 10000;
        for (int i = 0; ok && i < n; ++i) {
            Face face;
            ok = std::fscanf(file, "%d %d %d %d %f", &face.box.x, &face.box.y, &face.box.width, &face.box.height,
                             &face.visibility) == 5;
            detected[k].push_back(face);
        }
    }
    std::fclose(file);
    return ok;
}

void writeDetections(const std::string& path, const std::vector<std::vector<Face>>& detected, double seconds) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return;
    std::fprintf(file, "%d %.6f\n", int(detected.size()), seconds);
    for (const std::vector<Face>& faces : detected) {
        std::fprintf(file, "%d", int(faces.size()));
        for (const Face& f : faces)
            std::fprintf(file, " %d %d %d %d %.4f", f.box.x, f.box.y, f.box.width, f.box.height, f.visibility);
        std::fprintf(file, "\n");
    }
    std::fclose(file);
}

// Quantiles of the fitter's face score on detected faces, by face size.
void printScores(const std::vector<std::vector<Face>>& detected) {
    const int bounds[] = {0, 30, 40, 60, 100, 100000};
    for (int b = 0; b + 1 < 6; ++b) {
        std::vector<float> scores;
        for (const std::vector<Face>& faces : detected)
            for (const Face& f : faces)
                if (f.box.height >= bounds[b] && f.box.height < bounds[b + 1]) scores.push_back(f.visibility);
        if (scores.empty()) continue;
        std::sort(scores.begin(), scores.end());
        const auto at = [&](double q) { return scores[size_t(q * (scores.size() - 1))]; };
        std::printf("face score of detected faces %d to %d px high (%zu): 5 %% %.3f, 10 %% %.3f, median %.3f\n",
                    bounds[b], bounds[b + 1], scores.size(), at(0.05), at(0.1), at(0.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::vector<std::string> keys;  // overrides of the tracking file
    std::vector<double> values;
    std::string cache, cuts, video;
    bool check = false, list_misses = false, own_detection = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--check") {
            check = true;
        } else if (arg == "--misses") {
            list_misses = true;
        } else if (arg == "--own-detection") {
            own_detection = true;
        } else if (arg == "--set" && has_value) {
            const std::string setting = argv[++i];
            const size_t eq = setting.find('=');
            if (eq == std::string::npos) return std::fprintf(stderr, "--set KEY=VALUE\n"), 2;
            keys.push_back(setting.substr(0, eq));
            values.push_back(std::stod(setting.substr(eq + 1)));
        } else if (arg == "--detections" && has_value) {
            cache = argv[++i];
        } else if (arg == "--cuts" && has_value) {
            cuts = argv[++i];
        } else if (arg == "--video" && has_value) {
            video = argv[++i];
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() == 4 && args[0] == "--write-clip") return writeClip(args[1], args[2], args[3]);
    Source source;
    if (args.size() == 3 && video.empty()) {
        source = madeClip(args[1], args[2]);
    } else if (args.size() == 1 && !video.empty()) {
        source = videoFile(video, cuts);
    } else {
        std::fprintf(stderr,
                     "usage: %s PREFIX SHARED_DIR DEMO_DIR [options]\n"
                     "       %s PREFIX --video FILE [--cuts K,K,...] [options]\n"
                     "       %s --write-clip SHARED_DIR DEMO_DIR OUT.avi\n"
                     "options: --check (exit status 1 when a bound is missed), --set KEY=VALUE (an override of\n"
                     "         the tracking file, repeatable), --detections FILE (detections kept between runs\n"
                     "         on one video), --misses (lists the detected faces not reported), --own-detection\n"
                     "         (the faces of a frame are those the tracking file's detection keys find; by\n"
                     "         default the detector runs every network)\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    const std::string prefix = args[0];
    const std::string tracking_file = prefix + "/conf/vultex/video_capturer_uld_mesh.xml";
    const int frames = int(source.frames.size());
    if (frames == 0) return 2;

    void* exception = nullptr;
    void* service = VULTEX_FN(VultexService_constructor2)((prefix + "/conf/vultex").c_str(), nullptr, nullptr, &exception);
    if (exception) fail(exception, "service creation");

    // Detection on every frame.
    std::vector<std::vector<Face>> detected(frames);
    double detection_seconds = 0;
    if (cache.empty() || !readDetections(cache, frames, detected, detection_seconds)) {
        detected.assign(frames, {});
        std::vector<std::string> detection_keys;
        std::vector<double> detection_values;
        detectionKeys(tracking_file, own_detection, detection_keys, detection_values);
        Capturer detector(service, prefix + "/conf/vultex/common_capturer_uld_mesh.xml", detection_keys,
                          detection_values);
        for (int k = 0; k < frames; ++k) {
            double seconds = 0;
            detected[k] = detector.capture(source.frames[k], seconds);
            detection_seconds += seconds;
        }
        if (!cache.empty()) writeDetections(cache, detected, detection_seconds);
    }
    printScores(detected);

    // Tracking, frames at the recorded rate.
    std::vector<std::vector<Face>> reported(frames);
    double tracking_seconds = 0;
    {
        Capturer tracker(service, tracking_file, keys, values);
        const auto start = Clock::now();
        for (int k = 0; k < frames; ++k) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(k / source.fps));
            double seconds = 0;
            reported[k] = tracker.capture(source.frames[k], seconds);
            tracking_seconds += seconds;
        }
    }
    VULTEX_FN(apiObject_destructor)(service);

    // Reported faces against the hand-marked ones (whole boxes, also where the frame cuts them):
    // the share of marked faces at least half in view that are reported, and the false faces,
    // reported faces that match no marked face.
    const cv::Rect view(0, 0, source.frames[0].cols, source.frames[0].rows);
    const bool marked = !source.marked.empty();
    long marked_count = 0, marked_reported = 0, false_faces = 0;
    for (int k = 0; k < frames && marked; ++k) {
        for (const cv::Rect& m : source.marked[k]) {
            if (2 * (m & view).area() < m.area()) continue;
            ++marked_count;
            marked_reported += std::any_of(reported[k].begin(), reported[k].end(),
                                           [&](const Face& r) { return vultex_test::onMarkedFace(m, r.box); });
        }
        for (const Face& face : reported[k])
            if (std::none_of(source.marked[k].begin(), source.marked[k].end(),
                             [&](const cv::Rect& m) { return vultex_test::onMarkedFace(m, face.box); })) {
                ++false_faces;
                std::printf("false face on frame %d: #%d %d,%d %dx%d (face score %.3f)\n", k, face.id, face.box.x,
                            face.box.y, face.box.width, face.box.height, face.visibility);
            }
    }

    // Faces partly out of the frame are compared where they are seen.
    for (auto* faces_of : {&detected, &reported})
        for (std::vector<Face>& faces : *faces_of)
            for (Face& face : faces) face.box &= view;

    std::vector<int> shot_of(frames, 0);
    for (size_t s = 0; s < source.shot_starts.size(); ++s)
        for (int k = source.shot_starts[s]; k < frames; ++k) shot_of[k] = int(s);

    // Reported faces among the detected ones; without marked faces, false faces are reported faces
    // that match no detected face within 5 frames of the same shot (detection misses a face now
    // and then).
    long detected_count = 0, matched = 0, settled_count = 0, settled_matched = 0;
    for (int k = 0; k < frames; ++k) {
        const std::vector<int> pairs = match(detected[k], reported[k]);
        detected_count += long(detected[k].size());
        const long found = std::count_if(pairs.begin(), pairs.end(), [](int r) { return r >= 0; });
        matched += found;
        const int in_shot = k - source.shot_starts[shot_of[k]];  // frames since the shot's start
        if (in_shot >= 10) {
            settled_count += long(detected[k].size());
            settled_matched += found;
        }
        if (list_misses && found < long(pairs.size()))
            for (const Face& r : reported[k])
                std::printf("reported on frame %d (%d of its shot): #%d %d,%d %dx%d\n", k, in_shot + 1, r.id, r.box.x,
                            r.box.y, r.box.width, r.box.height);
        for (size_t d = 0; d < pairs.size() && list_misses; ++d)
            if (pairs[d] < 0)
                std::printf("missed on frame %d (%d of its shot): %d,%d %dx%d (face score %.3f)\n", k, in_shot + 1,
                            detected[k][d].box.x, detected[k][d].box.y, detected[k][d].box.width,
                            detected[k][d].box.height, detected[k][d].visibility);
        for (const Face& face : reported[k]) {
            if (marked) break;
            bool seen = false;
            for (int j = std::max(0, k - 5); j <= std::min(frames - 1, k + 5) && !seen; ++j)
                if (shot_of[j] == shot_of[k])
                    seen = std::any_of(detected[j].begin(), detected[j].end(),
                                       [&](const Face& d) { return sameFace(d, face); });
            if (!seen) {
                ++false_faces;
                std::printf("false face on frame %d: #%d %d,%d %dx%d\n", k, face.id, face.box.x, face.box.y,
                            face.box.width, face.box.height);
            }
        }
    }

    // After a cut: the first frame of the shot from which on every detected face of at least 40 px
    // that was in view at the cut is reported, up to the shot's 10th frame. A face that a pan
    // brings into view later is not one of them.
    int worst_delay = 0, late_faces = 0;
    for (size_t s = 1; s < source.shot_starts.size(); ++s) {
        const int cut = source.shot_starts[s];
        const int end = s + 1 < source.shot_starts.size() ? source.shot_starts[s + 1] : frames;
        int delay = 0;
        for (int k = cut; k < std::min(end, cut + 10); ++k) {
            const std::vector<int> pairs = match(detected[k], reported[k]);
            for (size_t d = 0; d < pairs.size(); ++d) {
                if (detected[k][d].box.height < 40 || pairs[d] >= 0 || !inViewSince(detected, cut, k, detected[k][d]))
                    continue;
                delay = k - cut + 1;
                if (k == cut + 9) ++late_faces;
            }
        }
        std::printf("cut at frame %d: all faces of 40 px reported from frame %d of the shot on\n", cut, delay);
        worst_delay = std::max(worst_delay, delay);
    }

    // Ids: a face reported on consecutive frames of a shot keeps its id; no id lives in two shots.
    // A face that the frame's edge cuts (detected there on either frame) is counted apart: the
    // tracker drops a face once its fitted centre leaves the frame, while detection may still find
    // the part in view.
    const auto cutByEdge = [&](int k, const Face& reported_face) {
        return std::any_of(detected[k].begin(), detected[k].end(), [&](const Face& d) {
            return sameFace(d, reported_face) &&
                   (d.box.x == 0 || d.box.y == 0 || d.box.br().x == view.width || d.box.br().y == view.height);
        });
    };
    int id_changes = 0, ids_across_cuts = 0, edge_id_changes = 0;
    std::map<int, std::set<int>> shots_of_id;
    for (int k = 0; k < frames; ++k) {
        for (const Face& face : reported[k]) shots_of_id[face.id].insert(shot_of[k]);
        if (k == 0 || shot_of[k] != shot_of[k - 1]) continue;
        const std::vector<int> pairs = match(reported[k - 1], reported[k]);
        for (size_t r = 0; r < pairs.size(); ++r) {
            if (pairs[r] < 0 || reported[k][pairs[r]].id == reported[k - 1][r].id) continue;
            const bool at_edge = cutByEdge(k - 1, reported[k - 1][r]) || cutByEdge(k, reported[k][pairs[r]]);
            ++(at_edge ? edge_id_changes : id_changes);
            std::printf("id change on frame %d: #%d to #%d%s\n", k, reported[k - 1][r].id, reported[k][pairs[r]].id,
                        at_edge ? " (a face the frame's edge cuts)" : "");
        }
    }
    for (const auto& [id, shots] : shots_of_id)
        if (shots.size() > 1) {
            ++ids_across_cuts;
            std::printf("id #%d in shots", id);
            for (int s : shots) std::printf(" %d", s);
            std::printf("\n");
        }

    const double recall = detected_count ? double(matched) / detected_count : 1.0;
    const double false_per_100 = 100.0 * false_faces / frames;
    const double cost = tracking_seconds / detection_seconds;
    std::printf("frames: %d, shots: %zu, detected faces: %ld, reported among them: %ld (%.1f %%)\n", frames,
                source.shot_starts.size(), detected_count, matched, 100 * recall);
    std::printf("from the 10th frame of a shot on: %ld of %ld (%.1f %%)\n", settled_matched, settled_count,
                settled_count ? 100.0 * settled_matched / settled_count : 100.0);
    std::printf("detection on every frame: %.1f ms a frame; tracking capture: %.1f ms a frame (%.2f x)\n",
                1000 * detection_seconds / frames, 1000 * tracking_seconds / frames, cost);
    std::printf("after cuts: worst delay %d frames, faces of 40 px not reported on the 10th frame: %d\n", worst_delay,
                late_faces);
    std::printf("id changes within shots: %d (and %d of faces the frame's edge cuts), ids in more than one shot: %d\n",
                id_changes, edge_id_changes, ids_across_cuts);
    if (marked)
        std::printf("hand-marked faces at least half in view: %ld, reported: %ld (%.1f %%)\n", marked_count,
                    marked_reported, marked_count ? 100.0 * marked_reported / marked_count : 100.0);
    std::printf("false faces%s: %ld (%.2f per 100 frames)\n", marked ? " (no hand-marked face there)" : "",
                false_faces, false_per_100);
    const bool held = recall >= 0.9 && worst_delay <= 9 && late_faces == 0 && id_changes == 0 &&
                      ids_across_cuts == 0 && false_per_100 <= 1.0 && cost <= 0.3;
    std::printf("%s\n", held ? "all bounds hold" : "a bound is missed");
    return check && !held ? 1 : 0;
}
