#pragma once
// The constant parameters of the 32 recognition methods: template element type and sizes,
// quantisation scales, the labels of the saved form, the method name and the two-stage search
// arguments. Every template, chunk and index operation reads its method's row.
#include <array>
#include <cstdint>
#include <string>

namespace murn::vultex {

enum class ElementType : std::uint8_t { Float32, Int4 };

struct MethodParams {
    const char* impl_name;    // value of `recognizer_impl_name` that selects the method
    const char* method_name;  // what templates, indexes and recognizers report
    ElementType element;
    std::uint32_t feature_size;
    std::int32_t feature_scale;
    std::uint32_t small_feature_size;
    std::int32_t small_feature_scale;
    std::uint32_t begin_label;
    std::uint32_t end_label;
    std::uint32_t preselect_divisor;
    std::uint32_t preselect_per_result;

    // Bytes of `values` values of this method's element type (values are even for int4).
    std::uint32_t bytesOf(std::uint32_t values) const {
        return element == ElementType::Float32 ? values * 4 : values / 2;
    }
    std::uint32_t featureBytes() const { return bytesOf(feature_size); }
    std::uint32_t smallFeatureBytes() const { return bytesOf(small_feature_size); }
    std::uint32_t savedBytes() const { return 8 + featureBytes() + smallFeatureBytes(); }
    bool hasSmallFeatures() const { return small_feature_size > 0; }
};

constexpr std::size_t kMethodCount = 32;

// Rows in table order (row n of the table is element n - 1).
const std::array<MethodParams, kMethodCount>& methodTable();

// The row selected by `impl_name` (exact comparison), or null.
const MethodParams* findMethod(const std::string& impl_name);

}  // namespace murn::vultex
