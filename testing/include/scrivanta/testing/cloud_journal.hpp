#pragma once
// Reads the cloud stand-in's journal (every request it received) into records a test can search.
//
//   auto entries = scrivanta::testing::read_journal(*stub);
//   EXPECT_EQ(scrivanta::testing::count(entries, "GET", "/api/v1/user"), 1u);
//   EXPECT_EQ(entries.back().header("authorization"), "Bearer a1");

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/cloud_stub.hpp"

namespace scrivanta::testing {

struct JournalEntry {
  std::string scheme, method, path, query, body, pkce, verifier_s256;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name, any letter case; "<none>" without one.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return "<none>";
  }
};

inline std::vector<JournalEntry> read_journal(const CloudStub& stub) {
  using protocol::json::Value;
  std::vector<JournalEntry> entries;
  auto parsed = protocol::json::parse(stub.journal());
  if (!parsed || !parsed->is_array()) return entries;
  for (const auto& item : *parsed->as_array()) {
    if (!item.is_object()) continue;
    JournalEntry e;
    auto text = [&](std::string_view key) {
      const Value* v = item.as_object()->find(key);
      return v && v->as_string() ? *v->as_string() : std::string();
    };
    e.scheme = text("scheme");
    e.method = text("method");
    e.path = text("path");
    e.query = text("query");
    e.body = text("body");
    e.pkce = text("pkce");
    e.verifier_s256 = text("verifier_s256");
    if (const Value* hs = item.as_object()->find("headers"); hs && hs->is_array()) {
      for (const auto& h : *hs->as_array()) {
        const auto* pair = h.as_array();
        if (pair && pair->size() == 2 && (*pair)[0].as_string() && (*pair)[1].as_string())
          e.headers.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_string());
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

inline std::size_t count(const std::vector<JournalEntry>& entries, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.method == method && e.path == path;
  return n;
}

}  // namespace scrivanta::testing
