#pragma once
// Face analyser files and estimator trees for the estimator tests: networks of constant
// outputs (or the mean of their input), analyser files with every field replaceable, and an
// installation tree holding configuration and model files.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cnn/labels.h"
#include "config/config_files.h"
#include "network_writer/network_writer.h"
#include "utils/binaryio/binaryio.h"

namespace estimators_test {

namespace nw = qel::tools::network_writer;
namespace labels = qel::cnn::labels;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// {channels, rows, cols} in, `outputs` out: each output its bias, plus `mean_weight` times
// the sum of the input values.
inline nw::ModuleRecord network(int channels, int rows, int cols, const std::vector<float>& outputs,
                                float mean_weight = 0) {
    const int n = channels * rows * cols;
    const int m = static_cast<int>(outputs.size());
    std::vector<float> weights(static_cast<std::size_t>(n) * m, mean_weight);
    nw::ModuleRecord view{labels::view, {channels, rows, cols}, {n, 1, 1}, {}, {}, {}, {}};
    nw::ModuleRecord linear{labels::linear, {n, 1, 1}, {m, 1, 1}, {n, m}, {{{m, n}, weights}, {{m}, outputs}}, {}, {}};
    return {labels::sequential, {channels, rows, cols}, {m, 1, 1}, {}, {}, {view, linear}, {}};
}

// A face analyser file (age, gender or emotion); `network_bytes` empty leaves the network out.
struct AnalyserFile {
    enum Kind { kAge, kGender, kEmotion };

    static AnalyserFile of(Kind kind, std::vector<float> outputs) {
        AnalyserFile f;
        f.kind = kind;
        f.start = kind == kAge ? 0x61f35a86 : kind == kGender ? 0x7ce4e3be : 0xac9413a9;
        f.label2 = kind == kAge ? 0xe7b7bb91 : kind == kGender ? 0x64fa4789 : 0xc40ea2f2;
        f.label3 = kind == kAge ? 0x4b70625b : kind == kGender ? 0xb3fa2e44 : 0x6ac4c250;
        f.network_bytes = nw::networkBytes(network(1, 40, 40, outputs));
        return f;
    }

    std::string bytes() const {
        std::string out;
        const auto add = [&](const void* v) { out.append(static_cast<const char*>(v), 4); };
        add(&start);
        if (start == 0x7ce4e3be) add(&threshold);
        add(&width);
        add(&height);
        for (const float* v : {&left_x, &left_y, &right_x, &right_y}) add(v);
        add(&label2);
        out += network_bytes;
        if (!network_bytes.empty()) add(&label3);
        return out;
    }

    Kind kind = kAge;
    std::uint32_t start = 0, label2 = 0, label3 = 0;
    float threshold = 0.5f;
    std::int32_t width = 40, height = 40;
    float left_x = 12, left_y = 16, right_x = 28, right_y = 16;
    std::string network_bytes;
};

// An installation tree: configuration files in conf/vultex/, models in share/.
class Tree {
public:
    std::string write(const std::string& name, const std::string& bytes) const { return dir_.write(name, bytes); }
    std::string conf(const std::string& name, const std::string& yaml_body) const {
        return dir_.write("conf/vultex/" + name, "%YAML:1.0\n---\n" + yaml_body);
    }
    // The root the factories derive from conf/vultex/.
    std::string root() const { return dir_.path().string() + "/conf/vultex/../../"; }

private:
    config_test::TempDir dir_;
};

}  // namespace estimators_test
