/*
 * Counts references to storage chunks and deals out their slots under a mutex. An allocation takes
 * the next slot of the current main chunk, or opens a new one when that chunk or the shared
 * small-feature chunk is full. Each main chunk holds a reference to its small-feature chunk, so
 * the small rows live at least as long as the main ones.
 */
#include "recognizer/template_chunk.h"

#include <cstdint>

#include "utils/rassert/error.h"

namespace murn::vultex {

ChunkRef::ChunkRef(const ChunkRef& other) noexcept : chunk_(other.chunk_) {
    if (chunk_) chunk_->refs_.fetch_add(1, std::memory_order_relaxed);
}

ChunkRef::~ChunkRef() {
    // The release half publishes this thread's writes to the chunk; the acquire half lets the last
    // owner see them all before it deletes.
    if (chunk_ && chunk_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete chunk_;
}

ChunkRef ChunkRef::adopt(TemplateChunk* chunk) noexcept {
    ChunkRef ref;
    ref.chunk_ = chunk;
    return ref;
}

std::uint32_t TemplateChunk::capacityFor(ElementType element) {
    return element == ElementType::Float32 ? 4094976u : 32759808u;
}

std::int32_t TemplateChunk::rawBytesFor(ElementType element, std::uint32_t capacity) {
    const std::int64_t bits = element == ElementType::Float32 ? 32 : 4;
    // 35 is 32 bytes for the alignment and 3 for rounding up to a multiple of 4: 4094976 floats
    // take 16379904 bytes, plus 35 is 16379939, cut to 16379936.
    const std::int64_t bytes = (static_cast<std::int64_t>(capacity) * bits + 7) / 8 + 35;
    return static_cast<std::int32_t>(bytes & ~std::int64_t{3});
}

TemplateChunk::TemplateChunk(std::int32_t raw_bytes) : raw_(new unsigned char[static_cast<std::size_t>(raw_bytes)]) {
    const auto address = reinterpret_cast<std::uintptr_t>(raw_.get());
    data_ = raw_.get() + ((32 - address % 32) % 32);
}

ChunkRef TemplateChunk::create(ElementType element) {
    return ChunkRef::adopt(new TemplateChunk(rawBytesFor(element, capacityFor(element))));
}

TemplateChunkAllocator::TemplateChunkAllocator(const MethodParams& method)
    : element_(method.element),
      capacity_(TemplateChunk::capacityFor(method.element)),
      template_size_(method.feature_size),
      small_template_size_(method.small_feature_size) {}

TemplateChunkAllocator::~TemplateChunkAllocator() {
    _small_feature_chunk = ChunkRef();
    current_ = ChunkRef();
}

TemplateChunkSlot TemplateChunkAllocator::allocate() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A main chunk refers to one small-feature chunk, so a full small chunk also ends the current
    // main chunk, even if that has free slots.
    if (small_template_size_ > 0 && (!_small_feature_chunk || small_template_size_ * (small_count_ + 1) > capacity_)) {
        _small_feature_chunk = TemplateChunk::create(element_);
        small_count_ = 0;
        return openMainChunk();
    }
    if (!current_ || template_size_ * (next_slot_ + 1) > capacity_) return openMainChunk();
    TemplateChunkSlot slot{next_slot_, current_};
    ++next_slot_;
    ++small_count_;
    return slot;
}

// The caller holds mutex_. Slot 0 is handed out here, hence next_slot_ = 1; slot s has small row
// small_offset + s because small_count_ grows with every slot.
TemplateChunkSlot TemplateChunkAllocator::openMainChunk() {
    ChunkRef chunk = TemplateChunk::create(element_);
    if (small_template_size_ > 0) {
        QEL_ASSERT(_small_feature_chunk, 0xa8e1ddcf);
        chunk->small_feature_chunk = _small_feature_chunk;
        chunk->small_offset = small_count_;
    }
    current_ = std::move(chunk);
    next_slot_ = 1;
    ++small_count_;
    return TemplateChunkSlot{0, current_};
}

}  // namespace murn::vultex
