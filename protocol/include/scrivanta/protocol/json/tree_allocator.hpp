#pragma once
// The allocator of the buffers that hold array elements and object members.
//
// A parsed message becomes a tree of tens of thousands of small buffers, and the tree is
// torn down as a whole once the message has been handled. While a document is being read
// (inside a DocumentScope), its buffers are therefore cut one after the other from 64 KiB
// chunks that the reading thread fills: no search for a fitting block, and the tree lies in
// memory in the order it is read and torn down. A chunk only counts the blocks it has handed
// out and not yet got back, and once they are all back (on whichever threads) the whole chunk
// is free again. A few empty chunks (kKeptEmptyBytes in all, shared by every thread) stay
// ready for the next document; the pages of any further ones go back to the system at once.
// Once chunks have stopped coming back for a moment (a burst is over, whether or not it went
// beyond the bound), only an eighth of the bound stays ready and the general allocator is
// trimmed, so that a burst of large messages does not raise the idle footprint for good.
//
// A tree just as it was read is released at once: the text reader gives its root the record
// of the document's buffers (see DocumentScope), and the root's destructor frees them through
// it without visiting a node; a tree that is changed, or reached through a non-const
// accessor, drops the record and is freed node by node.
//
// Buffers asked for outside a document, larger than 2 KiB, or once the chunks' address range
// is used up come from the general allocator. Under AddressSanitizer the chunks are used just
// the same, and what of them is not handed out is poisoned, so that a use after free or a
// block freed twice is still reported.
//
// A small part of a parsed document that is kept after the rest is gone keeps its chunk in use;
// values meant to live long are better copied out (a copy is made outside any document).

#include <cstddef>
#include <cstdint>
#include <new>

namespace scrivanta::protocol::json {

namespace detail {
void* tree_allocate(std::size_t bytes);
void tree_deallocate(void* block, std::size_t bytes) noexcept;

// Marks the calling thread as reading a document while it lives: the buffers asked for then
// come from the thread's chunk, and the scope notes every buffer of the document (how many
// blocks it took from each chunk, and the blocks and long strings of the general allocator),
// so that the finished tree can be released at once, without a walk over it. A scope inside
// another reads its document with the general allocator alone.
class DocumentScope {
 public:
  DocumentScope() noexcept;
  ~DocumentScope();
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

  // A buffer of the general allocator that the document's tree owns (a long string's).
  void note_buffer(const void* block);
  // A part of the tree was destroyed while it was read (the value of a key that repeats, of
  // which the last is kept): the record would free its buffers a second time, so the tree is
  // released the usual way, node by node.
  void drop_record() noexcept { recordable_ = false; }
  // Called once the tree is complete, with every buffer noted: the id under which the record
  // of its buffers is kept, or 0 when the tree is better released the usual way (a small one,
  // or one read inside another scope).
  std::uint32_t finish();

 private:
  bool outermost_;
  bool recordable_ = true;
};

// Releases every buffer of a tree recorded under `id`, its elements' destructors not run: the
// tree must be just as it was read.
void release_document(std::uint32_t id) noexcept;
// Drops the record of a tree that is about to change: its buffers are then freed one by one,
// by the tree's own destructors.
void forget_document(std::uint32_t id) noexcept;

// How much memory empty chunks may keep ready for the next document, over all threads.
inline constexpr std::size_t kKeptEmptyBytes = std::size_t{8} << 20;
// What empty chunks keep ready now; whether a block was cut from a chunk.
std::size_t tree_kept_bytes() noexcept;
// How many times a quiet moment has shed chunks kept ready: what is kept changes then without a
// document's doing.
std::uint64_t tree_idle_sheds() noexcept;
bool tree_from_chunk(const void* block) noexcept;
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
