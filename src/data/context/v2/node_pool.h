#pragma once
// Memory of the Context's small parts: nodes, the map's members and short arrays' elements. A
// tree holds several small blocks per member (a fitted face's 470 points are some 2000), so that
// building and freeing trees spent most of its time in malloc and free. Blocks of up to
// kLargestBlock bytes come in 16-byte steps; a freed block is kept in its thread's list of its
// step and handed out again by that thread. A thread keeps at most kKeptBytes so; it hands the
// rest back at once and all of them when it ends. Larger blocks are asked of operator new each
// time. Blocks come from the global operator new and may be freed on any thread.
//
// The sanitizer builds keep nothing, so that each block is checked as a block of its own.
//
// Thread-safety: the lists are the calling thread's own.
#include <cstddef>
#include <new>

namespace qel::data::context::v2::node_pool {

constexpr std::size_t kStep = 16;
constexpr std::size_t kLargestBlock = 256;
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeeps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif
#else
constexpr bool kKeeps = true;
#endif

// A block of at least `bytes` bytes, aligned as operator new aligns; std::bad_alloc when none.
void* allocate(std::size_t bytes);
// Frees a block of allocate(bytes) (null does nothing).
void release(void* block, std::size_t bytes) noexcept;
// The bytes the calling thread keeps for reuse.
std::size_t keptBytes() noexcept;

// The standard allocator interface over the blocks above, for the containers of the nodes.
template <class T>
struct Allocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks are aligned as operator new aligns");
    using value_type = T;

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(node_pool::allocate(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { node_pool::release(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const Allocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace qel::data::context::v2::node_pool
