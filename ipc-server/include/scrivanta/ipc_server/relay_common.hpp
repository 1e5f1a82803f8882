#pragma once
// What both relays share: queuing one encoded item as a notification, and their log lines
// (target scrivanta_ipc_server::subscription, fields subscription_id and method).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/budget.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::ipc_server::subscription {

inline constexpr std::string_view kSubscriptionTarget = "scrivanta_ipc_server::subscription";

// The encoders' answer: the notification's params, or why the item cannot be written.
using Encoded = std::expected<protocol::json::Value, std::string>;

// How queuing one item went. Unencodable: dropped with "drop unencodable event"; the relay goes
// on as if it had been queued.
enum class QueueOutcome { Sent, Unencodable, Full, Closed };

// Set by the unsubscribe that removed the relay's entry, before that unsubscribe answers. The
// relay's abort is posted to its strand and can come after the relay was handed one more item;
// the relay then drops that item instead of sending it after the answer.
extern const runtime::TaskLocal<std::atomic<bool>> relay_stop;
inline bool relay_stopped() {
  const auto stop = relay_stop.get();
  return stop && stop->load(std::memory_order_acquire);
}

// Queues `encoded` under `method` and the subscription id with the sink's non-waiting send.
QueueOutcome queue_encoded(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                           const std::string& method, Encoded encoded);

// An event's encoding shared by all its subscribers, or why it cannot be written.
using SharedEncoded = std::expected<std::shared_ptr<const SharedParams>, std::string>;

// What an encoder may read of the subscriber it encodes for: the capabilities its connection
// holds (none before a handshake, which is not the same as an empty set), and whether the
// connection was admitted with a client token.
struct Viewer {
  std::optional<dispatcher::CapabilitySet> granted;
  bool client_token = false;
  friend bool operator==(const Viewer&, const Viewer&) = default;
};

// `text`, one of the service's own texts about its files (a status's last error), as `viewer`
// is shown it: a client token's connection learns which file failed but not where the user's
// folders are (platform::without_user_paths); every other connection reads it whole.
inline std::string shown_to_viewer(const Viewer& viewer, std::string text) {
  return viewer.client_token ? platform::without_user_paths(text) : std::move(text);
}
// `status` (an object) with its "last_error" text shown to `viewer` as shown_to_viewer does;
// every other member as it is.
inline protocol::json::Value last_error_shown_to(const Viewer& viewer, protocol::json::Value status) {
  if (!viewer.client_token) return status;
  protocol::json::Object* members = status.as_object();
  protocol::json::Value* error = members ? members->find("last_error") : nullptr;
  if (std::string* text = error ? error->as_string() : nullptr) *text = platform::without_user_paths(*text);
  return status;
}

// The key of one rendering of an item: the viewer it was made for, or none for an encoder that
// reads nothing but the item (every subscriber is then sent the same text).
using Rendering = std::optional<Viewer>;

// A topic's encoder. Made from a plain function of the item, it reads nothing of its subscriber,
// and one encoding of an item serves every subscriber of the topic. An encoder whose text
// depends on who reads it (a value only some capabilities may see) is made with for_viewer: it
// is handed the subscriber's view as it stands when the item is encoded, and its encodings are
// shared only between subscribers of the same view. Such an encoder reads its subscriber through
// that view alone, never through a connection it captured, so that the key an encoding is kept
// under is everything the encoding depends on. Made from a connection, the view also says
// whether that connection was admitted with a client token; for_token_view makes an encoder that
// reads that alone, so that its encodings are shared by all the owner's connections and by all
// the client tokens' ones.
template <class Item>
class TopicEncoder {
 public:
  TopicEncoder() = default;
  template <class F>
  requires std::is_invocable_r_v<Encoded, const F&, const Item&> &&
      (!std::is_same_v<std::remove_cvref_t<F>, TopicEncoder>)TopicEncoder(F encode)
      : alone_(std::move(encode)) {}

  static TopicEncoder for_viewer(std::shared_ptr<const dispatcher::CapabilityCell> viewer,
                                 std::function<Encoded(const Item&, const Viewer&)> encode) {
    TopicEncoder encoder;
    encoder.viewer_ = std::move(viewer);
    encoder.for_viewer_ = std::move(encode);
    return encoder;
  }
  static TopicEncoder for_viewer(const dispatcher::ConnectionInfo& connection,
                                 std::function<Encoded(const Item&, const Viewer&)> encode) {
    TopicEncoder encoder = for_viewer(connection.capabilities, std::move(encode));
    encoder.client_token_ = connection.token_transfers != nullptr;
    return encoder;
  }
  static TopicEncoder for_token_view(const dispatcher::ConnectionInfo& connection,
                                     std::function<Encoded(const Item&, const Viewer&)> encode) {
    TopicEncoder encoder;
    encoder.client_token_ = connection.token_transfers != nullptr;
    encoder.for_viewer_ = std::move(encode);
    return encoder;
  }

  // The rendering the subscriber is due now.
  Rendering rendering() const {
    if (!for_viewer_) return std::nullopt;
    return Viewer{viewer_ ? viewer_->granted() : std::nullopt, client_token_};
  }
  // The item as `rendering` (what rendering() answered) shows it.
  Encoded encode(const Item& item, const Rendering& rendering) const {
    if (for_viewer_) return for_viewer_(item, rendering.value_or(Viewer{}));
    return alone_(item);
  }
  // The item for the subscriber as it stands now.
  Encoded operator()(const Item& item) const { return encode(item, rendering()); }
  explicit operator bool() const { return alone_ || for_viewer_; }

 private:
  std::function<Encoded(const Item&)> alone_;
  std::shared_ptr<const dispatcher::CapabilityCell> viewer_;
  bool client_token_ = false;
  std::function<Encoded(const Item&, const Viewer&)> for_viewer_;
};

// `encoded` shared under `method`, or its error.
SharedEncoded share_encoded(const std::string& method, Encoded encoded);

// The encodings of a broadcast channel's latest events, kept as the channel's companion so that
// every relay of the topic finds them: the first relay to forward an event in one rendering
// encodes it, the others due the same rendering take the same text. A slot per sequence number
// (modulo the slot count) holds the last event's encodings made there, one per rendering; a
// relay that fell further behind than that, or is due a rendering past the few a slot keeps,
// encodes again (the same bytes). An encoding is kept under the event, the method and the
// rendering, which is all an encoder may read.
class EncodingCache {
 public:
  template <class Item>
  SharedEncoded encode(std::uint64_t sequence, const std::string& method, const Item& item,
                       const std::type_identity_t<TopicEncoder<Item>>& encoder) {
    const Rendering rendering = encoder.rendering();
    Slot& slot = slots_[sequence % kSlots];
    std::lock_guard lock(mutex_);
    const bool same_event = slot.sequence == sequence && slot.method == method;
    if (same_event) {
      for (const auto& [seen, encoded] : slot.renderings) {
        if (seen == rendering) return encoded;
      }
    }
    // Encoded under the lock: the relays that want the same event wait for this one encoding
    // instead of each making their own.
    SharedEncoded encoded = share_encoded(method, encoder.encode(item, rendering));
    if (same_event) {
      if (slot.renderings.size() < kRenderings) slot.renderings.emplace_back(rendering, encoded);
    } else if (slot.sequence == kNone || slot.sequence <= sequence) {
      slot.sequence = sequence;
      slot.method = method;
      slot.renderings.clear();
      slot.renderings.emplace_back(rendering, encoded);
    }
    return encoded;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kRenderings = 4;
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t sequence = kNone;
    std::string method;
    std::vector<std::pair<Rendering, SharedEncoded>> renderings;
  };
  std::mutex mutex_;
  std::array<Slot, kSlots> slots_;
};

// The broadcast item the receiver just took, encoded once for its channel (or, for a receiver
// of no channel, for this relay alone).
template <class Item>
SharedEncoded encode_shared(EncodingCache* cache, const runtime::BroadcastReceiver<Item>& receiver,
                            const std::string& method, const Item& item,
                            const std::type_identity_t<TopicEncoder<Item>>& encoder) {
  if (cache) return cache->encode(receiver.position() - 1, method, item, encoder);
  return share_encoded(method, encoder(item));
}

// queue_encoded for an event encoded once: the notification carries the shared params.
QueueOutcome queue_shared(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                          const std::string& method, const SharedEncoded& encoded);

// encode_event: the relay's send step. Sent, Full or Closed (an unencodable item reports Sent).
runtime::TrySendOutcome encode_event(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                                     const std::string& method, Encoded encoded);

// The relays' wait: the connection's end, or the receiver's next result (boxed, so every topic
// races the same small result type). Polled in a random order each time.
template <class Item>
using Received = std::unique_ptr<std::expected<Item, runtime::BroadcastError>>;

template <class Item>
boost::asio::awaitable<Received<Item>> receive_boxed(runtime::BroadcastReceiver<Item>& receiver) {
  co_return std::make_unique<std::expected<Item, runtime::BroadcastError>>(co_await receiver.receive());
}

// Null when the connection closed first.
//
// What is already there is taken without the race: a closed connection first, then a held item
// (or lag report, or the source's end). Only an empty receiver waits in the select, so a busy
// topic costs each relay one lock per item instead of a select. Every so many items the relay
// gives way, so it neither holds its thread nor outruns an abort.
template <class Item>
boost::asio::awaitable<Received<Item>> next_or_closed(const dispatcher::NotificationSink& sink,
                                                      runtime::BroadcastReceiver<Item>& receiver) {
  if (runtime::out_of_budget()) co_await runtime::yield_now();
  if (sink.is_closed()) co_return nullptr;
  auto held = std::make_unique<std::expected<Item, runtime::BroadcastError>>(receiver.try_receive());
  if (*held || held->error().status != runtime::BroadcastStatus::Empty) co_return held;
  auto next = co_await runtime::select(sink.closed(), receive_boxed(receiver));
  if (next.index() == 0) co_return nullptr;
  co_return std::move(std::get<1>(next));
}

void log_relay(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
               const std::string& method);
void log_relay_lag(std::string_view message, const std::string& subscription_id, const std::string& method,
                   std::uint64_t lagged);

}  // namespace scrivanta::ipc_server::subscription
