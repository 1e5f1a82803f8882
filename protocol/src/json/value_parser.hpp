#pragma once
// Text to a Value in one pass, without recursion: open arrays and objects are kept on a
// frame stack bounded by the lexer's depth budget, and their elements and members on two
// scratch stacks shared by all levels, moved once into an exactly sized container when the
// container closes. Errors and their positions are those of the tree parser
// (json/tree_parser.hpp), which still builds buffered Content.

#include "json/lexer.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol::json::detail {

// Reads one value at the lexer's cursor (after optional white space) into `out`; on success
// the cursor is just past the value.
bool parse_value_tree(Lexer& lexer, Value& out, Error& err);

}  // namespace scrivanta::protocol::json::detail
