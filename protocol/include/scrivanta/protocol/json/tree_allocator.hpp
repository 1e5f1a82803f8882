#pragma once
// The allocator of the buffers that hold array elements and object members.
//
// A parsed message becomes a tree of tens of thousands of small buffers, and the tree is
// torn down as a whole once the message has been handled; the next message then asks for
// buffers of the same few sizes again. The general-purpose allocator keeps only a handful
// of freed blocks of each size close at hand, so most of those calls took its slow path.
// Here every thread keeps the blocks it frees in lists by size (16-byte classes up to
// 2 KiB, at most 8 MiB in all) and hands them out again first. A block may be freed on any
// thread: it then joins that thread's lists. Larger blocks, and any block once a thread's
// lists are full or the thread is ending, go back to the general allocator.
//
// Under AddressSanitizer every call goes straight to the general allocator, so that a
// use after free of a recycled block is still reported.

#include <cstddef>
#include <new>

namespace scrivanta::protocol::json {

namespace detail {
void* tree_allocate(std::size_t bytes);
void tree_deallocate(void* block, std::size_t bytes) noexcept;
// What the calling thread holds for reuse, and whether blocks are kept at all in this build.
std::size_t tree_cached_bytes() noexcept;
bool tree_pool_enabled() noexcept;
}  // namespace detail

template <class T>
struct TreeAllocator {
  using value_type = T;

  TreeAllocator() noexcept = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  // Checked here, not in the class: the element type may still be incomplete where a
  // container of it is declared.
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::tree_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::tree_deallocate(p, n * sizeof(T)); }

  // Stateless: a buffer from one instance may be freed through any other.
  friend bool operator==(const TreeAllocator&, const TreeAllocator&) noexcept { return true; }
};

}  // namespace scrivanta::protocol::json
