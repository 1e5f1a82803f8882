/*
 * Serves a simulated keyboard, or any frame handler, at the far end of an in-memory host link. A
 * spawned task takes the outgoing frames one by one, and the current write mode decides whether a
 * frame is completed, failed, dropped or parked. Completed frames go to the handler, whose answers
 * travel back on the inbound sender. The task and the channel object share one state block; its
 * mutex guards the mode, the sender and the parked frames.
 */
#include "scrivanta/testing/sim_keyboard_channel.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace scrivanta::testing {

namespace host = korrin::host;

struct SimKeyboardChannel::Shared {
  explicit Shared(SimKeyboardChannel::FrameHandler handler) : handle(std::move(handler)) {}
  SimKeyboardChannel::FrameHandler handle;
  std::mutex mutex;
  WriteMode mode = WriteMode::Written;
  std::string failure_text;
  std::optional<runtime::Sender<std::vector<std::uint8_t>>> inbound;
  std::vector<host::ChannelFrame> stalled;
  std::condition_variable stalled_changed;
};

namespace {

// Co-owns the shared state, so the state stays valid even if the channel object goes before the
// coroutine has unwound.
boost::asio::awaitable<void> serve(std::shared_ptr<SimKeyboardChannel::Shared> shared,
                                   runtime::Receiver<host::ChannelFrame> frames,
                                   runtime::Sender<std::vector<std::uint8_t>> inbound) {
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) co_return;
    SimKeyboardChannel::WriteMode mode;
    std::string failure_text;
    {
      // Copied under the lock, which is released before the switch: no mutex is held across a
      // co_await or while the handler runs, so a handler may itself call push or set_write_mode.
      std::lock_guard lock(shared->mutex);
      mode = shared->mode;
      failure_text = shared->failure_text;
    }
    switch (mode) {
      case SimKeyboardChannel::WriteMode::Written: {
        (void)frame->done.send(host::ChannelSent{});
        // The completion is sent before the handler runs, so it precedes the answers. A refused
        // answer ends the task.
        for (auto& answer : shared->handle(frame->bytes)) {
          if (!co_await inbound.send(std::move(answer))) co_return;
        }
        break;
      }
      case SimKeyboardChannel::WriteMode::Fail: (void)frame->done.send(host::ChannelFailed{failure_text}); break;
      case SimKeyboardChannel::WriteMode::Drop: break;  // the completion goes unsent with the frame
      case SimKeyboardChannel::WriteMode::Stall: {
        std::lock_guard lock(shared->mutex);
        // The frame is parked together with its unsent completion, so the writer has no result
        // until release_stalled.
        shared->stalled.push_back(std::move(*frame));
        shared->stalled_changed.notify_all();
        break;
      }
    }
  }
}

}  // namespace

std::pair<host::ChannelLink, std::unique_ptr<SimKeyboardChannel>> SimKeyboardChannel::start(
    const boost::asio::any_io_executor& executor, SimKeyboard& keyboard) {
  return start(executor, [&keyboard](std::span<const std::uint8_t> frame) { return keyboard.handle(frame); });
}

std::pair<host::ChannelLink, std::unique_ptr<SimKeyboardChannel>> SimKeyboardChannel::start(
    const boost::asio::any_io_executor& executor, FrameHandler handler) {
  auto [link, peer] = host::make_channel_link();
  auto channel = std::unique_ptr<SimKeyboardChannel>(new SimKeyboardChannel);
  channel->shared_ = std::make_shared<Shared>(std::move(handler));
  // Copied here because the next line moves the original into the task.
  channel->shared_->inbound = peer.inbound;
  channel->task_ = runtime::spawn(executor, serve(channel->shared_, std::move(peer.frames), std::move(peer.inbound)));
  return {std::move(link), std::move(channel)};
}

SimKeyboardChannel::~SimKeyboardChannel() { close(); }

void SimKeyboardChannel::set_write_mode(WriteMode mode, std::string failure_text) {
  std::lock_guard lock(shared_->mutex);
  shared_->mode = mode;
  shared_->failure_text = std::move(failure_text);
}

bool SimKeyboardChannel::push(std::vector<std::uint8_t> frame) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->inbound) return false;
  return static_cast<bool>(shared_->inbound->try_send(std::move(frame)));
}

boost::asio::awaitable<bool> SimKeyboardChannel::send(std::vector<std::uint8_t> frame) {
  std::optional<runtime::Sender<std::vector<std::uint8_t>>> inbound;
  {
    std::lock_guard lock(shared_->mutex);
    // Works on a copy of the sender, so the lock is not held while the send waits.
    inbound = shared_->inbound;
  }
  if (!inbound) co_return false;
  co_return static_cast<bool>(co_await inbound->send(std::move(frame)));
}

void SimKeyboardChannel::release_stalled() {
  std::vector<host::ChannelFrame> stalled;
  {
    std::lock_guard lock(shared_->mutex);
    // Taken out under the lock and answered without it, since push locks the same mutex.
    stalled.swap(shared_->stalled);
  }
  for (auto& frame : stalled) {
    (void)frame.done.send(host::ChannelSent{});
    for (auto& answer : shared_->handle(frame.bytes)) (void)push(std::move(answer));
  }
}

void SimKeyboardChannel::wait_stalled(std::size_t count) const {
  std::unique_lock lock(shared_->mutex);
  // Blocks the calling thread with no time limit; a count of 0 returns at once.
  shared_->stalled_changed.wait(lock, [&] { return shared_->stalled.size() >= count; });
}

std::size_t SimKeyboardChannel::stalled_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stalled.size();
}

void SimKeyboardChannel::close() {
  // Can run twice, as the destructor calls it again. With the sender gone, push and send return
  // false.
  task_.abort();
  std::lock_guard lock(shared_->mutex);
  shared_->inbound.reset();
  shared_->stalled.clear();
}

}  // namespace scrivanta::testing
