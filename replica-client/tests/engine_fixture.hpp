/*
 * Builds a replica engine on a temporary folder and gives tests short ways to feed it messages,
 * write registers and read the result back. Rig loads state and outbox from that folder, so files
 * passed to its constructor are what the engine starts from. The engine's clock reads Rig::now,
 * and Rig::apply passes the same field as the time of arrival, so a test moves both with one
 * assignment. The free functions build incoming messages or pick the Set messages out of what the
 * engine returns.
 */
#pragma once
// A replica engine over a temporary configuration folder, with a physical clock the test sets,
// and builders for the server's messages.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/replica_client/engine.hpp"
#include "scrivanta/testing/files.hpp"

namespace replica_test {

namespace codec = scrivanta::replica_client::codec;
namespace engine = scrivanta::replica_client::engine;
namespace json = scrivanta::protocol::json;
namespace store = scrivanta::replica_client::store;
namespace outbox = scrivanta::replica_client::outbox;
using scrivanta::replica_client::hlc::Stamp;

// Text that does not parse becomes a placeholder string, so a mistyped expectation ends in a
// failed comparison rather than a read of an empty result.
inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value("<not json>");
}

// Member order matters: make() reads dir, and the clock's callback reads now, so both must be
// initialised before engine. The callback captures this, so a Rig has to stay where it was built;
// tests that need two of them use pointers.
struct Rig {
  scrivanta::testing::TempDir dir;
  std::uint64_t now = 1'000'000;
  engine::Engine engine;

  Rig() : engine(make()) {}
  // Files written into the folder before the engine is built.
  explicit Rig(std::initializer_list<std::pair<std::string, std::string>> files) : engine(make(files)) {}

  engine::Engine make(std::initializer_list<std::pair<std::string, std::string>> files = {}) {
    for (const auto& [name, text] : files) scrivanta::testing::write_file(dir.path() / name, text);
    return engine::Engine(store::load_state(dir.path()), outbox::load_outbox(dir.path()),
                          scrivanta::replica_client::hlc::Clock(513, [this] { return now; }), "1.0.1");
  }

  // A failure is recorded against the test and yields empty outputs. Tests that expect an error
  // call engine.apply directly.
  engine::Outputs apply(const codec::Message& m) {
    auto r = engine.apply(m, now);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : engine::Outputs{};
  }
  void set(std::string_view scope, std::string_view key, std::string_view value_json) {
    auto r = engine.set(scope, key, js(value_json));
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
  // The register's value as canonical text, or "<none>".
  std::string value(std::string_view scope, std::string_view key) const {
    const auto* reg = engine.find_register(scope, key);
    return reg ? codec::canonical_value_text(reg->value) : "<none>";
  }
  // An unknown scope reads as 0, the same as a scope whose cursor is still 0.
  std::uint64_t cursor(const std::string& scope) const {
    auto it = engine.state().scopes.find(scope);
    return it == engine.state().scopes.end() ? 0 : it->second.cursor;
  }
};

// The default stamp lies 100 000 ms before Rig's starting time, so it is not ahead of the local
// clock. A missing value stands for null.
inline codec::ChangeEntry entry(std::string key, std::optional<std::string> value, std::uint64_t revision,
                                Stamp stamp = Stamp{900'000, 0, 7}, codec::Surface surface = codec::Surface::web) {
  return codec::ChangeEntry{std::move(key), std::move(value), revision, stamp, {surface, "d1", std::nullopt}};
}

// The engine treats from 0 as part of a snapshot and a higher from as an increment.
inline codec::Message changes(std::string scope, std::uint64_t from, std::uint64_t to,
                              std::vector<codec::ChangeEntry> entries) {
  return codec::Changes{std::move(scope), from, to, std::move(entries)};
}

inline codec::Message head(std::string scope, std::uint64_t revision, std::optional<std::uint64_t> marker = {}) {
  return codec::Head{std::move(scope), revision, 0, marker};
}

inline std::vector<codec::Set> sets_of(const engine::Outputs& outputs) {
  std::vector<codec::Set> out;
  for (const auto& o : outputs)
    if (const auto* s = std::get_if<engine::Send>(&o))
      if (const auto* set = std::get_if<codec::Set>(&s->message)) out.push_back(*set);
  return out;
}

inline std::vector<codec::Set> sets_of(const std::vector<codec::Message>& messages) {
  std::vector<codec::Set> out;
  for (const auto& m : messages)
    if (const auto* set = std::get_if<codec::Set>(&m)) out.push_back(*set);
  return out;
}

inline const engine::Outputs kChanged{engine::Changed{}};

}  // namespace replica_test
