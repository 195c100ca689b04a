#pragma once
// An installation tree for video worker tests: the project's configuration files in
// conf/vultex/, the build tree's model set linked file by file into share/vultex/models/, and a
// face-quality model written for the tests there (share/vultex/models/face_quality.fqm): one
// Gaussian over the first cell of the 470-point descriptor, so that scores order faces by how
// close that cell is to a neutral one (no shipped model is needed). With `shipped_quality_model`
// the build tree's own face_quality.fqm stays, where the build made one.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "capturer/capturer_tree.h"
#include "estimators/quality/face_quality_model_file.h"
#include "image/image_builders.h"
#include "keypoints/qel_keypoints.h"
#include "preprocessors/preprocessor_lbph.h"
#include "video_worker/libkora_video_worker.h"

namespace video_worker_test {

// Arguments of a one-stream worker over the two files (`files` keeps their text alive), without
// trampolines.
inline murn::vultex::libkoravideoworker::VideoWorkerArguments fileArguments(std::vector<std::string>& files,
                                                                          const std::string& worker_file,
                                                                          const std::string& recognizer_file) {
    murn::vultex::libkoravideoworker::VideoWorkerArguments a;
    files = {worker_file, recognizer_file};
    a.video_worker_ini_file = files[0].c_str();
    a.recognizer_ini_file = files[1].c_str();
    a.streams_count = 1;
    return a;
}

// A worker made from the arguments with the keys overridden (read during the creation only), and
// `events`, the trampolines' object, attached to it.
template <class Events>
std::unique_ptr<murn::vultex::libkoravideoworker::LibkoraVideoWorker> attachedWorker(
    Events& events, murn::vultex::libkoravideoworker::VideoWorkerArguments a, const std::vector<const char*>& keys,
    const std::vector<double>& values) {
    a.overridden_count = static_cast<std::int32_t>(keys.size());
    a.overridden_keys = keys.data();
    a.overridden_values = values.data();
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    events.attach(*worker);
    return worker;
}

class WorkerTree {
public:
    explicit WorkerTree(bool shipped_quality_model = false) {
        namespace fs = std::filesystem;
        tree_.copyInstalledConf();
        models_ = tree_.path() / "share/vultex/models";
        fs::remove(models_);
        fs::create_directories(models_);
        for (const auto& entry : fs::directory_iterator(VULTEX_BINARY_DIR "/share/vultex/models")) {
            fs::create_symlink(entry.path(), models_ / entry.path().filename());
        }
        if (!shipped_quality_model || !fs::exists(models_ / "face_quality.fqm")) {
            fs::remove(models_ / "face_quality.fqm");
            fs::copy_file(testQualityModel(), models_ / "face_quality.fqm");
        }
    }

    std::string confPath(const std::string& name) const { return tree_.confPath(name); }
    const std::filesystem::path& path() const { return tree_.path(); }
    // Writes conf/vultex/<name> with the YAML body; returns its path.
    std::string write(const std::string& name, const std::string& body) const { return tree_.write(name, body); }

private:
    static std::string testQualityModel() {
        const quality_test::Geometry geometry;
        std::ifstream block(quality_test::ModelFile{0, geometry, {}}.write(), std::ios::binary);
        qel::preprocessors::PreprocessorLBPH lbph(true, true);
        block.seekg(4);
        lbph.load(block);
        std::vector<cv::Point3f> points;
        for (int i = 0; i < 470; ++i) {
            const double a = 2 * CV_PI * i / 470;
            points.emplace_back(static_cast<float>(100 + 40 * std::cos(a)), static_cast<float>(100 + 50 * std::sin(a)),
                                0.f);
        }
        const auto image = imaget::fromMat(cv::Mat(200, 200, CV_8UC1, cv::Scalar(128)), false, false);
        std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> descs;
        const cv::Mat row = lbph.preprocess(
            image, qel::fitter::QelKeyPoints::fromMeshPoints(points, std::vector<float>(470, 1.f)), &descs);
        const int dim = descs.at(0).range.width;
        quality_test::ModelFile file;
        file.sparse_k = static_cast<std::int32_t>(descs.size());
        file.areas.push_back({cv::Mat::zeros(1, dim, CV_32F), cv::Mat::eye(dim, dim, CV_32F)});
        return file.write();
    }

    capturer_test::CapturerTree tree_;
    std::filesystem::path models_;
};

}  // namespace video_worker_test
