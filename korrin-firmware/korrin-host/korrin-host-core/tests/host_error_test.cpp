/*
 * Pins down the texts and the structure of the host's errors. Typed errors for remote refusals,
 * transport, codec and USB have a display form for users and, where tested, a debug form for logs.
 * HostError wraps such an error and adds context layers around it: display() shows the outermost
 * layer, full_display() joins them all with colons, and find() retrieves a typed cause from any
 * depth. The exact strings are compared, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"

namespace korrin::host {
namespace {

using wire::RemoteErrorCode;
using K = RemoteErrorCode::Kind;

TEST(RemoteError, DisplayAndDebug) {
  struct Case {
    RemoteError error;
    std::string display;
  };
  std::vector<Case> cases{
      {{Address{1}, 0x22, {K::Busy, 0}},
       "device address Address(1) was too busy to take it (overloaded \u2014 try again) (endpoint 0x0022)"},
      {{Address{2}, 0x00b0, {K::Other, 7}}, "device address Address(2) refused it with error code 7 (endpoint 0x00b0)"},
      {{Address{1}, 0xffff, {K::UnknownEndpoint, 0}},
       "device address Address(1) has no handler for it (firmware too old for this command?) (endpoint 0xffff)"},
      {{Address{1}, 2, {K::MalformedRequest, 0}},
       "device address Address(1) could not decode it (firmware/host version mismatch?) (endpoint 0x0002)"},
      {{Address{2}, 13, {K::Refused, 0}},
       "device address Address(2) refused to run it in its current state (e.g. drum motion to a motor on another "
       "wire schema \u2014 update the motor) (endpoint 0x000d)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // The debug form prints the endpoint in decimal, while the display form uses four hex digits:
  // 0x22 becomes 34 here, and 0x00b0 becomes 176 below.
  EXPECT_EQ(cases[0].error.debug(), "RemoteError { source: Address(1), endpoint: 34, code: Busy }");
  EXPECT_EQ(cases[1].error.debug(), "RemoteError { source: Address(2), endpoint: 176, code: Other(7) }");
  // Busy means that the same request may succeed later, whereas an unrecognized code such as 7
  // gives no reason to try again.
  EXPECT_TRUE(cases[0].error.is_retryable());
  EXPECT_FALSE(cases[1].error.is_retryable());
}

// An error frame holds the code byte and its CRC. When the CRC does not match, the code cannot be
// relied on and becomes Other with 0, so a damaged Busy is not treated as retryable.
TEST(RemoteError, FromErrorFrameWithBadCrcIsCodeZero) {
  // Flipping the lowest bit of the correct CRC makes it wrong; flipping the same bit again further
  // down restores it, and the code 0x04 is then read as Busy.
  std::vector<std::uint8_t> payload{0x04, static_cast<std::uint8_t>(wire::crc8(std::vector<std::uint8_t>{0x04}) ^ 1)};
  auto e = RemoteError::from_error_frame(1, 0x22, payload);
  EXPECT_EQ(e.code, (RemoteErrorCode{K::Other, 0}));
  EXPECT_NE(e.display().find("refused it with error code 0"), std::string::npos);
  payload[1] ^= 1;
  EXPECT_EQ(RemoteError::from_error_frame(1, 0x22, payload).code.kind, K::Busy);
}

TEST(TransportError, DisplayAndDebugForms) {
  using T = TransportError;
  struct Case {
    TransportError error;
    std::string display;
    std::string debug;
  };
  // Kinds without data are made with of(), the others with a factory that takes their details. For
  // a failed write, display shows only the message, while debug also gives the kind and the source
  // and puts quotes around strings.
  std::vector<Case> cases{
      {T::of(T::Kind::DeviceNotFound), "Device not found", "DeviceNotFound"},
      {T::adapter_unavailable("powered off"), "Bluetooth adapter unavailable: powered off",
       "AdapterUnavailable(\"powered off\")"},
      {T::of(T::Kind::ServiceNotFound), "Service not found", "ServiceNotFound"},
      {T::characteristic_not_found("1234"), "Characteristic not found: 1234", "CharacteristicNotFound(\"1234\")"},
      {T::of(T::Kind::ConnectionFailed), "Connection failed", "ConnectionFailed"},
      {T::of(T::Kind::DiscoveryFailed), "Failed to discover services & characteristics", "DiscoveryFailed"},
      {T::of(T::Kind::SubscriptionFailed), "Failed to subscribe to notifications", "SubscriptionFailed"},
      {T::write(BleError{"NotConnected", std::nullopt, "link is down"}), "Write failed: link is down",
       "WriteError(BleError { kind: NotConnected, source: None, message: \"link is down\" })"},
      {T::serialization(wire::WireError::SerializeBufferFull), "Serialization error: The serialize buffer is full",
       "Serialization(SerializeBufferFull)"},
      {T::frame_too_large(600, 253), "Frame too large: 600 bytes, MTU: 253",
       "FrameTooLarge { frame_size: 600, mtu: 253 }"},
      {T::of(T::Kind::CobsEncodeError), "COBS encode error", "CobsEncodeError"},
      {T::of(T::Kind::AllocationFailure), "Allocation failure", "AllocationFailure"},
      {T::of(T::Kind::SlotAssignmentTimeout),
       "Slot assignment timeout: did not receive SlotAssignmentNotification within 2s", "SlotAssignmentTimeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CodecError, DisplayAndDebugForms) {
  EXPECT_EQ(CodecError::allocation_failure().display(), "Allocation failure");
  EXPECT_EQ(CodecError::allocation_failure().debug(), "AllocationFailure");
  // A codec error's display leaves out the wire error it carries; only the debug form names it.
  EXPECT_EQ(CodecError::serialization(wire::WireError::DeserializeBadCrc).display(), "Serialization error");
  EXPECT_EQ(CodecError::serialization(wire::WireError::DeserializeBadCrc).debug(), "Serialization(DeserializeBadCrc)");
  auto io = CodecError::of_io(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(io.display(), "Io error");
  // Searching backwards from position 0 matches only at the very start, so this is a prefix test.
  // The code number and the system's text after it differ between platforms and are not compared.
  EXPECT_EQ(io.debug().rfind("Io(Os { code: ", 0), 0u);
  EXPECT_EQ(
      ExpiredUnsent{}.display(),
      "transport send skipped: request expired in the writer queue before transmission (an earlier write stalled)");
  EXPECT_EQ(ExpiredUnsent{}.debug(), "ExpiredUnsent");
  EXPECT_EQ(FramePoolError{}.debug(), "FramePoolError");
}

// Covers what the command tests depend on: context changes the text but leaves the typed cause
// within reach.
TEST(HostError, ContextChainAndLookup) {
  HostError e = HostError(CodecError::allocation_failure()).context("USB transport receive failed");
  EXPECT_EQ(e.display(), "USB transport receive failed");
  EXPECT_EQ(e.full_display(), "USB transport receive failed: Allocation failure");
  const CodecError* codec = e.find<CodecError>();
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->kind, CodecError::Kind::AllocationFailure);
  // Looking for a type that is not in the chain gives a null pointer, so callers have to check
  // before they dereference it.
  EXPECT_EQ(e.find<RemoteError>(), nullptr);

  // with_context wraps a plain typed error in one step, with the same result as building a
  // HostError and calling context() on it.
  HostError parse = error::with_context(wire::WireError::DeserializeBadCrc,
                                        "Primary response did not parse \u2014 the command may have been applied "
                                        "(firmware/host version mismatch?)");
  EXPECT_EQ(
      parse.full_display(),
      "Primary response did not parse \u2014 the command may have been applied (firmware/host version mismatch?): "
      "Bad CRC while deserializing");
  ASSERT_NE(parse.find<wire::WireError>(), nullptr);
  EXPECT_EQ(*parse.find<wire::WireError>(), wire::WireError::DeserializeBadCrc);

  // A typed error inside a typed error is found through the source chain.
  HostError nested = HostError(TransportError::serialization(wire::WireError::SerializeBufferFull)).context("send");
  // The wire error is not wrapped directly but sits inside the transport error. The chain
  // therefore has three links: the context "send", the TransportError and the WireError.
  ASSERT_NE(nested.find<wire::WireError>(), nullptr);
  EXPECT_EQ(nested.chain().size(), 3u);

  // The code stays readable after wrapping, so a caller can decide on Busy from the typed error
  // without parsing text.
  HostError remote = HostError(RemoteError{Address{1}, 0x22, {K::Busy, 0}}).context("Primary refused the request");
  ASSERT_NE(remote.find<RemoteError>(), nullptr);
  EXPECT_EQ(remote.find<RemoteError>()->code.kind, K::Busy);
  EXPECT_EQ(remote.display(), "Primary refused the request");

  // Each context() call puts its text outside the earlier ones, so the last one added is read
  // first.
  HostError twice = HostError(Message{"inner"}).context("middle").context("outer");
  EXPECT_EQ(twice.display(), "outer");
  EXPECT_EQ(twice.full_display(), "outer: middle: inner");
}

TEST(HostError, Constructors) {
  EXPECT_EQ(error::from_literal().display(), "timed out awaiting the motor's outcome");
  // The USB error keeps its numeric code next to the message; the code does not show in the texts,
  // and a caller gets it through find().
  UsbError usb{-4, "No such device (it may have been disconnected)"};
  EXPECT_EQ(error::usb_context(usb, "Failed to open USB device").full_display(),
            "Failed to open USB device: No such device (it may have been disconnected)");
  // Only the outer text is checked here, which has to come out exactly as passed in, with the
  // interface number already filled in.
  EXPECT_EQ(error::usb_context_formatted(usb, "Failed to claim USB interface 2 (vendor bulk)").display(),
            "Failed to claim USB interface 2 (vendor bulk)");
  auto cfg = error::active_configuration_error(usb);
  EXPECT_EQ(cfg.display(), "Failed to read USB active configuration");
  // The check for null has to stop the test, since the next line dereferences the result.
  ASSERT_NE(cfg.find<UsbError>(), nullptr);
  EXPECT_EQ(cfg.find<UsbError>()->code, -4);
}

// An error may be created on one thread and reported on another, so it must move into the thread
// with its whole chain and leave an earlier copy intact.
TEST(HostError, MovesAcrossThreadsAndCopies) {
  HostError e = HostError(TransportError::of(TransportError::Kind::ConnectionFailed)).context("BLE connect");
  // The copy is made before the move, and from then on e itself is not read.
  HostError copy = e;
  std::string seen;
  std::thread t([moved = std::move(e), &seen]() mutable { seen = moved.full_display(); });
  // The thread writes to seen without a lock, so the join has to come before it is read.
  t.join();
  EXPECT_EQ(seen, "BLE connect: Connection failed");
  EXPECT_EQ(copy.full_display(), "BLE connect: Connection failed");
}

}  // namespace
}  // namespace korrin::host
