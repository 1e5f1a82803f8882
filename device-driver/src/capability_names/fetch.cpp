/*
 * Fetches a device's capability names page by page over a link, within a time budget, and caches
 * them under the capability bits they belong to. Control starts in fetch_capability_names, which
 * returns early when the bits rule names out or the cache already matches, and otherwise runs the
 * page loop and stores only a complete list. The outcome then goes to report_fetch, which reads
 * the cache again to log which names were accepted or refused. Failures travel as error values
 * that carry the details their display text needs.
 */
#include "duration_text.hpp"
#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/runtime/clock.hpp"

#include <fmt/format.h>

namespace scrivanta::device_driver {
namespace {

constexpr std::string_view kTarget = "scrivanta_device_driver::capability_names";

// Only a request failure appends its chain of causes: text "write failed" with cause "pipe closed"
// becomes "request: write failed: pipe closed".
std::string link_message(const CapabilityNamesLinkError& error) {
  switch (error.stage) {
    case CapabilityNamesLinkError::Stage::Decode: return fmt::format("decode: {}", error.text);
    case CapabilityNamesLinkError::Stage::Encode: return fmt::format("encode: {}", error.text);
    case CapabilityNamesLinkError::Stage::Request: break;
  }
  std::string text = error.text;
  for (const std::string& cause : error.causes) {
    text += ": ";
    text += cause;
  }
  return fmt::format("request: {}", text);
}

// Gives ["a", "b"] for two names and [] for none.
std::string list_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += names[i];
    text += '"';
  }
  text += ']';
  return text;
}

using Error = CapabilityNamesError;

// The kind alone is enough, since the display text for it takes its figure from kFetchBudget.
Error time_budget_error() {
  Error e;
  e.kind = Error::Kind::TimeBudget;
  return e;
}

// Asks for pages by the number of names already collected until the first page's total is reached.
// Any error discards what was collected, so callers get the whole list or none of it.
asio::awaitable<std::expected<std::vector<std::string>, Error>> fetch_pages(CapabilityNamesLink& link) {
  std::vector<std::string> collected;
  std::uint16_t offset = 0;
  std::optional<std::uint16_t> first_total;
  for (;;) {
    auto page = co_await link.request_page(offset);
    if (!page) {
      Error e;
      e.kind = Error::Kind::Request;
      e.offset = offset;
      e.message = link_message(page.error());
      co_return std::unexpected(std::move(e));
    }
    // Checked before splitting, so an oversized page is never cut into strings.
    if (page->names.size() > kMaxPageBytes) {
      Error e;
      e.kind = Error::Kind::PageTooLarge;
      e.offset = offset;
      e.count = page->names.size();
      co_return std::unexpected(std::move(e));
    }
    if (!first_total) {
      // Testing the limit on the first page suffices, because every later page must repeat the
      // same total.
      if (page->total > kMaxAdvertisedNames) {
        Error e;
        e.kind = Error::Kind::TooManyNames;
        e.total = page->total;
        co_return std::unexpected(std::move(e));
      }
      first_total = page->total;
    } else if (page->total != *first_total) {
      Error e;
      e.kind = Error::Kind::TotalChanged;
      e.old_total = *first_total;
      e.total = page->total;
      e.offset = offset;
      co_return std::unexpected(std::move(e));
    }
    const std::size_t total = *first_total;
    // True only on a first page with total 0, which ends with an empty list; later pages are
    // requested only while names are still lacking.
    if (collected.size() == total) co_return collected;
    // An empty page would leave the offset unchanged and the same request would repeat. With it
    // refused, each round adds at least one piece and the loop must end.
    if (page->names.empty()) {
      Error e;
      e.kind = Error::Kind::EmptyPage;
      e.offset = offset;
      e.total = *first_total;
      co_return std::unexpected(std::move(e));
    }
    std::vector<std::string> pieces;
    std::string_view rest = page->names;
    // Line feeds separate names rather than end them: "a\nb" gives two pieces, and "a\n" gives "a"
    // and an empty piece, which counts towards the total as well.
    for (;;) {
      const auto lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        pieces.emplace_back(rest);
        break;
      }
      pieces.emplace_back(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    // With total 5 and 3 names collected, a page of 3 would make 6 and is refused whole; the
    // error's count is that page's 3, not the sum.
    if (collected.size() + pieces.size() > total) {
      Error e;
      e.kind = Error::Kind::PastTotal;
      e.offset = offset;
      e.count = pieces.size();
      e.total = *first_total;
      co_return std::unexpected(std::move(e));
    }
    for (std::string& piece : pieces) collected.push_back(std::move(piece));
    if (collected.size() == total) co_return collected;
    // The next offset is a count of names, not bytes. It is below the 16-bit total here, so the
    // cast loses nothing.
    offset = static_cast<std::uint16_t>(std::min<std::size_t>(collected.size(), 65535));
  }
}

}  // namespace

std::string CapabilityNamesError::display() const {
  switch (kind) {
    case Kind::Request: return fmt::format("CAPABILITY_NAMES at offset {}: {}", offset, message);
    case Kind::TooManyNames:
      return fmt::format("device lists {} capability names, more than the {} a host accepts", total,
                         kMaxAdvertisedNames);
    case Kind::PageTooLarge:
      return fmt::format("CAPABILITY_NAMES page at offset {} is {} bytes, over the {}-byte cap", offset, count,
                         kMaxPageBytes);
    case Kind::TotalChanged:
      return fmt::format("CAPABILITY_NAMES total changed from {} to {} at offset {}", old_total, total, offset);
    case Kind::EmptyPage:
      return fmt::format("CAPABILITY_NAMES page at offset {} listed nothing before total {}", offset, total);
    case Kind::PastTotal:
      return fmt::format("CAPABILITY_NAMES page at offset {} listed {} names, past total {}", offset, count, total);
    case Kind::TimeBudget:
      return fmt::format("CAPABILITY_NAMES fetch exceeded its {} budget", detail::short_duration(kFetchBudget));
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

asio::awaitable<CapabilityNamesFetch> fetch_capability_names(CapabilityNamesLink& link, std::uint64_t bits,
                                                             CapabilityNamesCache& cache, runtime::Clock& clock) {
  if ((bits & kNamedCapsBit) == 0) {
    // Names held from an earlier fetch must not outlive a device state that no longer offers them.
    cache_names(cache, std::nullopt);
    co_return CapabilityNamesFetch{CapabilityNamesFetch::NotSupported{}};
  }
  // The full bit value is the cache key, so a change in any bit leads to a new fetch.
  if (auto held = cached_names(cache); held && held->bits == bits) {
    co_return CapabilityNamesFetch{CapabilityNamesFetch::AlreadyCached{}};
  }
  // Emptied before the wait, so a timeout or page error leaves no names from other bits behind,
  // and readers during the fetch find none.
  cache_names(cache, std::nullopt);
  auto outcome = co_await runtime::timeout(clock, kFetchBudget, fetch_pages(link));
  // Two layers of result: the outer one fails when the budget runs out, the inner one when
  // fetch_pages reports an error. The outer must be tested before it is dereferenced.
  if (!outcome) {
    co_return CapabilityNamesFetch{CapabilityNamesFetch::Failed{time_budget_error()}};
  }
  if (!*outcome) co_return CapabilityNamesFetch{CapabilityNamesFetch::Failed{std::move(outcome->error())}};
  std::vector<std::string> names = std::move(**outcome);
  // The cache receives a copy, because the same list is moved into the result on the next line.
  cache_names(cache, CachedCapabilityNames{bits, names});
  co_return CapabilityNamesFetch{CapabilityNamesFetch::Fetched{std::move(names)}};
}

void report_fetch(const CapabilityNamesCache& cache, std::string_view device, DeviceFamily family, std::uint64_t bits,
                  const CapabilityNamesFetch& outcome) {
  using platform::LogLevel;
  // Only a completed or a failed fetch is logged; the not-supported and already-cached outcomes
  // pass silently.
  if (const auto* fetched = std::get_if<CapabilityNamesFetch::Fetched>(&outcome.outcome)) {
    std::optional<std::vector<std::string>> advertised;
    // If the cache has been emptied since the fetch, advertised stays unset and the set is built
    // from the bits alone, with nothing refused.
    if (auto held = cached_names(cache)) advertised = std::move(held->names);
    const CapabilitySet set = build_capability_set(family, bits, advertised);
    if (set.refused.empty()) {
      trace::log(LogLevel::Debug, kTarget, "capability names fetched",
                 {{"device", std::string(device)}, {"names", list_text(fetched->names)}});
    } else {
      trace::log(
          LogLevel::Warn, kTarget, "capability names fetched; some were refused",
          {{"device", std::string(device)}, {"names", list_text(fetched->names)}, {"refused", list_text(set.refused)}});
    }
  } else if (const auto* failed = std::get_if<CapabilityNamesFetch::Failed>(&outcome.outcome)) {
    trace::log(LogLevel::Warn, kTarget, "capability names fetch failed; using the capability bits until the next hello",
               {{"device", std::string(device)}, {"error", failed->error.display()}});
  }
}

}  // namespace scrivanta::device_driver
