/*
 * Checks that a bundled InRelease belongs to the expected suite, and turns a device's list of
 * planned archives into one tar bundle in the cache directory. For the archives, control runs from
 * prepare_archives through reading and checking the plan, asking the server for a grant and
 * fetching file by file, to writing the tar. Retries are nested coroutine calls: a function makes
 * a request, and its partner judges the answer and either finishes or calls the first one again. A
 * Step carries what was asked for and a Downloads carries what has arrived; both are passed by
 * reference down the whole chain. A RunStop returned at any stage ends the run with its reason.
 */
#include "scrivanta/update_orchestrator/drafting_offline/bundles.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "drafting_offline/server_policy.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/granted_download.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::LogLevel;

// The text becomes the first directory of a bundle member and is what a grant's origin is compared
// with. Unknown maps to an empty string, so check_plan has to reject it before building a name.
std::string_view origin_text(PlanOrigin origin) {
  switch (origin) {
    case PlanOrigin::Scrivanta: return "scrivanta";
    case PlanOrigin::Debian: return "debian";
    case PlanOrigin::DebianSecurity: return "debian-security";
    case PlanOrigin::Unknown: return "";
  }
  return "";
}

// ---- The index bundle ----

namespace {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto decoded = protocol::decode_utf8_char(bytes)) {
      out.append(bytes.substr(0, decoded->second));
      bytes.remove_prefix(decoded->second);
    } else {
      // Only one byte is skipped, so decoding resumes at the very next byte: 0xFF 0xFE 'a' gives
      // two replacement characters and then 'a'.
      out += "\uFFFD";
      bytes.remove_prefix(1);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) { return protocol::trim_unicode_white_space(text); }

// The lines of the text: split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty text gives one empty
  // line, and text ending in a line feed gives a final empty one. A carriage return at the very
  // end, with no line feed after it, stays.
  std::vector<std::string_view> lines;
  while (true) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

constexpr std::string_view kSignedHeader = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kSignatureHeader = "-----BEGIN PGP SIGNATURE-----";

// Looks at the framing lines only and verifies no signature. The first line must equal the signed
// header exactly, and the signature header must be a whole line somewhere below it.
bool clearsign_framed(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.empty() || lines.front() != kSignedHeader) return false;
  return std::find(lines.begin() + 1, lines.end(), kSignatureHeader) != lines.end();
}

}  // namespace

// The first line starting with "Suite:" decides, and later ones are ignored. "Suite: stable" gives
// "stable"; a bare "Suite:" gives an empty string, which differs from the nullopt returned when
// there is no such line.
std::optional<std::string> inrelease_suite(std::string_view text) {
  for (const auto line : lines_of(text)) {
    if (line.starts_with("Suite:")) return std::string(trim(line.substr(6)));
  }
  return std::nullopt;
}

// The suite is checked twice: the member must sit under the suite's directory, and the Suite field
// inside it must agree. For "stable" the member is scrivanta/dists/stable/InRelease.
std::expected<void, std::string> check_index_bundle(const fs::path& path, std::string_view suite) {
  const std::string wanted = fmt::format("scrivanta/dists/{}/InRelease", suite);
  auto read = ustar::read_bundle(path, wanted);
  if (!read) return std::unexpected(std::move(read.error()));
  // The outer layer of the result is a failed read, the inner one a bundle that was read but has
  // no such member.
  if (!*read) return std::unexpected(fmt::format("no {} in the bundle", wanted));
  const std::string text = lossy_utf8(**read);
  if (!clearsign_framed(text)) return std::unexpected(std::string("InRelease isn't clearsigned"));
  const auto found = inrelease_suite(text);
  if (!found || *found != suite) {
    const std::string shown = found ? "Some(" + protocol::debug_quoted(*found) + ")" : std::string("None");
    return std::unexpected(fmt::format("InRelease is for {}, not {}", shown, protocol::debug_quoted(suite)));
  }
  return {};
}

// ---- The plan ----

namespace {

bool has_control(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = protocol::decode_utf8_char(text);
    // A byte that doesn't decode is judged by its own value, so a lone 0x85 counts as a control
    // character and a lone 0xFF doesn't.
    const char32_t c = decoded ? decoded->first : static_cast<unsigned char>(text.front());
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    text.remove_prefix(decoded ? decoded->second : 1);
  }
  return false;
}

// Accepts relative paths of 1 to 255 bytes without control characters, so that no path can climb
// out of its origin's directory. Pieces are compared whole: "pool/a..b" passes, "pool/../b" fails,
// and "a//b" and "a/" fail because they contain an empty piece.
bool safe_plan_path(std::string_view path) {
  if (path.empty() || path.size() > 255 || path.front() == '/' || has_control(path)) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A fixed order, not the alphabetical one. Changing a rank changes the names archives_bundle_name
// produces for files of mixed origin.
int origin_rank(std::string_view origin) { return origin == "scrivanta" ? 0 : origin == "debian" ? 1 : 2; }

}  // namespace

// All or nothing: the first bad entry rejects the plan with a message. The accepted files keep the
// plan's order, and an empty plan gives an empty list.
std::expected<std::vector<PlannedFile>, std::string> check_plan(const std::vector<PlanEntry>& entries) {
  std::vector<PlannedFile> files;
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (entry.origin.kind == PlanOrigin::Unknown) return std::unexpected("unknown origin " + entry.origin.display());
    if (!safe_plan_path(entry.path)) return std::unexpected("unsafe plan path " + protocol::debug_quoted(entry.path));
    const std::string member = std::string(origin_text(entry.origin.kind)) + "/" + entry.path;
    if (!ustar::is_bundle_name(member))
      return std::unexpected("plan path " + protocol::debug_quoted(entry.path) + " can't be bundled");
    // The sum is clamped instead of wrapping. With 100 so far and an entry of UINT64_MAX - 50, a
    // plain addition would give 49 and slip under the ceiling. Because the sum is bounded here,
    // later totals can be added up without such a check.
    total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    if (total > kTransferCeiling) return std::unexpected(std::string("plan exceeds the transfer ceiling"));
    files.push_back(
        {std::string(origin_text(entry.origin.kind)), entry.path, protocol::hex_lower(entry.digest), entry.size});
  }
  return files;
}

// The name is derived from the origin, path, size and digest of the files. Sorting first makes it
// independent of the order in which the device listed them.
std::string archives_bundle_name(const std::vector<PlannedFile>& files) {
  std::vector<const PlannedFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const PlannedFile* a, const PlannedFile* b) {
    const int ra = origin_rank(a->origin);
    const int rb = origin_rank(b->origin);
    return ra != rb ? ra < rb : a->path < b->path;
  });
  std::string lines;
  for (const auto* f : sorted) lines += fmt::format("{}/{} {} {}\n", f->origin, f->path, f->size, f->digest);
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, lines);
  // Half of the 32-byte SHA-256 is kept, which gives 32 hex digits between "archives-" and ".tar".
  std::vector<std::uint8_t> head(sum->begin(), sum->begin() + 16);
  return "archives-" + protocol::hex_lower(head) + ".tar";
}

std::string archives_manifest(const std::vector<PlannedFile>& files, std::string_view version) {
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  protocol::json::TextWriter out;
  out.begin_object();
  out.key("bytes");
  out.unsigned_integer(bytes);
  out.key("files");
  out.unsigned_integer(files.size());
  out.key("kind");
  out.string("archives");
  out.key("version");
  out.string(version);
  out.end_object();
  return out.take();
}

// ---- Preparing the archives ----

namespace {

// flow and waits are borrowed and must outlive the step. files and wanted start empty; with_plan
// fills them, in the same order, once the plan has been checked.
struct Step {
  OfflineFlow& flow;
  DeviceWaits& waits;
  std::string target_version;
  UpdateIdentity identity;
  std::vector<PlannedFile> files;
  std::vector<WantedFile> wanted;
};

using GrantResult = std::expected<ArchivesGrant, RunStop>;

// Declared ahead because ask_grant and after_grant call each other, one nested call per retry.
asio::awaitable<GrantResult> ask_grant(Step& step, int waits, int links);

// Turns a failed request into a stop or another try, as policy_for decides. The counts of busy
// waits and lost links travel with each retry, so the next decision takes them into account;
// polling the device's status changes neither.
asio::awaitable<GrantResult> after_grant(Step& step, int waits, int links,
                                         std::expected<ArchivesGrant, TeswickError> answer) {
  if (answer) {
    step.flow.updater->note_server_outcome(step.flow.device_id, std::nullopt, false);
    co_return std::move(*answer);
  }
  const Policy policy = policy_for(step.flow, answer.error(), waits, links);
  if (policy.kind == Policy::Kind::End) co_return std::unexpected(RunStop{policy.reason});
  if (policy.kind == Policy::Kind::Wait) {
    set_phase(step.flow, step.flow.phase, 0, 0, OfflineUpdateError::ServerBusy);
    co_await runtime::sleep_for(step.flow.updater->clock, policy.wait);
    ++waits;
  } else if (policy.kind == Policy::Kind::Poll) {
    SCRIVANTA_CO_TRY_VOID(co_await step.waits.poll_status_until(step.flow, policy.reason));
  } else {
    // Raised before the wait, so the first lost link is reported as 1.
    ++links;
    SCRIVANTA_CO_TRY_VOID(co_await step.waits.await_device_back(step.flow, policy.link, static_cast<unsigned>(links)));
  }
  co_return co_await ask_grant(step, waits, links);
}

asio::awaitable<GrantResult> ask_grant(Step& step, int waits, int links) {
  // Made anew for each attempt. It lives in this frame, which stays suspended until after_grant
  // and any retries beneath it have finished.
  DeviceAttestor attestor(step.flow.device);
  co_return co_await after_grant(
      step, waits, links,
      co_await step.flow.updater->release_server->archives(step.identity, step.target_version, step.wanted, attestor));
}

using PlanResult = std::expected<std::vector<PlanEntry>, RunStop>;

asio::awaitable<PlanResult> read_plan(OfflineFlow& flow, DeviceWaits& waits, unsigned failures);

// Every device error leads to a wait for the device and another read. No limit is set here, so the
// retries end with a plan or when await_device_back returns a stop.
asio::awaitable<PlanResult> after_plan(OfflineFlow& flow, DeviceWaits& waits, unsigned failures,
                                       std::expected<std::vector<PlanEntry>, DeviceError> plan) {
  if (plan) co_return std::move(*plan);
  SCRIVANTA_CO_TRY_VOID(co_await waits.await_device_back(flow, plan.error(), failures + 1));
  co_return co_await read_plan(flow, waits, failures + 1);
}

asio::awaitable<PlanResult> read_plan(OfflineFlow& flow, DeviceWaits& waits, unsigned failures) {
  co_return co_await after_plan(flow, waits, failures, co_await flow.device.plan());
}

// Where the downloads stand: one cache path per planned file once it is in.
struct Downloads {
  // Parallel to the step's files: entry i belongs to planned file i.
  std::vector<std::optional<fs::path>> paths;
  std::uint64_t done = 0;
  // Counts grants over the whole step, not per file. Retries inside ask_grant don't add to it.
  int grants = 0;
};

// The next planned file still missing, against the grant; an end of the step, or the path.
struct NextFile {
  std::optional<std::size_t> index;  // none: every file is in
  std::optional<RunStop> stop;
  // Points into the grant given to next_file, so it is valid only as long as that grant. Set only
  // when there is an index and no stop.
  const GrantedFile* granted = nullptr;
};

// Takes the first missing file in plan order and checks the grant for that file alone, so a
// mismatch further down shows up only when its turn comes.
NextFile next_file(Step& step, const Downloads& state, const ArchivesGrant& grant) {
  for (std::size_t i = 0; i < step.files.size(); ++i) {
    if (state.paths[i]) continue;
    const auto& file = step.files[i];
    const auto it = std::find_if(grant.files.begin(), grant.files.end(),
                                 [&](const GrantedFile& g) { return g.origin == file.origin && g.path == file.path; });
    if (it == grant.files.end()) {
      anomaly(step.flow, OfflineUpdateError::ServerRefused, "archive grant is missing a planned file");
      return {i, RunStop{OfflineUpdateError::ServerRefused}};
    }
    // The device's plan is the reference: a grant offering another size or digest ends the step
    // before anything is fetched for that file.
    if (it->size != file.size || !download::digest_eq(it->sha256, file.digest)) {
      anomaly(step.flow, OfflineUpdateError::ServerRefused, "archive grant disagrees with the device's plan");
      return {i, RunStop{OfflineUpdateError::ServerRefused}};
    }
    return {i, std::nullopt, &*it};
  }
  return {};
}

using FilesResult = std::expected<void, RunStop>;

asio::awaitable<FilesResult> download_all(Step& step, Downloads& state);

// A download that did not bring its file: its reason ends the step; gone asks for a fresh grant,
// once.
asio::awaitable<FilesResult> after_file(Step& step, Downloads& state, GrantedDownload got) {
  if (const auto* reason = std::get_if<OfflineUpdateError>(&got)) co_return std::unexpected(RunStop{*reason});
  // The first grant makes the count 1, so one expired download leads back to download_all, which
  // makes it 2. A second one, even for a different file, stops here.
  if (state.grants >= 2) co_return std::unexpected(RunStop{OfflineUpdateError::ServerRefused});
  co_return co_await download_all(step, state);
}

asio::awaitable<FilesResult> download_with(Step& step, Downloads& state, GrantResult grant);

// Files already in keep their paths, so a fresh grant resumes with the missing ones only.
asio::awaitable<FilesResult> download_all(Step& step, Downloads& state) {
  if (std::all_of(state.paths.begin(), state.paths.end(), [](const auto& p) { return p.has_value(); }))
    co_return FilesResult{};
  ++state.grants;
  co_return co_await download_with(step, state, co_await ask_grant(step, 0, 0));
}

asio::awaitable<FilesResult> download_next(Step& step, Downloads& state, const ArchivesGrant& grant);

// Owns the grant for the whole pass. download_next and after_granted_file hold references into
// this frame, which stays alive while they run.
asio::awaitable<FilesResult> download_with(Step& step, Downloads& state, GrantResult grant) {
  SCRIVANTA_CO_TRY(const ArchivesGrant granted, std::move(grant));
  co_return co_await download_next(step, state, granted);
}

asio::awaitable<FilesResult> after_granted_file(Step& step, Downloads& state, const ArchivesGrant& grant,
                                                std::size_t index, GrantedDownload got);

std::uint64_t total_of(const std::vector<PlannedFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

asio::awaitable<FilesResult> download_next(Step& step, Downloads& state, const ArchivesGrant& grant) {
  const NextFile next = next_file(step, state, grant);
  // The index must be tested first: a stop also carries one, and only a missing index means that
  // everything is in.
  if (!next.index) co_return FilesResult{};
  if (next.stop) co_return std::unexpected(*next.stop);
  // Progress is set before the fetch and counts finished files only. Files of 100 and 50 bytes
  // show 0 of 150, then 100 of 150; bundle_files sets 150 of 150.
  set_phase(step.flow, Phase::Downloading, state.done, total_of(step.files), std::nullopt);
  const auto& file = step.files[*next.index];
  co_return co_await after_granted_file(
      step, state, grant, *next.index,
      co_await download_granted_file(step.flow, next.granted->url, file.digest, file.size));
}

asio::awaitable<FilesResult> after_granted_file(Step& step, Downloads& state, const ArchivesGrant& grant,
                                                std::size_t index, GrantedDownload got) {
  if (const auto* path = std::get_if<fs::path>(&got)) {
    // The path and the byte count change together, and a set path is what makes next_file move on.
    state.paths[index] = *path;
    state.done += step.files[index].size;
    co_return co_await download_next(step, state, grant);
  }
  co_return co_await after_file(step, state, std::move(got));
}

std::vector<WantedFile> wanted_of(const std::vector<PlannedFile>& files) {
  std::vector<WantedFile> wanted;
  for (const auto& f : files) wanted.push_back({f.origin, f.path, f.size, f.digest});
  return wanted;
}

using WriteResult = std::optional<std::expected<ustar::Written, ustar::IoError>>;

std::expected<std::optional<PreparedBundle>, RunStop> finished(OfflineFlow& flow, const fs::path& bundle,
                                                               const Downloads& state, const WriteResult& written) {
  // An empty result means the write job threw; an error inside it means the write itself reported
  // a failure. Both end as HostInternal, but only the second has a text to log.
  if (!written) return std::unexpected(RunStop{OfflineUpdateError::HostInternal});
  if (!*written) {
    platform::log_event(LogLevel::Warn, kLogTarget, "offline update: writing the archives bundle failed",
                        {{"error", (*written).error().text}});
    return std::unexpected(RunStop{OfflineUpdateError::HostInternal});
  }
  const auto digest = parse_digest_hex((*written)->digest_hex);
  if (!digest) return std::unexpected(RunStop{OfflineUpdateError::HostInternal});
  PreparedBundle prepared;
  prepared.path = bundle;
  // Each path is set by now, because bundle_files goes on only after download_all has succeeded.
  for (const auto& p : state.paths) prepared.member_files.push_back(*p);
  prepared.digest = *digest;
  prepared.size = (*written)->length;
  // The flow gets its own copy before the original is moved out to the caller.
  flow.archives_bundle = prepared;
  return std::optional<PreparedBundle>(std::move(prepared));
}

// Runs the blocking tar write through spawn_blocking and turns an exception into an empty result,
// so that finished can report it as a stop.
asio::awaitable<WriteResult> write_on_worker(fs::path bundle, std::vector<ustar::BundleMember> members) {
  WriteResult result;
  try {
    // A named job: GCC 12 destroys a closure temporary inside a co_await expression twice.
    auto job = [bundle, members = std::move(members)]() mutable {
      return ustar::write_bundle(bundle, std::move(members));
    };
    result = co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    result.reset();
  }
  co_return result;
}

asio::awaitable<std::expected<std::optional<PreparedBundle>, RunStop>> bundle_files(Step& step, Downloads& state,
                                                                                    FilesResult downloaded) {
  // A failed download leaves here, before any bundle is written.
  SCRIVANTA_CO_TRY_VOID(std::move(downloaded));
  const std::uint64_t total = total_of(step.files);
  set_phase(step.flow, Phase::Downloading, total, total, std::nullopt);
  std::vector<ustar::BundleMember> members;
  members.push_back({"manifest.json", archives_manifest(step.files, step.target_version)});
  for (std::size_t i = 0; i < step.files.size(); ++i) {
    // Names take the form origin/path, the same one check_plan tested with is_bundle_name.
    members.push_back(
        {step.files[i].origin + "/" + step.files[i].path, ustar::FileSource{*state.paths[i], step.files[i].size}});
  }
  const fs::path bundle = step.flow.updater->cache_dir / archives_bundle_name(step.files);
  hold_path(step.flow, bundle);
  co_return finished(step.flow, bundle, state, co_await write_on_worker(bundle, std::move(members)));
}

asio::awaitable<std::expected<std::optional<PreparedBundle>, RunStop>> with_plan(Step& step, PlanResult plan) {
  SCRIVANTA_CO_TRY(const std::vector<PlanEntry> entries, std::move(plan));
  // Nothing to fetch is a success without a bundle. Callers must tell this empty optional from a
  // stop; no grant is requested.
  if (entries.empty()) co_return std::optional<PreparedBundle>();
  auto files = check_plan(entries);
  if (!files) {
    anomaly(step.flow, OfflineUpdateError::HostInternal, "device plan: " + files.error());
    co_return std::unexpected(RunStop{OfflineUpdateError::HostInternal});
  }
  step.files = std::move(*files);
  // Must be filled before download_all, since ask_grant sends this list to the server.
  step.wanted = wanted_of(step.files);
  auto state = std::make_shared<Downloads>();
  // Sized before the download starts: next_file indexes it by file, and with an empty list
  // download_all would take everything as done.
  state->paths.resize(step.files.size());
  co_return co_await bundle_files(step, *state, co_await download_all(step, *state));
}

}  // namespace

// Returns the bundle, an empty optional for an empty plan, or the stop that ended the run. flow
// and waits are held by reference across every suspension, so they must outlive the coroutine.
asio::awaitable<std::expected<std::optional<PreparedBundle>, RunStop>> prepare_archives(OfflineFlow& flow,
                                                                                        DeviceWaits& waits,
                                                                                        std::string target_version,
                                                                                        UpdateIdentity identity) {
  // Zero of zero, because the sizes are unknown until the device has given its plan.
  set_phase(flow, Phase::Downloading, 0, 0, std::nullopt);
  auto step = std::make_unique<Step>(Step{flow, waits, std::move(target_version), std::move(identity), {}, {}});
  co_return co_await with_plan(*step, co_await read_plan(flow, waits, 0));
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
