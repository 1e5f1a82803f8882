// The Unix-socket transport: framing failures end the connection with their reason, the socket
// address rules, and connecting again after the service went away and came back.
#include "client_fixture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::ipc_client {
namespace {

using namespace testing;
using json::Value;

struct Ending {
  std::string script;  // written by the service, which then closes
  std::string reason;
};

class UnixEndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(UnixEndingTest, ByteStreamEndsTheConnectionWithItsReason) {
  LogCapture logs;
  runtime::Runtime rt({.worker_threads = 2});
  auto pair = socket_pair();
  std::optional<Client> client(client_over(rt, pair.client));
  auto waiting = runtime::spawn(rt, client->call_value("a", Value::empty_object()));
  pair.peer->read_request("a");
  pair.peer->write_raw(GetParam().script);
  pair.peer->close();
  EXPECT_EQ(error_text(join_task(rt, waiting)), "unexpected: " + GetParam().reason);
  EXPECT_EQ(client->close_reason(), GetParam().reason);
  EXPECT_FALSE(run(rt, client->next_notification()));
  auto later = run(rt, client->call_value("b", Value::empty_object()));
  EXPECT_EQ(error_text(later), "unexpected: " + GetParam().reason);
  client.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, UnixEndingTest,
    ::testing::Values(
        Ending{"", "daemon closed"}, Ending{"X-Note: 1\r\n", "daemon closed"},
        Ending{"content-LENGTH: 2\r\n\r\n{}", "daemon closed"},
        Ending{"Content-Length: +2\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\n{}", "daemon closed"},
        Ending{"Content-Len", "daemon connection failed: io: EOF in headers"},
        Ending{"Content-Length: 2\r\n", "daemon connection failed: io: EOF in headers"},
        Ending{"Content-Length: 9\r\n\r\n{\"a\"", "daemon connection failed: io: early eof"},
        Ending{"Content-Length : 2\r\n\r\n{}", "daemon connection failed: io: missing Content-Length"},
        Ending{"Content-Length: -1\r\n\r\n",
               "daemon connection failed: io: invalid Content-Length: invalid digit found in string"},
        Ending{"Content-Length: \r\n\r\n",
               "daemon connection failed: io: invalid Content-Length: cannot parse integer from empty string"},
        Ending{"Content-Length: 16777217\r\n\r\n",
               "daemon connection failed: io: Content-Length exceeds maximum frame size"},
        Ending{"Content-Length: 1\r\n\r\n\xFF",
               "daemon connection failed: io: invalid utf-8 sequence of 1 bytes from index 0"},
        Ending{"X: " + std::string(8190, 'a') + "\r\n\r\n",
               "daemon connection failed: io: frame headers exceed maximum size"}));

TEST(UnixSocketTest, EmptyBodyIsUnparseableAndTheConnectionStaysUp) {
  LogCapture logs;
  runtime::Runtime rt({.worker_threads = 2});
  auto pair = socket_pair();
  const Client client = client_over(rt, pair.client);
  pair.peer->write_raw("Content-Length: 0\r\n\r\nContent-Length: 4\r\n\r\nnope");
  pair.peer->write_message(R"({"jsonrpc":"2.0","method":"x.event"})");
  EXPECT_EQ(run(rt, client.next_notification())->method, "x.event");
  EXPECT_EQ(logs.with_message("ipc: discarding unparseable inbound frame").size(), 2u);
  EXPECT_FALSE(client.is_closed());
}

TEST(UnixSocketTest, DroppingTheClientClosesTheSocketWithoutSending) {
  runtime::Runtime rt({.worker_threads = 2});
  auto pair = socket_pair();
  std::optional<Client> client(client_over(rt, pair.client));
  client.reset();
  EXPECT_TRUE(pair.peer->sees_end_of_stream());
}

TEST(UnixSocketTest, AddressRulesDecideWhatIsTried) {
  scrivanta::testing::TempDir dir;
  runtime::Runtime rt({.worker_threads = 2});
  const std::string abstract_107 = std::string(1, '\0') + "scrivanta-test-" + std::to_string(::getpid()) + "-" +
                                   std::string(107 - 16 - std::to_string(::getpid()).size(), 'n');
  ASSERT_EQ(abstract_107.size(), 108u);
  UnixListener listener(abstract_107);
  auto connected = run(rt, connect(endpoints(abstract_107)));
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_FALSE(connected->is_websocket());
  auto peer = listener.accept();

  // Too long (a path of 108 bytes, an abstract name of 108), a NUL inside a path, a missing
  // file: skipped without a word, and with no WebSocket there is nothing left to try.
  const std::string path_108 = (dir.path() / std::string(108 - dir.path().string().size() - 1, 'p')).string();
  ASSERT_EQ(path_108.size(), 108u);
  for (const std::string& uds :
       {path_108, abstract_107 + "x", std::string("/tmp/a\0b", 8), (dir.path() / "missing.sock").string()}) {
    auto refused = run(rt, connect(endpoints(uds)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "unexpected: no transport available in ClientEndpoints");
  }
}

TEST(UnixSocketTest, ConnectsAgainAfterTheServiceComesBack) {
  scrivanta::testing::TempDir dir;
  runtime::Runtime rt({.worker_threads = 2});
  const std::string path = (dir.path() / "plexo.sock").string();
  const ClientEndpoints at_path = endpoints(path);

  auto listener = std::make_unique<UnixListener>(path);
  auto first = run(rt, connect(at_path));
  ASSERT_TRUE(first);
  auto peer = listener->accept();
  auto call = runtime::spawn(rt, first->call_value("system.version", Value::empty_object()));
  EXPECT_EQ(peer->read_request("system.version"), 1);
  peer->answer(1, R"({"version":"1"})");
  EXPECT_TRUE(join_task(rt, call));

  // The service goes away: the old client ends and cannot be used again.
  peer->close();
  listener.reset();
  EXPECT_FALSE(run(rt, first->next_notification()));
  EXPECT_EQ(first->close_reason(), "daemon closed");
  EXPECT_FALSE(run(rt, connect(at_path)));

  // It comes back at the same path: a new client, numbering from 1 again.
  listener = std::make_unique<UnixListener>(path);
  auto second = run(rt, connect(at_path));
  ASSERT_TRUE(second) << second.error().display();
  peer = listener->accept();
  auto again = runtime::spawn(rt, second->call_value("system.version", Value::empty_object()));
  EXPECT_EQ(peer->read_request("system.version"), 1);
  peer->answer(1, R"({"version":"2"})");
  auto answer = join_task(rt, again);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["version"], Value("2"));
  EXPECT_EQ(error_text(run(rt, first->call_value("x", Value::empty_object()))), "unexpected: daemon closed");
}

}  // namespace
}  // namespace scrivanta::ipc_client
