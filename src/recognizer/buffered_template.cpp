/*
 * Turns network outputs or a saved stream into rows inside allocator chunks, and hands out small
 * objects that remember the method, the chunk and the slot. Both ways of making a row take a slot
 * from the allocator first and then fill it in place; later readers find the row again by the same
 * slot-times-width arithmetic. The method's byte widths therefore fix the layout for writing,
 * saving and comparing alike. Objects that arrive as plain apiObject pointers go through
 * castTemplate first, because copying and comparing rely on the rows having this method's sizes.
 */
#include "recognizer/buffered_template.h"

#include <cstring>
#include <vector>

#include "api_base/streams.h"
#include "recognizer/template_kernels.h"
#include "utils/host_endianness.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {

// Checks the link before following it, so a chunk without small features ends in the assertion and
// not in a null dereference.
const TemplateChunk& smallChunkOf(const TemplateChunk& chunk) {
    QEL_ASSERT(chunk.small_feature_chunk, 0xabec7f4b);
    return *chunk.small_feature_chunk.get();
}

// Float rows are copied as they are, int4 rows quantised.
void storeRow(const MethodParams& method, const float* values, std::uint32_t count, std::int32_t scale,
              unsigned char* row) {
    if (method.element == ElementType::Float32) {
        // Four bytes per float, with the count widened before the multiplication: 512 values copy
        // 2048 bytes. The row must have room for that many.
        std::memcpy(row, values, std::size_t{count} * 4);
    } else {
        kernels::quantize(kernels::bestPath(), values, count, scale, row);
    }
}

std::uint32_t readLabel(stl_wraps::WrapIStream& stream) {
    std::uint32_t label = 0;
    stream.read(&label, sizeof label);
    return label;
}

}  // namespace

const unsigned char* featureRow(const MethodParams& method, const TemplateChunk& chunk, std::uint32_t slot) {
    // The slot is widened first so that the byte offset is not computed in 32 bits. With rows of
    // 256 bytes, slot 3 starts at byte 768. The slot is not checked against the chunk's size here.
    return chunk.data() + std::size_t{slot} * method.featureBytes();
}

const unsigned char* smallFeatureRow(const MethodParams& method, const TemplateChunk& chunk, std::uint32_t slot) {
    const TemplateChunk& small = smallChunkOf(chunk);
    // The offset counts rows, not bytes, so it is added before multiplying by the row width. With
    // small_offset 64, slot 3 of this chunk is row 67 of the small-feature chunk.
    return small.data() + std::size_t{chunk.small_offset + slot} * method.smallFeatureBytes();
}

// Chunk and slot come back together from one allocate call, so both members are set in the body.
// The method is kept by address and must outlive the template.
BufferedTemplate::BufferedTemplate(const MethodParams& method, const float* features, const float* small_features,
                                   TemplateChunkAllocator& allocator)
    : end_label_storage(method.end_label), method_(&method) {
    TemplateChunkSlot taken = allocator.allocate();
    _feature_chunk = std::move(taken.chunk);
    slot_ = taken.slot;
    // The chunk's layout must agree with the method in both directions. Checking it before either
    // row is stored keeps a mismatched allocator from being written to.
    if (method.hasSmallFeatures()) {
        QEL_ASSERT(_feature_chunk->small_feature_chunk, 0xba2979c6);
    } else {
        QEL_ASSERT(!_feature_chunk->small_feature_chunk, 0x2e8e4f57);
    }
    storeRow(method, features, method.feature_size, method.feature_scale, _feature_chunk->data() +
             std::size_t{slot_} * method.featureBytes());
    if (method.hasSmallFeatures()) {
        // smallFeatureRow returns a const pointer because it also serves readers. The cast drops
        // that only to fill the slot just taken, before the template is visible to anyone else.
        storeRow(method, small_features, method.small_feature_size, method.small_feature_scale,
                 const_cast<unsigned char*>(smallFeatureRow(method, *_feature_chunk.get(), slot_)));
    }
}

// Nothing is checked here: the caller passes a chunk laid out for this method and a slot whose
// rows are already filled, as readTemplate and copyTemplate do.
BufferedTemplate::BufferedTemplate(const MethodParams& method, ChunkRef chunk, std::uint32_t slot)
    : end_label_storage(method.end_label), method_(&method), _feature_chunk(std::move(chunk)), slot_(slot) {}

const unsigned char* BufferedTemplate::features() const { return featureRow(*method_, *_feature_chunk.get(), slot_); }

const unsigned char* BufferedTemplate::smallFeatures() const {
    return smallFeatureRow(*method_, *_feature_chunk.get(), slot_);
}

void BufferedTemplate::saveImpl(stl_wraps::WrapOStream& stream) const {
    const MethodParams& m = *method_;
    const bool floats = m.element == ElementType::Float32;
    qel::utils::HostEndianness endianness;
    stream.write(&m.begin_label, sizeof m.begin_label);
    // Only float rows depend on how the host lays out a float. Int4 rows are packed bytes and go
    // out as they stand.
    if (floats) {
        endianness.detectFloat();
        const std::vector<unsigned char> copy(features(), features() + m.featureBytes());
        stream.write(copy.data(), copy.size());
    } else {
        stream.write(features(), m.featureBytes());
    }
    // The stream holds neither a length nor a flag for this part, so the reader must know from its
    // own method whether to expect it. With 256 main and 32 small bytes the saved form takes 4 +
    // 256 + 32 + 4 = 296 bytes.
    if (m.hasSmallFeatures()) {
        const unsigned char* small = smallFeatures();
        if (floats) endianness.detectFloat();
        stream.write(small, m.smallFeatureBytes());
    }
    stream.write(&m.end_label, sizeof m.end_label);
}

const BufferedTemplate& castTemplate(const MethodParams& method, const apiObject* object) {
    // dynamic_cast gives null both for a null object and for one of another type, so one branch
    // handles the two and only the wording differs.
    const auto* result = dynamic_cast<const BufferedTemplate*>(object);
    if (!result) {
        qel::utils::rassert::failWithText(std::string(object ? "the object given is no template" : "no template given") +
                                              ": a template of method " + method.impl_name + " is wanted",
                                          0x2b086de7);
    }
    // Methods are told apart by end label and not by address, so a template made through another
    // MethodParams object with the same end label is accepted.
    if (result->end_label_storage != method.end_label) {
        qel::utils::rassert::failWithText(std::string("the template is of method ") + result->method().impl_name +
                                              ", not of this object's method " + method.impl_name,
                                          0x2b086de7);
    }
    return *result;
}

std::unique_ptr<BufferedTemplate> readTemplate(const MethodParams& method, stl_wraps::WrapIStream& stream,
                                               TemplateChunkAllocator& allocator, bool use_compatibility,
                                               qel::utils::HostEndianness& endianness) {
    // Added to each expected label below. For a begin label of 100, compatibility accepts 100 and
    // 101; without it both comparisons test for 100.
    const std::uint32_t compatibility = use_compatibility ? 1u : 0u;
    std::uint32_t hash = readLabel(stream);
    if (hash != method.begin_label && hash != method.begin_label + compatibility) {
        qel::utils::rassert::failExplained("hash == BEGIN_LABEL || hash == BEGIN_LABEL + (int)use_compatibility",
                                           "Error while loading template: template labels do not match. Make sure "
                                           "that the current `Recognizer` method is the same as the one used when "
                                           "saving the",
                                           "template.", 0x6b4b4115);
    }
    TemplateChunkSlot slot = allocator.allocate();
    const bool floats = method.element == ElementType::Float32;
    if (floats) endianness.detectFloat();
    // The row is read straight into its final place. If the end label then proves wrong, no
    // template is made for the slot.
    stream.read(slot.chunk->data() + std::size_t{slot.slot} * method.featureBytes(), method.featureBytes());
    if (method.hasSmallFeatures()) {
        unsigned char* small = const_cast<unsigned char*>(smallFeatureRow(method, *slot.chunk.get(), slot.slot));
        if (floats) endianness.detectFloat();
        stream.read(small, method.smallFeatureBytes());
    }
    hash = readLabel(stream);
    if (hash != method.end_label && hash != method.end_label + compatibility) {
        qel::utils::rassert::failExplained("hash == END_LABEL || hash == END_LABEL + (int)use_compatibility",
                                           "load template error: wrong end label", "", 0x3e16469b);
    }
    return std::make_unique<BufferedTemplate>(method, std::move(slot.chunk), slot.slot);
}

std::unique_ptr<BufferedTemplate> copyTemplate(const MethodParams& method, const apiObject* object) {
    // The new handle is tied to the method passed in, and no slot is allocated and no row copied.
    const BufferedTemplate& t = castTemplate(method, object);
    return std::make_unique<BufferedTemplate>(method, t.chunk(), t.slot());
}

float templateDistance(const MethodParams& method, const apiObject* a, const apiObject* b) {
    const BufferedTemplate& ta = castTemplate(method, a);
    const BufferedTemplate& tb = castTemplate(method, b);
    if (method.element == ElementType::Float32) {
        return kernels::floatDistance(reinterpret_cast<const float*>(ta.features()),
                                      reinterpret_cast<const float*>(tb.features()), method.feature_size);
    }
    // The int4 kernel takes the row length in bytes, two values to a byte, while the float kernel
    // above takes a count of values: 512 int4 values are passed as 256.
    return static_cast<float>(kernels::int4Distance(ta.features(), tb.features(), method.featureBytes()));
}

}  // namespace murn::vultex
