/*
 * Finds keyboards over Bluetooth LE and opens sessions on them. Discovery starts from the
 * keyboards the operating system already holds connected and adds a scan only when a full
 * discovery is due; each result carries a peripheral id, which is the quoted address. Opening
 * turns such an id back into an address, connects, starts an actor over the link and settles the
 * serial before the session is built. Calls to discover share the time of the last full discovery,
 * which the mutex guards.
 */
#include "scrivanta/korrin_driver/korrin_ble_source.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_ble/link.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace scrivanta::korrin_driver {

namespace host = korrin::host;
namespace ble = korrin::host::ble;
namespace kw = korrin::wire;

namespace {

constexpr auto kEchoAttemptTime = std::chrono::seconds(1);
constexpr std::uint32_t kEchoAttempts = 5;

// The echo is good when its answer is the byte string "sync".
bool echo_is_sync(std::span<const std::uint8_t> payload) {
  kw::WireReader reader(payload);
  auto length = reader.varint_u64();
  // Any other length is refused before the text is read, so the comparison below covers exactly
  // four bytes.
  if (!length || *length != 4) return false;
  auto bytes = reader.bytes(4);
  if (!bytes || !reader.check_crc()) return false;
  // The request carries its own length byte in front of the text, so the comparison starts one
  // element in.
  return std::equal(bytes->begin(), bytes->end(), kSyncEcho + 1);
}

// The serial is asked for only after a good echo. Each failure on the way gives nullopt instead of
// an error, so a keyboard that stays silent still gets a session, just without a serial.
asio::awaitable<std::optional<std::string>> serial_after_echo(host::ActorHandle actor) {
  auto echo = co_await host::send_with_retry(actor, kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Echo),
                                             host::SharedBytes::copy_of(kSyncEcho), kEchoAttemptTime, kEchoAttempts);
  if (!echo || !echo_is_sync(echo->payload)) co_return std::nullopt;
  auto serial = co_await host::serial_number(actor, kw::SerialNumberRequest{kw::SerialNumberRequest::Get{}});
  if (!serial) co_return std::nullopt;
  auto* text = std::get_if<kw::SerialNumberResponse::Serial>(&serial->v);
  if (!text) co_return std::nullopt;
  co_return std::string(text->value.text.view());
}

// The id appears twice: id X with cause Y reads "open BLE peripheral 'X': Failed to connect to BLE
// peripheral 'X': Y". Failures before the connection, such as a malformed id, take the same form.
dd::OperationError open_failure(std::string_view id, std::string_view cause) {
  return dd::message_error(
      fmt::format("open BLE peripheral '{}': Failed to connect to BLE peripheral '{}': {}", id, id, cause));
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Steps after the connection, which cannot fail: the actor, the serial, the session.
asio::awaitable<std::expected<dd::SessionHandle, dd::OperationError>> session_over(
    ble::BleLink link, std::string id, boost::asio::any_io_executor executor, std::shared_ptr<runtime::Clock> clock) {
  // Copied out first, because the link is moved into the actor on the next line.
  std::optional<std::string> serial = link.serial;
  auto actor = host::start_actor(executor, ble::into_link(std::move(link)), {.clock = std::move(clock)});
  if (!serial) serial = co_await serial_after_echo(actor);
  // An empty serial, from the link or from the keyboard, counts as none, so the session gets a
  // non-empty one or nothing.
  if (serial && serial->empty()) serial.reset();
  co_return KorrinSession::ble(std::move(id), std::move(serial), std::move(actor));
}

}  // namespace

// Formatted rather than `"\"" + text + "\""`: GCC 12 reports a false overlap (-Wrestrict) in the
// inlined insert of a literal before a temporary string.
std::string peripheral_id(const ble::BleAddress& address) { return fmt::format("\"{}\"", address.text()); }

// The inverse of peripheral_id, tolerant of whitespace around the quotes. The size check keeps a
// lone quote from serving as both the opening and the closing one, and keeps size() - 2 from
// wrapping.
std::optional<ble::BleAddress> parse_peripheral_id(std::string_view id) {
  const std::string text = trim(id);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
  // A quote or backslash inside is refused, so no escape sequence ever has to be interpreted.
  if (inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return ble::BleAddress::parse(inner);
}

KorrinBleSource::KorrinBleSource(KorrinBleSourceOptions options) : options_(std::move(options)) {}

asio::awaitable<std::expected<ble::BleAdapter, host::HostError>> KorrinBleSource::adapter() const {
  if (options_.adapter) co_return co_await options_.adapter();
  co_return co_await ble::shared_adapter();
}

asio::awaitable<std::expected<std::vector<DiscoveredPeripheral>, dd::OperationError>> KorrinBleSource::discover(
    std::size_t tracked, bool pairing_window_open) {
  bool full = false;
  {
    // The inner scope releases the lock before the first co_await, so the mutex is not held while
    // the coroutine is suspended. Test and update share one lock, so two concurrent calls with
    // nothing tracked cannot both find the hold-off expired.
    const auto now = clock().now();
    std::lock_guard lock(mutex_);
    // An open pairing window always forces a scan. Otherwise one tracked keyboard is enough to
    // skip it, and with none tracked it runs the first time and then once the hold-off has passed.
    full = pairing_window_open ||
           (tracked == 0 && (!last_full_ || (now >= *last_full_ && now - *last_full_ >= kFullDiscoveryHoldOff)));
    // Stored before the adapter is opened, so a full discovery that fails afterwards starts the
    // hold-off too.
    if (full) last_full_ = now;
  }
  auto opened = co_await adapter();
  if (!opened) co_return std::unexpected(dd::message_error(opened.error().full_display()));
  auto found = co_await ble::connected_keyboards(*opened, std::string(kBleNameFilter));
  if (full) {
    auto scanned = co_await ble::scan_keyboards(*opened, std::string(kBleNameFilter), found);
    // A failed scan fails the whole discovery, and the connected keyboards already found are not
    // returned.
    if (!scanned) co_return std::unexpected(dd::message_error(scanned.error().full_display()));
    found.insert(found.end(), std::make_move_iterator(scanned->begin()), std::make_move_iterator(scanned->end()));
  }
  std::vector<DiscoveredPeripheral> out;
  out.reserve(found.size());
  for (const auto& candidate : found)
    out.push_back({peripheral_id(candidate.device.address), candidate.name, candidate.paired, candidate.bonded});
  co_return out;
}

asio::awaitable<std::expected<dd::SessionHandle, dd::OperationError>> KorrinBleSource::open(std::string id) const {
  auto opened = co_await adapter();
  if (!opened) co_return std::unexpected(open_failure(id, opened.error().full_display()));
  auto address = parse_peripheral_id(id);
  if (!address) co_return std::unexpected(open_failure(id, "not a peripheral id: a quoted Bluetooth address"));
  // A keyboard the operating system holds connected stays so when the session ends.
  ble::BleCandidate candidate;
  // Used as it is when no connected keyboard has this address; a match below replaces it whole,
  // including what the listing knows about the keyboard.
  candidate.device = ble::BleDevice::for_address(*opened, *address);
  auto connected_now = co_await ble::connected_keyboards(*opened, std::string(kBleNameFilter));
  for (auto& connected : connected_now) {
    if (connected.device.address == *address) candidate = std::move(connected);
  }
  std::vector<ble::BleCandidate> candidates;
  candidates.push_back(std::move(candidate));
  auto link = co_await ble::connect(*opened, std::move(candidates));
  if (!link) co_return std::unexpected(open_failure(id, link.error().full_display()));
  co_return co_await session_over(std::move(*link), std::move(id), options_.executor, options_.clock);
}

}  // namespace scrivanta::korrin_driver
