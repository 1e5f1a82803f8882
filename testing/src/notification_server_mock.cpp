/*
 * Runs a mock desktop notification server on a private bus and reports which calls it received.
 * start() writes a Python template into the folder and launches python-dbusmock with it; the setup
 * travels as a JSON parameter string. The mock logs its calls to a file, which calls() parses
 * afresh each time, so a test can ask again while the server runs.
 */
#include "scrivanta/testing/notification_server_mock.hpp"

#include <fstream>

namespace scrivanta::testing {

namespace {

// Extends dbusmock's own notification template with Inhibit and UnInhibit. Cookies count up from
// first_cookie: with 7, the first two calls get 7 and 8. For "wrong-shape" the method is also
// declared to return a string, so the reply is a valid D-Bus message of the wrong type. Refused
// calls raise an AccessDenied error.
constexpr const char* kTemplate = R"PY(
'''The notification server with the do-not-disturb calls, for tests.'''
import time

import dbus

from dbusmock.templates import notification_daemon

BUS_NAME = notification_daemon.BUS_NAME
MAIN_OBJ = notification_daemon.MAIN_OBJ
MAIN_IFACE = notification_daemon.MAIN_IFACE
SYSTEM_BUS = False

REFUSED = 'org.freedesktop.DBus.Error.AccessDenied'


def load(mock, parameters):
    notification_daemon.load(mock, parameters)
    mock.next_cookie = int(parameters.get('first_cookie', 1))
    inhibit = parameters.get('inhibit', 'reply')
    uninhibit = parameters.get('uninhibit', 'reply')

    def do_inhibit(self, _application, _reason, _hints):
        if inhibit == 'silent':
            # The mock's only thread stays here; the end of the test stops the process.
            time.sleep(3600)
        if inhibit == 'error':
            raise dbus.exceptions.DBusException('inhibition refused by the test', name=REFUSED)
        if inhibit == 'wrong-shape':
            return 'not a cookie'
        cookie = self.next_cookie
        self.next_cookie += 1
        return dbus.UInt32(cookie)

    def do_uninhibit(self, _cookie):
        if uninhibit == 'error':
            raise dbus.exceptions.DBusException('uninhibit refused by the test', name=REFUSED)

    mock.AddMethod(MAIN_IFACE, 'Inhibit', 'ssa{sv}', 's' if inhibit == 'wrong-shape' else 'u', do_inhibit)
    mock.AddMethod(MAIN_IFACE, 'UnInhibit', 'u', '', do_uninhibit)
)PY";

// These words must match the ones the template compares with: an unknown word matches none of its
// branches and acts like "reply". The return after the switch covers values outside the enum.
const char* inhibit_name(NotificationServerSetup::Inhibit inhibit) {
  switch (inhibit) {
    case NotificationServerSetup::Inhibit::Reply: return "reply";
    case NotificationServerSetup::Inhibit::Error: return "error";
    case NotificationServerSetup::Inhibit::WrongShape: return "wrong-shape";
    case NotificationServerSetup::Inhibit::Silent: return "silent";
  }
  return "reply";
}

}  // namespace

// Returns null if the bus or the mock can't be started; what was already started is then released
// together with server.
std::unique_ptr<NotificationServerMock> NotificationServerMock::start(const std::filesystem::path& folder,
                                                                      NotificationServerSetup setup, std::string* why) {
  auto server = std::unique_ptr<NotificationServerMock>(new NotificationServerMock());
  std::filesystem::create_directories(folder);
  server->bus_ = PrivateBus::start(folder, why);
  if (!server->bus_) return nullptr;
  const auto template_file = folder / "notification_server_with_inhibit.py";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the mock is started with it.
  std::ofstream(template_file) << kTemplate;
  // Gives for example {"first_cookie": 7, "inhibit": "error", "uninhibit": "reply"}. Nothing needs
  // escaping, as the values are a number and fixed words.
  const std::string parameters = std::string("{\"first_cookie\": ") + std::to_string(setup.first_cookie) +
                                 ", \"inhibit\": \"" + inhibit_name(setup.inhibit) + "\", \"uninhibit\": \"" +
                                 (setup.uninhibit == NotificationServerSetup::Uninhibit::Error ? "error" : "reply") +
                                 "\"}";
  server->log_ = folder / "notification-calls.log";
  server->mock_ =
      DbusMock::start(*server->bus_, template_file, parameters, "org.freedesktop.Notifications", server->log_, why);
  if (!server->mock_) return nullptr;
  return server;
}

std::vector<NotificationServerCall> NotificationServerMock::calls() const {
  // Each line: "<seconds>.<millis> <member>[ <arguments>]".
  std::vector<NotificationServerCall> calls;
  // A log that doesn't exist yet reads as no calls.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    // "12.345 UnInhibit 7" becomes member "UnInhibit" with arguments "7". A line with nothing
    // after the member is a call without arguments; one with no space at all is skipped.
    const auto stamp_end = line.find(' ');
    if (stamp_end == std::string::npos) continue;
    const auto rest = line.substr(stamp_end + 1);
    const auto member_end = rest.find(' ');
    if (member_end == std::string::npos) {
      calls.push_back({rest, ""});
      continue;
    }
    auto arguments = rest.substr(member_end + 1);
    // The mock adds a line "<member> raised: <error>" when a call was answered with an error;
    // that is the answer, not another call (texts among the arguments are always quoted).
    if (arguments.starts_with("raised: ")) continue;
    calls.push_back({rest.substr(0, member_end), std::move(arguments)});
  }
  return calls;
}

// Gives the arguments of one member's calls, in log order. Moving them out is fine because calls()
// returns a fresh list.
std::vector<std::string> NotificationServerMock::calls(const std::string& member) const {
  std::vector<std::string> arguments;
  for (auto& call : calls())
    if (call.member == member) arguments.push_back(std::move(call.arguments));
  return arguments;
}

}  // namespace scrivanta::testing
