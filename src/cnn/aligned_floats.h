#pragma once
// An uninitialised float buffer whose data start on a 32-byte boundary (a block of
// `allocateBlock`: large buffers on huge pages); always held by std::shared_ptr. Not
// synchronised: its owners decide who writes.
#include <cstdint>
#include <memory>

namespace qel::cnn {

class AlignedFloats {
public:
    static constexpr std::uint64_t align = 32;

    // Raises std::bad_alloc when the memory cannot be had.
    explicit AlignedFloats(std::uint64_t count);
    // `count` floats at `outside` (32-byte aligned), owned elsewhere and never freed here.
    AlignedFloats(float* outside, std::uint64_t count);
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;

    std::uint64_t count() const { return _count; }
    float* data() { return _data; }
    const float* data() const { return _data; }

private:
    std::uint64_t _count;
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float, Free> _raw;
    float* _data;
};

}  // namespace qel::cnn
