#pragma once
// The KISS generator (multiply-with-carry pair, congruential and shift-register parts), one
// 32-bit value per step.
#include <cstdint>

namespace qel::fitter {

struct KissRandom {
    std::uint32_t z = 362436069;
    std::uint32_t w = 521288629;
    std::uint32_t jsr = 123456789;
    std::uint32_t jcong = 380116160;

    std::uint32_t next() {
        z = 36969 * (z & 65535) + (z >> 16);
        w = 18000 * (w & 65535) + (w >> 16);
        jcong = 69069 * jcong + 1234567;
        jsr ^= jsr << 17;
        jsr ^= jsr >> 13;
        jsr ^= jsr << 5;
        return (((z << 16) + w) ^ jcong) + jsr;
    }
};

}  // namespace qel::fitter
