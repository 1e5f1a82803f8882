#pragma once
// The records of the drafts operations of a drafting device: the list and its pages, a draft's
// head and its content, the progress of a read and the draft to store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::device_driver {

// One draft of the device's list. `sync_state`: 0 unknown, 1 synced, 2 unsynced, 3 live.
struct DraftsPageEntry {
  std::string slug;
  std::string title;
  std::string folder;
  std::string body_updated_at;  // as the device writes it
  std::uint32_t sync_state = 0;
  std::string last_synced_at;  // as the device writes it
  friend bool operator==(const DraftsPageEntry&, const DraftsPageEntry&) = default;
};

// One slice of the list: its entries without repeated slugs, where the next slice starts (none
// once the list has been read to its end) and the device's count of drafts.
struct DraftsPage {
  std::vector<DraftsPageEntry> entries;
  std::optional<std::uint32_t> next_offset;
  std::uint32_t total = 0;
  friend bool operator==(const DraftsPage&, const DraftsPage&) = default;
};

struct DraftHead {
  std::string title;
  std::string folder;
  std::optional<std::uint32_t> revision;  // none when the firmware does not send one
  friend bool operator==(const DraftHead&, const DraftHead&) = default;
};

struct DraftContent {
  std::string slug;
  std::string title;
  std::string folder;
  std::string body;
  std::optional<std::uint32_t> revision;
  friend bool operator==(const DraftContent&, const DraftContent&) = default;
};

// One piece of a foreground read, as it arrives. The title and folder come with the first piece
// of a read only; `chunk_count` is the estimated number of pieces.
struct DraftReadProgress {
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  std::optional<std::uint32_t> chunk_count;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_total = 0;
  std::uint32_t chunk_index = 0;
  friend bool operator==(const DraftReadProgress&, const DraftReadProgress&) = default;
};

// Receives the progress records of a foreground read, called from the read's own task; the read
// drops it when it ends.
using DraftProgressSink = std::function<void(DraftReadProgress)>;

// The draft to store: its whole text, the draft it replaces (none: a new draft) and its folder.
struct DraftPut {
  std::string body;
  std::optional<std::string> slug;
  std::optional<std::string> folder;
  friend bool operator==(const DraftPut&, const DraftPut&) = default;
};

}  // namespace scrivanta::device_driver
