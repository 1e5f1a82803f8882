#pragma once
// A keyboard session on the in-process channel link to the simulated keyboard, with the stepped
// clock driving every deadline of the actor and of the session's operations.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/stepped_clock.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace scrivanta::korrin_driver::test {

using namespace std::chrono_literals;
namespace rt = scrivanta::runtime;
namespace kw = korrin::wire;
using korrin::host::testing::SteppedClock;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

inline constexpr char kLocator[] = "39b6:0041:KB-0042";

class KorrinFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    session.reset();
    host.reset();
    channel.reset();
    runtime.shutdown();
  }

  // Opens the link and builds the session; USB by default.
  KorrinSession& open(dd::Transport transport = dd::Transport::Usb) {
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
    channel = std::move(far_end);
    host.emplace(korrin::host::start_actor(runtime.executor(), std::move(link), {.clock = clock}));
    if (transport == dd::Transport::Usb)
      session = KorrinSession::usb(kLocator, *host);
    else if (transport == dd::Transport::Ble)
      session = KorrinSession::ble("hci0/dev_AA", std::string("KB-0042"), *host);
    else
      session = std::make_shared<KorrinSession>("korrin:other", transport, *host, std::nullopt);
    return *session;
  }

  template <class T>
  rt::Task<T> spawn(boost::asio::awaitable<T> op) {
    return rt::spawn(runtime, std::move(op));
  }
  template <class T>
  T join(rt::Task<T>& task) {
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish normally";
    if constexpr (!std::is_void_v<T>) return std::move(result.value().value());
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = spawn(std::move(op));
    return join(task);
  }

  // The frames the keyboard received on a primary endpoint.
  std::size_t received_on(kw::PrimaryEndpoint endpoint) const {
    std::size_t n = 0;
    for (const auto& frame : keyboard.received())
      if (frame.dst == kw::kPrimaryNode && frame.endpoint == kw::wire_id(endpoint)) ++n;
    return n;
  }
  std::vector<scrivanta::testing::SimReceivedFrame> requests_on(kw::PrimaryEndpoint endpoint) const {
    std::vector<scrivanta::testing::SimReceivedFrame> out;
    for (const auto& frame : keyboard.received())
      if (frame.dst == kw::kPrimaryNode && frame.endpoint == kw::wire_id(endpoint)) out.push_back(frame);
    return out;
  }
  void script(kw::PrimaryEndpoint endpoint, std::vector<SimKeyboard::Step> steps, SimKeyboard::Step otherwise = {}) {
    keyboard.script(kw::kPrimaryNode, kw::wire_id(endpoint), std::move(steps), std::move(otherwise));
  }

  // The hello as the service sends it: Linux, host bits 1.
  dd::OpResult<dd::HelloAnswer> hello() { return run(session->host_hello(3, 1)); }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  SimKeyboard keyboard;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<KorrinSession> session;
};

inline constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

inline const std::string kDidNotParse =
    "Primary response did not parse \u2014 the command may have been applied (firmware/host version mismatch?)";

}  // namespace scrivanta::korrin_driver::test
