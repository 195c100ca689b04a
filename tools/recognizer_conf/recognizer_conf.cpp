/*
 * Measures how well a shipped method separates people and writes the result as its configuration.
 * A temporary installation tree gives the engine its model set and config files; capturers made
 * there turn images into samples, and larger faces are also copied at smaller eye distances. A
 * recognizer with a placeholder table makes one template per face, and its distance function
 * compares them pairwise. The distances, split into genuine and impostor, become the ROC table of
 * the XML text, while generatedConfig() runs these stages in order and can print figures on the
 * way.
 */
#include "recognizer_conf/recognizer_conf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <iterator>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "api_base/frame.h"
#include "capturer/capturer.h"
#include "capturer/capturer_factory.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "roc_table/roc_table.h"

namespace qel::tools::recognizer_conf {
namespace {

using murn::vultex::RawSample;

// Throws when the file cannot be opened; an empty file gives an empty vector.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The callback capture() hands its samples to: `result` is the vector the caller passed along,
// which takes ownership of each sample. The cast goes through apiObject because dynamic_cast
// cannot start from a void pointer.
void collect(void* result, void** samples, std::uint64_t count) {
    auto& out = *static_cast<std::vector<std::unique_ptr<RawSample>>*>(result);
    for (std::uint64_t i = 0; i < count; ++i)
        out.emplace_back(dynamic_cast<RawSample*>(static_cast<murn::vultex::apiObject*>(samples[i])));
}

// No face and several faces are both errors. The sample is returned as a copy, since the captured
// ones are deleted with `found`.
RawSample onlyFace(murn::vultex::Capturer& capturer, const std::vector<std::uint8_t>& bytes, const std::string& name) {
    std::vector<std::unique_ptr<RawSample>> found;
    capturer.capture(bytes.data(), static_cast<std::int32_t>(bytes.size()), &found, collect);
    if (found.size() != 1) throw std::runtime_error("not one face in " + name);
    return *found.front();
}

}  // namespace

ModelTree::ModelTree(const std::string& models_dir) {
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vultex-models-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "share/vultex");
    std::filesystem::create_directories(root_ / "conf/vultex");
    // A relative link target would be looked up from the link's own folder, not from the working
    // directory, hence the absolute path.
    std::filesystem::create_symlink(std::filesystem::absolute(models_dir), root_ / "share/vultex/models");
}

ModelTree::~ModelTree() {
    // The error_code form keeps a failed removal from throwing out of the destructor. remove_all
    // deletes the models link itself and does not follow it, so the model set stays.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// Replaces a file of the same name. The check after writing also catches a failed open, as such a
// stream stays in the failed state.
std::string ModelTree::write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = root_ / "conf/vultex" / name;
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path.string());
    return path.string();
}

// The box covers columns 9 to 9 + 74 - 1 = 82 and rows 11 to 11 + 90 - 1 = 100. The mesh path is
// relative and leads to the model set through the tree's link.
std::string orlCapturerConfig() {
    return "%YAML:1.0\n---\ncapturer_impl_name: fld_capturer\ncapturer_type: frontal\ndetector_type: static_face\n"
           "image_width: 92\nimage_height: 112\nrect_x: 9\nrect_y: 11\nrect_width: 74\nrect_height: 90\n"
           "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n";
}

OrlCapturer::OrlCapturer(const ModelTree& tree)
    : capturer_(murn::vultex::createCapturer(tree.write("orl_capturer.yml", orlCapturerConfig()).c_str(), 0, nullptr,
                                             nullptr)) {}

// Defined here because the header only declares Capturer, and unique_ptr needs the complete type
// to delete it.
OrlCapturer::~OrlCapturer() = default;

RawSample OrlCapturer::capture(const std::vector<std::uint8_t>& image_file) const {
    return onlyFace(*capturer_, image_file, "the given ORL image");
}

RawSample OrlCapturer::captureFile(const std::string& path) const { return onlyFace(*capturer_, fileBytes(path), path); }

std::vector<OrlSample> orlSamples(const ModelTree& tree, const std::string& orl_dir, int first, int last,
                                  int first_image, int last_image) {
    // One capturer serves all the images, so its configuration is written and loaded once.
    const OrlCapturer capturer(tree);
    std::vector<OrlSample> samples;
    for (int person = first; person <= last; ++person)
        for (int image = first_image; image <= last_image; ++image)
            samples.push_back({person, image,
                               capturer.captureFile(orl_dir + "/s" + std::to_string(person) + "/" +
                                                    std::to_string(image) + ".pgm")});
    return samples;
}

RawSample defaultCapturerSample(const ModelTree& tree, const std::string& capturer_file, const std::string& image_path) {
    const std::vector<std::uint8_t> text = fileBytes(capturer_file);
    const std::string config = tree.write("default_capturer.xml", {text.begin(), text.end()});
    return onlyFace(*murn::vultex::createCapturer(config.c_str(), 0, nullptr, nullptr), fileBytes(image_path), image_path);
}

// The order matters: position i becomes the `part<i>` key of a configuration. The empty result is
// what placeholderRecognizer() and methodConfig() take as "not shipped".
std::vector<std::string> shippedParts(const std::string& impl_name) {
    const std::string descriptor = "share/vultex/models/face_descriptor.bin";
    if (impl_name == "method6" || impl_name == "method6.2" || impl_name == "method6.4") return {descriptor};
    if (impl_name == "method6v5")
        return {descriptor, "share/vultex/models/method6v5_part1.bin", "share/vultex/models/method6v5_part2.bin"};
    return {};
}

std::unique_ptr<murn::vultex::Recognizer> placeholderRecognizer(const ModelTree& tree, const std::string& impl_name) {
    const std::vector<std::string> parts = shippedParts(impl_name);
    if (parts.empty()) throw std::runtime_error("no network ships for " + impl_name);
    std::string text = "%YAML:1.0\n---\nrecognizer_impl_name: \"" + impl_name + "\"\nroc: [0, 0, 0, 0, 100, 1, 1, 1]\n";
    // For method6v5 this writes part0 with the descriptor, then part1 and part2 with the method's
    // own files.
    for (std::size_t i = 0; i < parts.size(); ++i) text += "part" + std::to_string(i) + ": " + parts[i] + "\n";
    const std::string config = tree.write(impl_name + "_placeholder.yml", text);
    return murn::vultex::createRecognizer(config.c_str(), 0, nullptr, nullptr,
                                          murn::vultex::kProcessingFlag | murn::vultex::kMatchingFlag, 0);
}

namespace {

// The template of `sample`; throws std::runtime_error naming `what` when it fails.
std::unique_ptr<murn::vultex::Template> templateOf(murn::vultex::Recognizer& recognizer, const RawSample& sample,
                                                   const std::string& what) {
    void* exception = nullptr;
    std::unique_ptr<murn::vultex::Template> made(recognizer.processing(&sample, &exception));
    if (exception) {
        // The exception object is handed over to the caller, so it is freed here before a C++
        // exception takes its place.
        delete static_cast<murn::vultex::apiObject*>(exception);
        throw std::runtime_error("a template of " + what + " failed");
    }
    return made;
}

}  // namespace

// Each sample is turned into a template once, then each unordered pair is compared once. Ten
// images each of 40 people give 400 templates and 79800 pairs, 40 * 45 = 1800 of them genuine.
PairDistances pairDistances(murn::vultex::Recognizer& recognizer, const std::vector<OrlSample>& samples) {
    std::vector<std::unique_ptr<murn::vultex::Template>> templates;
    for (const OrlSample& s : samples) templates.push_back(templateOf(recognizer, s.sample, "person " + std::to_string(s.person)));
    const auto distance = recognizer.getDistanceFunction();
    PairDistances out;
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (std::size_t j = i + 1; j < samples.size(); ++j)
            (samples[i].person == samples[j].person ? out.genuine : out.impostor)
                .push_back(distance(templates[i].get(), templates[j].get()));
    return out;
}

const std::vector<double>& scaledEyeDistances() {
    static const std::vector<double> distances = {32, 24, 16, 12, 8};
    return distances;
}

namespace {

double eyeDistance(const RawSample& sample) {
    const auto& k = sample.keypoints();
    return cv::norm(k.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE) -
                    k.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE));
}

// Unlike onlyFace(), accepts any number of faces; a photo without one gives an empty vector.
std::vector<RawSample> allFaces(murn::vultex::Capturer& capturer, const std::string& image_path) {
    const std::vector<std::uint8_t> bytes = fileBytes(image_path);
    std::vector<std::unique_ptr<RawSample>> found;
    capturer.capture(bytes.data(), static_cast<std::int32_t>(bytes.size()), &found, collect);
    std::vector<RawSample> faces;
    for (const auto& f : found) faces.push_back(*f);
    return faces;
}

std::unique_ptr<murn::vultex::Capturer> copiedCapturer(const ModelTree& tree, const std::string& capturer_file) {
    const std::vector<std::uint8_t> text = fileBytes(capturer_file);
    return murn::vultex::createCapturer(tree.write("default_capturer.xml", {text.begin(), text.end()}).c_str(), 0,
                                        nullptr, nullptr);
}

}  // namespace

std::vector<RawSample> photoFaces(const ModelTree& tree, const std::string& capturer_file, const std::string& image_path) {
    return allFaces(*copiedCapturer(tree, capturer_file), image_path);
}

// Example: eyes 60 px apart around (100, 150) in a 400 x 400 image, asked for 24. The square of
// side 240 would start at (-20, 30); clipping leaves 220 x 240 from (0, 30). The scale 24 / 60 =
// 0.4 makes that 88 x 96, and a landmark at (70, 150) moves to (28, 48).
RawSample scaledFace(const RawSample& sample, double eye_distance) {
    const cv::Mat image = sample.image()->getBGR();
    const auto& keypoints = sample.keypoints();
    const double own = eyeDistance(sample);
    // Written as negations so that NaN is refused too; the distance of the sample is a divisor
    // below.
    if (!(eye_distance > 0) || !(own > 0)) throw std::runtime_error("scaledFace: no eye distance");
    // A square of four eye distances around the eyes' midpoint, inside the image.
    const cv::Point2d mid = (keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE) +
                             keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE)) * 0.5;
    // The intersection keeps the cut inside the image, which taking a part of a cv::Mat requires.
    // Near a border the eyes are then no longer in its middle.
    const cv::Rect cut = cv::Rect(cv::Point(static_cast<int>(mid.x - 2 * own), static_cast<int>(mid.y - 2 * own)),
                                  cv::Size(static_cast<int>(4 * own), static_cast<int>(4 * own))) &
                         cv::Rect(0, 0, image.cols, image.rows);
    const double scale = eye_distance / own;
    // Rounds to whole pixels and keeps at least one each way, since resize cannot make an empty
    // image.
    const cv::Size size(std::max(1, static_cast<int>(std::lround(cut.width * scale))),
                        std::max(1, static_cast<int>(std::lround(cut.height * scale))));
    cv::Mat small;
    cv::resize(image(cut), small, size, 0, 0, cv::INTER_AREA);
    // Taken from the rounded size, not from `scale`, so that landmarks follow the pixels: 101
    // columns at 0.4 become 40, and sx is 40 / 101 = 0.396.
    const double sx = static_cast<double>(size.width) / cut.width, sy = static_cast<double>(size.height) / cut.height;
    qel::fitter::QelKeyPoints moved = keypoints;
    std::vector<qel::fitter::QelKeyPoints::Point> points = keypoints.points;
    for (auto& p : points) {
        p.x = (p.x - cut.x) * sx;
        p.y = (p.y - cut.y) * sy;
        // Cropping does not shift depth, so it is only scaled, by the horizontal factor.
        p.z *= sx;
    }
    moved.setPoints(points);
    const cv::RotatedRect r = sample.rrect();
    // The centre moves like a landmark. The angle is kept, as sx and sy differ only by rounding.
    const cv::RotatedRect rect(cv::Point2f(static_cast<float>((r.center.x - cut.x) * sx), static_cast<float>((r.center.y - cut.y) * sy)),
                               cv::Size2f(static_cast<float>(r.size.width * sx), static_cast<float>(r.size.height * sy)), r.angle);
    bool fail_low_size = false;
    return RawSample::create(imaget::fromMat(small, false, true), moved, rect, sample.id(), 0, fail_low_size, {}, 0, 0, 0,
                             1.f, 0.f);
}

std::vector<MeasuredFace> measuredFaces(const ModelTree& tree, const std::string& capturer_file,
                                        const std::string& orl_dir, const std::vector<std::string>& photo_paths) {
    std::vector<MeasuredFace> faces;
    // Adds the face as captured and then its smaller copies, all under the same person and source.
    const auto add = [&faces](const std::string& person, const std::string& source, const RawSample& sample) {
        const double own = eyeDistance(sample);
        faces.push_back({person, source, own, sample});
        // Skips sizes that would enlarge the face or hardly shrink it. With eyes 26 px apart the
        // limit is 23.4, so 32 and 24 are left out and 16, 12 and 8 are made.
        for (const double d : scaledEyeDistances())
            if (d < 0.9 * own) faces.push_back({person, source, d, scaledFace(sample, d)});
    };
    // The images of one person share `person` but differ in `source`, which is what makes genuine
    // pairs possible.
    for (const OrlSample& s : orlSamples(tree, orl_dir, 1, 40))
        add("orl" + std::to_string(s.person), "orl" + std::to_string(s.person) + "/" + std::to_string(s.image), s.sample);
    const auto capturer = copiedCapturer(tree, capturer_file);
    for (const std::string& path : photo_paths) {
        const std::vector<RawSample> found = allFaces(*capturer, path);
        for (std::size_t i = 0; i < found.size(); ++i) {
            // The name serves as both person and source, so a photo face yields impostor pairs
            // only: its own copies share its source and are never paired. The index keeps faces of
            // one photo apart.
            const std::string name = path + "#" + std::to_string(i);
            add(name, name, found[i]);
        }
    }
    return faces;
}

// Templates are made first, one per face and in the same order, so index i means the same face in
// both lists.
std::vector<MeasuredPair> measuredPairs(murn::vultex::Recognizer& recognizer, const std::vector<MeasuredFace>& faces) {
    std::vector<std::unique_ptr<murn::vultex::Template>> templates;
    for (const MeasuredFace& f : faces) templates.push_back(templateOf(recognizer, f.sample, f.source));
    const auto distance = recognizer.getDistanceFunction();
    std::vector<MeasuredPair> pairs;
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (std::size_t j = i + 1; j < faces.size(); ++j) {
            // Copies cut from one capture would be near duplicates and make the genuine distances
            // look too small.
            if (faces[i].source == faces[j].source) continue;
            // The smaller eye distance stands for the pair, as the coarser face limits it: faces
            // at 32 and 12 px count as 12.
            pairs.push_back({distance(templates[i].get(), templates[j].get()),
                             static_cast<float>(std::min(faces[i].eye_distance, faces[j].eye_distance)),
                             faces[i].person == faces[j].person});
        }
    return pairs;
}

// The range is half open so that neighbouring ranges share no pair: one at exactly 16 falls in
// 16-24, not in 12-16. An infinite `high` sets no upper limit.
PairDistances pairsOfEyeDistance(const std::vector<MeasuredPair>& pairs, double low, double high) {
    PairDistances out;
    for (const MeasuredPair& p : pairs)
        if (p.eye_distance >= low && p.eye_distance < high) (p.genuine ? out.genuine : out.impostor).push_back(p.distance);
    return out;
}

// `measured_on` ends up inside an XML comment, so it must not contain two hyphens in a row.
std::string methodConfig(const std::string& impl_name, const PairDistances& distances, const std::string& measured_on) {
    const murn::vultex::MethodParams* method = murn::vultex::findMethod(impl_name);
    const std::vector<std::string> parts = shippedParts(impl_name);
    // Needs both: an entry in the method table, for the printed name, and part files to list.
    if (!method || parts.empty()) throw std::runtime_error("no network ships for " + impl_name);
    std::string text = "<?xml version=\"1.0\"?>\n<!-- " + std::string(method->method_name) +
                       " on the public 128-value face descriptor. The roc table: squared distances of the\n"
                       "     templates of " + measured_on + " (" + std::to_string(distances.genuine.size()) +
                       " genuine, " + std::to_string(distances.impostor.size()) +
                       " impostor pairs), written from the source tree by\n     "
                       "build/release/vultex_recognizer_conf build/release/share/vultex/models . ../shared \"$VULTEX_GROUP_PHOTOS\" " +
                       impl_name + " conf/" + impl_name + "_recognizer.xml -->\n<opencv_storage>\n  <recognizer_impl_name>" +
                       impl_name + "</recognizer_impl_name>\n";
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += "  <part" + std::to_string(i) + ">" + parts[i] + "</part" + std::to_string(i) + ">\n";
    return text + "  <fit_score>1</fit_score>\n  " +
           roc_table::rocXmlNode(roc_table::rocTable(distances.genuine, distances.impostor, 64)) +
           "\n</opencv_storage>\n";
}


namespace {


// The distance at or below which a share `far` of the impostor pairs lies, and the share of
// genuine pairs at or below it; the equal error rate.
void printSeparation(std::FILE* out, const char* what, PairDistances d) {
    // With either list empty there are no rates to give, and share() would divide by zero.
    if (d.genuine.empty() || d.impostor.empty()) return;
    // share() searches by halves and the thresholds are picked by position, so both need sorted
    // lists; `d` is a copy, and the caller's order is untouched.
    std::sort(d.genuine.begin(), d.genuine.end());
    std::sort(d.impostor.begin(), d.impostor.end());
    // The share of values at or below `t`, ties included: for 1, 2, 2, 5 and t = 2 it is 3 / 4.
    const auto share = [](const std::vector<double>& sorted, double t) {
        return static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin()) /
               static_cast<double>(sorted.size());
    };
    std::fprintf(out, "%-12s %7zu genuine %9zu impostor pairs:", what, d.genuine.size(), d.impostor.size());
    for (const double far : {1e-2, 1e-3, 1e-4}) {
        // The threshold is the k-th smallest impostor distance: with 5000 pairs and 1e-3, k is 5.
        // At 1e-4 k is 0, no pair may be accepted, and -1 lies below every squared distance, so
        // the rate printed is 0.
        const auto k = static_cast<std::size_t>(far * static_cast<double>(d.impostor.size()));
        const double t = k == 0 ? -1 : d.impostor[k - 1];
        std::fprintf(out, "  TAR %.3f at FAR %g", share(d.genuine, t), far);
    }
    double eer = 1;
    // Tries each genuine distance as the threshold and keeps the lowest value of the larger error.
    // For genuine 1, 2, 3, 6 and impostor 4, 5, 7, 8 the best is t = 3: one of four genuine pairs
    // rejected, no impostor accepted, so 0.25.
    for (const double t : d.genuine) eer = std::min(eer, std::max(1 - share(d.genuine, t), share(d.impostor, t)));
    std::fprintf(out, "  EER %.4f\n", eer);
}

}  // namespace

std::vector<std::string> photosIn(const std::string& dir) {
    std::vector<std::string> paths;
    // Looks at this folder only, not below it, and the extension must match in case. A folder that
    // cannot be opened throws.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".jpg") paths.push_back(entry.path().string());
    // Directory order is unspecified; sorting gives the faces the same order in each run.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string generatedConfig(const ModelTree& tree, const std::string& source_dir, const std::string& shared_dir,
                            const std::string& group_photos_dir, const std::string& impl_name, std::FILE* figures) {
    std::vector<std::string> photos = photosIn(shared_dir + "/data/photos");
    for (const std::string& p : photosIn(group_photos_dir)) photos.push_back(p);
    const auto faces = measuredFaces(tree, source_dir + "/conf/common_capturer_uld_mesh.xml", shared_dir + "/data/orl-faces", photos);
    const auto recognizer = placeholderRecognizer(tree, impl_name);
    const auto pairs = measuredPairs(*recognizer, faces);
    const double inf = std::numeric_limits<double>::infinity();
    // A pair carries its smaller eye distance, so this one bound holds for both faces.
    const PairDistances table = pairsOfEyeDistance(pairs, kLeastEyeDistance, inf);
    if (figures) {
        // Six edges make five ranges, the last one open upwards; pairs below 8 px show up in none
        // of them.
        const double edges[] = {8, 12, 16, 24, 32, inf};
        for (std::size_t i = 0; i + 1 < std::size(edges); ++i) {
            char what[32];
            std::snprintf(what, sizeof what, "eyes %g-%g", edges[i], edges[i + 1]);
            printSeparation(figures, what, pairsOfEyeDistance(pairs, edges[i], edges[i + 1]));
        }
        printSeparation(figures, "table", table);
        // min_element of an empty list would give the end iterator, which must not be read.
        if (!table.impostor.empty())
            std::fprintf(figures, "smallest impostor distance %.4f: the false-accept rates below it are extrapolated\n",
                         *std::min_element(table.impostor.begin(), table.impostor.end()));
    }
    // Continues the sentence methodConfig() starts, with line breaks and indents set for its XML
    // comment. The sizes are spelled out here, so they have to be changed together with
    // scaledEyeDistances().
    return methodConfig(
        impl_name, table,
        std::to_string(faces.size()) + " faces (the ORL people s1-s40, the faces of the shared and the fetched\n"
        "     group photos, each also scaled down to eyes 32, 24, 16, 12 and 8 px apart), on the pairs of\n"
        "     two faces with eyes at least " + std::to_string(static_cast<int>(kLeastEyeDistance)) + " px apart");
}

}  // namespace qel::tools::recognizer_conf
