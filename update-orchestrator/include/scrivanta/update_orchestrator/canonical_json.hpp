#pragma once
// Canonical JSON, the byte form every Ed25519 signature of the update orchestration covers:
// compact, object keys sorted by their UTF-8 bytes, numbers as the decimal text they hold,
// strings escaping only '"', '\' and the characters below U+0020 (\b \f \n \r \t, the rest as
// \u00xx in lower-case hex); "/", U+007F and everything non-ASCII are copied as their bytes.

#include <string>

#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::update_orchestrator::manifest {

// Appends the canonical form of `value` to `out`.
void write_canonical_json(const protocol::json::Value& value, std::string& out);

}  // namespace scrivanta::update_orchestrator::manifest
