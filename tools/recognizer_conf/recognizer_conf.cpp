#include "recognizer_conf/recognizer_conf.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "api_base/frame.h"
#include "capturer/capturer.h"
#include "capturer/capturer_factory.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "roc_table/roc_table.h"

namespace qel::tools::recognizer_conf {
namespace {

using murn::vultex::RawSample;

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void collect(void* result, void** samples, std::uint64_t count) {
    auto& out = *static_cast<std::vector<std::unique_ptr<RawSample>>*>(result);
    for (std::uint64_t i = 0; i < count; ++i)
        out.emplace_back(&RawSample::fromImpl(murn::vultex::fromHandle<murn::vultex::RawSampleImpl>(samples[i])));
}

RawSample onlyFace(murn::vultex::Capturer& capturer, const std::vector<std::uint8_t>& bytes, const std::string& name) {
    std::vector<std::unique_ptr<RawSample>> found;
    capturer.capture(bytes.data(), static_cast<std::int32_t>(bytes.size()), &found, collect);
    if (found.size() != 1) throw std::runtime_error("not one face in " + name);
    return *found.front();
}

}  // namespace

ModelTree::ModelTree(const std::string& models_dir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vultex-models-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "share/vultex");
    std::filesystem::create_directories(root_ / "conf/vultex");
    std::filesystem::create_symlink(std::filesystem::absolute(models_dir), root_ / "share/vultex/models");
}

ModelTree::~ModelTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string ModelTree::write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = root_ / "conf/vultex" / name;
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path.string());
    return path.string();
}

std::string orlCapturerConfig() {
    return "%YAML:1.0\n---\ncapturer_impl_name: fld_capturer\ncapturer_type: frontal\ndetector_type: static_face\n"
           "image_width: 92\nimage_height: 112\nrect_x: 9\nrect_y: 11\nrect_width: 74\nrect_height: 90\n"
           "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n";
}

OrlCapturer::OrlCapturer(const ModelTree& tree)
    : capturer_(murn::vultex::createCapturer(tree.write("orl_capturer.yml", orlCapturerConfig()).c_str(), 0, nullptr,
                                             nullptr)) {}

OrlCapturer::~OrlCapturer() = default;

RawSample OrlCapturer::capture(const std::vector<std::uint8_t>& image_file) const {
    return onlyFace(*capturer_, image_file, "the given ORL image");
}

RawSample OrlCapturer::captureFile(const std::string& path) const { return onlyFace(*capturer_, fileBytes(path), path); }

std::vector<OrlSample> orlSamples(const ModelTree& tree, const std::string& orl_dir, int first, int last,
                                  int first_image, int last_image) {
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
    for (std::size_t i = 0; i < parts.size(); ++i) text += "part" + std::to_string(i) + ": " + parts[i] + "\n";
    const std::string config = tree.write(impl_name + "_placeholder.yml", text);
    return murn::vultex::createRecognizer(config.c_str(), 0, nullptr, nullptr,
                                          murn::vultex::kProcessingFlag | murn::vultex::kMatchingFlag, 0);
}

PairDistances pairDistances(murn::vultex::Recognizer& recognizer, const std::vector<OrlSample>& samples) {
    std::vector<std::unique_ptr<murn::vultex::Template>> templates;
    for (const OrlSample& s : samples) {
        void* exception = nullptr;
        templates.emplace_back(recognizer.processing(&s.sample, &exception));
        if (exception) {
            delete static_cast<murn::vultex::apiObject*>(exception);
            throw std::runtime_error("a template of person " + std::to_string(s.person) + " failed");
        }
    }
    const auto distance = recognizer.getDistanceFunction();
    PairDistances out;
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (std::size_t j = i + 1; j < samples.size(); ++j)
            (samples[i].person == samples[j].person ? out.genuine : out.impostor)
                .push_back(distance(templates[i].get(), templates[j].get()));
    return out;
}

std::string methodConfig(const std::string& impl_name, const PairDistances& distances) {
    const murn::vultex::MethodParams* method = murn::vultex::findMethod(impl_name);
    const std::vector<std::string> parts = shippedParts(impl_name);
    if (!method || parts.empty()) throw std::runtime_error("no network ships for " + impl_name);
    std::string text = "<?xml version=\"1.0\"?>\n<!-- " + std::string(method->method_name) +
                       " on the public 128-value face descriptor. The roc table: squared distances of the\n"
                       "     templates of the ORL people s1-s20 (" + std::to_string(distances.genuine.size()) +
                       " genuine, " + std::to_string(distances.impostor.size()) +
                       " impostor pairs), written from the source tree by\n     "
                       "build/release/vultex_recognizer_conf build/release/share/vultex/models ../shared/data/orl-faces " +
                       impl_name + " conf/" + impl_name + "_recognizer.xml -->\n<opencv_storage>\n  <recognizer_impl_name>" +
                       impl_name + "</recognizer_impl_name>\n";
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += "  <part" + std::to_string(i) + ">" + parts[i] + "</part" + std::to_string(i) + ">\n";
    return text + "  <fit_score>1</fit_score>\n  " +
           roc_table::rocXmlNode(roc_table::rocTable(distances.genuine, distances.impostor, 64)) +
           "\n</opencv_storage>\n";
}

}  // namespace qel::tools::recognizer_conf
