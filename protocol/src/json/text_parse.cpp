#include "json/value_parser.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::protocol::json {

namespace {

// One value and nothing after it but white space; on failure `out` is left null. Inlined into
// both readers, so that parse() returns its value the way it always did.
[[gnu::always_inline]] inline std::expected<void, Error> read_document(std::string_view text, Value& out) {
  detail::Lexer lexer(text);
  Error err;
  if (!detail::parse_value_tree(lexer, out, err)) return std::unexpected(std::move(err));
  if (lexer.skip_ws() >= 0) {
    out = Value();
    return std::unexpected(lexer.peek_error(detail::Code::trailing_characters));
  }
  return {};
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  Value out;
  if (auto read = read_document(text, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, Error> parse_into(std::string_view text, Value& out) { return read_document(text, out); }

}  // namespace scrivanta::protocol::json
