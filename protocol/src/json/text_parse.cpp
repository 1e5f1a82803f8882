/*
 * Parses a whole text into one Value: parse_value_tree reads the tree, then only white space may
 * remain, so "1 2" fails with trailing_characters.
 */
#include "json/value_parser.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::protocol::json {

std::expected<Value, Error> parse(std::string_view text) {
  detail::Lexer lexer(text);
  Value out;
  Error err;
  if (!detail::parse_value_tree(lexer, out, err)) return std::unexpected(std::move(err));
  if (lexer.skip_ws() >= 0) return std::unexpected(lexer.peek_error(detail::Code::trailing_characters));
  return out;
}

std::expected<void, Error> parse_into(std::string_view text, Value& out) {
  detail::Lexer lexer(text);
  Error err;
  if (!detail::parse_value_tree(lexer, out, err)) return std::unexpected(std::move(err));
  if (lexer.skip_ws() >= 0) {
    // The tree is already complete here, so it is replaced to keep a refused text's value from the
    // caller.
    out = Value();
    return std::unexpected(lexer.peek_error(detail::Code::trailing_characters));
  }
  return {};
}

}  // namespace scrivanta::protocol::json
