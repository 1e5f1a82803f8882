#pragma once
// The desktop's notification server on a private bus of its own: python3-dbusmock's
// notification_daemon template with the do-not-disturb calls added, Inhibit(ssa{sv}) -> u handing
// out a fresh cookie per call and UnInhibit(u), every call recorded. Either call can be made to
// fail, Inhibit to answer something that is not a cookie or never to answer at all. Point the code
// under test at it with DBUS_SESSION_BUS_ADDRESS (session_env(), or a ScopedEnv on address()).
//
//   auto server = NotificationServerMock::start(dir.path(), {.first_cookie = 41});
//   ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", server->address());
//   ... enable do-not-disturb ...
//   EXPECT_EQ(server->calls("Inhibit"), (std::vector<std::string>{R"("Scrivanta Plexo" "Focus session active" {})"}));

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scrivanta/testing/dbusmock.hpp"

namespace scrivanta::testing {

struct NotificationServerSetup {
  enum class Inhibit { Reply, Error, WrongShape, Silent };
  enum class Uninhibit { Reply, Error };
  // Error: an error reply named kRefusedError. WrongShape: a text where the cookie belongs.
  // Silent: the call is recorded and never answered (the server answers nothing after it).
  Inhibit inhibit = Inhibit::Reply;
  Uninhibit uninhibit = Uninhibit::Reply;
  std::uint32_t first_cookie = 1;  // later cookies count up from it
};

struct NotificationServerCall {
  std::string member;     // "Inhibit", "UnInhibit", "Notify", ...
  std::string arguments;  // as the mock writes them: texts quoted, a dictionary in braces
  bool operator==(const NotificationServerCall&) const = default;
};

class NotificationServerMock {
 public:
  static constexpr const char* kRefusedError = "org.freedesktop.DBus.Error.AccessDenied";

  // Starts a private bus and the server in `folder`; nullptr (with `why`) when either fails.
  static std::unique_ptr<NotificationServerMock> start(const std::filesystem::path& folder,
                                                       NotificationServerSetup setup = {}, std::string* why = nullptr);

  const std::string& address() const { return bus_->address(); }
  // "DBUS_SESSION_BUS_ADDRESS=<address>", for a child process's environment.
  std::string session_env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address(); }

  // Every method call the server received, in order. A call is in the record before it is
  // answered, so a caller that has its reply finds its call here.
  std::vector<NotificationServerCall> calls() const;
  // The arguments of each call of one member, in order.
  std::vector<std::string> calls(const std::string& member) const;

 private:
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DbusMock> mock_;
  std::filesystem::path log_;
};

}  // namespace scrivanta::testing
