#pragma once
// Template storage: feature rows of one method live slot by slot in large reference-counted
// chunks (16,379,936 bytes each, data aligned to 32 bytes). Methods with small features keep
// those in a second kind of chunk that several consecutive main chunks share. A slot is handed
// out once and never given back; a chunk lives while any template, index entry, slot or the
// allocator holds a reference. Reference counts are atomic: references cross threads freely.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "recognizer/method_params.h"

namespace murn::vultex {

class TemplateChunk;

// Counted reference to a chunk; copying takes a reference, destruction drops one.
class ChunkRef {
public:
    ChunkRef() noexcept = default;
    ChunkRef(const ChunkRef& other) noexcept;
    ChunkRef(ChunkRef&& other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
    ChunkRef& operator=(ChunkRef other) noexcept {
        std::swap(chunk_, other.chunk_);
        return *this;
    }
    ~ChunkRef();

    // Adopts the creation reference of a new chunk.
    static ChunkRef adopt(TemplateChunk* chunk) noexcept;

    TemplateChunk* get() const noexcept { return chunk_; }
    TemplateChunk* operator->() const noexcept { return chunk_; }
    explicit operator bool() const noexcept { return chunk_ != nullptr; }

private:
    TemplateChunk* chunk_ = nullptr;
};

class TemplateChunk {
public:
    // Values per chunk, the same for main and small-feature chunks.
    static std::uint32_t capacityFor(ElementType element);
    // Raw block of a chunk of `capacity` values: the data area plus 32 bytes for the alignment.
    static std::int32_t rawBytesFor(ElementType element, std::uint32_t capacity);

    // Reference count 1, owned by the returned ChunkRef; the data is not initialised.
    static ChunkRef create(ElementType element);

    TemplateChunk(const TemplateChunk&) = delete;
    TemplateChunk& operator=(const TemplateChunk&) = delete;

    unsigned char* data() const noexcept { return data_; }
    std::int32_t useCount() const noexcept { return refs_.load(std::memory_order_acquire); }

    ChunkRef small_feature_chunk;  // null in small-feature chunks and for methods without them
    std::uint32_t small_offset = 0;  // template number of slot 0 within small_feature_chunk

private:
    friend class ChunkRef;
    explicit TemplateChunk(std::int32_t raw_bytes);
    ~TemplateChunk() = default;

    std::unique_ptr<unsigned char[]> raw_;
    unsigned char* data_ = nullptr;
    std::atomic<std::int32_t> refs_{1};
};

struct TemplateChunkSlot {
    std::uint32_t slot = 0;
    ChunkRef chunk;
};

// Hands out the slots of one method. Thread-safe: template making and template reading of one
// recognizer may allocate at once and never share a slot.
class TemplateChunkAllocator {
public:
    explicit TemplateChunkAllocator(const MethodParams& method);
    // Releases the small-feature chunk first, then the current chunk.
    ~TemplateChunkAllocator();
    TemplateChunkAllocator(const TemplateChunkAllocator&) = delete;
    TemplateChunkAllocator& operator=(const TemplateChunkAllocator&) = delete;

    TemplateChunkSlot allocate();

    std::uint32_t capacity() const { return capacity_; }

private:
    TemplateChunkSlot openMainChunk();

    const ElementType element_;
    const std::uint32_t capacity_;
    const std::uint32_t template_size_;
    const std::uint32_t small_template_size_;
    std::mutex mutex_;
    ChunkRef current_;
    ChunkRef _small_feature_chunk;
    std::uint32_t next_slot_ = 0;
    std::uint32_t small_count_ = 0;
};

}  // namespace murn::vultex
