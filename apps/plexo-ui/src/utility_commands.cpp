/*
 * Registers the page's utility commands: console logging, error reports, opening settings links
 * and removable folders, and share images. Each handler reads and checks its arguments in turn,
 * replies with the first error it meets, and otherwise acts through the shared UtilityCommands
 * dependencies and replies once. The JSON readers turn untyped values into platform types or an
 * error text, and the two open commands check their target before the opener is started.
 */
#include "scrivanta/plexo_ui/utility_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/plexo_ui/supervision.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kConsoleLevels{"trace", "debug", "info", "warn", "error"};
// The position of a name is cast straight to the enum in read_mechanism, and likewise for
// kDestinations in write_share_image, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 3> kMechanisms{"onerror", "unhandledrejection", "react"};
constexpr std::array<std::string_view, 2> kDestinations{"cache", "downloads"};
constexpr std::string_view kTruncatedMark = "\u2026 [truncated]";

constexpr std::string_view kOutsideVolume = "refusing to open a path outside a removable volume";

// How a list of names reads in the JSON reader's texts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

std::expected<std::string, std::string> read_string(const json::Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return std::unexpected(json_type_error(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Null means absent. An integer that does not fit u64, such as -1, is an "invalid value", while
// anything that reads as neither integer type, such as a string, is a type error.
std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number() && (v.as_u64() || v.as_i64())) {
    if (auto n = v.as_u64()) return std::optional<std::uint64_t>(*n);
    return std::unexpected(fmt::format("invalid value: {}, expected u64", json_unexpected(v)));
  }
  return std::unexpected(json_type_error(v, "u64"));
}

std::string too_few(std::size_t n, std::string_view what) {
  return fmt::format("invalid length {}, expected {}", n, what);
}
std::string too_many(std::size_t n) { return fmt::format("invalid length {}, expected fewer elements in array", n); }

// All or nothing: the first frame that cannot be read discards the ones before it and its error is
// returned.
std::expected<std::vector<platform::UiFrame>, std::string> read_frames(const json::Value& v) {
  const auto* items = v.as_array();
  if (!items) return std::unexpected(json_type_error(v, "a sequence"));
  std::vector<platform::UiFrame> frames;
  frames.reserve(items->size());
  for (const auto& item : *items) {
    auto frame = read_ui_frame(item);
    if (!frame) return std::unexpected(frame.error());
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::expected<platform::UiErrorMechanism, std::string> read_mechanism(const json::Value& v) {
  auto index = read_unit_variant(v, kMechanisms);
  if (!index) return std::unexpected(index.error());
  return static_cast<platform::UiErrorMechanism>(*index);
}

// Under /media, /run/media or /mnt, component by component ("." and empty components skipped).
bool components_under_root(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  // Two components are enough to decide, so reading stops there: "//media/./usb" gives "media" and
  // "usb" and passes, "/run/user" fails, "/mediafoo" fails. ".." is kept as an ordinary component,
  // so this looks at the spelling only.
  while (!path.empty() && parts.size() < 2) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (parts.empty()) return false;
  if (parts[0] == "media" || parts[0] == "mnt") return true;
  return parts.size() == 2 && parts[0] == "run" && parts[1] == "media";
}

// Success carries no data and is answered with JSON null.
void answer(const CommandReply& reply, std::expected<void, std::string> outcome) {
  if (!outcome) return reply(std::unexpected(outcome.error()));
  reply(json::Value(nullptr));
}

}  // namespace

// Takes one unit of the budget, or returns false once kLimit has been handed out. Units are not
// given back here.
bool UiErrorReportBudget::try_take() {
  unsigned seen = submitted_.load();
  while (seen < kLimit) {
    // On failure compare_exchange_weak loads the current count into seen, so the limit is tested
    // again with the fresh value. Two threads after the last unit cannot both get it.
    if (submitted_.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

UiErrorReportBudget& ui_error_report_budget() {
  static UiErrorReportBudget budget;
  return budget;
}

// Accepts a name either as a plain string or as an object with that single key and a null value:
// "react" and {"react": null} both give index 2 for kMechanisms. An unknown key is reported before
// its value is looked at.
std::expected<std::size_t, std::string> read_unit_variant(const json::Value& value,
                                                          std::span<const std::string_view> names) {
  auto find = [&](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
  };
  if (const auto* s = value.as_string()) return find(*s);
  if (const auto* o = value.as_object()) {
    if (o->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& only = *o->begin();
    auto index = find(only.key);
    if (!index) return index;
    if (!only.value.is_null()) return std::unexpected(json_type_error(only.value, "unit"));
    return index;
  }
  return std::unexpected(json_type_error(value, "string or map"));
}

// Reads a frame from an array in the order function, file, line, column, or from an object by key.
// The object form ignores unknown keys.
std::expected<platform::UiFrame, std::string> read_ui_frame(const json::Value& value) {
  platform::UiFrame frame;
  if (const auto* items = value.as_array()) {
    const std::size_t n = items->size();
    // Elements are read before the length is judged, so [5] reports the wrong type of its first
    // element, while ["f"] gets through it and then fails with "invalid length 1". Elements past
    // the fourth are counted but not read.
    if (n > 0) {
      auto f = read_optional_string((*items)[0]);
      if (!f) return std::unexpected(f.error());
      frame.function = std::move(*f);
    }
    if (n > 1) {
      auto f = read_optional_string((*items)[1]);
      if (!f) return std::unexpected(f.error());
      frame.file = std::move(*f);
    }
    if (n > 2) {
      auto l = read_optional_u64((*items)[2]);
      if (!l) return std::unexpected(l.error());
      frame.line = *l;
    }
    if (n > 3) {
      auto c = read_optional_u64((*items)[3]);
      if (!c) return std::unexpected(c.error());
      frame.column = *c;
    }
    if (n < 4) return std::unexpected(too_few(n, "struct UiFrame with 4 elements"));
    if (n > 4) return std::unexpected(too_many(n));
    return frame;
  }
  const auto* members = value.as_object();
  if (!members) return std::unexpected(json_type_error(value, "struct UiFrame"));
  // Members in key order, as the reader meets them; a missing or null member is absent.
  for (const auto& member : *members) {
    if (member.key == "column" || member.key == "line") {
      auto n = read_optional_u64(member.value);
      if (!n) return std::unexpected(n.error());
      (member.key == "line" ? frame.line : frame.column) = *n;
    } else if (member.key == "file" || member.key == "function") {
      auto s = read_optional_string(member.value);
      if (!s) return std::unexpected(s.error());
      (member.key == "file" ? frame.file : frame.function) = std::move(*s);
    }
  }
  return frame;
}

// Takes the same two shapes as read_ui_frame, but here all four members are mandatory in both.
std::expected<platform::UiErrorReport, std::string> read_ui_error_report(const json::Value& value) {
  platform::UiErrorReport report;
  if (const auto* items = value.as_array()) {
    const std::size_t n = items->size();
    if (n > 0) {
      auto kind = read_string((*items)[0]);
      if (!kind) return std::unexpected(kind.error());
      report.kind = std::move(*kind);
    }
    if (n > 1) {
      auto message = read_string((*items)[1]);
      if (!message) return std::unexpected(message.error());
      report.message = std::move(*message);
    }
    if (n > 2) {
      auto mechanism = read_mechanism((*items)[2]);
      if (!mechanism) return std::unexpected(mechanism.error());
      report.mechanism = *mechanism;
    }
    if (n > 3) {
      auto frames = read_frames((*items)[3]);
      if (!frames) return std::unexpected(frames.error());
      report.frames = std::move(*frames);
    }
    if (n < 4) return std::unexpected(too_few(n, "struct UiErrorReport with 4 elements"));
    if (n > 4) return std::unexpected(too_many(n));
    return report;
  }
  const auto* members = value.as_object();
  if (!members) return std::unexpected(json_type_error(value, "struct UiErrorReport"));
  // Default-constructed members cannot show whether they were given, so these flags record it; an
  // empty message is present, a missing one is not.
  bool kind = false, message = false, mechanism = false, frames = false;
  for (const auto& member : *members) {
    if (member.key == "frames") {
      auto read = read_frames(member.value);
      if (!read) return std::unexpected(read.error());
      report.frames = std::move(*read);
      frames = true;
    } else if (member.key == "kind" || member.key == "message") {
      auto read = read_string(member.value);
      if (!read) return std::unexpected(read.error());
      (member.key == "kind" ? report.kind : report.message) = std::move(*read);
      (member.key == "kind" ? kind : message) = true;
    } else if (member.key == "mechanism") {
      auto read = read_mechanism(member.value);
      if (!read) return std::unexpected(read.error());
      report.mechanism = *read;
      mechanism = true;
    }
  }
  // Checked in this fixed order, so an object lacking several members names the first of them,
  // whatever order its keys had.
  if (!kind) return std::unexpected(std::string("missing field `kind`"));
  if (!message) return std::unexpected(std::string("missing field `message`"));
  if (!mechanism) return std::unexpected(std::string("missing field `mechanism`"));
  if (!frames) return std::unexpected(std::string("missing field `frames`"));
  return report;
}

std::string console_message(std::string message) {
  if (message.size() <= kConsoleMessageLimit) return message;
  // Backs up from the limit while the byte there is a UTF-8 continuation byte, so no character is
  // split: for a three-byte character that starts one byte before the limit, the cut moves back by
  // one and the whole character goes. The 15-byte mark is added afterwards, so the result may be
  // longer than the limit.
  std::size_t cut = kConsoleMessageLimit;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += kTruncatedMark;
  return message;
}

// Requires one of two settings schemes, matched case-sensitively, and then rejects the characters
// listed below. Since '%' and '&' are among them, a URL with percent escapes or several query
// parameters is refused.
std::expected<void, std::string> check_settings_url(std::string_view url) {
  if (!url.starts_with("x-apple.systempreferences:") && !url.starts_with("ms-settings:"))
    return std::unexpected(fmt::format("refusing to open non-settings URL: {}", url));
  // The length is given because the list starts with a NUL, at which a plain literal would end and
  // leave the set empty.
  constexpr std::string_view kRefused{"\0\n\r\"$%&'();<>^`|", 16};
  if (url.find_first_of(kRefused) != std::string_view::npos)
    return std::unexpected(fmt::format("refusing to open settings URL with shell metacharacters: {}", url));
  return {};
}

bool under_removable_root(std::string_view path) { return components_under_root(path); }

// Returns the resolved path, and callers must open that one rather than their input, since only
// the resolved path has passed every check. For example, "/media/usb/../../etc" passes the first
// test, resolves to "/etc" if /media/usb is a real folder, and is refused by the last.
std::expected<fs::path, std::string> checked_removable_folder(std::string_view path) {
  if (!under_removable_root(path)) return std::unexpected(std::string(kOutsideVolume));
  // Has to come before realpath, which takes a C string and would resolve only the part in front
  // of the NUL.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("path not accessible: file name contained an unexpected NUL byte"));
  // With a null buffer realpath allocates the result, which is copied and then freed below. It
  // fails for a path that does not exist.
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (!resolved) return std::unexpected("path not accessible: " + platform::IoError::from_errno(errno).text);
  const std::string canonical(resolved);
  std::free(resolved);
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(std::string("refusing to open a non-directory path"));
  // A link or ".." may have led out of the volume: what counts is where the path ends up.
  if (!under_removable_root(canonical)) return std::unexpected(std::string(kOutsideVolume));
  return fs::path(canonical);
}

// The returned function shares ownership of the client. Without a client or a reporter the event
// is dropped silently.
std::function<void(platform::CrashEvent)> submit_to(std::shared_ptr<const CrashReportClient> client) {
  return [client = std::move(client)](platform::CrashEvent event) {
    if (!client) return;
    if (const auto& reporter = client->reporter()) reporter->capture(std::move(event));
  };
}

// start and run_blocking get defaults, and ui_log, submit and folders may be left empty. budget is
// used unchecked by report_ui_error, now_ms by ui_console_log when there is a log, and now by
// write_share_image, so the caller has to supply them.
void register_utility_commands(CommandHandler& handler, UtilityCommands deps) {
  if (!deps.start)
    deps.start = [](const platform::ChildCommand& command) {
      auto started = platform::spawn_detached(command, platform::ProcessGroup::OwnGroup);
      // Nobody waits for the opener's answer, but its entry in the process table goes with it.
      if (started) std::thread([pid = *started] { ::waitpid(pid, nullptr, 0); }).detach();
      return started;
    };
  // The default runs the job on the calling thread.
  if (!deps.run_blocking) deps.run_blocking = [](std::function<void()> job) { job(); };
  // One constant copy shared by all handlers, which keeps the dependencies alive for as long as a
  // handler exists.
  auto d = std::make_shared<const UtilityCommands>(std::move(deps));

  handler.set_body("ui_console_log", CommandKind::asynchronous, [d](const CommandArgs& args, CommandReply reply) {
    auto level = args.required("level");
    if (!level) return reply(std::unexpected(level.error()));
    // The level is checked in full before the message is read, so a call with both wrong reports
    // the level. The target of the entry names the window: "main" logs as "webview::main".
    auto index = read_unit_variant(**level, kConsoleLevels);
    if (!index) return reply(std::unexpected(args.fail("level", index.error())));
    auto message = args.string("message");
    if (!message) return reply(std::unexpected(message.error()));
    if (d->ui_log)
      d->ui_log->write_entry(UiLogEntry{d->now_ms(), std::string(kConsoleLevels[*index]),
                                        "webview::" + std::string(args.window()),
                                        console_message(std::move(*message))});
    reply(json::Value(nullptr));
  });

  handler.set_body("report_ui_error", CommandKind::asynchronous, [d](const CommandArgs& args, CommandReply reply) {
    auto value = args.required("report");
    if (!value) return reply(std::unexpected(value.error()));
    auto report = read_ui_error_report(**value);
    if (!report) return reply(std::unexpected(args.fail("report", report.error())));
    // Only a report that was read successfully uses up budget. Beyond the limit it is dropped, yet
    // the reply is still null, so the page cannot tell the difference.
    if (d->budget->try_take()) {
      auto event = platform::ui_error_to_event(*report);
      if (d->submit) d->submit(std::move(event));
    }
    reply(json::Value(nullptr));
  });

  handler.set_body("ipc_open_settings_url", CommandKind::asynchronous,
                   [d](const CommandArgs& args, CommandReply reply) {
                     auto url = args.string("url");
                     if (!url) return reply(std::unexpected(url.error()));
                     if (auto checked = check_settings_url(*url); !checked) return answer(reply, checked);
                     auto started = d->start(xdg_open_sanitized().arg(*url));
                     // Covers only a failure to start the opener; what the opener does afterwards
                     // is not reported.
                     if (!started) return reply(std::unexpected("open settings URL: " + started.error().text));
                     reply(json::Value(nullptr));
                   });

  handler.set_body("ipc_open_path", CommandKind::asynchronous, [d](const CommandArgs& args, CommandReply reply) {
    auto path = args.string("path");
    if (!path) return reply(std::unexpected(path.error()));
    auto folder = checked_removable_folder(*path);
    if (!folder) return reply(std::unexpected(folder.error()));
    // Opens the resolved folder, not the text the page sent.
    auto started = d->start(xdg_open_sanitized().arg(folder->string()));
    if (!started) return reply(std::unexpected("open path: " + started.error().text));
    reply(json::Value(nullptr));
  });

  handler.set_body("open_login_items_settings", CommandKind::asynchronous, [d](const CommandArgs&, CommandReply reply) {
    // Nothing to open on this desktop; the call still goes through the pool.
    try {
      d->run_blocking([] {});
    } catch (const std::exception&) {
      // An empty job the pool could not run changes nothing either.
    }
    reply(json::Value(nullptr));
  });

  handler.set_body("write_share_image", CommandKind::asynchronous, [d](const CommandArgs& args, CommandReply reply) {
    auto stem = args.string("stem");
    if (!stem) return reply(std::unexpected(stem.error()));
    auto png = args.string("pngBase64");
    if (!png) return reply(std::unexpected(png.error()));
    auto destination_value = args.required("destination");
    if (!destination_value) return reply(std::unexpected(destination_value.error()));
    auto index = read_unit_variant(**destination_value, kDestinations);
    if (!index) return reply(std::unexpected(args.fail("destination", index.error())));
    const auto destination = static_cast<ShareDestination>(*index);
    // Starts out as an error, so a run_blocking that returns without running the job produces a
    // failure reply.
    std::expected<fs::path, std::string> written = std::unexpected(std::string("share image task failed: not run"));
    auto failed = [&](const std::exception& e) {
      written = std::unexpected(fmt::format("share image task failed: {}", e.what()));
    };
    try {
      // The job holds references to locals of this handler, so run_blocking must not return before
      // the job has finished.
      d->run_blocking([&] {
        // Exceptions are caught inside the job as well, so one from the image code becomes the
        // reply's error text without having to pass through run_blocking, which may use another
        // thread.
        try {
          const fs::path folder = share_folder(d->cache, destination, d->folders ? d->folders() : std::nullopt);
          written =
              decode_share_card(folder, *stem, *png, destination == ShareDestination::cache, kShareCardsKept, d->now());
        } catch (const std::exception& e) {
          failed(e);
        }
      });
    } catch (const std::exception& e) {
      failed(e);  // the pool never ran the job
    }
    if (!written) return reply(std::unexpected(written.error()));
    reply(json::Value(platform::path_text(*written)));
  });

  handler.set_body("show_share_sheet", CommandKind::asynchronous, [d](const CommandArgs& args, CommandReply reply) {
    auto path = args.string("path");
    if (!path) return reply(std::unexpected(path.error()));
    auto title = args.string("title");
    if (!title) return reply(std::unexpected(title.error()));
    // The path is checked first so that a wrong one gets its own error. A valid share card is
    // answered with an error too, as there is no sheet to show here.
    if (!resolve_share_card(d->cache, fs::path(*path))) return reply(std::unexpected(std::string("not a share card")));
    reply(std::unexpected(std::string("no share sheet on this platform")));
  });
}

}  // namespace scrivanta::plexo_ui
