#pragma once
// An object of static storage duration that is built once and never destroyed. The exit destroys
// statics while threads of the library may still run (a video worker's, or the caller's), which
// then read freed objects; so nothing of ours with static storage duration has a destructor (clang
// refuses one: cmake/Flags.cmake). `static NeverDestroyed<T> x(args...)` builds T on the heap the
// first time and keeps only a reference to it, read as `*x` or `x->`; `x({...})` takes a braced
// list, as T's copy-list-initialisation.
#include <utility>

namespace qel::utils {

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) : _object(*new T(std::forward<Args>(args)...)) {}
    explicit NeverDestroyed(T&& value) : _object(*new T(std::move(value))) {}
    // Not copied; declared without const so that no copy competes with T&& for a braced list.
    NeverDestroyed(NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& operator*() const { return _object; }
    T* operator->() const { return &_object; }

private:
    T& _object;
};

}  // namespace qel::utils
