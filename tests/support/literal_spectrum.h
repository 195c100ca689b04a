#pragma once
// The direct forms the pattern check's spectrum correlation is compared with: a transform of N^2
// complex powers of e, and the correlation of two spectra's magnitudes with the constant term left out.
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace test_support {

inline std::vector<std::complex<double>> literalDft(const std::vector<double>& values) {
    const std::size_t n = values.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t m = 0; m < n; ++m)
            out[k] += values[m] * std::pow(std::complex<double>(2.718281828459045, 0),
                                           std::complex<double>(0, -6.28318530718 * double(k * m) / double(n)));
    return out;
}

inline double magnitudeCorrelation(std::vector<std::complex<double>> a, std::vector<std::complex<double>> b) {
    a[0] = b[0] = 0;
    const std::size_t n = a.size();
    double ma = 0, mb = 0;
    for (std::size_t k = 0; k < n; ++k) {
        ma += std::abs(a[k]);
        mb += std::abs(b[k]);
    }
    ma /= double(n);
    mb /= double(n);
    double cov = 0, va = 0, vb = 0;
    for (std::size_t k = 0; k < n; ++k) {
        cov += (std::abs(a[k]) - ma) * (std::abs(b[k]) - mb);
        va += (std::abs(a[k]) - ma) * (std::abs(a[k]) - ma);
        vb += (std::abs(b[k]) - mb) * (std::abs(b[k]) - mb);
    }
    return va * vb > 1e-10 ? cov / std::sqrt(va * vb) : 0.0;
}

inline double literalCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
    return magnitudeCorrelation(literalDft(a), literalDft(b));
}

}  // namespace test_support
