#pragma once
// Memory streams for the sample's saved form, and a writer of that form built field by field
// from the format's field table (any version), so tests can make streams the library's own
// writer never makes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "api_base/streams.h"

namespace sample_test {

class MemoryOStream : public murn::stl_wraps::WrapOStream {
public:
    void write(const void* buffer, std::uint64_t bytes) override {
        ++writes;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        data.insert(data.end(), p, p + bytes);
    }
    std::vector<std::uint8_t> data;
    int writes = 0;
};

// Delivers what it holds; a read past the end copies only the bytes left (a short read).
class MemoryIStream : public murn::stl_wraps::WrapIStream {
public:
    explicit MemoryIStream(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}
    void read(void* buffer, std::uint64_t bytes) override {
        const std::uint64_t n = std::min<std::uint64_t>(bytes, data.size() - position);
        if (n) std::memcpy(buffer, data.data() + position, n);
        position += n;
    }
    std::vector<std::uint8_t> data;
    std::uint64_t position = 0;
};

struct SavedPoint {
    std::int32_t feature;
    double x, y, z;
    float visibility;
};

// The fields of the saved form; `bytes` writes those of `version`.
struct SavedSample {
    std::uint32_t start_label = 0x4958490d;
    std::int32_t image_type = 16;
    std::vector<std::uint8_t> image;  // encoded bytes; empty for a sample saved without image
    std::int32_t id = 7, frame_id = 3, type = 0;
    float rect[5] = {100, 100, 60, 60, 0};
    double angles[3] = {1.5, -2.5, 3.5};
    std::int32_t offset[2] = {0, 0};
    double scale = 1;
    std::vector<SavedPoint> points = {{10, 80, 90, 0.5, 0.25f}, {11, 120, 90, 0.75, 0.5f}};
    std::int32_t points_source = -1;
    std::uint32_t with_directions = 0;
    float top[3] = {0, 0, 0}, front[3] = {0, 0, 0};
    std::uint32_t with_face_visibility = 0;
    float face_visibility = -1;
    std::uint32_t with_points_visibility = 0;
    std::int32_t iris_source = -2;
    std::vector<SavedPoint> iris;
    std::uint32_t end_label = 0x31f3f251;
    // Overrides of the two counts (-1: the vectors' sizes).
    std::int64_t image_size = -1, points_count = -1, iris_count = -1;

    // Byte offsets after each field written, for cutting the stream at every field.
    std::vector<std::size_t> field_ends;

    std::vector<std::uint8_t> bytes(int version) {
        std::vector<std::uint8_t> out;
        field_ends.clear();
        const auto put = [&](const void* p, std::size_t n) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            out.insert(out.end(), b, b + n);
            field_ends.push_back(out.size());
        };
        const auto u32 = [&](std::uint32_t v) { put(&v, 4); };
        const auto i32 = [&](std::int32_t v) { put(&v, 4); };
        const auto f32 = [&](float v) { put(&v, 4); };
        const auto f64 = [&](double v) { put(&v, 8); };
        u32(start_label);
        i32(image_type);
        u32(static_cast<std::uint32_t>(image_size >= 0 ? image_size : static_cast<std::int64_t>(image.size())));
        if (!image.empty()) put(image.data(), image.size());
        i32(id);
        if (version >= 1) i32(frame_id);
        i32(type);
        for (float v : rect) f32(v);
        for (double v : angles) f64(v);
        i32(offset[0]);
        i32(offset[1]);
        f64(scale);
        u32(static_cast<std::uint32_t>(points_count >= 0 ? points_count : static_cast<std::int64_t>(points.size())));
        for (const SavedPoint& p : points) {
            i32(p.feature);
            f64(p.x);
            f64(p.y);
            if (version >= 2) f64(p.z);
            if (version >= 1) f32(p.visibility);
        }
        if (version >= 1) {
            i32(points_source);
            u32(with_directions);
            for (float v : top) f32(v);
            for (float v : front) f32(v);
            u32(with_face_visibility);
            f32(face_visibility);
            u32(with_points_visibility);
        }
        if (version >= 3) {
            i32(iris_source);
            u32(static_cast<std::uint32_t>(iris_count >= 0 ? iris_count : static_cast<std::int64_t>(iris.size())));
            for (const SavedPoint& p : iris) {
                i32(p.feature);
                f64(p.x);
                f64(p.y);
                f64(p.z);
            }
        }
        u32(end_label);
        return out;
    }
};

}  // namespace sample_test
