/*
 * Keeps integers, doubles and pointers as raw 64-bit patterns in one array. A slot has no record
 * of which kind was stored, so the getter must match the setter used for that field number.
 */
#include "api_base/struct_storage.h"

#include <cstring>

#include "api_base/call_scope.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

template <class T>
T fromBits(std::uint64_t bits) {
    // memcpy moves the bit pattern without breaking the aliasing rules, and the size check stops a
    // build whose pointers aren't 64 bits wide.
    static_assert(sizeof(T) == sizeof bits);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <class T>
std::uint64_t toBits(T value) {
    static_assert(sizeof(T) == sizeof(std::uint64_t));
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// Each getter has its own check site and code.
#define QEL_CHECK_FIELD_ID(code) \
    QEL_ASSERT(field_id >= 0 && field_id < murn::StructStorageFields::max_fields_count, code)

// The wait belongs in this body: the slots are destroyed only after it ends.
StructStorage::~StructStorage() { retireLentObject(*this); }

bool StructStorage::releasedByCaller() const { return false; }

std::int64_t StructStorage::get_int64(std::int32_t field_id) const {
    QEL_CHECK_FIELD_ID(0x9fd23aa9);
    return fromBits<std::int64_t>(slots_[field_id]);
}

double StructStorage::get_double(std::int32_t field_id) const {
    QEL_CHECK_FIELD_ID(0xd56d796e);
    return fromBits<double>(slots_[field_id]);
}

void* StructStorage::get_pointer(std::int32_t field_id) const {
    QEL_CHECK_FIELD_ID(0x3a8aee5f);
    return fromBits<void*>(slots_[field_id]);
}

// at() throws std::out_of_range for a bad number; -1 turns into the largest std::size_t and is
// refused too.
void StructStorage::set_int64(std::int32_t field_id, std::int64_t value) { slots_.at(field_id) = toBits(value); }
void StructStorage::set_double(std::int32_t field_id, double value) { slots_.at(field_id) = toBits(value); }
void StructStorage::set_pointer(std::int32_t field_id, const void* value) {
    slots_.at(field_id) = toBits(const_cast<void*>(value));
}
void StructStorage::clear() { slots_.fill(0); }

}  // namespace murn::vultex
