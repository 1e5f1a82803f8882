#pragma once
// The start-up's bounded read of a small stored file: the read runs on a thread of its own and
// the caller waits for it at most `wait`. A read that does not end in time is left to finish on
// its thread (its answer is dropped), so a hung file system costs the start `wait` and no more.
//
//   auto read = read_within<Flag>([path] { return read_flag(path); }, 5s);
//   if (!read) warn("... couldn't be read in time ...");

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace scrivanta::ipc_server::start_read {

// The reader's answer, or none when it did not come within `wait` (or the reader threw).
template <typename T>
std::optional<T> read_within(std::function<T()> read, std::chrono::milliseconds wait) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  std::thread([promise, read = std::move(read)]() mutable {
    try {
      promise->set_value(read());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  if (answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (...) {
    return std::nullopt;  // a reader that threw gave no answer
  }
}

}  // namespace scrivanta::ipc_server::start_read
