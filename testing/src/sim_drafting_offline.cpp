// The simulated drafting device's offline-update side: procs 93 (status family), 94 (chunks),
// 95 (plan), 96 (attestation) and 101 (release notes).

#include <openssl/evp.h>

#include <algorithm>

#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/testing/sim_drafting.hpp"

namespace scrivanta::testing {

namespace kw = korrin::wire;

namespace {

struct Reader {
  explicit Reader(std::span<const std::uint8_t> body) : in(body) {}
  std::uint64_t u64() {
    auto v = in.varint_u64();
    return v ? *v : 0;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  SimBytes bytes() {
    auto n = in.varint_u64();
    if (!n) return {};
    auto b = in.bytes(*n);
    if (!b) return {};
    return {b->begin(), b->end()};
  }
  std::string text() {
    auto b = bytes();
    return {b.begin(), b.end()};
  }
  kw::WireReader in;
};

SimBytes sha256(std::span<const std::uint8_t> data) {
  SimBytes out(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  out.resize(length);
  return out;
}

SimBytes status_body(const SimDrafting::Offline& o) {
  SimBytes out;
  std::size_t fields = 0;
  auto num = [&](std::uint64_t v) {
    if (fields++ < o.status_fields) SimDrafting::put_u32(out, v);
  };
  auto text = [&](const std::string& v) {
    if (fields++ < o.status_fields) SimDrafting::put_text(out, v);
  };
  num(o.state);
  num(o.reason);
  num(o.job);
  num(o.job_kind);
  num(o.received);
  num(o.expected);
  num(o.window);
  num(o.chunk_size);
  num(o.accepted_kinds);
  num(0);
  text(o.firmware_version);
  text(o.target_version);
  text(o.udid);
  text(o.model);
  text(o.distribution);
  text(o.arch);
  num(0);
  num(0);
  num(o.install_outcome);
  text(o.install_version);
  return out;
}

SimBytes two(std::uint64_t a, std::uint64_t b) {
  SimBytes out;
  SimDrafting::put_u32(out, a);
  SimDrafting::put_u32(out, b);
  return out;
}

}  // namespace

std::optional<SimBytes> SimDrafting::offline_answer(std::uint16_t endpoint, std::span<const std::uint8_t> body,
                                                    bool& lost) {
  Offline& o = state_.offline;
  Reader in(body);
  switch (endpoint) {
    case 93: {
      const std::uint32_t form = in.u32();
      if (form == 1) {
        const std::uint32_t kind = in.u32();
        const SimBytes digest = in.bytes();
        const std::uint64_t size = in.u64();
        std::string version = in.text();
        if (kind < 1 || kind > 3 || ((o.accepted_kinds >> kind) & 1U) == 0) {
          o.reason = 8;  // unsupported_kind
        } else {
          o.begun_digest = digest;
          o.begun_version = std::move(version);
          o.state = 1;
          o.reason = 0;
          o.job = o.next_job++;
          o.job_kind = kind;
          o.expected = size;
          o.received = 0;
          o.image.clear();
        }
      } else if (form == 2) {
        o.last_commit = in.u32();
        if (o.last_commit == o.job && o.state == 1) {
          if (o.received != o.expected) {
            o.reason = 10;  // incomplete
          } else if (sha256(o.image) != o.begun_digest) {
            o.state = 7;
            o.reason = 11;  // digest_mismatch
          } else {
            o.state = 2;
            o.reason = 0;
          }
        }
      } else if (form == 3) {
        o.last_cancel = in.u32();
        if (o.last_cancel == o.job) {
          o.state = 0;
          o.job = 0;
          o.job_kind = 0;
          o.reason = 23;  // cancelled
        }
      }
      return status_body(o);
    }
    case 94: {
      const std::uint32_t job = in.u32();
      const std::uint64_t offset = in.u64();
      const SimBytes data = in.bytes();
      const SimBytes digest = in.bytes();
      const std::size_t ordinal = o.chunk_requests++;
      std::uint32_t status = 1;
      if (o.state != 1 || job != o.job) {
        status = 4;
      } else if (sha256(data) != digest) {
        status = 3;
      } else if (offset != o.received) {
        status = 2;
      } else if (o.received + data.size() > o.expected) {
        status = 5;
      } else {
        o.image.insert(o.image.end(), data.begin(), data.end());
        o.received += data.size();
      }
      lost = std::find(o.lost_answers.begin(), o.lost_answers.end(), ordinal) != o.lost_answers.end();
      return two(status, o.received);
    }
    case 95: {
      const std::uint32_t first = in.u32();
      const std::uint32_t total = o.plan_total.value_or(static_cast<std::uint32_t>(o.plan.size()));
      SimBytes rows;
      std::size_t count = 0;
      for (std::size_t i = first; count < o.plan_page_rows && (i < o.plan.size() || o.plan_endless); ++i, ++count) {
        const OfflinePlanRow row = i < o.plan.size()
                                       ? o.plan[i]
                                       : OfflinePlanRow{3, "pool/f" + std::to_string(i) + ".deb", i, SimBytes(32, 1)};
        put_u32(rows, row.origin);
        put_text(rows, row.path);
        put_u32(rows, row.size);
        put_bytes(rows, row.sha256);
      }
      SimBytes out;
      put_u32(out, count);
      out.insert(out.end(), rows.begin(), rows.end());
      put_u32(out, total);
      return out;
    }
    case 96: {
      const std::uint32_t form = in.u32();
      SimBytes blob = o.signature;
      blob.insert(blob.end(), o.chain.begin(), o.chain.end());
      auto part_from = [&](std::size_t offset) {
        offset = std::min(offset, blob.size());
        const std::size_t end = std::min(blob.size(), offset + o.attest_part_bytes);
        return SimBytes(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                        blob.begin() + static_cast<std::ptrdiff_t>(end));
      };
      SimBytes out;
      if (o.attest_status != 0) {
        put_u32(out, o.attest_status);
        return out;
      }
      if (form == 0) {
        put_u32(out, 0);
        put_u32(out, o.attestation);
        put_u32(out, o.algorithm);
        put_u32(out, o.chain.size());
        put_u32(out, o.signature.size());
        put_bytes(out, o.chain_digest.value_or(sha256(o.chain)));
        put_u32(out, 0);
        put_bytes(out, part_from(0));
        return out;
      }
      (void)in.u32();  // the attestation
      const std::uint32_t offset = in.u32();
      for (std::uint64_t v : {0, 0, 0, 0, 0}) put_u32(out, v);
      put_bytes(out, {});
      put_u32(out, offset);
      put_bytes(out, part_from(offset));
      return out;
    }
    case 101: {
      (void)in.u32();   // job
      (void)in.text();  // version
      const std::uint32_t offset = in.u32();
      const std::uint32_t total = in.u32();
      const SimBytes piece = in.bytes();
      if (o.notes_status != 0) return two(o.notes_status, o.notes.size());
      if (offset == 0) o.notes.clear();
      if (offset != o.notes.size()) return two(7, o.notes.size());
      o.notes.append(piece.begin(), piece.end());
      return two(o.notes.size() >= total ? 2 : 1, o.notes.size());
    }
    default: return std::nullopt;
  }
}

}  // namespace scrivanta::testing
