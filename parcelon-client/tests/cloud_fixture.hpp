#pragma once
// What the cloud client's integration tests share: the loopback Parcelon stand-in, the real
// keyring on a private bus, a client pointed at both, and readers of the stub's journal.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/cloud_stub.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"

namespace scrivanta::parcelon_client::testing_support {

namespace asio = boost::asio;
using protocol::json::Value;

template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on(std::move(op));
  if (!r) throw std::runtime_error("the operation did not finish: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
T finish(runtime::Runtime& rt, runtime::Task<T>& task) {
  auto r = rt.block_on(task.join());
  if (!r || !r->has_value()) throw std::runtime_error("the task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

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

inline std::vector<JournalEntry> journal(const testing::CloudStub& stub) {
  std::vector<JournalEntry> entries;
  auto parsed = protocol::json::parse(stub.journal());
  if (!parsed || !parsed->is_array()) return entries;
  for (const auto& item : *parsed->as_array()) {
    JournalEntry e;
    auto text = [&](std::string_view key) {
      const Value* v = item.as_object() ? item.as_object()->find(key) : nullptr;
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
        const auto& pair = *h.as_array();
        e.headers.emplace_back(*pair[0].as_string(), *pair[1].as_string());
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

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    keyring_ = testing::PrivateKeyring::start(&why);
    ASSERT_TRUE(keyring_) << why;
    stub_ = testing::CloudStub::start(&why);
    ASSERT_TRUE(stub_) << why;
    client_ = make_client(stub_->https_base());
  }

  std::shared_ptr<ParcelonClient> make_client(const std::string& base) {
    return ParcelonClient::create({base, base, "scrivanta-plexo"}, std::make_unique<token_store::KeyringBackend>(),
                                  {.clock = &clock_, .ca_file = stub_->ca_file()});
  }

  // Installs a session and waits for the keyring to confirm it.
  void sign_in(const std::string& bearer, std::optional<std::string> refresh) {
    auto ticket = client_->token_store().set_session({bearer, std::move(refresh)});
    auto stored = run(rt_, token_store::await_write(ticket, nullptr));
    ASSERT_TRUE(stored) << stored.error().display();
  }

  std::optional<token_store::SessionPair> stored_pair() {
    auto read = run(rt_, token_store::load_session(client_->token_store(), clock_));
    if (!read || !*read) return std::nullopt;
    return (*read)->pair;
  }

  std::optional<std::string> keyring_entry(std::string_view account) const {
    return testing::secret_tool_lookup(keyring_->bus_address(), {{"service", std::string(platform::kKeychainService)},
                                                                 {"username", std::string(account)}});
  }

  runtime::ManualClock clock_;
  std::unique_ptr<testing::PrivateKeyring> keyring_;
  std::unique_ptr<testing::CloudStub> stub_;
  std::shared_ptr<ParcelonClient> client_;
  runtime::Runtime rt_{{.worker_threads = 3}};
};

}  // namespace scrivanta::parcelon_client::testing_support
