// The paged plan (proc 95), the attestation with the session's chain cache (proc 96) and the
// release notes (proc 101).

#include <fmt/format.h>

#include <algorithm>

#include "scrivanta/drafting_driver/offline_update/steps.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver::offline_update {

namespace {

// Codes outside 1 to 3 become Unknown instead of failing the plan; fetch_plan keeps the raw number
// beside the result in origin_code.
dd::PlanOrigin origin_of(std::uint32_t code) {
  switch (code) {
    case 1: return dd::PlanOrigin::Maker;
    case 2: return dd::PlanOrigin::DebianSecurity;
    case 3: return dd::PlanOrigin::Debian;
    default: return dd::PlanOrigin::Unknown;
  }
}

dd::OperationError fail(std::string text) { return dd::message_error(std::move(text)); }

// Yields nothing when the digest fails or isn't 32 bytes long. The length test also keeps the copy
// inside the fixed-size array.
std::optional<dd::Sha256Bytes> sha256_of(std::span<const std::uint8_t> bytes) {
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  if (!sum || sum->size() != 32) return std::nullopt;
  dd::Sha256Bytes out{};
  std::copy(sum->begin(), sum->end(), out.begin());
  return out;
}

// Appends `part` to `blob` up to `size` bytes.
void append_up_to(Bytes& blob, std::span<const std::uint8_t> part, std::size_t size) {
  // The inner min keeps the unsigned subtraction from wrapping when the blob is already at or over
  // size. With size 100, 90 bytes held and a 30-byte part, room is 10 and the last 20 bytes are
  // dropped.
  const std::size_t room = size - std::min(size, blob.size());
  const std::size_t take = std::min(room, part.size());
  blob.insert(blob.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace

// Returns a copy made under the lock, so attest can move the chain out of it without emptying the
// cached entry.
std::optional<AttestationCache::Entry> AttestationCache::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void AttestationCache::put(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

// Pages through the plan by row index: each request names the first row still missing, and the
// answer's rows are appended. The result is a plan of as many rows as the device's latest total,
// or an error; a partial plan is never returned.
asio::awaitable<dd::OpResult<std::vector<dd::OfflinePlanRow>>> fetch_plan(const korrin::host::ActorHandle& host) {
  std::vector<dd::OfflinePlanRow> rows;
  std::uint32_t wanted = 0;
  for (;;) {
    const BodyEncoder body = [wanted](BodyWriter& w) { return w.u32(wanted); };
    SCRIVANTA_CO_TRY(auto page, co_await proc_request(host, proc::kPlan, body, read_offline_plan_answer, kStepTimeout));
    for (auto& row : page.rows) {
      // Checked before the copy below, which writes into a 32-byte array.
      if (row.sha256.size() != 32) {
        co_return std::unexpected(
            fail(fmt::format("offline update plan: row {} carries a {}-byte digest", rows.size(), row.sha256.size())));
      }
      dd::OfflinePlanRow out;
      out.path = std::move(row.path);
      out.origin = origin_of(row.origin);
      out.origin_code = row.origin;
      out.size = row.size;
      std::copy(row.sha256.begin(), row.sha256.end(), out.sha256.begin());
      rows.push_back(std::move(out));
    }
    // The total is taken anew from each page. An empty page ends the loop, and is an error only if
    // rows are still owed, so a total of 0 gives an empty plan.
    const std::size_t total = page.total;
    if (page.rows.empty()) {
      if (rows.size() < total) {
        co_return std::unexpected(
            fail(fmt::format("offline update plan: device stopped at row {} of {}", rows.size(), total)));
      }
      break;
    }
    // Rows beyond the total are cut off: two pages of 30 against a total of 50 leave 50 rows.
    if (rows.size() >= total) {
      rows.resize(total);
      break;
    }
    // Bounds the memory a device can use up by announcing a huge total and answering page after
    // page.
    if (rows.size() > kMaxPlanRows)
      co_return std::unexpected(fail("offline update plan: device answered too many rows"));
    wanted = static_cast<std::uint32_t>(rows.size());
  }
  co_return rows;
}

// Form 0 offers the request to be attested and brings back the lengths, the chain digest and a
// first part; form 1 fetches the rest by offset. The collected blob is the signature followed
// directly by the chain. A refusal by the device comes back as NotAttested, which is a normal
// result, while a malformed answer is an error.
asio::awaitable<dd::OpResult<dd::AttestationResult>> attest(const korrin::host::ActorHandle& host,
                                                            const std::shared_ptr<AttestationCache>& cache,
                                                            const AttestInputs& inputs) {
  const BodyEncoder offer = [in = inputs](BodyWriter& w) {
    return w.form(0) && w.text(in.method) && w.text(in.path) && w.bytes(in.body_sha256) && w.text(in.nonce);
  };
  SCRIVANTA_CO_TRY(auto first, co_await proc_request(host, proc::kAttest, offer, read_attest_answer, kStepTimeout));
  if (first.status != 0) co_return dd::NotAttested{dd::device_reason_from_wire(first.status)};
  // Without an id nothing more can be fetched, and without a signature there is nothing to return,
  // so this counts as not attested and not as an error.
  if (first.attestation == 0 || first.signature_len == 0) co_return dd::NotAttested{};
  if (first.algorithm < 1 || first.algorithm > 3) {
    co_return std::unexpected(fail(fmt::format("offline update attest: unknown algorithm {}", first.algorithm)));
  }
  // The sum is made in size_t and held against the ceiling before any memory is reserved for it.
  std::size_t blob_size = std::size_t{first.signature_len} + first.chain_len;
  if (blob_size > kAttestBlobCeiling) {
    co_return std::unexpected(fail(fmt::format("offline update attest: {}-byte blob is over the ceiling", blob_size)));
  }
  if (first.chain_digest.size() != 32)
    co_return std::unexpected(fail("offline update attest: chain digest is not 32 bytes"));
  dd::Sha256Bytes digest{};
  std::copy(first.chain_digest.begin(), first.chain_digest.end(), digest.begin());

  // A chain the session already holds is not fetched again: only the signature before it is.
  std::optional<Bytes> cached_chain;
  if (cache) {
    // Both digest and length must match the device's answer. With a 70-byte signature and a
    // 1000-byte chain, a hit lowers blob_size from 1070 to 70, and append_up_to then drops any
    // chain bytes that arrive in the first part.
    if (auto entry = cache->get(); entry && entry->digest == digest && entry->chain.size() == first.chain_len) {
      cached_chain = std::move(entry->chain);
      blob_size = first.signature_len;
    }
  }

  Bytes blob;
  blob.reserve(blob_size);
  if (!first.part.empty() && first.part_offset != 0) {
    co_return std::unexpected(fail("offline update attest: first part isn't at offset 0"));
  }
  append_up_to(blob, first.part, blob_size);
  // Each answer must start exactly where the blob ends and bring at least one byte, so the blob
  // has no gaps and the loop makes progress on every round.
  while (blob.size() < blob_size) {
    const auto collected = static_cast<std::uint32_t>(blob.size());
    const BodyEncoder ask = [id = first.attestation, collected](BodyWriter& w) {
      return w.form(1) && w.u32(id) && w.u32(collected);
    };
    SCRIVANTA_CO_TRY(auto part, co_await proc_request(host, proc::kAttest, ask, read_attest_answer, kStepTimeout));
    if (part.status != 0) co_return dd::NotAttested{dd::device_reason_from_wire(part.status)};
    if (part.part_offset != collected || part.part.empty()) {
      co_return std::unexpected(fail(fmt::format("offline update attest: device answered offset {} ({} bytes) for {}",
                                                 part.part_offset, part.part.size(), collected)));
    }
    append_up_to(blob, part.part, blob_size);
  }

  dd::Attested out;
  // The wire counts algorithms from 1 and the result from 0; the range check above keeps this
  // subtraction from wrapping.
  out.algorithm = static_cast<std::uint8_t>(first.algorithm - 1);
  out.signature.assign(blob.begin(), blob.begin() + first.signature_len);
  if (cached_chain) {
    out.chain = std::move(*cached_chain);
  } else {
    // A fetched chain is hashed before it is used, and enters the cache only after it matches the
    // digest it is stored under.
    out.chain.assign(blob.begin() + first.signature_len, blob.end());
    const auto sum = sha256_of(out.chain);
    if (!sum || *sum != digest)
      co_return std::unexpected(fail("offline update attest: chain doesn't match its digest"));
    if (cache) cache->put({digest, out.chain});
  }
  co_return out;
}

// Sends the notes piece by piece, each with its offset and the total length, and lets the device's
// status decide whether to go on. Empty notes are refused up front, so there is always a first
// piece to send.
asio::awaitable<dd::OpResult<dd::NotesOutcome>> send_notes(const korrin::host::ActorHandle& host, std::uint32_t job,
                                                           const std::string& version, const std::string& notes) {
  if (notes.empty() || notes.size() > kMaxNotes) {
    co_return std::unexpected(
        fail(fmt::format("offline update notes: {} bytes is outside 1..={}", notes.size(), kMaxNotes)));
  }
  const auto total = static_cast<std::uint32_t>(notes.size());
  std::uint32_t offset = 0;
  for (;;) {
    const std::size_t length = std::min<std::size_t>(kNotesPiece, total - offset);
    // offset and length are captured by value, while job, version, notes and total are references
    // that must stay valid until the request has finished.
    const BodyEncoder piece = [&, offset, length](BodyWriter& w) {
      return w.u32(job) && w.text(version) && w.u32(offset) && w.u32(total) &&
             w.bytes({reinterpret_cast<const std::uint8_t*>(notes.data()) + offset, length});
    };
    SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host, proc::kNotes, piece, read_two_u32, kStepTimeout));
    const std::uint32_t status = answer.first;
    const std::uint32_t count = answer.second;
    const auto out_of_line = [&](std::uint32_t at) {
      return fail(fmt::format("offline update notes: device answered {} with {} received at {} of {}", status, count,
                              at, total));
    };
    // Status 1 asks for the next piece. The device's count must equal the bytes sent so far, and
    // after the last piece this status is an error because nothing is left to send.
    if (status == 1) {
      offset += static_cast<std::uint32_t>(length);
      if (count != offset || offset == total) co_return std::unexpected(out_of_line(offset));
      continue;
    }
    // Status 2 completes the transfer and is accepted only once the last piece has gone out.
    if (status == 2) {
      offset += static_cast<std::uint32_t>(length);
      if (offset != total) co_return std::unexpected(out_of_line(offset));
      co_return dd::NotesOutcome{0, status};
    }
    // Statuses 3 to 6 become outcomes 1 to 4, and any other value becomes 5. Status 4 gives 2, and
    // 0 or 9 gives 5; the raw status travels along in either case.
    if (status >= 3 && status <= 6) co_return dd::NotesOutcome{static_cast<std::uint8_t>(status - 2), status};
    co_return dd::NotesOutcome{5, status};
  }
}

}  // namespace scrivanta::drafting_driver::offline_update
