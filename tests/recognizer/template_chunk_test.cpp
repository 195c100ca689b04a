/*
 * Checks how the allocator hands out template slots: in sequence within a main chunk, then from
 * slot 0 of a new one, with several main chunks sharing one small-feature chunk. Chunks are
 * reference counted, and a slot holds a reference to its main chunk, which in turn refers to its
 * small-feature chunk. The last test allocates from two threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "recognizer/method_params.h"
#include "recognizer/template_chunk.h"
#include "recognizer_test_support.h"

using namespace murn::vultex;

namespace {

using recognizer_test::method;

struct Step {
    std::uint32_t slot;
    bool new_main;   // the slot lies in a main chunk other than the previous allocation's
    bool new_small;  // the main chunk links another small-feature chunk
};

// Allocations 0..n; returns allocation n and the previous one's chunk (still referenced).
std::pair<Step, TemplateChunkSlot> allocateUpTo(TemplateChunkAllocator& allocator, std::uint32_t n,
                                                TemplateChunkSlot& before) {
    // n must be at least 1, because the chunk of `before` is read below.
    for (std::uint32_t i = 0; i < n; ++i) before = allocator.allocate();
    TemplateChunkSlot at = allocator.allocate();
    // Comparing addresses is reliable only while `before` holds its chunk: a freed chunk's address
    // could come back for the new one.
    const Step step{at.slot, at.chunk.get() != before.chunk.get(),
                    at.chunk->small_feature_chunk.get() != before.chunk->small_feature_chunk.get()};
    return {step, std::move(at)};
}

}  // namespace

TEST(TemplateChunk, SizesOfEveryKind) {
    for (ElementType e : {ElementType::Float32, ElementType::Int4}) {
        // The capacity depends on the element type, but a full chunk takes the same number of
        // bytes for both.
        EXPECT_EQ(TemplateChunk::rawBytesFor(e, TemplateChunk::capacityFor(e)), 16'379'936);
        const ChunkRef chunk = TemplateChunk::create(e);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk->data()) % 32, 0u);
        EXPECT_EQ(chunk.get()->useCount(), 1);
    }
}

TEST(TemplateChunk, AllocationLimits) {
    // The limits are whole multiples. A main chunk of method6v5 holds 3999 slots and a
    // small-feature chunk serves 32 of them: 32 * 3999 = 127968, and the last of these main chunks
    // starts at small offset 31 * 3999 = 123969. For method12v50 it is 16 * 42656 = 682496, for
    // method12v30 16 * 63984 = 1023744.
    struct Case {
        const char* method;
        std::uint32_t allocation;
        Step expected;
        std::int64_t previous_small_offset;  // -1: not checked
        std::uint32_t previous_slot;
    } cases[] = {
        {"method6", 31'991, {31'991, false, false}, -1, 31'990},
        {"method6", 31'992, {0, true, false}, -1, 31'991},
        {"method6v5", 127'967, {3'998, false, false}, 123'969, 3'997},
        {"method6v5", 127'968, {0, true, true}, 123'969, 3'998},
        {"method12v50", 682'495, {42'655, false, false}, 639'840, 42'654},
        {"method12v50", 682'496, {0, true, true}, 639'840, 42'655},
        {"method12v30", 63'984, {0, true, false}, 0, 63'983},
        {"method12v30", 1'023'744, {0, true, true}, 959'760, 63'983},
    };
    for (const Case& c : cases) {
        TemplateChunkAllocator allocator(method(c.method));
        TemplateChunkSlot before;
        const auto [step, at] = allocateUpTo(allocator, c.allocation, before);
        SCOPED_TRACE(std::string(c.method) + " allocation " + std::to_string(c.allocation));
        EXPECT_EQ(step.slot, c.expected.slot);
        EXPECT_EQ(step.new_main, c.expected.new_main);
        EXPECT_EQ(step.new_small, c.expected.new_small);
        EXPECT_EQ(before.slot, c.previous_slot);
        if (c.previous_small_offset >= 0) {
            EXPECT_EQ(before.chunk->small_offset, c.previous_small_offset);
        }
        if (step.new_main && method(c.method).hasSmallFeatures()) {
            // Within one small-feature chunk the next main chunk continues where the last ended:
            // for method12v30, 0 + 63983 + 1 = 63984.
            EXPECT_EQ(at.chunk->small_offset, step.new_small ? 0u : before.chunk->small_offset + before.slot + 1);
        }
    }
}

TEST(TemplateChunk, ChunksLiveWhileReferencedAndSlotsAreNeverReused) {
    TemplateChunkSlot kept;
    {
        TemplateChunkAllocator allocator(method("method12v30"));
        kept = allocator.allocate();
        { TemplateChunkSlot dropped = allocator.allocate(); }
        EXPECT_EQ(allocator.allocate().slot, 2u);  // the dropped slot is not handed out again
        // The slot allocated on the line above was a temporary and has already given up its
        // reference.
        EXPECT_EQ(kept.chunk->useCount(), 2);       // the slot and the allocator
    }
    EXPECT_EQ(kept.chunk->useCount(), 1);
    EXPECT_EQ(kept.chunk->small_feature_chunk->useCount(), 1);
    kept.chunk->data()[0] = 1;  // still owned (ASan)
}

TEST(TemplateChunkThreaded, TwoThreadsNeverShareASlot) {
    TemplateChunkAllocator allocator(method("method6"));
    std::vector<TemplateChunkSlot> taken[2];
    auto work = [&](int t) {
        // Together 80000 allocations pass the 31992 slots of a method6 chunk twice, so the threads
        // also meet at the change of chunk. Each thread appends only to its own list.
        for (int i = 0; i < 40'000; ++i) taken[t].push_back(allocator.allocate());
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // The lists still hold every slot, so no chunk is freed and an address stands for one chunk.
    std::set<std::pair<const TemplateChunk*, std::uint32_t>> seen;
    for (const auto& list : taken) {
        for (const TemplateChunkSlot& s : list) EXPECT_TRUE(seen.insert({s.chunk.get(), s.slot}).second);
    }
    EXPECT_EQ(seen.size(), 80'000u);
}
