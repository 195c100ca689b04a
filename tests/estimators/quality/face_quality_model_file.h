#pragma once
// Face quality model files written for the tests: areas of (mean, inverse covariance) after the
// LBPH block, dense or sparse; and the cells of a face's LBPH descriptor a model scores.
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "image/image_t.h"
#include "keypoints/qel_keypoints.h"
#include "preprocessors/preprocessor_lbph.h"
#include "support/byte_writer.h"
#include "support/temp_path.h"

namespace quality_test {

struct Geometry {
    std::int32_t scales = 5, begin = -2, end = 2;
};

// A model file: areas of (mean, inverse covariance), with the labels of a dense or sparse
// model (sparse_k > 0 writes the sparse form).
struct ModelFile {
    std::int32_t sparse_k = 0;
    Geometry geometry;
    std::vector<std::pair<cv::Mat, cv::Mat>> areas;
    std::int32_t count = INT32_MIN;  // the stored area count; INT32_MIN: areas.size()
    std::int32_t end_label = 0;  // 0: the start label's partner

    std::string write() const {
        vultex_test::Bytes b;
        b.u32(sparse_k > 0 || sparse_k < 0 ? 0x14e2e7ddu : 0x8e6ad96au);
        if (sparse_k != 0) b.i32(sparse_k);
        b.u32(0x16ed03e8u);
        b.i32(1);
        b.i32(1);
        b.f32(1.0f);
        b.f32(0.8f);
        b.i32(geometry.scales);
        b.i32(10);
        b.i32(geometry.begin);
        b.i32(geometry.end);
        b.u32(0x0e5d4c85u);
        b.i32(count != INT32_MIN ? count : static_cast<std::int32_t>(areas.size()));
        for (const auto& [mean, inv_cov] : areas) {
            for (const cv::Mat& m : {mean, inv_cov}) {
                b.i32(m.rows);
                b.i32(m.cols);
                if (m.empty()) continue;
                b.i32(m.depth() == CV_64F ? 6 : 5);
                b.data.append(reinterpret_cast<const char*>(m.data), m.total() * m.elemSize());
            }
        }
        b.u32(end_label ? std::uint32_t(end_label) : (sparse_k != 0 ? 0xd4c14b24u : 0x25c82f78u));
        const std::string path = test_support::uniqueTempPath("model.fqm");
        vultex_test::writeFile(path, b.data);
        return path;
    }
};

// The cells of the descriptor of `image` at the FDA points `fda` with the block's geometry.
inline std::vector<cv::Mat> descriptorCells(const std::shared_ptr<imaget::ImageT>& image,
                                            const qel::fitter::QelKeyPoints& fda, const Geometry& geometry = {}) {
    std::ifstream block(ModelFile{0, geometry, {}}.write(), std::ios::binary);
    qel::preprocessors::PreprocessorLBPH lbph(true, true);
    block.seekg(4);
    lbph.load(block);
    std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> descs;
    const cv::Mat row = lbph.preprocess(image, fda, &descs);
    std::vector<cv::Mat> out;
    for (const auto& d : descs) out.push_back(row.colRange(d.range.x, d.range.x + d.range.width).clone());
    return out;
}

}  // namespace quality_test
