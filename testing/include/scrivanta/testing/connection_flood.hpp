#pragma once
// Connections to a loopback TCP port, held open by a process of their own: `count` of them,
// each that the server closes opened again at once, for as long as the flood lives. Each sends
// `first` as it is opened (idle connections send nothing) and nothing more; what the server
// answers is read and dropped. The process may run as another user (the test must be root for that), so that a
// server that tells its peers' users apart sees the flood as somebody else's. A flood's process
// holds what every flood started before it waits for at its end: floods stop in the reverse order
// of their start.
//
//   ConnectionFlood flood(port, 300);
//   ASSERT_TRUE(flood.reopened(300));   // the server has closed (and the flood reopened) 300
//   ...
//   EXPECT_TRUE(flood.stop()) << "the flood could not connect";

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace scrivanta::testing {

// Raises this process's limit of open descriptors to at least `count`, as far as its hard limit
// allows; false when that is not far enough. (A flood's process raises its own.)
bool allow_open_files(std::size_t count);

// `count` connections to a loopback TCP port, opened one after the other by this process or by a
// process of `as_user` (the test must be root for that) and handed over: the kernel names their
// opener's user as theirs. Each is sent `first` as soon as it is open, before the next is opened,
// as a client sends its request. Empty when not all could be opened (or sent to).
std::vector<int> connect_loopback(unsigned short port, int count, std::optional<uid_t> as_user = std::nullopt,
                                  std::string_view first = {});

class ConnectionFlood {
 public:
  ConnectionFlood(unsigned short port, int count, std::optional<uid_t> as_user = std::nullopt,
                  std::string_view first = {});
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits until all `count` are open (the first call), then until `n` more have been closed by
  // the server and opened again; false when that does not happen within a limit that only keeps
  // a broken build from hanging the run.
  bool reopened(int n);

  // Ends the flood; true when its process connected as asked all along.
  bool stop();

 private:
  pid_t child_ = -1;
  int control_ = -1;  // closed to end the flood
  int report_ = -1;   // a byte for the start and one for each connection opened again
  bool started_ = false;
  std::optional<bool> stopped_;
};

}  // namespace scrivanta::testing
