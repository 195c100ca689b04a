/*
 * Learns a Gaussian for each descriptor cell from a set of faces and writes them to one binary
 * file. Each face's descriptor becomes a row of one matrix, and each cell is then a range of its
 * columns, from which the mean and the inverse covariance are taken. The rows are complete before
 * the file is opened, so a face of another layout throws without touching a model already at that
 * path.
 */
#include "model_set/face_quality_file.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "preprocessors/preprocessor_lbph.h"
#include "utils/binaryio/binaryio.h"

namespace qel::tools::model_set {
namespace {

constexpr std::int32_t kDenseStart = static_cast<std::int32_t>(0x8e6ad96au);
constexpr std::int32_t kDenseEnd = 0x25c82f78;
// The value of OpenCV's CV_32FC1, the one type writeMatrix accepts.
constexpr std::int32_t kFloatMatrix = 5;

void writeMatrix(std::ofstream& file, const cv::Mat& m) {
    // The values go out in a single write, which needs them without gaps between rows.
    CV_Assert(m.type() == CV_32FC1 && m.isContinuous());
    qel::utils::binaryio::saveIntBin(m.rows, file);
    qel::utils::binaryio::saveIntBin(m.cols, file);
    qel::utils::binaryio::saveIntBin(kFloatMatrix, file);
    file.write(reinterpret_cast<const char*>(m.data), static_cast<std::streamsize>(m.total() * m.elemSize()));
}

}  // namespace

void writeFaceQualityModel(const std::vector<QualityFace>& faces, const std::string& path, double lambda) {
    if (faces.empty()) throw std::runtime_error("face-quality model: no faces");
    // Written as a negation so that a NaN is refused too.
    if (!(lambda > 0)) throw std::runtime_error("face-quality model: lambda must be above 0");
    const std::size_t points = faces.front().landmarks.points.size();
    qel::preprocessors::PreprocessorLBPH lbph(true, true);
    // Rows: faces; per cell its histogram's columns of the descriptor.
    cv::Mat rows;
    std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> cells;
    for (const QualityFace& face : faces) {
        // One list of cells cuts the columns of all rows, so the descriptors must agree.
        if (face.landmarks.points.size() != points) throw std::runtime_error("face-quality model: faces of several layouts");
        cv::Mat row = lbph.preprocess(face.image, face.landmarks, &cells);
        row.convertTo(row, CV_64F);
        rows.push_back(row);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    qel::utils::binaryio::saveIntBin(kDenseStart, file);
    lbph.save(file);
    qel::utils::binaryio::saveIntBin(static_cast<std::int32_t>(cells.size()), file);
    for (const auto& cell : cells) {
        const cv::Mat x = rows.colRange(cell.range.x, cell.range.x + cell.range.width);
        cv::Mat covariance, mean;
        // COVAR_SCALE divides by the number of faces. A single face gives a zero covariance, and
        // with lambda 3 the inverse is then 1/3 on the diagonal.
        cv::calcCovarMatrix(x, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
        covariance += lambda * cv::Mat::eye(covariance.size(), CV_64F);
        cv::Mat inverse;
        // Cholesky needs a positive definite matrix, which the added lambda provides; a return of
        // 0 means it failed.
        if (cv::invert(covariance, inverse, cv::DECOMP_CHOLESKY) == 0) {
            throw std::runtime_error("face-quality model: a cell's covariance cannot be inverted");
        }
        cv::Mat mean32, inverse32;
        mean.convertTo(mean32, CV_32F);
        inverse.convertTo(inverse32, CV_32F);
        writeMatrix(file, mean32);
        writeMatrix(file, inverse32);
    }
    qel::utils::binaryio::saveIntBin(kDenseEnd, file);
    // Closed before the check, so that an error in the last flush is noticed.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace qel::tools::model_set
