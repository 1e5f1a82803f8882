/*
 * Builds every kind of Content through a factory that starts from a default object, sets the kind
 * tag and fills only the members that go with it. Other numbers, strings and the source text of a
 * double share text_, so a reader has to look at the kind before giving that text a meaning.
 */
#include "scrivanta/protocol/json/content.hpp"

namespace scrivanta::protocol::json {

Content Content::boolean(bool b) {
  Content c;
  c.kind_ = Kind::boolean;
  c.b_ = b;
  return c;
}

Content Content::unsigned_integer(std::uint64_t u) {
  Content c;
  c.kind_ = Kind::u64;
  c.u_ = u;
  return c;
}

Content Content::signed_integer(std::int64_t i) {
  Content c;
  c.kind_ = Kind::i64;
  c.i_ = i;
  return c;
}

Content Content::floating(double f, std::string text) {
  Content c;
  c.kind_ = Kind::f64;
  c.f_ = f;
  c.text_ = std::move(text);
  return c;
}

Content Content::other_number(std::string text) {
  Content c;
  c.kind_ = Kind::other_number;
  c.text_ = std::move(text);
  return c;
}

Content Content::string(std::string s) {
  Content c;
  c.kind_ = Kind::string;
  c.text_ = std::move(s);
  return c;
}

Content Content::seq(std::vector<Content> items) {
  Content c;
  c.kind_ = Kind::seq;
  c.items_ = std::move(items);
  return c;
}

Content Content::map(std::vector<Entry> entries) {
  Content c;
  c.kind_ = Kind::map;
  c.entries_ = std::move(entries);
  return c;
}

}  // namespace scrivanta::protocol::json
