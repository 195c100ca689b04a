#pragma once
// An installation tree for capturer tests: configuration files written into conf/vultex/,
// the build tree's model set and Debian's OpenCV cascades linked into share/vultex/, and
// captures through the capturer base with the samples collected.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "api_base/frame.h"
#include "capturer/capturer_factory.h"
#include "config/config_files.h"
#include "image/image_test_data.h"

namespace capturer_test {

inline std::string yaml(const std::string& body) { return "%YAML:1.0\n---\n" + body; }

class CapturerTree {
public:
    CapturerTree() {
        std::filesystem::create_directories(dir_.path() / "share/vultex");
        std::filesystem::create_symlink(VULTEX_BINARY_DIR "/share/vultex/models", dir_.path() / "share/vultex/models");
        std::filesystem::create_symlink("/usr/share/opencv4/haarcascades", dir_.path() / "share/vultex/cascades");
        std::filesystem::create_symlink(VULTEX_BINARY_DIR "/share/processing_block", dir_.path() / "share/processing_block");
    }

    // The project's configuration files, as installed.
    void copyInstalledConf() const {
        std::filesystem::create_directories(dir_.path() / "conf");
        std::filesystem::copy(VULTEX_SOURCE_DIR "/conf", dir_.path() / "conf/vultex",
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }

    std::string confPath(const std::string& name) const { return (dir_.path() / "conf/vultex" / name).string(); }

    // An installed file with the caller's overrides.
    std::unique_ptr<murn::vultex::Capturer> open(const std::string& name, std::vector<const char*> keys = {},
                                                 std::vector<double> values = {}) const {
        const std::string path = confPath(name);
        return murn::vultex::createCapturer(path.c_str(), static_cast<std::int32_t>(keys.size()), keys.data(),
                                            values.data());
    }

    // Writes conf/vultex/<name> with the YAML body; returns its path.
    std::string write(const std::string& name, const std::string& body) const {
        return dir_.write("conf/vultex/" + name, yaml(body));
    }

    std::unique_ptr<murn::vultex::Capturer> create(const std::string& name, const std::string& body,
                                                   std::vector<const char*> keys = {},
                                                   std::vector<double> values = {}) const {
        write(name, body);
        return open(name, std::move(keys), std::move(values));
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    config_test::TempDir dir_;
};

using Samples = std::vector<std::unique_ptr<murn::vultex::RawSample>>;

inline void collectSamples(void* result, void** samples, std::uint64_t count) {
    auto& out = *static_cast<Samples*>(result);
    for (std::uint64_t i = 0; i < count; ++i)
        out.emplace_back(dynamic_cast<murn::vultex::RawSample*>(static_cast<murn::vultex::apiObject*>(samples[i])));
}

// The samples of one capture of an encoded image.
inline Samples captureEncoded(murn::vultex::Capturer& capturer, const std::vector<std::uint8_t>& encoded) {
    Samples samples;
    capturer.capture(encoded.data(), static_cast<std::int32_t>(encoded.size()), &samples, collectSamples);
    return samples;
}

// The samples of one capture of a decoded BGR image.
inline Samples captureBgr(murn::vultex::Capturer& capturer, const cv::Mat& bgr) {
    Samples samples;
    capturer.capture(murn::vultex::RawImageArgs{bgr.data, bgr.cols, bgr.rows, 2, false, 0, 0, -1, -1}, &samples,
                     collectSamples);
    return samples;
}

inline std::vector<std::uint8_t> photoFile(const std::string& name) {
    return image_test::readFile(image_test::sharedPath("data/photos/" + name));
}

}  // namespace capturer_test
