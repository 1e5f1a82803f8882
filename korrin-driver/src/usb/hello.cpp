// The hello, the heartbeat and the capability-names refresh the hello runs after it.

#include <fmt/format.h>

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;

namespace {

// Body of the two field-less requests here, TransportInfo and HostHeartbeat. Each request takes
// its own copy through SharedBytes::copy_of.
constexpr std::uint8_t kEmptyBody[] = {0x00};

// One CAPABILITY_NAMES page per request, once, through the actor.
class ActorNamesLink final : public dd::CapabilityNamesLink {
 public:
  explicit ActorNamesLink(host::ActorHandle host) : host_(std::move(host)) {}

  // Encodes the request, sends it and decodes the answer, and each step fails with its own Stage.
  // A Stage::Encode error therefore means nothing was sent, while Stage::Decode means an answer
  // arrived but was unreadable.
  asio::awaitable<std::expected<dd::CapabilityNamesPage, dd::CapabilityNamesLinkError>> request_page(
      std::uint16_t offset) override {
    using Stage = dd::CapabilityNamesLinkError::Stage;
    auto payload = host::encode_primary_request(kw::CapabilityNamesRequest{offset});
    if (!payload)
      co_return std::unexpected(dd::CapabilityNamesLinkError{Stage::Encode, payload.error().full_display(), {}});
    auto answer = co_await host_.request(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::CapabilityNames),
                                         std::move(*payload), kNamesPageTime);
    if (!answer)
      co_return std::unexpected(dd::CapabilityNamesLinkError{Stage::Request, answer.error().full_display(), {}});
    auto page = decode_page(answer->payload);
    if (!page)
      co_return std::unexpected(
          dd::CapabilityNamesLinkError{Stage::Decode, std::string(kw::message(page.error())), {}});
    co_return std::move(*page);
  }

  // total (u16 varint), names (length-prefixed text), CRC. The text is read at its full length so
  // the fetch can tell an oversized page by its size; the length is checked against what remains.
  static std::expected<dd::CapabilityNamesPage, kw::WireError> decode_page(std::span<const std::uint8_t> payload) {
    // The reads must follow the wire order, because each one starts where the last ended. The CRC
    // check comes last, and no page is built until it passes, so a damaged answer gives an error
    // rather than partial names.
    kw::WireReader reader(payload);
    auto total = reader.varint_u16();
    if (!total) return std::unexpected(total.error());
    auto length = reader.varint_u64();
    if (!length) return std::unexpected(length.error());
    auto bytes = reader.bytes(*length);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto crc = reader.check_crc(); !crc) return std::unexpected(crc.error());
    // The text is copied into its own string because the answer it was read from is a local of
    // request_page and is gone once that returns.
    return dd::CapabilityNamesPage{*total, std::string(bytes->begin(), bytes->end())};
  }

 private:
  host::ActorHandle host_;
};

// The range is checked before the cast, so a number past Android becomes Unset instead of an enum
// value with no name. An OS added after Android would also turn into Unset until this bound is
// moved.
kw::OsKind os_kind(std::uint32_t os) {
  if (os > static_cast<std::uint32_t>(kw::OsKind::Android)) return kw::OsKind::Unset;
  return static_cast<kw::OsKind>(os);
}

// The transport index from a TransportInfo answer: the index byte and its CRC; later bytes are
// ignored.
std::optional<std::uint8_t> transport_index_from(std::span<const std::uint8_t> payload) {
  // The size test must come first, since the second test reads payload[1]. An answer of {2, crc8
  // of 2} gives index 2, with or without further bytes; a single byte or a wrong CRC gives
  // nothing.
  if (payload.size() < 2 || payload[1] != kw::crc8(payload.first(1))) return std::nullopt;
  return payload[0];
}

// Best effort: the coroutine returns nothing, and a failure is only logged, so it cannot fail the
// hello that awaits it. On failure the stored index is left as it was, which is what makes a later
// hello ask again.
asio::awaitable<void> ask_transport_info(host::ActorHandle host, std::shared_ptr<KorrinShared> shared) {
  auto answer =
      co_await host::send_with_retry(host, kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::TransportInfo),
                                     host::SharedBytes::copy_of(kEmptyBody), kPrimaryAttemptTime, kPrimaryAttempts);
  std::string error;
  if (!answer) {
    error = host::primary_receive_error(std::move(answer.error())).full_display();
  } else if (auto index = transport_index_from(answer->payload)) {
    shared->transport_index.store(*index);
    dd::trace::log(platform::LogLevel::Debug, kUsbTarget, "TransportInfo answered",
                   {{"transport_index", static_cast<unsigned>(*index)}});
    // Success leaves here, so the log line at the end is reached only with an error text filled
    // in.
    co_return;
  } else {
    error = "TransportInfo answer did not parse";
  }
  dd::trace::log(platform::LogLevel::Debug, kUsbTarget, "TransportInfo query failed; will retry on next hello",
                 {{"error", error}});
}

// Sends the hello, checks who answered, publishes the capability bits and, if still needed, asks
// for the transport index. The handle and the shared state are taken by value so that the
// coroutine keeps them alive while it is suspended.
Exchange<std::uint64_t> hello_exchange(host::ActorHandle host, std::shared_ptr<KorrinShared> shared, kw::OsKind os,
                                       std::uint32_t host_capabilities) {
  auto answer = co_await host::primary_command<kw::HostHelloResponse>(host, kw::PrimaryEndpoint::HostHello,
                                                                      kw::HostHelloRequest{os, host_capabilities},
                                                                      kPrimaryAttemptTime, kPrimaryAttempts);
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  // The identity is checked before anything is stored, so a device that states another family or
  // class leaves the session's capability bits untouched.
  if (answer->family != kKorrinFamilyCode || answer->class_ != kKorrinClass) {
    co_return std::unexpected(ExchangeError{dd::message_error(
        fmt::format("device-stated identity mismatch: family {} class {} (PID-derived family {} class {})",
                    answer->family, answer->class_, kKorrinFamilyCode, kKorrinClass))});
  }
  const std::uint64_t bits = answer->firmware_capabilities;
  // Stored before the TransportInfo query is awaited, so the new bits can be read while that query
  // is still waiting or retrying.
  shared->capability_bits.store(bits);
  // The extra round trip is made only while no index is known and only if the firmware advertises
  // the query. Once an index is stored, later hellos skip it.
  if (shared->transport_index.load() == kUnknownTransportIndex && has_bit(bits, cap_bit::kTransportInfo)) {
    co_await ask_transport_info(host, shared);
  }
  co_return bits;
}

// Success needs a first payload byte of 0x00; bytes after it are not looked at.
Exchange<void> heartbeat_exchange(host::ActorHandle host) {
  auto answer =
      co_await host::send_with_retry(host, kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::HostHeartbeat),
                                     host::SharedBytes::copy_of(kEmptyBody), kPrimaryAttemptTime, kPrimaryAttempts);
  if (!answer) co_return std::unexpected(ExchangeError{host::primary_receive_error(std::move(answer.error()))});
  if (answer->payload.empty() || answer->payload[0] != 0x00) {
    // An empty answer is reported as an unexpected end and any other first byte as a bad CRC: {}
    // gives the former, {0x01} the latter.
    const auto wrong =
        answer->payload.empty() ? kw::WireError::DeserializeUnexpectedEnd : kw::WireError::DeserializeBadCrc;
    co_return std::unexpected(ExchangeError{host::error::with_context(
        wrong,
        "Primary response did not parse \u2014 the command may have been applied (firmware/host version mismatch?)")});
  }
  co_return std::expected<void, ExchangeError>();
}

}  // namespace

// Runs the hello exchange as one operation and then refreshes the names outside it. The names
// outcome is only reported: a failed fetch still returns the hello's capability bits as a success.
dd::AsyncOp<dd::HelloAnswer> KorrinSession::host_hello(std::uint32_t os, std::uint32_t host_capabilities) {
  // Copies for the coroutine frame: the names refresh, which runs after a suspension, works on
  // these and not on the session's members.
  auto shared = shared_;
  auto host = host_;
  const std::string device_id = device_id_;
  auto& clock = host.clock();
  SCRIVANTA_CO_TRY(auto hello,
                   co_await run_op<std::uint64_t>("host_hello", kOpLimit, clock,
                                                  hello_exchange(host, shared, os_kind(os), host_capabilities)));

  ActorNamesLink link(host);
  // The fetch gets the bits this hello has just returned and works on the cache that
  // capability_set later reads.
  auto outcome = co_await dd::fetch_capability_names(link, hello, shared->names_cache, clock);
  dd::report_fetch(shared->names_cache, device_id, dd::DeviceFamily::korrin, hello, outcome);
  co_return dd::HelloAnswer{.capability_bits = hello, .details = {}};
}

// Hands only the actor handle to the exchange, so a heartbeat changes neither the capability bits
// nor the cached names.
dd::AsyncOp<void> KorrinSession::host_heartbeat() {
  auto host = host_;
  co_return co_await run_op<void>("host_heartbeat", kOpLimit, host.clock(), heartbeat_exchange(host));
}

}  // namespace scrivanta::korrin_driver
