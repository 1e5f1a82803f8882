#pragma once
// What the release stub (release_stub.py) answers: for each path its answers in order, the last
// one repeating. The script is swapped in whole, so the stub never reads half of one; a test that
// scripts the stub again gives each script a new generation.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scrivanta/protocol/json/writer.hpp"
#include "update_stub.hpp"

namespace scrivanta::update_orchestrator::update_stub {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool nonce = false;   // the answer carries a fresh nonce
  bool check = false;   // the request must carry a valid attestation
  std::size_t pad = 0;  // the body padded with spaces to this length
  bool chunked = false;
  unsigned drip = 0;  // milliseconds between the body's pieces
};

inline void write_script(const Stub& stub, const std::map<std::string, std::vector<Answer>>& routes,
                         unsigned generation = 1) {
  protocol::json::TextWriter out;
  out.begin_object();
  out.key("generation");
  out.unsigned_integer(generation);
  out.key("routes");
  out.begin_object();
  for (const auto& [path, answers] : routes) {
    out.key(path);
    out.begin_array();
    for (const auto& a : answers) {
      out.begin_object();
      out.key("status");
      out.unsigned_integer(static_cast<unsigned>(a.status));
      out.key("body");
      out.string(a.body);
      out.key("nonce");
      out.boolean(a.nonce);
      out.key("check");
      out.boolean(a.check);
      out.key("pad");
      out.unsigned_integer(a.pad);
      out.key("chunked");
      out.boolean(a.chunked);
      out.key("drip");
      out.unsigned_integer(a.drip);
      out.key("headers");
      out.begin_array();
      for (const auto& [k, v] : a.headers) {
        out.begin_array();
        out.string(k);
        out.string(v);
        out.end_array();
      }
      out.end_array();
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
  out.end_object();
  std::ofstream(stub.dir() / "script.json.tmp") << out.text();
  std::filesystem::rename(stub.dir() / "script.json.tmp", stub.dir() / "script.json");
}

}  // namespace scrivanta::update_orchestrator::update_stub
