#pragma once
// The sign-in service in process, against the real keyring on a private bus and the loopback
// Parcelon stand-in, on a clock the test moves: its routes called as the dispatcher calls them,
// its auth events read as a subscriber reads them, and the system browser played by urllib.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../../../../parcelon-client/tests/cloud_fixture.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_browser.hpp"
#include "scrivanta/parcelon_client/form.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::parcelon::testing_support {

using parcelon_client::testing_support::CloudTest;
using parcelon_client::testing_support::journal;
using parcelon_client::testing_support::JournalEntry;

// What browser.py saw at the end of its road.
struct BrowserAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (protocol::ascii_lower(n) == protocol::ascii_lower(name)) return v;
    }
    return "<none>";
  }
};

#ifndef SCRIVANTA_PARCELON_TESTS
#define SCRIVANTA_PARCELON_TESTS SCRIVANTA_TEST_SOURCE_DIR
#endif

inline BrowserAnswer browse(const std::string& url, bool follow = true) {
  testing::TempDir dir;
  const auto out = dir.path() / "answer";
  std::vector<std::string> args{SCRIVANTA_PARCELON_TESTS "/browser.py", url, out.string()};
  if (!follow) args.push_back("--no-follow");
  testing::ChildProcess python("/usr/bin/python3", args, {"PATH=/usr/bin:/bin"}, dir.path() / "out",
                               dir.path() / "err");
  const auto done = python.wait(std::chrono::seconds(60));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  BrowserAnswer answer;
  const std::string text = testing::file_text(out);
  std::size_t at = text.find('\n');
  if (at == std::string::npos) return answer;
  answer.status = std::stoi(text.substr(0, at));
  for (;;) {
    const std::size_t end = text.find('\n', at + 1);
    if (end == std::string::npos) return answer;
    const std::string line = text.substr(at + 1, end - at - 1);
    at = end;
    if (line.empty()) break;
    const std::size_t colon = line.find(": ");
    answer.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
  }
  answer.body = text.substr(at + 1);
  return answer;
}

// A call's answer in one line: "ok {result}" or "error {code} {message} {data}".
inline std::string answer_text(const dispatcher::HandlerResult& result) {
  if (result) return "ok " + json::to_text(*result);
  std::string text = "error " + std::to_string(result.error().code) + " " + result.error().message;
  if (result.error().data) text += " " + json::to_text(*result.error().data);
  return text;
}

inline json::Value parse_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// The query member `name` of a URL (form-decoded), empty when absent.
inline std::string query_member(const std::string& url, std::string_view name) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return {};
  for (auto& [k, v] : parcelon_client::form_decode(std::string_view(url).substr(q + 1))) {
    if (k == name) return v;
  }
  return {};
}

class SignInTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stub_->set_state(R"({"browser_answer":"approve"})"));
    client_ = make_client(stub_->http_base());
    start_service(client_);
  }

  void start_service(std::shared_ptr<ParcelonClient> client) {
    service_ = AuthService::start(std::move(client), events_, rt_.executor());
    router_ = dispatcher::register_system(dispatcher::HandshakeSettings::current_release("test"));
    register_parcelon_auth(*router_, service_, nullptr);
  }

  asio::awaitable<dispatcher::HandlerResult> route_call(std::string method, json::Value params) {
    const auto* route = router_->find(method);
    if (!route) co_return std::unexpected(dispatcher::rpc_error(-32601, "no route " + method));
    // Named, not braced temporaries: GCC 12 destroys a temporary inside a co_await expression twice.
    auto handler = route->handler();
    dispatcher::ConnectionInfo connection{};
    auto answer = co_await handler->call(std::move(params), connection);
    co_return answer;
  }

  // The whole call, as the dispatcher would answer it.
  dispatcher::HandlerResult call(std::string method, std::string_view params = "null") {
    auto done = rt_.block_on(route_call(std::move(method), parse_json(std::string(params))));
    if (!done) return std::unexpected(dispatcher::rpc_error(-1, "the call did not finish"));
    return std::move(*done);
  }
  // A call that runs on while the test moves the clock.
  runtime::Task<dispatcher::HandlerResult> start_call(std::string method, std::string_view params = "null") {
    return runtime::spawn(rt_.executor(), route_call(std::move(method), parse_json(std::string(params))));
  }
  dispatcher::HandlerResult finish_call(runtime::Task<dispatcher::HandlerResult>& task) {
    auto done = rt_.block_on(task.join());
    if (!done || !*done) return std::unexpected(dispatcher::rpc_error(-1, "the call did not finish"));
    return std::move(**done);
  }

  // The next auth event; none when nothing comes within a generous limit.
  std::optional<AuthEvent> next_event() {
    auto got = rt_.block_on(runtime::timeout(runtime::steady_clock(), std::chrono::seconds(30), events_rx_.receive()));
    if (!got || !*got || !**got) return std::nullopt;
    return std::move(***got);
  }
  // True when no event is waiting now.
  bool no_event_waiting() {
    auto got = events_rx_.try_receive();
    return !got && got.error().status == runtime::BroadcastStatus::Empty;
  }

  // Starts a browser sign-in and checks the announcement; the authorization URL.
  std::string start_sign_in(std::string_view params = R"({"mode":"browser"})") {
    auto started = call("parcelon.auth.signIn", params);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) return {};
    auto event = next_event();
    EXPECT_TRUE(event && event->state == AuthEventState::awaiting_approval);
    return *(*started)["authorization_url"].as_string();
  }

  // Waits until `n` tasks sleep on the test clock, then moves it on.
  void advance_when_asleep(std::size_t n, std::chrono::seconds by) {
    auto waited =
        rt_.block_on(runtime::timeout(runtime::steady_clock(), std::chrono::seconds(30), clock_.wait_for_sleepers(n)));
    ASSERT_TRUE(waited && *waited) << "fewer than " << n << " sleepers";
    clock_.advance(by);
  }

  json::Value stub_state() { return parse_json(stub_->state()); }
  bool revoked_at_stub(const std::string& token) {
    const json::Value state = stub_state();
    for (const auto& t : *state["revoked"].as_array()) {
      if (t.as_string() && *t.as_string() == token) return true;
    }
    return false;
  }

  AuthEventSender events_ = new_auth_event_channel();
  runtime::BroadcastReceiver<AuthEvent> events_rx_ = events_.subscribe();
  std::shared_ptr<AuthService> service_;
  std::unique_ptr<dispatcher::MethodRouter> router_;
};

// The real keyring behind a gate: writes (and, when asked, clears) wait while it is closed, and a
// refusal answers them with a keyring error instead, for the keyring failures the real daemon
// cannot be made to show on cue. It counts the session reads that reached the keyring.
class GatedKeyring final : public parcelon_client::token_store::KeychainBackend {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    writes_open_ = false;
  }
  void close_clears() {
    std::lock_guard lock(mutex_);
    clears_open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    writes_open_ = clears_open_ = true;
    changed_.notify_all();
  }
  void refuse(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  KeychainResult<std::optional<parcelon_client::token_store::SessionPair>> load_session() override {
    ++session_reads_;
    return inner_.load_session();
  }
  KeychainResult<std::optional<std::string>> load_bearer() override { return inner_.load_bearer(); }
  // Reads of the whole session (those of the bearer alone, such as the stored-session watcher's
  // after every write, are not counted).
  int session_reads() const { return session_reads_.load(); }
  // Writes that reached the keyring, held at the gate or not.
  int writes_reached() const { return writes_reached_.load(); }
  KeychainResult<void> write_session(const parcelon_client::token_store::SessionPair& pair) override {
    ++writes_reached_;
    if (auto refused = pass(writes_open_)) return std::unexpected(*refused);
    return inner_.write_session(pair);
  }
  KeychainResult<void> clear_session() override {
    if (auto refused = pass(clears_open_)) return std::unexpected(*refused);
    return inner_.clear_session();
  }
  bool kept_in_memory() override { return inner_.kept_in_memory(); }

 private:
  // Waits while `gate` is closed; the refusal, if one is set.
  std::optional<KeychainError> pass(const bool& gate) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gate; });
    if (refusal_) return KeychainError{KeychainError::Other{*refusal_}};
    return std::nullopt;
  }

  parcelon_client::token_store::KeyringBackend inner_;
  std::atomic<int> session_reads_{0};
  std::atomic<int> writes_reached_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writes_open_ = true;
  bool clears_open_ = true;
  std::optional<std::string> refusal_;
};

// The sign-in service over a GatedKeyring, opened again when the test ends.
class GatedSignInTest : public SignInTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stub_->set_state(R"({"browser_answer":"approve"})"));
    auto backend = std::make_unique<GatedKeyring>();
    gate_ = backend.get();
    client_ = ParcelonClient::create({stub_->http_base(), stub_->http_base(), "scrivanta-plexo"}, std::move(backend),
                                     {.clock = &clock_, .ca_file = stub_->ca_file()});
    start_service(client_);
  }
  void TearDown() override {
    if (gate_) gate_->open();
  }

  GatedKeyring* gate_ = nullptr;
};

}  // namespace scrivanta::ipc_server::parcelon::testing_support
