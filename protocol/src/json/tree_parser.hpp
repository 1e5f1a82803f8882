#pragma once
// Text to a tree (Value or buffered Content) in one pass. Recursion is bounded by the
// lexer's depth budget (128 nested arrays and objects); elements and members are gathered on
// scratch stacks shared by all levels and moved once into an exactly sized container.

#include <string>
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
  static void null(Node& out) { out = Value(); }
  static void boolean(Node& out, bool b) { out.data_.emplace<bool>(b); }
  static void number(Node& out, const NumberToken& t) {
    out.data_.emplace<Number>(Number::Trusted{}, std::string(t.text));
  }
  static std::string& string_slot(Node& out) { return out.data_.emplace<std::string>(); }
  static std::string& key_slot(Entry& e) { return e.key; }
  static Node& value_slot(Entry& e) { return e.value; }
  static void array(Node& out, std::vector<Node>&& items) { out.data_.emplace<Array>(std::move(items)); }
  static void object(Node& out, std::vector<Entry>&& entries) {
    out.data_.emplace<Object>(Object::from_members(std::move(entries)));
  }
};

struct ContentTree {
  using Node = Content;
  using Entry = Content::Entry;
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
concept HasStringSlot = requires(typename Tree::Node& n) { Tree::string_slot(n); };

template <class Tree>
class TreeParser {
 public:
  using Node = typename Tree::Node;
  using Entry = typename Tree::Entry;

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
      case -1:
        err = lx_.peek_error(Code::eof_value);
        return false;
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
      if (!value_into(c, items_, index, [](Node& n) -> Node& { return n; }, err)) return false;
    }
    lx_.eat();  // ']'
    ++lx_.depth_left;
    std::vector<Node> items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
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
        err = lx_.peek_error(c == '}'  ? Code::trailing_comma
                             : c < 0   ? Code::eof_value
                                       : Code::key_must_be_string);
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
      if (!value_into(c, entries_, index, [](Entry& e) -> Node& { return Tree::value_slot(e); }, err)) {
        return false;
      }
    }
    lx_.eat();  // '}'
    ++lx_.depth_left;
    std::vector<Entry> entries(
        std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(base)),
        std::make_move_iterator(entries_.end()));
    entries_.resize(base);
    Tree::object(out, std::move(entries));
    return true;
  }

  Lexer& lx_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

}  // namespace scrivanta::protocol::json::detail
