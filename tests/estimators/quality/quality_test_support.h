#pragma once
// Support of the quality tests: network files of the engine's layer format made by the
// network writer (a global average pool per channel, then one linear unit: weights 0 give a
// constant output), and face landmarks from the mesh capturer by two eye points.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "capturer/capturer_tree.h"
#include "config/runtime_settings.h"
#include "estimators/quality/face_quality_model.h"
#include "estimators/quality/quality_model_variants.h"
#include "support/byte_writer.h"
#include "cnn/labels.h"
#include "network_writer/network_writer.h"
#include "raw_sample/raw_sample.h"
#include "support/portrait_eyes.h"
#include "support/temp_path.h"

namespace quality_test {

inline std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

// A channels x rows x cols network whose output is bias + sum_c weights[c] * mean of channel c.
inline std::string writeNetwork(const std::string& name, int rows, int cols, float bias,
                                std::vector<float> weights = {0, 0, 0}, int channels = 3) {
    using qel::tools::network_writer::ModuleRecord;
    namespace labels = qel::cnn::labels;
    weights.resize(static_cast<std::size_t>(channels), 0.0f);
    ModuleRecord pool{labels::spatial_average_pooling, {channels, rows, cols}, {channels, 1, 1}, {rows, cols, rows, cols}, {}, {}, {}};
    ModuleRecord linear{labels::linear, {channels, 1, 1}, {1, 1, 1}, {channels, 1}, {{{1, channels}, weights}, {{1}, {bias}}}, {}, {}};
    ModuleRecord root{labels::sequential, {channels, rows, cols}, {1, 1, 1}, {}, {}, {pool, linear}, {}};
    const std::string path = test_support::uniqueTempPath(name + ".bin");
    std::ofstream out(path, std::ios::binary);
    qel::tools::network_writer::writeNetwork(out, root);
    return path;
}

struct Face {
    cv::Mat bgr;
    cv::Point2f left, right;  // eye centres, the image's left first
};

inline Face portrait() {
    return {cv::imread(sharedPath("data/photos/portrait.jpg"), cv::IMREAD_COLOR),
            {PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y},
            {PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y}};
}

// Samples of the installed manual mesh capturer over the build tree's models.
class MeshCapturer {
public:
    MeshCapturer() {
        tree_.copyInstalledConf();
        capturer_ = tree_.open("capturer_manual_mesh.yml");
    }

    // `format` -1: gray for one channel, else blue-green-red.
    std::unique_ptr<murn::vultex::RawSample> sample(const cv::Mat& image, const cv::Point2f& left,
                                                    const cv::Point2f& right, int format = -1) const {
        if (format < 0) format = image.channels() == 1 ? 0 : 2;
        const murn::vultex::RawImageArgs args{image.data, image.cols, image.rows, format, false, -1, -1, -1, -1};
        return std::unique_ptr<murn::vultex::RawSample>(capturer_->manualCapture(args, left.x, left.y, right.x, right.y));
    }
    std::unique_ptr<murn::vultex::RawSample> sample(const Face& face) const {
        return sample(face.bgr, face.left, face.right);
    }

    static const MeshCapturer& shared() {
        static const MeshCapturer capturer;
        return capturer;
    }

private:
    capturer_test::CapturerTree tree_;
    std::unique_ptr<murn::vultex::Capturer> capturer_;
};

inline const qel::fitter::QelKeyPoints& portraitLandmarks() {
    static const qel::fitter::QelKeyPoints set = MeshCapturer::shared().sample(portrait())->keypoints();
    return set;
}

inline const qel::cnn::RuntimeSettings kSettings;

// A dense face quality model with the preprocessor's defaults, loaded from the file it is
// written to: one area per (mean, inverse covariance), each converted to 32-bit float.
inline qel::FaceQualityModel denseFaceQualityModel(const std::vector<std::pair<cv::Mat, cv::Mat>>& areas) {
    vultex_test::Bytes file;
    for (const std::uint32_t v : {0x8e6ad96au, 0xe8a98b87u, 1u, 1u, 0x3ff09607u}) file.u32(v);
    file.i32(static_cast<std::int32_t>(areas.size()));
    for (const auto& [mean, inverse] : areas) {
        for (cv::Mat m : {mean, inverse}) {
            m.convertTo(m, CV_32F);
            file.i32(m.rows);
            file.i32(m.cols);
            file.i32(5);
            file.data.append(reinterpret_cast<const char*>(m.data), m.total() * sizeof(float));
        }
    }
    file.u32(0x25c82f78u);
    const std::string path = test_support::uniqueTempPath("dense.fqm");
    vultex_test::writeFile(path, file.data);
    qel::FaceQualityModel model;
    std::ifstream in(path, std::ios::binary);
    model.load(in);
    return model;
}

// A quality model with its kept images open to the tests.
template <class Model>
struct Probe : Model {
    using Model::Model;
    using qel::QualityModel::_crop;
    using qel::QualityModel::_crop_transform;
    using qel::QualityModel::_net_input;
    using qel::QualityModel::cropped_image_reduced;
};
struct V3Probe : Probe<qel::QualityModelV3> {
    using Probe<qel::QualityModelV3>::Probe;
    using qel::QualityModelV3::_small_crop;
};

// A version-2 model of `n` gradations on a 200 x 200 noise network.
inline std::unique_ptr<Probe<qel::QualityModelV2>> v2(float noise = 0, int n = 5,
                                                      std::vector<float> weights = {0, 0, 0}) {
    return std::make_unique<Probe<qel::QualityModelV2>>(writeNetwork("noise", 200, 200, noise, weights), "", n,
                                                        kSettings);
}

}  // namespace quality_test
