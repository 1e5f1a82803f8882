// The simulated drafting device's drafts: the list in pages, reads by byte offset, the write
// stream with its session, and archive, shred and open.

#include <algorithm>

#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/testing/sim_drafting.hpp"

namespace scrivanta::testing {

namespace kw = korrin::wire;

namespace {

constexpr std::uint16_t kList = 84;
constexpr std::uint16_t kGet = 85;
constexpr std::uint16_t kPut = 86;
constexpr std::uint16_t kArchive = 87;
constexpr std::uint16_t kShred = 88;
constexpr std::uint16_t kOpen = 92;
// Offset that asks for a draft's head alone; piece_of() returns no text for it.
constexpr std::uint32_t kHeadOffset = 0xFFFFFFFF;
constexpr std::uint32_t kOk = 1, kNotFound = 2, kSessionLost = 7;

std::optional<std::string> read_text(kw::WireReader& in) {
  auto n = in.varint_u64();
  if (!n) return std::nullopt;
  auto b = in.bytes(*n);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// The outer optional says whether the field was readable, the inner one whether it was present.
// The byte 00 is a readable but absent text, 01 02 68 69 is "hi", and a lone 01 is unreadable.
std::optional<std::optional<std::string>> read_optional_text(kw::WireReader& in) {
  auto present = in.byte();
  if (!present) return std::nullopt;
  if (*present == 0) return std::optional<std::string>();
  auto text = read_text(in);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

// The payload's body when its CRC byte is right.
std::optional<std::span<const std::uint8_t>> body_of(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  return payload.first(payload.size() - 1);
}

// Fields are read in wire order: slug, folder, offset, text and the flag for more. If one is cut
// short the whole chunk is refused; bytes after the flag are ignored.
std::optional<SimPutChunk> read_chunk(std::span<const std::uint8_t> body) {
  kw::WireReader in(body);
  SimPutChunk chunk;
  auto slug = read_optional_text(in);
  auto folder = read_optional_text(in);
  if (!slug || !folder) return std::nullopt;
  chunk.slug = std::move(*slug);
  chunk.folder = std::move(*folder);
  auto offset = in.varint_u32();
  auto text = read_text(in);
  auto more = in.byte();
  if (!offset || !text || !more) return std::nullopt;
  chunk.offset = *offset;
  chunk.text = std::move(*text);
  chunk.more = *more != 0;
  return chunk;
}

std::optional<std::pair<std::string, std::uint32_t>> read_piece_request(std::span<const std::uint8_t> body) {
  kw::WireReader in(body);
  auto slug = read_text(in);
  auto offset = in.varint_u32();
  if (!slug || !offset) return std::nullopt;
  return std::pair(std::move(*slug), *offset);
}

// Archived drafts are not found, so to the callers they do not exist. The pointer leads into
// model.drafts and must not be followed after drafts are added or removed.
SimDraft* find(SimDraftsModel& model, std::string_view slug) {
  for (auto& draft : model.drafts) {
    if (draft.slug == slug && !draft.archived) return &draft;
  }
  return nullptr;
}

// The piece of `body` from `offset`, at most `bytes` long, not splitting a character.
std::string_view piece_of(std::string_view body, std::uint32_t offset, std::size_t bytes) {
  if (offset == kHeadOffset || offset >= body.size()) return {};
  // Widening the offset first keeps the sum from wrapping at 32 bits. The loop below then backs
  // off UTF-8 continuation bytes: for 61 C3 A9 with a limit of 2, the end moves from 2 to 1 and
  // the piece is 61. A limit smaller than the next character gives an empty piece.
  std::size_t end = std::min(body.size(), std::size_t{offset} + bytes);
  while (end > offset && end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(offset, end - offset);
}

SimBytes status_answer(std::uint32_t status, std::string_view slug = {}, std::string_view detail = {}) {
  SimBytes out;
  SimDrafting::put_u32(out, status);
  SimDrafting::put_text(out, slug);
  SimDrafting::put_text(out, detail);
  return out;
}

SimBytes put_answer(SimDraftsModel& model, const SimPutChunk& chunk) {
  // Simulates one lost session: the trigger is cleared as it fires, so the host's second attempt
  // at this offset is not stopped by it.
  if (model.lose_session_at && *model.lose_session_at == chunk.offset) {
    model.lose_session_at.reset();
    model.writing.reset();
    return status_answer(kSessionLost, {}, "write session expired");
  }
  // Offset 0 starts a new session and drops any unfinished one. The slug and folder of this first
  // chunk are the ones used, since later chunks add just their text.
  if (chunk.offset == 0) {
    model.writing = chunk;
  } else if (!model.writing || model.writing->offset + model.writing->text.size() != chunk.offset) {
    model.writing.reset();
    return status_answer(kSessionLost, {}, "no write session at this offset");
  } else {
    model.writing->text += chunk.text;
  }
  model.writing->offset = 0;
  // Until the last chunk arrives the stored drafts stay as they were.
  if (chunk.more) return status_answer(kOk);
  SimPutChunk whole = std::move(*model.writing);
  model.writing.reset();
  // A missing, unknown or archived slug leads to a new draft. It takes the requested slug if that
  // is not empty, otherwise a generated one such as draft-3.
  SimDraft* draft = whole.slug ? find(model, *whole.slug) : nullptr;
  if (!draft) {
    model.drafts.push_back(SimDraft{});
    draft = &model.drafts.back();
    draft->slug = whole.slug && !whole.slug->empty() ? *whole.slug : "draft-" + std::to_string(model.next_slug++);
    draft->revision = 0;
  }
  draft->body = std::move(whole.text);
  // A write without a folder leaves the draft where it is.
  if (whole.folder) draft->folder = *whole.folder;
  ++draft->revision;
  // Returning the slug tells the host the name of a draft it created without one.
  return status_answer(kOk, draft->slug);
}

}  // namespace

// Takes a payload with its trailing CRC byte, as received frames hold it; drafts_answer() expects
// that byte to be removed already.
std::optional<SimPutChunk> SimDrafting::parse_put_chunk(std::span<const std::uint8_t> payload) {
  auto body = body_of(payload);
  if (!body) return std::nullopt;
  return read_chunk(*body);
}

std::optional<std::pair<std::string, std::uint32_t>> SimDrafting::parse_piece_request(
    std::span<const std::uint8_t> payload) {
  auto body = body_of(payload);
  if (!body) return std::nullopt;
  return read_piece_request(*body);
}

// Returns an empty optional just for endpoints it does not serve. Unreadable requests to its own
// endpoints still get an answer body.
std::optional<SimBytes> SimDrafting::drafts_answer(SimDraftsModel& model, std::uint16_t proc,
                                                   std::span<const std::uint8_t> body) {
  switch (proc) {
    case kList: {
      kw::WireReader in(body);
      const std::uint32_t cursor = in.varint_u32().value_or(0);
      std::vector<const SimDraft*> listed;
      for (const auto& draft : model.drafts) {
        if (!draft.archived) listed.push_back(&draft);
      }
      SimBytes out;
      // The cursor indexes the drafts that are not archived, and clamping turns one past the end
      // into an empty page. With 5 drafts, pages of 2 and cursor 4, from is 4 and to is 5, so one
      // entry is sent.
      const std::size_t from = std::min<std::size_t>(cursor, listed.size());
      const std::size_t to = std::min(listed.size(), from + model.page_entries);
      put_u32(out, to - from);
      for (std::size_t i = from; i < to; ++i) {
        const SimDraft& d = *listed[i];
        put_text(out, d.slug);
        put_text(out, d.title);
        put_text(out, d.folder);
        put_text(out, d.body_updated_at);
        put_u32(out, d.sync_state);
        put_text(out, d.last_synced_at);
      }
      // The total follows the entries, so the host knows when it has them all.
      put_u32(out, listed.size());
      return out;
    }
    case kGet: {
      auto request = read_piece_request(body);
      if (!request) return SimBytes{};
      // Lets a test change the drafts between two pieces. It must run before find(), because a
      // change could leave the pointer dangling.
      if (model.before_piece) model.before_piece(model, request->first, request->second);
      SimBytes out;
      const SimDraft* draft = find(model, request->first);
      if (!draft) {
        // An empty slug with nothing after it means that there is no such draft.
        put_text(out, "");
        return out;
      }
      const bool empty = std::find(model.empty_pieces_at.begin(), model.empty_pieces_at.end(), request->second) !=
                         model.empty_pieces_at.end();
      put_text(out, draft->slug);
      put_text(out, draft->title);
      put_text(out, draft->folder);
      // The size is that of the full body, even when the piece is empty or partial, so the host
      // can tell how much is left.
      put_u32(out, draft->body.size());
      put_text(out, empty ? std::string_view() : piece_of(draft->body, request->second, model.piece_bytes));
      if (model.revisions) put_u32(out, draft->revision);
      return out;
    }
    case kPut: {
      auto chunk = read_chunk(body);
      if (!chunk) return status_answer(0, {}, "unreadable chunk");
      return put_answer(model, *chunk);
    }
    case kArchive:
    case kShred:
    case kOpen: {
      kw::WireReader in(body);
      auto slug = read_text(in).value_or("");
      SimDraft* draft = find(model, slug);
      if (draft && proc == kArchive) draft->archived = true;
      if (draft && proc == kShred) {
        // Removes all drafts with this slug, archived ones too. After this, draft may be tested
        // for null but not followed.
        std::erase_if(model.drafts, [&](const SimDraft& d) { return d.slug == slug; });
      }
      SimBytes out;
      // In this form archive and shred answer with a single text that is empty on success. Open
      // uses the status number in either mode, with no text after it.
      if (model.legacy_mutations && proc != kOpen) {
        put_text(out, draft ? "" : "no such draft");
        return out;
      }
      put_u32(out, draft ? kOk : kNotFound);
      if (proc != kOpen) put_text(out, "");
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace scrivanta::testing
