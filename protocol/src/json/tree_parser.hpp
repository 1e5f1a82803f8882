#pragma once
// Text to a tree in one pass, for buffered Content (TextSource::read_content). Values are
// read by json/value_parser.hpp, which follows the same grammar with the same errors and
// positions; ValueTree below also gives that parser its in-place builders. Recursion is
// bounded by the lexer's depth budget (128 nested arrays and objects); elements and members
// are gathered on scratch stacks shared by all levels and moved once into an exactly sized
// container.

#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/lexer.hpp"
#include "json/number_text.hpp"
#include "scrivanta/protocol/json/content.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol::json::detail {

struct ValueTree {
  using Node = Value;
  using Entry = Member;
  using Items = Array;
  using Entries = Members;
  // Each builder is given a null node (a fresh scratch slot) or resets it first.
  static void null(Node& out) { out = Value(); }
  static void boolean(Node& out, bool b) {
    out.destroy();
    out.kind_ = Kind::boolean;
    out.b_ = b;
  }
  static void number(Node& out, const NumberToken& t) {
    out.destroy();
    out.kind_ = Kind::null;
    ::new (static_cast<void*>(&out.n_)) Number(Number::Trusted{}, std::string(t.text));
    out.kind_ = Kind::number;
  }
  static std::string& string_slot(Node& out) {
    if (out.kind_ != Kind::string) {
      out.destroy();
      ::new (static_cast<void*>(&out.s_)) std::string();
      out.kind_ = Kind::string;
    }
    return out.s_;
  }
  static std::string& key_slot(Entry& e) { return e.key; }
  static Node& value_slot(Entry& e) { return e.value; }
  static void array(Node& out, Array&& items) { out = Value(std::move(items)); }
  static void object(Node& out, Members&& entries) { out = Value(Object::from_members(std::move(entries))); }

  // Builders for a slot known to be null (nothing to destroy first).
  static void null_to_bool(Node& slot, bool b) {
    slot.kind_ = Kind::boolean;
    slot.b_ = b;
  }
  static void null_to_string(Node& slot, const char* p, std::size_t n) {
    ::new (static_cast<void*>(&slot.s_)) std::string(p, n);
    slot.kind_ = Kind::string;
  }
  static void null_to_number(Node& slot, std::string_view text) {
    ::new (static_cast<void*>(&slot.n_)) Number(Number::Checked{}, text.data(), text.size());
    slot.kind_ = Kind::number;
  }
  // The elements [first, last) of a scratch stack, moved into a new array.
  static void null_to_array(Node& slot, std::vector<Value>::iterator first, std::vector<Value>::iterator last) {
    ::new (static_cast<void*>(&slot.a_)) Array(std::make_move_iterator(first), std::make_move_iterator(last));
    slot.kind_ = Kind::array;
  }
  // The finished root of a document gets the id of its buffers' record.
  static void attach_document(Node& root, std::uint32_t id) { root.document_.store(id, std::memory_order_relaxed); }
  // An empty object whose members the caller adds in strictly ascending key order.
  static Members& null_to_empty_object(Node& slot) {
    ::new (static_cast<void*>(&slot.o_)) Object();
    slot.kind_ = Kind::object;
    return slot.o_.members_;
  }
};

struct ContentTree {
  using Node = Content;
  using Entry = Content::Entry;
  using Items = std::vector<Node>;
  using Entries = std::vector<Entry>;
  static void null(Node& out) { out = Content::unit(); }
  static void boolean(Node& out, bool b) { out = Content::boolean(b); }
  static void number(Node& out, const NumberToken& t) {
    if (t.integer_syntax) {
      if (t.text[0] == '-') {
        if (auto i = parse_i64_text(t.text)) {
          out = Content::signed_integer(*i);
          return;
        }
      } else if (auto u = parse_u64_text(t.text)) {
        out = Content::unsigned_integer(*u);
        return;
      }
    }
    out = Content::other_number(std::string(t.text));
  }
  // Strings are parsed into a scratch string and then stored.
  static std::string& key_slot(Entry& e) { return e.first; }
  static Node& value_slot(Entry& e) { return e.second; }
  static void array(Node& out, std::vector<Node>&& items) { out = Content::seq(std::move(items)); }
  static void object(Node& out, std::vector<Entry>&& entries) { out = Content::map(std::move(entries)); }
};

template <class Tree>
concept HasStringSlot = requires(typename Tree::Node& n) {
  Tree::string_slot(n);
};

template <class Tree>
class TreeParser {
 public:
  using Node = typename Tree::Node;
  using Entry = typename Tree::Entry;
  using Items = typename Tree::Items;
  using Entries = typename Tree::Entries;

  explicit TreeParser(Lexer& lexer) : lx_(lexer) {}

  // Reads one value at the cursor (after optional white space). `out` must stay valid only
  // while a scalar is read: containers are built aside and assigned at the end.
  bool value(Node& out, Error& err) {
    int c = lx_.skip_ws();
    if (c == '[' || c == '{') {
      Node built;
      if (!(c == '[' ? array(built, err) : object(built, err))) return false;
      out = std::move(built);
      return true;
    }
    return scalar(c, out, err);
  }

 private:
  // The slot `at(index)` of a scratch stack, filled after any nested container is complete
  // (the stack may grow, and move its elements, while the container is read).
  template <class Stack, class Get>
  bool value_into(int c, Stack& stack, std::size_t index, Get get, Error& err) {
    if (c == '[' || c == '{') {
      Node built;
      if (!(c == '[' ? array(built, err) : object(built, err))) return false;
      get(stack[index]) = std::move(built);
      return true;
    }
    return scalar(c, get(stack[index]), err);
  }

  bool scalar(int c, Node& out, Error& err) {
    switch (c) {
      case -1: err = lx_.peek_error(Code::eof_value); return false;
      case 'n':
        lx_.eat();
        if (!lx_.parse_ident("ull", err)) return false;
        Tree::null(out);
        return true;
      case 't':
        lx_.eat();
        if (!lx_.parse_ident("rue", err)) return false;
        Tree::boolean(out, true);
        return true;
      case 'f':
        lx_.eat();
        if (!lx_.parse_ident("alse", err)) return false;
        Tree::boolean(out, false);
        return true;
      case '"': {
        lx_.eat();
        if constexpr (HasStringSlot<Tree>) {
          return lx_.parse_string(Tree::string_slot(out), err);
        } else {
          std::string s;
          if (!lx_.parse_string(s, err)) return false;
          out = Content::string(std::move(s));
          return true;
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          NumberToken t;
          if (!lx_.scan_number(t, err)) return false;
          Tree::number(out, t);
          return true;
        }
        err = lx_.peek_error(Code::expected_value);
        return false;
    }
  }

  bool array(Node& out, Error& err) {
    if (--lx_.depth_left == 0) {
      err = lx_.peek_error(Code::recursion_limit);
      return false;
    }
    lx_.eat();
    const std::size_t base = items_.size();
    bool first = true;
    for (;;) {
      int c = lx_.skip_ws();
      if (c == ']') break;
      if (c == ',' && !first) {
        lx_.eat();
        c = lx_.skip_ws();
      } else if (c >= 0) {
        if (!first) {
          err = lx_.peek_error(Code::expected_list_comma_or_end);
          return false;
        }
        first = false;
      } else {
        err = lx_.peek_error(Code::eof_list);
        return false;
      }
      if (c == ']') {
        err = lx_.peek_error(Code::trailing_comma);
        return false;
      }
      if (c < 0) {
        err = lx_.peek_error(Code::eof_value);
        return false;
      }
      const std::size_t index = items_.size();
      items_.emplace_back();
      if (!value_into(
              c, items_, index, [](Node& n) -> Node& { return n; }, err))
        return false;
    }
    lx_.eat();  // ']'
    ++lx_.depth_left;
    Items items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(items_.end()));
    items_.resize(base);
    Tree::array(out, std::move(items));
    return true;
  }

  bool object(Node& out, Error& err) {
    if (--lx_.depth_left == 0) {
      err = lx_.peek_error(Code::recursion_limit);
      return false;
    }
    lx_.eat();
    const std::size_t base = entries_.size();
    bool first = true;
    for (;;) {
      int c = lx_.skip_ws();
      if (c == '}') break;
      if (c == ',' && !first) {
        lx_.eat();
        c = lx_.skip_ws();
      } else if (c >= 0) {
        if (!first) {
          err = lx_.peek_error(Code::expected_object_comma_or_end);
          return false;
        }
        first = false;
      } else {
        err = lx_.peek_error(Code::eof_object);
        return false;
      }
      if (c != '"') {
        err = lx_.peek_error(c == '}' ? Code::trailing_comma : c < 0 ? Code::eof_value : Code::key_must_be_string);
        return false;
      }
      lx_.eat();
      const std::size_t index = entries_.size();
      entries_.emplace_back();
      if (!lx_.parse_string(Tree::key_slot(entries_.back()), err)) return false;
      c = lx_.skip_ws();
      if (c != ':') {
        err = lx_.peek_error(c < 0 ? Code::eof_object : Code::expected_colon);
        return false;
      }
      lx_.eat();
      c = lx_.skip_ws();
      if (!value_into(
              c, entries_, index, [](Entry& e) -> Node& { return Tree::value_slot(e); }, err)) {
        return false;
      }
    }
    lx_.eat();  // '}'
    ++lx_.depth_left;
    Entries entries(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(base)),
                    std::make_move_iterator(entries_.end()));
    entries_.resize(base);
    Tree::object(out, std::move(entries));
    return true;
  }

  Lexer& lx_;
  Items items_;
  Entries entries_;
};

}  // namespace scrivanta::protocol::json::detail
