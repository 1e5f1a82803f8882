#include "json/value_parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/tree_parser.hpp"
#include "scrivanta/protocol/json/tree_budget.hpp"

namespace scrivanta::protocol::json {

namespace {
thread_local const TreeBudget* current_budget = nullptr;
}  // namespace

TreeBudgetScope::TreeBudgetScope(const TreeBudget& budget) : outer_(current_budget), budget_(budget) {
  current_budget = &budget_;
}
TreeBudgetScope::~TreeBudgetScope() { current_budget = outer_; }
const TreeBudget* TreeBudgetScope::current() { return current_budget; }

}  // namespace scrivanta::protocol::json

namespace scrivanta::protocol::json::detail {

namespace {

// The cursor lives in a local variable of the parsing function and the helpers below take
// and return it by value: a cursor kept in memory would have to be reloaded after every
// byte written into a string, since the compiler cannot tell the two apart.

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Strings up to the inline capacity need no buffer of their own (clang does not take that capacity
// as a constant expression, so it is read once at start-up). Longer strings keep their text in a buffer of the general
// allocator, which the document's record then lists.
const std::size_t kInlineChars = std::string().capacity();

inline void note_if_long(DocumentScope& document, const std::string& s) {
  if (s.capacity() > kInlineChars) document.note_buffer(s.data());
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline std::size_t skip_ws(const char* p, std::size_t n, std::size_t i) {
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    // Compact text has no white space at all: one comparison settles every other byte.
    if (c > ' ') break;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i;
  }
  return i;
}

inline int byte_at(const char* p, std::size_t n, std::size_t i) {
  return i < n ? static_cast<unsigned char>(p[i]) : -1;
}

// From just after an opening quote: the index of the closing quote when the string holds no
// escape, no control character and only valid UTF-8, so that its bytes are its text; else
// kNone (the lexer then reads it, and reports what is wrong with it).
inline std::size_t plain_string_end(const char* p, std::size_t n, std::size_t i) {
  const std::size_t start = i;
  bool high = false;
  bool stopped = false;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (stops != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(stops));
      highs &= (1u << k) - 1;
      high |= highs != 0;
      i += k;
      stopped = true;
      break;
    }
    high |= highs != 0;
    i += 16;
  }
#endif
  if (!stopped) {
    for (; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) {
        stopped = true;
        break;
      }
      high |= c >= 0x80;
    }
  }
  if (!stopped || p[i] != '"') return kNone;
  if (high && !valid_utf8(reinterpret_cast<const unsigned char*>(p + start), i - start)) return kNone;
  return i;
}

// At '-' or a digit: the end of a well-formed number, or kNone (the lexer then reports the
// fault at the place it finds it).
inline std::size_t number_end(const char* p, std::size_t n, std::size_t i) {
  if (p[i] == '-') ++i;
  if (i >= n) return kNone;
  const char first = p[i++];
  if (first == '0') {
    if (i < n && is_digit(p[i])) return kNone;
  } else if (first >= '1' && first <= '9') {
    while (i < n && is_digit(p[i])) ++i;
  } else {
    return kNone;
  }
  if (i < n && p[i] == '.') {
    ++i;
    const std::size_t digits = i;
    while (i < n && is_digit(p[i])) ++i;
    if (i == digits) return kNone;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !is_digit(p[i])) return kNone;
    ++i;
    while (i < n && is_digit(p[i])) ++i;
  }
  return i;
}

struct Frame {
  std::size_t base;          // where this container's elements or members start on their stack
  std::size_t escaped_base;  // where its decoded keys start
  bool object;
};

// A member of an object still open. A key without escapes is kept as the span of text it
// was written as, so that it is copied once, into the finished member; a key with escapes
// is decoded aside.
struct PendingMember {
  const char* key;  // nullptr: the decoded key escaped[size]
  std::size_t size;
  Value value;
};

// Converts to the key in place, so the member's string is built directly from the bytes.
struct KeyText {
  const char* p;
  std::size_t n;
  operator std::string() const { return std::string(p, n); }  // NOLINT: implicit on purpose
};

inline bool bytes_less(const char* a, std::size_t an, const char* b, std::size_t bn) {
  const std::size_t n = an < bn ? an : bn;
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
  }
  return an < bn;
}

inline bool bytes_equal(const char* a, std::size_t an, const char* b, std::size_t bn) {
  return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

// Moves the members [base, end) of the pending stack into a finished object, built in the
// null `slot` (which is not among them): sorted by key bytes, the last of repeated keys kept.
// Kept out of the reading loop, whose registers it would otherwise take.
[[gnu::noinline]] void finish_object(Value& slot, std::vector<PendingMember>& pending, std::size_t base,
                                     std::vector<std::string>& escaped, DocumentScope& document) {
  const std::size_t count = pending.size() - base;
  PendingMember* m = pending.data() + base;
  for (std::size_t k = 0; k < count; ++k) {
    if (m[k].key == nullptr) {
      m[k].key = escaped[m[k].size].data();
      m[k].size = escaped[m[k].size].size();
    }
  }
  Members& out = ValueTree::null_to_empty_object(slot);
  out.reserve(count);
  bool ascending = true;
  for (std::size_t k = 1; k < count && ascending; ++k) {
    ascending = bytes_less(m[k - 1].key, m[k - 1].size, m[k].key, m[k].size);
  }
  if (ascending) {
    for (std::size_t k = 0; k < count; ++k) {
      out.emplace_back(KeyText{m[k].key, m[k].size}, std::move(m[k].value));
      if (m[k].size > kInlineChars) document.note_buffer(out.back().key.data());
    }
  } else {
    // Order by key, then by position, so that the last of equal keys is known.
    std::vector<std::uint32_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(), [m](std::uint32_t a, std::uint32_t b) {
      if (bytes_equal(m[a].key, m[a].size, m[b].key, m[b].size)) return a < b;
      return bytes_less(m[a].key, m[a].size, m[b].key, m[b].size);
    });
    for (std::size_t k = 0; k < count; ++k) {
      const PendingMember& here = m[order[k]];
      if (k + 1 < count) {
        const PendingMember& next = m[order[k + 1]];
        // Only the last of repeated keys is kept: this value is destroyed with the pending
        // stack, before the document is complete.
        if (bytes_equal(here.key, here.size, next.key, next.size)) {
          document.drop_record();
          continue;
        }
      }
      out.emplace_back(KeyText{here.key, here.size}, std::move(m[order[k]].value));
      if (here.size > kInlineChars) document.note_buffer(out.back().key.data());
    }
  }
  pending.resize(base);
}

// The scratch stacks, kept by each thread from one text to the next so that reading a
// message does not begin by growing them again.
struct Scratch {
  std::vector<Value> items;  // not a tree buffer: it outlives every document
  std::vector<PendingMember> members;
  std::vector<std::string> escaped;
  bool busy = false;
};

thread_local Scratch scratch;

// Lends the thread's stacks to one read, and empties them after it whichever way it ends;
// stacks grown past the usual needs of a message are given back rather than kept.
class ScratchLease {
 public:
  ScratchLease() : own_(!scratch.busy) {
    if (own_) scratch.busy = true;
  }
  ~ScratchLease() {
    Scratch& s = stacks();
    s.items.clear();
    s.members.clear();
    s.escaped.clear();
    if (s.items.capacity() > kKeptEntries) std::vector<Value>().swap(s.items);
    if (s.members.capacity() > kKeptEntries) std::vector<PendingMember>().swap(s.members);
    if (s.escaped.capacity() > kKeptEntries) std::vector<std::string>().swap(s.escaped);
    if (own_) scratch.busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  Scratch& stacks() { return own_ ? scratch : local_; }

 private:
  static constexpr std::size_t kKeptEntries = 4096;
  bool own_;
  Scratch local_;  // only when the thread's stacks are already lent out
};

}  // namespace

bool parse_value_tree(Lexer& lx, Value& out, Error& err) {
  const char* const p = lx.data();
  const std::size_t n = lx.size();
  std::size_t i = lx.index();
  int depth_left = lx.depth_left;

  // Every array and object of the document is cut from the thread's chunks.
  DocumentScope document;
  ScratchLease lease;
  std::vector<Value>& items = lease.stacks().items;
  std::vector<PendingMember>& members = lease.stacks().members;
  std::vector<std::string>& escaped = lease.stacks().escaped;
  Frame frames[kDepthLimit];
  int open = 0;  // frames in use
  Value root;
  Value* slot = &root;  // a null value that the next value is read into
  int c = 0;
  std::size_t end = 0;
  // What the tree holds so far, against the budget of the text as a whole (an enclosing reader
  // may have read part of it already, which is small beside what the tree can cost).
  const TreeBudget* budget = TreeBudgetScope::current();
  const std::size_t budget_bytes = budget ? budget->of(n) : static_cast<std::size_t>(-1);
  // What is left of the budget once the tree so far and the stacks it is built on are counted
  // (below 0 once they pass it). A budget no count could reach is held at what the count can hold.
  std::ptrdiff_t left =
      static_cast<std::ptrdiff_t>(std::min<std::size_t>(budget_bytes, std::numeric_limits<std::ptrdiff_t>::max())) -
      static_cast<std::ptrdiff_t>(sizeof(Value));

  // Error exits hand the cursor back to the lexer, which makes the error (or re-reads the
  // token to find the fault).
  auto peek_fail = [&lx, &err, &depth_left](std::size_t at, Code code) {
    lx.seek(at);
    lx.depth_left = depth_left;
    err = lx.peek_error(code);
    return false;
  };
  auto over_budget = [&lx, &err, &depth_left, &budget_bytes, n](std::size_t at) {
    lx.seek(at);
    lx.depth_left = depth_left;
    lx.over_budget = true;
    err = lx.error_at(
        "message too large to read: its values would take more than " + std::to_string(budget_bytes) + " bytes",
        at < n ? at + 1 : n);
    return false;
  };
  // The stacks the tree is built on count too, by the entries they hold: an entry is counted as it
  // is put on its stack, together with what it takes in the tree, and given back when its
  // container closes and the tree holds it. So what a text is charged grows by the same amount
  // with each value, and of two texts of one shape the shorter never takes more of its budget
  // than the longer: counting the stacks' buffers instead would charge a text for where their
  // doubling happens to stand. Those buffers hold up to as many entries again unused (three times
  // their entries while one moves to a larger buffer), and keep what they held once their
  // containers close: the tree stays within the budget, and the reading at its peak within about
  // twice it.
  constexpr std::size_t kItemCost = sizeof(Value) + sizeof(Value);
  constexpr std::size_t kMemberCost = sizeof(Member) + sizeof(PendingMember);
  // The bytes of a stack's entries from `base` up.
  const auto entries_above = [](const auto& stack, std::size_t base) {
    return reinterpret_cast<const char*>(stack.data() + stack.size()) -
           reinterpret_cast<const char*>(stack.data() + base);
  };
  // What closing containers gave back, added to `left` only when `left` runs out: kept apart, it
  // does not lengthen the chain of changes to `left` that every value makes, and a text is refused
  // exactly where it would be if it were added at once.
  std::ptrdiff_t given_back = 0;
  // Where `left` runs out: adds what closing containers gave back, and whether that is enough.
  const auto refill = [&left, &given_back] {
    left += std::exchange(given_back, 0);
    return left >= 0;
  };
  // Counts a part of the tree; false once the tree, with the stacks it is built on, would pass its
  // budget.
  const auto take = [&left, &refill](std::size_t bytes) {
    left -= static_cast<std::ptrdiff_t>(bytes);
    return left >= 0 || refill();
  };
  auto lexer_at = [&lx, &depth_left](std::size_t at) -> Lexer& {
    lx.seek(at);
    lx.depth_left = depth_left;
    return lx;
  };

  i = skip_ws(p, n, i);
  c = byte_at(p, n, i);
  for (;;) {
    // `c` (at i) starts a value to be read into *slot.
    switch (c) {
      case '[':
      case '{': {
        if (--depth_left == 0 || open == kDepthLimit) return peek_fail(i, Code::recursion_limit);
        const bool object = c == '{';
        frames[open++] = Frame{object ? members.size() : items.size(), escaped.size(), object};
        ++i;
        i = skip_ws(p, n, i);
        c = byte_at(p, n, i);
        if (!object) {
          if (c == ']') goto close;
          if (c < 0) return peek_fail(i, Code::eof_list);
          if (!take(kItemCost)) return over_budget(i);
          slot = &items.emplace_back();
          continue;
        }
        if (c == '}') goto close;
        if (c < 0) return peek_fail(i, Code::eof_object);
        if (c != '"') return peek_fail(i, Code::key_must_be_string);
        goto key;
      }
      case -1: return peek_fail(i, Code::eof_value);
      case 'n':
        if (n - i >= 4 && std::memcmp(p + i, "null", 4) == 0) {
          i += 4;
          break;
        }
        lexer_at(i + 1).parse_ident("ull", err);
        return false;
      case 't':
        if (n - i >= 4 && std::memcmp(p + i, "true", 4) == 0) {
          i += 4;
          ValueTree::null_to_bool(*slot, true);
          break;
        }
        lexer_at(i + 1).parse_ident("rue", err);
        return false;
      case 'f':
        if (n - i >= 5 && std::memcmp(p + i, "false", 5) == 0) {
          i += 5;
          ValueTree::null_to_bool(*slot, false);
          break;
        }
        lexer_at(i + 1).parse_ident("alse", err);
        return false;
      case '"':
        ++i;
        end = plain_string_end(p, n, i);
        if (end != kNone) {
          if (end - i > kInlineChars) [[unlikely]] {
            if (!take(end - i + 1)) return over_budget(i);
            ValueTree::null_to_string(*slot, p + i, end - i);
            document.note_buffer(slot->as_string()->data());
          } else {
            // The text is at hand (its quote was just read): said so, the string is built without
            // the check of a null text that its constructor otherwise makes.
            if (p == nullptr) __builtin_unreachable();
            ValueTree::null_to_string(*slot, p + i, end - i);
          }
          i = end + 1;
        } else {
          Lexer& l = lexer_at(i);
          std::string& s = ValueTree::string_slot(*slot);
          if (!l.parse_string(s, err)) return false;
          if (s.capacity() > kInlineChars && !take(s.capacity() + 1)) return over_budget(i);
          note_if_long(document, s);
          i = l.index();
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          end = number_end(p, n, i);
          if (end != kNone) {
            if (end - i > kInlineChars) [[unlikely]] {
              if (!take(end - i + 1)) return over_budget(i);
              ValueTree::null_to_number(*slot, std::string_view(p + i, end - i));
              document.note_buffer(slot->as_number()->text().data());
            } else {
              ValueTree::null_to_number(*slot, std::string_view(p + i, end - i));
            }
            i = end;
            break;
          }
          Lexer& l = lexer_at(i);
          NumberToken t;
          if (!l.scan_number(t, err)) return false;
          // Not reached: the lexer accepts exactly the numbers number_end accepts.
          ValueTree::null_to_number(*slot, t.text);
          note_if_long(document, slot->as_number()->text());
          i = l.index();
          break;
        }
        return peek_fail(i, Code::expected_value);
    }

  after_value:
    // A value is complete; what follows it depends on the innermost open container.
    if (open == 0) break;
    i = skip_ws(p, n, i);
    c = byte_at(p, n, i);
    if (!frames[open - 1].object) {
      if (c == ']') goto close;
      if (c == ',') {
        ++i;
        i = skip_ws(p, n, i);
        c = byte_at(p, n, i);
        if (c == ']') return peek_fail(i, Code::trailing_comma);
        if (c < 0) return peek_fail(i, Code::eof_value);
        if (!take(kItemCost)) return over_budget(i);
        slot = &items.emplace_back();
        continue;
      }
      return peek_fail(i, c >= 0 ? Code::expected_list_comma_or_end : Code::eof_list);
    }
    if (c == '}') goto close;
    if (c == ',') {
      ++i;
      i = skip_ws(p, n, i);
      c = byte_at(p, n, i);
      if (c != '"') {
        return peek_fail(i, c == '}' ? Code::trailing_comma : c < 0 ? Code::eof_value : Code::key_must_be_string);
      }
      goto key;
    }
    return peek_fail(i, c >= 0 ? Code::expected_object_comma_or_end : Code::eof_object);

  key:
    // At the opening quote of a key.
    if (!take(kMemberCost)) return over_budget(i);
    ++i;
    {
      PendingMember& m = members.emplace_back();
      end = plain_string_end(p, n, i);
      if (end != kNone) {
        if (end - i > kInlineChars && !take(end - i + 1)) [[unlikely]]
          return over_budget(i);
        m.key = p + i;
        m.size = end - i;
        i = end + 1;
      } else {
        m.key = nullptr;
        m.size = escaped.size();
        Lexer& l = lexer_at(i);
        if (!l.parse_string(escaped.emplace_back(), err)) return false;
        if (escaped.back().size() > kInlineChars && !take(escaped.back().size() + 1)) return over_budget(i);
        i = l.index();
      }
      i = skip_ws(p, n, i);
      c = byte_at(p, n, i);
      if (c != ':') return peek_fail(i, c < 0 ? Code::eof_object : Code::expected_colon);
      ++i;
      i = skip_ws(p, n, i);
      c = byte_at(p, n, i);
      slot = &m.value;
    }
    continue;

  close:
    // At the closing bracket of the innermost container.
    ++i;
    ++depth_left;
    {
      const Frame f = frames[--open];
      // The container is built straight into its parent's slot: the root, or the entry just
      // below this container's own entries on its parent's stack (the last entry of the other
      // stack when the parent is of the other kind). That slot stays put meanwhile, since the
      // stacks only shrink here. The entries that leave a stack are given back to the budget.
      if (f.object) {
        Value* parent = open == 0 ? &root : frames[open - 1].object ? &members[f.base - 1].value : &items.back();
        given_back += entries_above(members, f.base);
        finish_object(*parent, members, f.base, escaped, document);
        escaped.resize(f.escaped_base);
      } else {
        Value* parent = open == 0 ? &root : frames[open - 1].object ? &members.back().value : &items[f.base - 1];
        ValueTree::null_to_array(*parent, items.begin() + static_cast<std::ptrdiff_t>(f.base), items.end());
        given_back += entries_above(items, f.base);
        items.resize(f.base);
      }
    }
    goto after_value;
  }

  lx.seek(i);
  lx.depth_left = depth_left;
  if (root.is_array() || root.is_object()) ValueTree::attach_document(root, document.finish());
  out = std::move(root);
  return true;
}

}  // namespace scrivanta::protocol::json::detail
