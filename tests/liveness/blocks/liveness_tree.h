#pragma once
// An installation tree of the liveness PAD pipeline ("2d" 1) whose five parts the test chooses:
// networks written with the tests' block models, enciphered under one key given in the block's
// configuration.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/context/v2/context.h"
#include "support/block_models.h"
#include "support/temp_path.h"

namespace liveness_test {

inline const std::string kPartKey(32, '\x5a');

// The PAD network [1, 3, 16, 16] -> four values; the first classifier 4 -> `g`; the second
// classifier's weights over (1 - g, c).
struct PadParts {
    float g = 0.25f;
    std::vector<float> fusion = {0.f, 1.f};  // outputs c, the two-scale mean
};

// A constant two-scale part: logits (0, x, 0) for every crop.
inline std::string constantScalePart(float x) {
    return test_support::onnxConstantNetwork({1, 3, 80, 80}, {1, 3}, {0.f, x, 0.f});
}

inline std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Tree {
    std::string root = test_support::uniqueTempPath("liveness_tree");
    std::string folder = root + "/share/processing_block/liveness_estimator/2d/1/";

    // Parts 1 and 2 as given (plain network bytes), parts 3 to 5 from `pad`.
    Tree(const std::string& part1, const std::string& part2, const PadParts& pad = {})
        : Tree({part1, part2, test_support::onnxConstantNetwork({1, 3, 16, 16}, {1, 4}, {1.f, 2.f, 3.f, 4.f}),
                test_support::onnxConstantNetwork({1, 4, 1, 1}, {1, 1}, {pad.g}),
                test_support::onnxLinearNetwork({1, 2, 1, 1}, 1, pad.fusion)}) {}
    // The five parts as given.
    explicit Tree(const std::array<std::string, 5>& parts) {
        std::filesystem::create_directories(folder);
        for (int i = 0; i < 5; ++i)
            test_support::writeModelFile(test_support::enciphered(parts[i], kPartKey),
                                         folder + "part" + std::to_string(i + 1) + ".enc");
    }
    ~Tree() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The block's configuration for the factory.
    qel::data::context::v2::Context config() const {
        qel::data::context::v2::Context made;
        made["unit_type"] = std::string("LIVENESS_ESTIMATOR");
        made["modification"] = std::string("2d");
        made["version"] = 1ll;
        made["key_len"] = static_cast<long long>(kPartKey.size());
        made["key_data"] = kPartKey;
        return made;
    }
};

}  // namespace liveness_test
