#include "scrivanta/update_orchestrator/canonical_json.hpp"

#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::update_orchestrator::manifest {

// The engine's compact writer already is this form: a Value keeps its members sorted by key bytes
// and its numbers as text, and the writer escapes exactly the set above. The signing tests pin
// that down byte for byte, so a change to the writer that would break signatures shows there.
void write_canonical_json(const protocol::json::Value& value, std::string& out) {
  protocol::json::append_text(out, value);
}

}  // namespace scrivanta::update_orchestrator::manifest
