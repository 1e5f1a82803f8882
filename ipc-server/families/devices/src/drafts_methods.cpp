// The seven device.drafts.* calls. Each reads its params, takes the primary session of the named
// device and its drafting-class surface, awaits one drafts operation and answers a JSON value
// (members sorted by name). The surface's drafts lane orders the calls of one device; the
// handlers keep nothing between calls and hold no manager lock while a device works.
//
// A foreground read hands the surface a progress sink that publishes one shared event per report
// on the draft-progress broadcast; publishing never waits, and an event nobody listens for is
// dropped.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drafts_params.hpp"
#include "scrivanta/api/device_params.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::devices {

const json::Type& json_type(json::TypeTag<DraftsListRequest>) {
  static const json::RecordType type = json::record<DraftsListRequest>("DraftsListRequest")
                                           .field("device_id", &DraftsListRequest::device_id)
                                           .field("background", &DraftsListRequest::background, json::defaulted)
                                           .field("offset", &DraftsListRequest::offset, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<DraftGetRequest>) {
  static const json::RecordType type = json::record<DraftGetRequest>("DraftGetRequest")
                                           .field("device_id", &DraftGetRequest::device_id)
                                           .field("slug", &DraftGetRequest::slug)
                                           .field("background", &DraftGetRequest::background, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<DraftHeadRequest>) {
  static const json::RecordType type = json::record<DraftHeadRequest>("DraftHeadRequest")
                                           .field("device_id", &DraftHeadRequest::device_id)
                                           .field("slug", &DraftHeadRequest::slug)
                                           .field("background", &DraftHeadRequest::background, json::defaulted);
  return type;
}

namespace {

namespace asio = boost::asio;
namespace dd = device_driver;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::JsonRpcError;
using dispatcher::MethodHandler;

using dispatcher::kDeveloperModeOff;
constexpr std::string_view kPutNeedsDeveloperMode =
    "device.drafts.put requires Developer Mode (set `system.developerMode.set { enabled: true }` first)";

constexpr std::string_view kList = "device.drafts.list";
constexpr std::string_view kGet = "device.drafts.get";
constexpr std::string_view kHead = "device.drafts.head";
constexpr std::string_view kPut = "device.drafts.put";

using Surface = std::shared_ptr<dd::DraftingClassSurface>;

std::string context_of(std::string_view method, std::string_view device_id) {
  return fmt::format("{} for {}", method, protocol::echoed(device_id));
}

// The drafting-class surface of the device's primary session: -32602 "no such device: <id>" when
// the id is not registered, -32032 when the session has no such surface. The surface handle keeps
// the session alive until the call ends, also when the device detaches meanwhile.
asio::awaitable<std::expected<Surface, JsonRpcError>> drafting_surface(dd::DeviceManager& manager,
                                                                       std::string_view method, std::string device_id) {
  std::string lookup = device_id;
  auto session = co_await manager.primary_session(std::move(lookup));
  if (!session || !*session) co_return std::unexpected(dispatcher::no_such_device(device_id));
  auto surface = dd::drafting_class(**session);
  if (!surface) co_return std::unexpected(dispatcher::device_operation_failed(method, device_id, surface.error()));
  co_return std::move(*surface);
}

template <class T>
json::Value optional_value(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

std::string_view sync_state_text(std::uint32_t state) {
  switch (state) {
    case 1: return "synced";
    case 2: return "unsynced";
    case 3: return "live";
    default: return "unknown";
  }
}

json::Value summary_value(const dd::DraftsPageEntry& entry) {
  return json::Value::object({{"slug", json::Value(entry.slug)},
                              {"title", json::Value(entry.title)},
                              {"folder", json::Value(entry.folder)},
                              {"body_updated_at", json::Value(entry.body_updated_at)},
                              {"sync_state", json::Value(sync_state_text(entry.sync_state))},
                              {"last_synced_at", json::Value(entry.last_synced_at)}});
}

json::Value listing_value(const std::vector<dd::DraftsPageEntry>& entries, json::Value next_offset, json::Value total) {
  json::Value drafts = json::Value::array({});
  for (const auto& entry : entries) drafts.push_back(summary_value(entry));
  return json::Value::object(
      {{"drafts", std::move(drafts)}, {"next_offset", std::move(next_offset)}, {"total", std::move(total)}});
}

json::Value slug_answer(std::string slug) { return json::Value::object({{"slug", json::Value(std::move(slug))}}); }

std::uint32_t saturated(std::uint64_t bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(bytes > kMax ? kMax : bytes);
}

// A sink that owns its own sender of the broadcast (released with the sink) and turns each
// report of the read into one shared event carrying the request's device id and slug.
dd::DraftProgressSink progress_sink(const DraftProgressSender& channel, std::string device_id, std::string slug) {
  auto sender = std::make_shared<DraftProgressSender>(channel);
  return [sender, device_id = std::move(device_id), slug = std::move(slug)](dd::DraftReadProgress report) {
    auto event = std::make_shared<DraftProgressEvent>();
    event->device_id = device_id;
    event->slug = slug;
    event->text = std::move(report.text);
    event->title = std::move(report.title);
    event->folder = std::move(report.folder);
    event->chunk_count = report.chunk_count;
    event->bytes_received = saturated(report.bytes_received);
    event->bytes_total = saturated(report.bytes_total);
    event->chunk_index = report.chunk_index;
    (void)sender->send(std::shared_ptr<const DraftProgressEvent>(std::move(event)));
  };
}

class ListHandler final : public MethodHandler {
 public:
  explicit ListHandler(std::shared_ptr<dd::DeviceManager> manager) : manager_(std::move(manager)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DraftsListRequest>(params, kList));
    SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*manager_, kList, request.device_id));
    if (request.offset) {
      auto op = surface->drafts_list_page(*request.offset, request.background);
      auto page = co_await std::move(op);
      if (!page)
        co_return std::unexpected(dispatcher::device_error_to_rpc(context_of(kList, request.device_id), page.error()));
      co_return listing_value(page->entries, optional_value(page->next_offset), json::Value(page->total));
    }
    auto op = request.background ? surface->drafts_list_background() : surface->drafts_list();
    auto listing = co_await std::move(op);
    if (!listing)
      co_return std::unexpected(dispatcher::device_error_to_rpc(context_of(kList, request.device_id), listing.error()));
    co_return listing_value(*listing, json::Value(), json::Value());
  }

 private:
  std::shared_ptr<dd::DeviceManager> manager_;
};

class GetHandler final : public MethodHandler {
 public:
  GetHandler(std::shared_ptr<dd::DeviceManager> manager, std::shared_ptr<DraftProgressSender> progress)
      : manager_(std::move(manager)), progress_(std::move(progress)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DraftGetRequest>(params, kGet));
    // Built before the lookup and dropped unused when the lookup fails.
    dd::DraftProgressSink sink;
    if (!request.background && progress_) sink = progress_sink(*progress_, request.device_id, request.slug);
    SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*manager_, kGet, request.device_id));
    std::string slug = request.slug;
    auto op = request.background ? surface->draft_get_background(std::move(slug))
                                 : surface->draft_get(std::move(slug), std::move(sink));
    auto draft = co_await std::move(op);
    const std::string context = context_of(kGet, request.device_id);
    if (!draft) co_return std::unexpected(dispatcher::device_error_to_rpc(context, draft.error()));
    // The device holds no draft of that slug: the refusal a head of it answers.
    if (!*draft) {
      co_return std::unexpected(dispatcher::device_error_to_rpc(
          context, dispatcher::OperationError::draft_refused("get", dispatcher::DeviceRefusal::not_found, {})));
    }
    auto& content = **draft;
    co_return json::Value::object({{"draft", json::Value::object({{"slug", json::Value(std::move(content.slug))},
                                                                  {"title", json::Value(std::move(content.title))},
                                                                  {"folder", json::Value(std::move(content.folder))},
                                                                  {"body", json::Value(std::move(content.body))},
                                                                  {"revision", optional_value(content.revision)}})}});
  }

 private:
  std::shared_ptr<dd::DeviceManager> manager_;
  std::shared_ptr<DraftProgressSender> progress_;
};

class HeadHandler final : public MethodHandler {
 public:
  explicit HeadHandler(std::shared_ptr<dd::DeviceManager> manager) : manager_(std::move(manager)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DraftHeadRequest>(params, kHead));
    SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*manager_, kHead, request.device_id));
    std::string slug = request.slug;
    auto op =
        request.background ? surface->draft_head_background(std::move(slug)) : surface->draft_head(std::move(slug));
    auto head = co_await std::move(op);
    if (!head)
      co_return std::unexpected(dispatcher::device_error_to_rpc(context_of(kHead, request.device_id), head.error()));
    co_return json::Value::object({{"head", json::Value::object({{"title", json::Value(std::move(head->title))},
                                                                 {"folder", json::Value(std::move(head->folder))},
                                                                 {"revision", optional_value(head->revision)}})}});
  }

 private:
  std::shared_ptr<dd::DeviceManager> manager_;
};

class PutHandler final : public MethodHandler {
 public:
  PutHandler(std::shared_ptr<dd::DeviceManager> manager, std::shared_ptr<const DeveloperModeGate> developer_mode)
      : manager_(std::move(manager)), developer_mode_(std::move(developer_mode)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    // Checked before anything else, on every call: the setting may change between two calls.
    if (!developer_mode_ || !developer_mode_->enabled()) {
      co_return std::unexpected(dispatcher::rpc_error(kDeveloperModeOff, std::string(kPutNeedsDeveloperMode)));
    }
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::DraftPutRequest>(params, kPut));
    SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*manager_, kPut, request.device_id));
    dd::DraftPut draft{std::move(request.draft.body), std::move(request.draft.slug), std::move(request.draft.folder)};
    auto op = surface->draft_put(std::move(draft));
    auto slug = co_await std::move(op);
    if (!slug)
      co_return std::unexpected(dispatcher::device_error_to_rpc(context_of(kPut, request.device_id), slug.error()));
    co_return slug_answer(std::move(*slug));
  }

 private:
  std::shared_ptr<dd::DeviceManager> manager_;
  std::shared_ptr<const DeveloperModeGate> developer_mode_;
};

// archive, shred and open: one body; the answer is the request's slug as given.
template <class Tag>
class SlugHandler final : public MethodHandler {
 public:
  using Operation = dd::AsyncOp<void> (dd::DraftingClassSurface::*)(std::string);

  SlugHandler(std::shared_ptr<dd::DeviceManager> manager, std::string_view method, Operation operation)
      : manager_(std::move(manager)), method_(method), operation_(operation) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DraftSlugRequest<Tag>>(params, method_));
    SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*manager_, method_, request.device_id));
    std::string slug = request.slug;
    auto op = ((*surface).*operation_)(std::move(slug));
    auto done = co_await std::move(op);
    if (!done)
      co_return std::unexpected(dispatcher::device_error_to_rpc(context_of(method_, request.device_id), done.error()));
    co_return slug_answer(std::move(request.slug));
  }

 private:
  std::shared_ptr<dd::DeviceManager> manager_;
  std::string_view method_;
  Operation operation_;
};

}  // namespace

DeviceHandlers drafts_handlers(const DeviceMethods& methods) {
  const auto& manager = methods.manager;
  DeviceHandlers handlers;
  handlers.push_back({kList, std::make_shared<ListHandler>(manager)});
  handlers.push_back({kGet, std::make_shared<GetHandler>(manager, methods.draft_progress)});
  handlers.push_back({kHead, std::make_shared<HeadHandler>(manager)});
  handlers.push_back({kPut, std::make_shared<PutHandler>(manager, methods.developer_mode)});
  handlers.push_back(
      {"device.drafts.archive", std::make_shared<SlugHandler<ArchiveTag>>(manager, "device.drafts.archive",
                                                                          &dd::DraftingClassSurface::draft_archive)});
  handlers.push_back(
      {"device.drafts.shred", std::make_shared<SlugHandler<ShredTag>>(manager, "device.drafts.shred",
                                                                      &dd::DraftingClassSurface::draft_shred)});
  handlers.push_back({"device.drafts.open", std::make_shared<SlugHandler<OpenTag>>(
                                                manager, "device.drafts.open", &dd::DraftingClassSurface::draft_open)});
  return handlers;
}

}  // namespace scrivanta::ipc_server::devices
