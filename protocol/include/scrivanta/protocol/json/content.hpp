#pragma once
// The buffered form: a JSON value held uninterpreted while a tagged union finds its tag.
//
// Unlike a Value it keeps object members in the order met (repeats included) and classifies
// numbers: an integer within 64 bits is an integer (non-negative: unsigned, negative: signed);
// when buffered from a Value, a number whose text is the shortest or the plain decimal form
// of a double is a floating-point number; every other number is an "other number", which
// reads like a one-entry object. Readers see it through a Source (json/source.hpp).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scrivanta::protocol::json {

class Content {
 public:
  enum class Kind : std::uint8_t { unit, boolean, u64, i64, f64, other_number, string, seq, map };
  using Entry = std::pair<std::string, Content>;

  Content() = default;
  static Content unit() { return Content(); }
  static Content boolean(bool b);
  static Content unsigned_integer(std::uint64_t u);
  static Content signed_integer(std::int64_t i);
  // `text` is the number as written, kept so that a pass-through keeps its digits.
  static Content floating(double f, std::string text);
  static Content other_number(std::string text);
  static Content string(std::string s);
  static Content seq(std::vector<Content> items);
  static Content map(std::vector<Entry> entries);

  Kind kind() const { return kind_; }
  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }
  std::int64_t as_i64() const { return i_; }
  double as_f64() const { return f_; }
  // The string, or the number text of floating and other numbers.
  const std::string& text() const { return text_; }
  const std::vector<Content>& items() const { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  Kind kind_ = Kind::unit;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0.0;
  std::string text_;
  std::vector<Content> items_;
  std::vector<Entry> entries_;
};

// The key under which an other number presents itself when read as an object.
inline constexpr const char* kNumberTokenKey = "$serde_json::private::Number";

}  // namespace scrivanta::protocol::json
