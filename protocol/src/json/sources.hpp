/*
 * Declares one reading interface over three kinds of input, so that the same Visitor can be fed
 * from a Value tree, from buffered Content or straight from text. ValueSource and ContentSource
 * point at data already in memory and carry a nesting depth, while TextSource moves a Lexer
 * forward with its reads. ContentBuilder and ValueBuilder stand at the other end and write what a
 * source hands them into a target the caller supplies. Data, lexer and targets are held by pointer
 * or reference, so they must outlive the objects declared here.
 */
#pragma once
// The three sources: an in-memory Value, buffered Content and streaming text.

#include <string>

#include "json/lexer.hpp"
#include "scrivanta/protocol/json/source.hpp"

namespace scrivanta::protocol::json::detail {

std::string found_of(const Value& v);
std::string found_of(const Content& c);
Error recursion_limit_error();

// Builds buffered content from whatever a source hands it.
class ContentBuilder final : public Visitor {
 public:
  explicit ContentBuilder(Content& out) : out_(out) {}
  std::string expecting() const override { return "any value"; }
  Status visit_unit() override;
  Status visit_bool(bool b) override;
  Status visit_u64(std::uint64_t u) override;
  Status visit_i64(std::int64_t i) override;
  Status visit_f64(double f, std::string_view text) override;
  Status visit_other_number(std::string_view text) override;
  Status visit_string(std::string&& s) override;
  Status visit_seq(SeqAccess& seq) override;
  Status visit_map(MapAccess& map) override;

 private:
  Content& out_;
};

// Builds a Value from whatever a source hands it.
class ValueBuilder final : public Visitor {
 public:
  explicit ValueBuilder(Value& out) : out_(out) {}
  std::string expecting() const override { return "any valid JSON value"; }
  Status visit_unit() override;
  Status visit_bool(bool b) override;
  Status visit_u64(std::uint64_t u) override;
  Status visit_i64(std::int64_t i) override;
  Status visit_f64(double f, std::string_view text) override;
  Status visit_other_number(std::string_view text) override;
  Status visit_string(std::string&& s) override;
  Status visit_seq(SeqAccess& seq) override;
  Status visit_map(MapAccess& map) override;

 private:
  Value& out_;
};

// Reads from a Value that stays where it is: the source keeps its address, so the tree must not be
// moved or destroyed while the source is in use.
class ValueSource final : public Source {
 public:
  ValueSource(const Value& v, int depth = 0) : v_(&v), depth_(depth) {}
  // Points the source at another value and leaves depth_ alone, so one source can serve a run of
  // siblings at the same depth.
  void reset(const Value& v) { v_ = &v; }

  Path path() const override { return Path::value; }
  Status read_any(Visitor& v) override;
  Status read_bool(bool& out) override;
  Status read_string(std::string& out, std::string_view expected) override;
  Status read_unsigned(Width w, std::uint64_t& out) override;
  Status read_signed(Width w, std::int64_t& out) override;
  Status read_f64(double& out) override;
  Status read_unit() override;
  std::expected<bool, Error> read_null() override;
  Status read_seq(Visitor& v) override;
  Status read_map(Visitor& v) override;
  Status read_struct(Visitor& v) override;
  Status read_unit_enum(NameVisitor& v) override;
  Status read_identifier(NameVisitor& v) override;
  Status read_value(Value& out) override;
  Status read_content(Content& out) override;
  // Reading from memory moves no cursor, so passing over a value takes no work.
  Status skip() override { return {}; }

 private:
  Status visit_array(Visitor& v);
  Status visit_object(Visitor& v);

  const Value* v_;
  int depth_;
};

// The counterpart of ValueSource for Content, under the same rule: c_ must point at live content
// whenever a read is made.
class ContentSource final : public Source {
 public:
  ContentSource(const Content& c, int depth = 0) : c_(&c), depth_(depth) {}
  void reset(const Content& c) { c_ = &c; }

  Path path() const override { return Path::buffered; }
  Status read_any(Visitor& v) override;
  Status read_bool(bool& out) override;
  Status read_string(std::string& out, std::string_view expected) override;
  Status read_unsigned(Width w, std::uint64_t& out) override;
  Status read_signed(Width w, std::int64_t& out) override;
  Status read_f64(double& out) override;
  Status read_unit() override;
  std::expected<bool, Error> read_null() override;
  Status read_seq(Visitor& v) override;
  Status read_map(Visitor& v) override;
  Status read_struct(Visitor& v) override;
  Status read_unit_enum(NameVisitor& v) override;
  Status read_identifier(NameVisitor& v) override;
  Status read_value(Value& out) override;
  Status read_content(Content& out) override;
  Status skip() override { return {}; }

 private:
  Status visit_items(Visitor& v);
  Status visit_entries(Visitor& v);

  const Content* c_;
  int depth_;
};

// Reading advances the lexer, so a value can be read only once, and nested values are read through
// this same object instead of a source of their own.
class TextSource final : public Source {
 public:
  explicit TextSource(Lexer& lexer) : lx_(lexer) {}

  Path path() const override { return Path::text; }
  Status read_any(Visitor& v) override;
  Status read_bool(bool& out) override;
  Status read_string(std::string& out, std::string_view expected) override;
  Status read_unsigned(Width w, std::uint64_t& out) override;
  Status read_signed(Width w, std::int64_t& out) override;
  Status read_f64(double& out) override;
  Status read_unit() override;
  std::expected<bool, Error> read_null() override;
  Status read_seq(Visitor& v) override;
  Status read_map(Visitor& v) override;
  Status read_struct(Visitor& v) override;
  Status read_unit_enum(NameVisitor& v) override;
  Status read_identifier(NameVisitor& v) override;
  Status read_value(Value& out) override;
  Status read_content(Content& out) override;
  Status skip() override;

  // After the top-level value: only white space may follow.
  Status end();

  Lexer& lexer() { return lx_; }

 private:
  friend class TextSeqAccess;
  friend class TextMapAccess;

  struct TypedNumber;
  // Reads the number at the cursor for read_unsigned, read_signed and read_f64, which then apply
  // their own limits.
  Status read_typed_number(std::string_view expected, TypedNumber& out);
  Error peek_invalid_type(std::string_view expected);
  Status seq_body(Visitor& v);
  Status map_body(Visitor& v);
  Status end_seq();
  Status end_map();
  Status object_colon();
  // Errors made by a visitor or a range check are built without the lexer. Passing them through
  // here lets the lexer complete them, so it must happen after the offending token is consumed.
  Status fixed(Status s) {
    if (!s) lx_.fix(s.error());
    return s;
  }

  Lexer& lx_;
};

}  // namespace scrivanta::protocol::json::detail
