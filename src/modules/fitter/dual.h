/*
 * Forward-mode differentiation: parameter() starts with slope 1 in its own slot, and the
 * operators, sin and cos apply the sum, product and chain rules to value and slopes together. A
 * formula written in Dual therefore gives its gradient without separate derivative code. Each
 * parameter of one formula needs its own k below N, or their slopes would mix.
 */
#pragma once
// A value carried forward with its partial derivatives by N parameters (32-bit floats).
#include <array>
#include <cmath>
#include <cstddef>

namespace qel::modules {

template <std::size_t N>
struct Dual {
    float v = 0;
    std::array<float, N> d{};

    static Dual constant(float value) { return {value, {}}; }
    static Dual parameter(float value, std::size_t k) {
        Dual x{value, {}};
        x.d[k] = 1;
        return x;
    }
    friend Dual operator+(Dual a, const Dual& b) {
        a.v += b.v;
        for (std::size_t k = 0; k < N; ++k) a.d[k] += b.d[k];
        return a;
    }
    friend Dual operator-(Dual a, const Dual& b) {
        a.v -= b.v;
        for (std::size_t k = 0; k < N; ++k) a.d[k] -= b.d[k];
        return a;
    }
    friend Dual operator-(Dual a) {
        a.v = -a.v;
        for (float& x : a.d) x = -x;
        return a;
    }
    // Product rule: a = 3 with slope 1 times b = 2 with slope 0 gives the value 6 and the slope 1
    // * 2 + 3 * 0 = 2.
    friend Dual operator*(const Dual& a, const Dual& b) {
        Dual r{a.v * b.v, {}};
        for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
        return r;
    }
    friend Dual operator*(Dual a, float s) {
        a.v *= s;
        for (float& x : a.d) x *= s;
        return a;
    }
    friend Dual operator*(float s, const Dual& a) { return a * s; }
};

template <std::size_t N>
Dual<N> cos(const Dual<N>& a) {
    Dual<N> r{std::cos(a.v), {}};
    const float slope = -std::sin(a.v);
    for (std::size_t k = 0; k < N; ++k) r.d[k] = slope * a.d[k];
    return r;
}

template <std::size_t N>
Dual<N> sin(const Dual<N>& a) {
    Dual<N> r{std::sin(a.v), {}};
    const float slope = std::cos(a.v);
    for (std::size_t k = 0; k < N; ++k) r.d[k] = slope * a.d[k];
    return r;
}

}  // namespace qel::modules
