#pragma once
// The callback record of the video worker: 47 untyped 64-bit slots read by field number.
// The getters change nothing and take no lock; the producer fills the slots directly. A record
// is a member of the object that fills it: the caller reads it but never releases it, and its
// owner's destruction waits for the calls in progress on it (retireLentObject).
#include <array>
#include <cstdint>

#include "api_base/api_object.h"

namespace murn {
struct StructStorageFields {
    static constexpr std::int32_t max_fields_count = 47;
};
}  // namespace murn

namespace murn::vultex {

class StructStorageImpl : public apiObject {
public:
    virtual std::int64_t get_int64(std::int32_t field_id) const = 0;
    virtual double get_double(std::int32_t field_id) const = 0;
    virtual void* get_pointer(std::int32_t field_id) const = 0;
};

class StructStorage : public StructStorageImpl {
public:
    ~StructStorage() override;
    bool releasedByCaller() const override;
    std::int64_t get_int64(std::int32_t field_id) const override;
    double get_double(std::int32_t field_id) const override;
    void* get_pointer(std::int32_t field_id) const override;

    // Producer side: the slot keeps the value's 64 bits.
    void set_int64(std::int32_t field_id, std::int64_t value);
    void set_double(std::int32_t field_id, double value);
    void set_pointer(std::int32_t field_id, const void* value);
    void clear();

private:
    std::array<std::uint64_t, StructStorageFields::max_fields_count> slots_{};
};

}  // namespace murn::vultex
