#pragma once
// How much memory a tree read from text may take, for readers of text that comes from outside:
// a message of the local API, say, whose reading must not cost the service many times the bytes
// a client sent. The budget is a floor, or a multiple of the text, whichever is larger; a text
// whose values would take more fails to read ("message too large to read: ...") at the value that
// passes the budget, before the rest of the tree is built.
//
//   {
//     json::TreeBudgetScope scope(json::kMessageTreeBudget);  // this thread's reads, until it goes
//     auto request = read_request(text);
//   }
//
// What a value costs is counted as the tree holds it (each value or object member in its
// container, and the buffer of each string or number too long to be held in place), together
// with its entry on the stacks the reader builds the tree on while its container is open. So the
// tree stays within the budget, the reading at its peak within about twice it (the stacks'
// buffers, which grow by doubling, are not counted), and what a text is charged grows with each
// value it holds: if a text reads, every shorter one of the same shape reads too.

#include <cstddef>

namespace scrivanta::protocol::json {

struct TreeBudget {
  std::size_t floor_bytes = 0;
  std::size_t bytes_per_text_byte = 0;

  // The budget for a text of `text_bytes`.
  std::size_t of(std::size_t text_bytes) const {
    const std::size_t scaled = text_bytes * bytes_per_text_byte;
    return scaled > floor_bytes ? scaled : floor_bytes;
  }
};

// The local API's messages: an ordinary document (a keymap, a draft, a profile) costs two to six
// times its text as a tree, a long text about once; arrays of bare numbers or empty strings,
// which no method takes in bulk, cost twenty times theirs and are refused once they are large.
inline constexpr TreeBudget kMessageTreeBudget{.floor_bytes = std::size_t{1} << 20, .bytes_per_text_byte = 8};

// Reads of JSON text on this thread while the scope lasts are held to `budget`; scopes nest (the
// inner one counts until it goes). Without a scope a read has no budget.
class TreeBudgetScope {
 public:
  explicit TreeBudgetScope(const TreeBudget& budget);
  ~TreeBudgetScope();
  TreeBudgetScope(const TreeBudgetScope&) = delete;
  TreeBudgetScope& operator=(const TreeBudgetScope&) = delete;

  // The budget of this thread's reads now, or null.
  static const TreeBudget* current();

 private:
  const TreeBudget* outer_;
  TreeBudget budget_;
};

}  // namespace scrivanta::protocol::json
