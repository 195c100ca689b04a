/*
 * Accumulates plain values in one string, byte for byte as they lie in memory, which writeFile
 * then puts on disk unchanged.
 */
#pragma once
// Bytes of test-written model files: values appended in host order, as the engine reads them.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace vultex_test {

class Bytes {
public:
    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void f64(double v) { raw(&v, sizeof v); }
    // A 32-bit byte count, then the characters without a terminator: "abc" takes 4 + 3 = 7 bytes.
    void str(const std::string& s) {
        i32(static_cast<std::int32_t>(s.size()));
        data += s;
    }
    // No count goes in front; a caller whose format has one writes it first.
    void points(const std::vector<cv::Point2f>& ps) {
        for (const cv::Point2f& p : ps) {
            f32(p.x);
            f32(p.y);
        }
    }
    std::string data;

private:
    void raw(const void* v, std::size_t n) { data.append(static_cast<const char*>(v), n); }
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vultex_test
