#pragma once
// The simulated keyboard on the far end of an in-process channel link: a task takes each frame
// the host's writer queues, settles its completion (written, failed, dropped unwritten, or left
// pending to stall the writer), hands it to the keyboard and queues the answers back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scrivanta/korrin_host_core/link.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"

namespace scrivanta::testing {

class SimKeyboardChannel {
 public:
  enum class WriteMode {
    Written,  // the frame is written and handled
    Fail,     // the write fails with `failure_text`; the keyboard never sees it
    Drop,     // the frame is dropped unwritten
    Stall,    // the completion is never settled (a write that hangs)
  };

  // Starts the far end on `executor`; the returned link goes to start_actor.
  static std::pair<korrin::host::ChannelLink, std::unique_ptr<SimKeyboardChannel>> start(
      const boost::asio::any_io_executor& executor, SimKeyboard& keyboard);
  // The same for any simulated device: `handler` takes one frame and gives the frames to send back.
  using FrameHandler = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
  static std::pair<korrin::host::ChannelLink, std::unique_ptr<SimKeyboardChannel>> start(
      const boost::asio::any_io_executor& executor, FrameHandler handler);
  ~SimKeyboardChannel();

  void set_write_mode(WriteMode mode, std::string failure_text = {});
  // Sends a frame (e.g. a notification) to the host; false when the link is closed or full.
  bool push(std::vector<std::uint8_t> frame);
  // The same, waiting for room.
  boost::asio::awaitable<bool> send(std::vector<std::uint8_t> frame);
  // Settles the stalled writes as written: the keyboard handles them and answers.
  void release_stalled();
  std::size_t stalled_count() const;
  // Blocks the calling thread until at least `count` writes are stalled. A frame the writer
  // has been given is not stalled until the channel has taken it, so a test releases only
  // after this.
  void wait_stalled(std::size_t count) const;
  // Ends the device side: the host's reader sees the link close.
  void close();

  struct Shared;  // the state the serving task and the test share

 private:
  std::shared_ptr<Shared> shared_;
  runtime::Task<void> task_;
};

}  // namespace scrivanta::testing
