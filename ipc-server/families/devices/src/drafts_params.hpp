#pragma once
// The params records of the device.drafts.* calls. Each record has a name of its own, because the
// reader's messages name it ("expected struct DraftGetRequest with 3 elements"); in the array form
// the fields come in the order declared here, and trailing optional ones may be left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::devices {

namespace json = protocol::json;

// device.drafts.list: the whole listing, or one page from `offset` (null reads as no offset).
struct DraftsListRequest {
  std::string device_id;
  bool background = false;
  std::optional<std::uint32_t> offset;
};
const json::Type& json_type(json::TypeTag<DraftsListRequest>);

// device.drafts.get
struct DraftGetRequest {
  std::string device_id;
  std::string slug;
  bool background = false;
};
const json::Type& json_type(json::TypeTag<DraftGetRequest>);

// device.drafts.head
struct DraftHeadRequest {
  std::string device_id;
  std::string slug;
  bool background = false;
};
const json::Type& json_type(json::TypeTag<DraftHeadRequest>);

// device.drafts.archive, .shred and .open: one shape under three names.
struct ArchiveTag {
  static constexpr std::string_view kRecord = "DraftArchiveRequest";
};
struct ShredTag {
  static constexpr std::string_view kRecord = "DraftShredRequest";
};
struct OpenTag {
  static constexpr std::string_view kRecord = "DraftOpenRequest";
};

template <class Tag>
struct DraftSlugRequest {
  std::string device_id;
  std::string slug;
};

template <class Tag>
const json::Type& json_type(json::TypeTag<DraftSlugRequest<Tag>>) {
  static const json::RecordType type = json::record<DraftSlugRequest<Tag>>(Tag::kRecord)
                                           .field("device_id", &DraftSlugRequest<Tag>::device_id)
                                           .field("slug", &DraftSlugRequest<Tag>::slug);
  return type;
}

}  // namespace scrivanta::ipc_server::devices
