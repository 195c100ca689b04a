/*
 * Reads a model of one Gaussian per face cell and scores faces against it. load takes a start
 * label, the sparse step, the LBPH preprocessor, the Gaussians and an end label, and sets the
 * members last. score turns each face into one row of cell values, finds where each modelled cell
 * starts in it, and passes the same cell of all faces to scoreRows, which leaves the sums below
 * the diagonal to the kernel from fastestGatherRows. A model has to be loaded before it scores; an
 * empty one is refused.
 */
#include "estimators/quality/face_quality_model.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "estimators/quality/quadratic_forms.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel {

namespace bio = qel::utils::binaryio;

namespace {

// The start label picks the format, and each format has its own end label, so a file whose parts
// were read out of step is caught at its end.
constexpr std::int32_t kDenseLabel = std::int32_t(0x8e6ad96a);
constexpr std::int32_t kSparseLabel = 0x14e2e7dd;
constexpr std::int32_t kDenseEnd = 0x25c82f78;
constexpr std::int32_t kSparseEnd = std::int32_t(0xd4c14b24);
// The smallest stored area: a 1 x 1 mean and a 1 x 1 inverse covariance.
constexpr std::uint64_t kMinAreaBytes = 2 * (3 * sizeof(std::int32_t) + sizeof(float));

// A point's position in this table becomes its position in the 21-point set, so the order matters
// as much as the indices.
constexpr int kFda470[21] = {70, 105, 107, 300, 334, 336, 33, 468, 133, 263, 469,
                             362, 93, 218, 1, 294, 361, 73, 14, 308, 152};

}  // namespace

// The mean is kept as a shared cv::Mat header, so the caller must not write to its pixels
// afterwards. Row i gives i + 1 floats: n = 3 stores m00, m10, m11, m20, m21, m22, which is 3 * 4
// / 2 = 6. Values above the diagonal are dropped, so the matrix has to be symmetric.
FaceQualityModel::AreaGaussian::AreaGaussian(const cv::Mat& mean, const cv::Mat& inv_cov) : _mean(mean) {
    const int n = mean.cols;
    QEL_ASSERT(mean.rows == 1 && mean.type() == CV_32FC1, 0);
    QEL_ASSERT(inv_cov.rows == n && inv_cov.cols == n && inv_cov.type() == CV_32FC1, 0);
    _lower.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n + 1) / 2);
    for (int i = 0; i < n; ++i) {
        const float* row = inv_cov.ptr<float>(i);
        _lower.insert(_lower.end(), row, row + i + 1);
    }
}

float FaceQualityModel::AreaGaussian::score(const cv::Mat& data) const {
    const int n = _mean.cols;
    QEL_ASSERT(data.rows == 1 && data.cols == n, 0);
    QEL_ASSERT(data.type() == CV_32FC1 && data.isContinuous(), 0);
    const float* row = data.ptr<float>(0);
    float result = 0;
    scoreRows(&row, 1, &result);
    return result;
}

// Example with n = 2, d = (1, 2) and M = (2 1; 1 3): the diagonal sum is 1 * 2 + 4 * 3 = 14,
// below[0] is 1 * 2 = 2 and below[1] is 0, so cross is 2 and the score is -(14 + 4) = -18. Row
// lengths are not checked here; each row must hold n floats.
void FaceQualityModel::AreaGaussian::scoreRows(const float* const* rows, std::size_t count, float* scores) const {
    const int n = _mean.cols;
    const float* mean = _mean.ptr<float>(0);
    const std::size_t size = static_cast<std::size_t>(n);
    // One allocation holds the differences, the sums below the diagonal and one diagonal sum per
    // row: n = 3 with two rows takes 6 + 6 + 2 = 14 floats.
    cv::AutoBuffer<float> buffer(2 * size * count + count);
    float* __restrict ds = buffer.data();
    float* __restrict belows = ds + size * count;  // below[j] = sum over i > j of m_ij d_i, per row
    float* __restrict diagonals = belows + size * count;
    for (std::size_t f = 0; f < count; ++f) {
        const float* x = rows[f];
        for (std::size_t i = 0; i < size; ++i) {
            ds[f * size + i] = x[i] - mean[i];
            // The kernel adds to these sums and AutoBuffer does not clear its floats, so they have
            // to start at zero.
            belows[f * size + i] = 0;
        }
        diagonals[f] = 0;
    }
    // d^T M d from the lower triangle: the diagonal terms plus twice d_j below[j].
    quality::fastestGatherRows()(_lower.data(), size, ds, count, belows, diagonals);
    for (std::size_t f = 0; f < count; ++f) {
        const float* d = ds + f * size;
        const float* below = belows + f * size;
        float cross = 0;
        for (std::size_t j = 0; j < size; ++j) cross += d[j] * below[j];
        scores[f] = -(diagonals[f] + 2 * cross);
    }
}

void FaceQualityModel::load(std::ifstream& file) {
    QEL_ASSERT(file.is_open() && file.good(), 0);
    const std::int32_t start_label = bio::loadIntBin(file);
    std::int32_t sparse_k = 1;
    if (start_label == kSparseLabel) {
        sparse_k = bio::loadIntBin(file);
        QEL_ASSERT_EXPLAINED(sparse_k >= 1, 0x1f6a3c01, "face quality model: the sparse step must be at least 1", "");
    } else if (start_label != kDenseLabel) {
        utils::rassert::failAssertion("start_label == 0x8e6ad96a || start_label == 0x14e2e7dd", 0);
    }
    // The file is read into a new preprocessor, not into the current one, which must survive if a
    // later part of the file is refused.
    auto lbph = cv::makePtr<qel::preprocessors::PreprocessorLBPH>(true, true);
    lbph->load(file);

    bio::bifstream reader(file);
    const std::int32_t count = bio::loadIntBin(reader);
    QEL_ASSERT_EXPLAINED(count >= 0, 0x5bae7045, "face quality model: a negative area count", "");
    // Checked before reserve, so that a corrupt count cannot ask for a huge allocation. An area
    // takes at least 2 * (12 + 4) = 32 bytes, so a count of 1000 needs 32000 readable bytes.
    bio::requireReadable(reader, bio::saturatedProduct({std::uint64_t(count), kMinAreaBytes}));
    std::vector<AreaGaussian> distributions;
    distributions.reserve(static_cast<std::size_t>(count));
    cv::Mat mean, inv_cov;
    for (std::int32_t i = 0; i < count; ++i) {
        bio::loadMatBin(mean, reader);
        bio::loadMatBin(inv_cov, reader);
        QEL_ASSERT_EXPLAINED(mean.rows == 1 && mean.cols >= 1, 0x3d8c5e23, "face quality model: a mean must be one row",
                             "");
        QEL_ASSERT_EXPLAINED(inv_cov.rows == mean.cols && inv_cov.cols == mean.cols, 0x4c9d6f34,
                             "face quality model: an inverse covariance must be n x n for a mean of n", "");
        QEL_ASSERT_EXPLAINED(mean.type() == CV_32FC1 && inv_cov.type() == CV_32FC1, 0x2e7b4d12,
                             "face quality model: matrices must hold 32-bit floats", "");
        // The mean is cloned because the Gaussian shares its pixels while the next round loads
        // into the same variable. The inverse covariance needs no clone, since its lower triangle
        // is copied out.
        distributions.emplace_back(mean.clone(), inv_cov);
    }
    const std::int32_t end_label = bio::loadIntBin(reader);
    if (start_label == kDenseLabel && end_label != kDenseEnd)
        utils::rassert::failAssertion("qel::utils::binaryio::loadIntBin(file) == 0x25c82f78", 0);
    if (start_label == kSparseLabel && end_label != kSparseEnd)
        utils::rassert::failAssertion("qel::utils::binaryio::loadIntBin(file) == 0xd4c14b24", 0);

    // Preprocessor, Gaussians and step belong together, so they change only after the last check
    // has passed.
    _lbph = lbph;
    _distributions = std::move(distributions);
    _sparse_k = sparse_k;
}

float FaceQualityModel::score(const std::shared_ptr<imaget::ImageT>& image,
                              const qel::fitter::QelKeyPoints& landmarks) const {
    return score(std::vector<std::shared_ptr<imaget::ImageT>>{image}, std::vector<qel::fitter::QelKeyPoints>{landmarks})
        .at(0);
}

// The scores are summed area by area in the same order whatever the batch size, which keeps a
// face's float result independent of the other faces.
std::vector<float> FaceQualityModel::score(const std::vector<std::shared_ptr<imaget::ImageT>>& images,
                                           const std::vector<qel::fitter::QelKeyPoints>& landmarks) const {
    QEL_ASSERT(!empty(), 0);
    QEL_ASSERT(images.size() == landmarks.size(), 0x2b5e71d4);
    const std::size_t count = images.size();
    // Each face's cells as float rows, one after another.
    std::vector<cv::Mat> cells(count);
    std::vector<std::vector<const float*>> starts(count, std::vector<const float*>(_distributions.size()));
    for (std::size_t f = 0; f < count; ++f) {
        std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> descs;
        const cv::Mat row = _lbph->preprocess(images[f], landmarks[f], &descs);
        // The division drops a remainder: 10 cells at step 3 match 3 Gaussians, which use cells 0,
        // 3 and 6. The match also keeps the index i * _sparse_k inside descs.
        if (descs.size() / std::size_t(_sparse_k) != _distributions.size())
            utils::rassert::failAssertion("descs.size() / _sparse_k == _distributions.size()", 0);
        row.convertTo(cells[f], CV_32F);
        for (std::size_t i = 0; i < _distributions.size(); ++i) {
            const cv::Rect range = descs[i * std::size_t(_sparse_k)].range;
            // scoreRows gets bare pointers and reads as many floats as the mean has columns, so
            // the cell width has to be compared here.
            if (range.width != _distributions[i]._mean.cols) utils::rassert::failAssertion("data.rows == 1 && data.cols == n", 0);
            // This points into cells[f], which must stay alive and unchanged until the last
            // Gaussian is done.
            starts[f][i] = cells[f].ptr<float>(0) + range.x;
        }
    }
    std::vector<float> sums(count, 0.f);
    std::vector<const float*> rows(count);
    std::vector<float> scores(count);
    // Areas form the outer loop so that one Gaussian's triangle, the large data, serves all faces
    // before the next is touched.
    for (std::size_t i = 0; i < _distributions.size(); ++i) {
        for (std::size_t f = 0; f < count; ++f) rows[f] = starts[f][i];
        _distributions[i].scoreRows(rows.data(), count, scores.data());
        for (std::size_t f = 0; f < count; ++f) sums[f] += scores[f];
    }
    return sums;
}

FaceQualityModel::Layout FaceQualityModel::layoutOf(const qel::fitter::QelKeyPoints& landmarks,
                                                    qel::fitter::QelKeyPoints& scored) {
    const std::size_t count = landmarks.points.size();
    if (count == 21 || count == 31 || count == 47) {
        scored = landmarks;
        return count == 21 ? Layout::kFda : (count == 31 ? Layout::kLbf : Layout::kEsr);
    }
    if (count == 101) {
        const std::vector<cv::Point2d> all = landmarks.getPoints2d();
        // Indices 70 to 100 remain, 31 points, so the result goes to the same model as a 31-point
        // sample.
        scored = qel::fitter::QelKeyPoints::fromLbf29Points(std::vector<cv::Point2d>(all.begin() + 70, all.end()));
        return Layout::kLbf;
    }
    if (count == 470) {
        std::vector<cv::Point2f> points;
        for (const int index : kFda470) points.push_back(landmarks.points[std::size_t(index)].toPoint2f());
        scored = qel::fitter::QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.0f));
        return Layout::kFda;
    }
    QEL_ERROR(0x39994f86, "FaceQualityEstimator::estimateQuality: wrong landmarks set in sample");
}

}  // namespace qel
