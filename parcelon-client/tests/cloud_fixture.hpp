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
#include "scrivanta/testing/cloud_journal.hpp"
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

using testing::count;
using testing::JournalEntry;
inline std::vector<JournalEntry> journal(const testing::CloudStub& stub) { return testing::read_journal(stub); }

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
