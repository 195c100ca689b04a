#pragma once
// The template of every recognition method: a handle on one slot of the method's chunks
// (main features, and small features in the linked small-feature chunk) with the method's end
// label as its identity. Immutable once made; copies share the slot.
//
// Saved form: begin label (4 bytes), main features, small features (when the method has them),
// end label (4 bytes), host byte order. Int4 values: value 2i in the low nibble of byte i.
#include <cstdint>
#include <memory>
#include <string>

#include "recognizer/method_params.h"
#include "recognizer/template.h"
#include "recognizer/template_chunk.h"

namespace murn::stl_wraps {
class WrapIStream;
}
namespace qel::utils {
struct HostEndianness;
}

namespace murn::vultex {

class BufferedTemplate final : public Template {
public:
    // From network outputs: feature_size floats and small_feature_size floats (ignored when the
    // method has none); float methods copy them, int4 methods quantise them.
    BufferedTemplate(const MethodParams& method, const float* features, const float* small_features,
                     TemplateChunkAllocator& allocator);
    // Another handle on an existing slot.
    BufferedTemplate(const MethodParams& method, ChunkRef chunk, std::uint32_t slot);

    const MethodParams& method() const { return *method_; }
    const ChunkRef& chunk() const { return _feature_chunk; }
    std::uint32_t slot() const { return slot_; }
    const unsigned char* features() const;
    // Fails with 0xabec7f4b when the chunk has no small-feature chunk.
    const unsigned char* smallFeatures() const;

    const std::uint32_t end_label_storage;

protected:
    std::string getMethodNameImpl() const override { return method_->method_name; }
    void saveImpl(stl_wraps::WrapOStream& stream) const override;

private:
    const MethodParams* method_;
    ChunkRef _feature_chunk;
    std::uint32_t slot_;
};

// Address of a slot's main features and small features (0xabec7f4b without a small chunk).
const unsigned char* featureRow(const MethodParams& method, const TemplateChunk& chunk, std::uint32_t slot);
const unsigned char* smallFeatureRow(const MethodParams& method, const TemplateChunk& chunk, std::uint32_t slot);

// The object as a template of `method`: anything else (null, another method's template, a
// non-template object) fails with 0x2b086de7 before any of its data is read, naming the method
// wanted (and the template's own).
const BufferedTemplate& castTemplate(const MethodParams& method, const apiObject* object);

// Reads one saved form. The begin label must be the method's (or one above with
// `use_compatibility`, else 0x6b4b4115, nothing allocated); the end label likewise (0x3e16469b).
// Labels are read into cleared words, so a stream cut short fails at the end label. The result
// carries the reading method's labels.
std::unique_ptr<BufferedTemplate> readTemplate(const MethodParams& method, stl_wraps::WrapIStream& stream,
                                               TemplateChunkAllocator& allocator, bool use_compatibility,
                                               qel::utils::HostEndianness& endianness);

// A new template on the same slot, after the cast check.
std::unique_ptr<BufferedTemplate> copyTemplate(const MethodParams& method, const apiObject* object);

// Squared Euclidean distance of the main features, after both cast checks: float methods sum
// in value order in single precision, int4 methods exactly.
float templateDistance(const MethodParams& method, const apiObject* a, const apiObject* b);

}  // namespace murn::vultex
