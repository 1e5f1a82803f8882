/*
 * Sends crash events to a Sentry-style endpoint from one background thread. capture() runs the
 * before_send hook on the calling thread and queues what it lets through; the worker turns each
 * event into an envelope and hands it to the transport. flush() waits for the queue to drain,
 * whereas destroying the reporter discards what is still queued. One reporter at a time is bound
 * process-wide, and the panic hook looks it up at the moment of a panic.
 */
#include "scrivanta/platform/log/crash_sender.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lasting_slot.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/platform/log/log_format.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/url_policy.hpp"

namespace scrivanta::platform {
namespace {

namespace json = protocol::json;
constexpr std::size_t kQueueLimit = 64;  // events waiting for the sender; more are dropped
// Longer than the two-second flushes in the panic hook and the guard, so those can give up while a
// slow send is still running.
constexpr std::chrono::seconds kSendTimeout{10};
constexpr std::uint64_t kAnswerLimit = 64 * 1024;  // the endpoint answers with a short JSON object

// True for an empty text; the caller checks the length as well.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Absent fields are left out, not written as null. Local variables and source context lines have
// no output here, even if a frame holds them.
void write_frames(json::TextWriter& w, const Stacktrace& trace) {
  w.begin_object();
  w.key("frames");
  w.begin_array();
  for (const auto& f : trace.frames) {
    w.begin_object();
    auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
      if (v) {
        w.key(key);
        w.string(*v);
      }
    };
    opt("function", f.function);
    opt("module", f.module);
    opt("package", f.package);
    opt("filename", f.filename);
    opt("abs_path", f.abs_path);
    if (f.lineno) {
      w.key("lineno");
      w.unsigned_integer(*f.lineno);
    }
    if (f.colno) {
      w.key("colno");
      w.unsigned_integer(*f.colno);
    }
    opt("instruction_addr", f.instruction_addr);
    if (f.in_app) {
      w.key("in_app");
      w.boolean(*f.in_app);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// A raw JSON member as text; an unreadable one is written as a string.
void write_raw(json::TextWriter& w, const std::string& raw) {
  auto parsed = json::parse(raw);
  if (parsed) {
    w.value(*parsed);
  } else {
    w.string(raw);
  }
}

std::string event_timestamp() { return rfc3339_micros(std::chrono::system_clock::now()); }

std::string new_event_id() {
  auto uuid = install_id::Uuid::new_v4();
  if (!uuid) return std::string(32, '0');
  std::string id;
  // The hyphenated form has 36 characters; without its four dashes the id is the 32 hexadecimal
  // digits the event format expects.
  for (char c : uuid->hyphenated()) {
    if (c != '-') id += c;
  }
  return id;
}

LastingSlot<CrashReporter>& bound_slot() {
  // Allocated once and never destroyed, so a panic during process exit can still read the slot
  // after static destructors have begun to run.
  static auto* slot = new LastingSlot<CrashReporter>;
  return *slot;
}

// The program's log target: "scrivanta_plexod" for "scrivanta-plexod".
std::string log_target(std::string_view client) {
  std::string target(client);
  for (char& c : target)
    if (c == '-') c = '_';
  return target;
}

void bind(std::shared_ptr<CrashReporter> reporter) { bound_slot().store(std::move(reporter)); }

std::once_flag panic_hook_once;

void install_reporting_panic_hook() {
  // The hook is chained once per process, however often a reporter is bound; a second installation
  // would report every panic twice. It looks up the bound reporter on each panic, so rebinding
  // needs no new hook, and with none bound it only passes the panic on.
  std::call_once(panic_hook_once, [] {
    // The hook must hold its predecessor, which is known only once swap_panic_hook returns. The
    // shared holder is captured empty and filled by the assignment.
    auto previous = std::make_shared<logs::PanicHook>();
    *previous = logs::swap_panic_hook([previous](const logs::PanicInfo& info) {
      if (auto reporter = bound_crash_reporter()) {
        // capture() only queues, and the process may end soon after a panic, so a bounded flush
        // gives the worker time to send.
        reporter->capture(panic_event(info));
        (void)reporter->flush(std::chrono::seconds(2));
      }
      if (*previous) {
        (*previous)(info);
      } else {
        logs::default_panic_hook(info);
      }
    });
  });
}

}  // namespace

// ---- DSN ----

std::string CrashDsn::envelope_url() const { return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id); }

std::string CrashDsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", client, kCrashReportRelease,
                     public_key);
}

// Splits scheme, key, host and project in that order, then validates them. After the scheme,
// "KEY@h:8000/42/" gives host "h:8000" and project "42"; trailing slashes are ignored. The host
// ends at the first slash, so a longer path such as "a/42" lands in the project and fails the
// digit check.
std::expected<CrashDsn, std::string> CrashDsn::parse(std::string_view text) {
  CrashDsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(std::string("crash-report endpoint has no scheme"));
  dsn.scheme = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("crash-report endpoint has no public key"));
  dsn.public_key = std::string(rest.substr(0, at));
  rest.remove_prefix(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("crash-report endpoint has no project"));
  dsn.host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  dsn.project_id = std::string(path);
  if (dsn.public_key.size() != 32 || !is_hex(dsn.public_key)) {
    return std::unexpected(std::string("crash-report endpoint: the public key must be 32 hexadecimal digits"));
  }
  // envelope_url() pastes the host into a URL. A "?" or "#" in it would turn the API path into a
  // query or fragment, and a second "@" would move the real host.
  if (dsn.host.empty() || dsn.host.find_first_of("?#@ ") != std::string::npos) {
    return std::unexpected(std::string("crash-report endpoint has no usable host"));
  }
  if (!is_digits(dsn.project_id))
    return std::unexpected(std::string("crash-report endpoint: the project must be a number"));
  // The key travels with every report, so the endpoint takes the one loopback-or-TLS decision.
  if ((dsn.scheme == "https" || dsn.scheme == "http") && protocol::may_carry_credentials(dsn.envelope_url())) {
    return dsn;
  }
  return std::unexpected(std::string("crash-report endpoint must use https (plain http only on a loopback host)"));
}

// ---- Events ----

CrashEvent new_crash_event(std::string_view level) {
  CrashEvent event;
  event.event_id = new_event_id();
  event.level = std::string(level);
  event.platform = "native";
  // The time of the event itself; the envelope's sent_at is taken later, just before sending, and
  // the two differ when an event waits in the queue.
  event.timestamp = event_timestamp();
  event.release = std::string(kCrashReportRelease);
  event.environment = "production";
  return event;
}

CrashEvent panic_event(const logs::PanicInfo& info) {
  CrashEvent event = new_crash_event("fatal");
  ExceptionRecord exception;
  exception.type = "panic";
  // A panic payload that is not text has no message, so a fixed placeholder stands in. Redaction
  // happens here already, before any before_send hook sees the event.
  exception.value = redact_log_line(info.message.value_or("Box<dyn Any>"));
  Mechanism mechanism;
  mechanism.type = "panic";
  mechanism.handled = false;
  exception.mechanism = mechanism;
  StackFrame frame;
  frame.filename = info.file;
  frame.lineno = info.line;
  frame.colno = info.column;
  // The trace has one frame, the place of the panic, not the call stack.
  exception.stacktrace = Stacktrace{{frame}};
  event.exception.push_back(std::move(exception));
  return event;
}

CrashEvent log_event_report(const LogRecord& record) {
  CrashEvent event = new_crash_event("error");
  event.message = redact_log_line(record.message);
  event.culprit = std::string(record.target);
  // extra holds JSON text, which crash_event_json writes as raw values. A number 12 therefore
  // stays 12, while the text "12" must be quoted here or it would turn into a number. A repeated
  // field name keeps the last value.
  for (const auto& field : record.fields) {
    // Numbers and booleans keep their type, as in the log line.
    if (field.kind() != LogValueKind::Text) {
      event.extra[field.name] = field.text();
      continue;
    }
    std::string quoted;
    json::append_quoted(quoted, redact_log_line(field.text()));
    event.extra[field.name] = quoted;
  }
  event.tags["target"] = std::string(record.target);
  return event;
}

// Optional members that are absent and collections that are empty are omitted; only event_id is
// always present. Threads, breadcrumbs and raw stack traces are not written, so a new field in the
// event type needs its own lines here to be sent.
std::string crash_event_json(const CrashEvent& e) {
  json::TextWriter w;
  w.begin_object();
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) {
      w.key(key);
      w.string(*v);
    }
  };
  w.key("event_id");
  w.string(e.event_id);
  opt("level", e.level);
  opt("platform", e.platform);
  opt("timestamp", e.timestamp);
  opt("release", e.release);
  opt("environment", e.environment);
  opt("server_name", e.server_name);
  opt("transaction", e.transaction);
  opt("culprit", e.culprit);
  if (e.message) {
    w.key("message");
    w.begin_object();
    w.key("formatted");
    w.string(*e.message);
    w.end_object();
  }
  if (!e.fingerprint.empty()) {
    w.key("fingerprint");
    w.begin_array();
    for (const auto& f : e.fingerprint) w.string(f);
    w.end_array();
  }
  // These members already hold JSON text; writing them with string() would nest them as quoted
  // strings.
  auto raw_member = [&](std::string_view key, const std::optional<std::string>& raw) {
    if (raw) {
      w.key(key);
      write_raw(w, *raw);
    }
  };
  raw_member("user", e.user);
  raw_member("request", e.request);
  raw_member("logentry", e.logentry);
  raw_member("sdk", e.sdk);
  if (!e.exception.empty()) {
    w.key("exception");
    w.begin_object();
    w.key("values");
    w.begin_array();
    for (const auto& x : e.exception) {
      w.begin_object();
      opt("type", x.type);
      opt("value", x.value);
      opt("module", x.module);
      if (x.stacktrace) {
        w.key("stacktrace");
        write_frames(w, *x.stacktrace);
      }
      if (x.mechanism) {
        w.key("mechanism");
        w.begin_object();
        w.key("type");
        w.string(x.mechanism->type);
        if (x.mechanism->handled) {
          w.key("handled");
          w.boolean(*x.mechanism->handled);
        }
        w.end_object();
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  // `raw` tells whether the values are JSON text, as in extra and contexts, or plain strings, as
  // in tags and modules. Mixing them up would quote JSON twice or parse a plain tag as JSON.
  auto map_member = [&](std::string_view key, const std::map<std::string, std::string>& m, bool raw) {
    if (m.empty()) return;
    w.key(key);
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      if (raw) {
        write_raw(w, v);
      } else {
        w.string(v);
      }
    }
    w.end_object();
  };
  map_member("tags", e.tags, false);
  map_member("extra", e.extra, true);
  map_member("contexts", e.contexts, true);
  map_member("modules", e.modules, false);
  w.end_object();
  return w.take();
}

std::string crash_envelope(const CrashDsn& dsn, const CrashEvent& event, std::string_view sent_at) {
  // Serialised first because the item header must state its size. The envelope is three lines:
  // header, item header, payload. The length counts the payload's bytes without the closing
  // newline, so a 120-byte payload gives "length":120.
  const std::string payload = crash_event_json(event);
  json::TextWriter header;
  header.begin_object();
  header.key("event_id");
  header.string(event.event_id);
  header.key("sent_at");
  header.string(sent_at);
  header.key("dsn");
  header.string(fmt::format("{}://{}@{}/{}", dsn.scheme, dsn.public_key, dsn.host, dsn.project_id));
  header.end_object();
  return fmt::format("{}\n{{\"type\":\"event\",\"length\":{}}}\n{}\n", header.take(), payload.size(), payload);
}

// ---- Reporter ----

struct CrashReporter::State {
  CrashDsn dsn;
  CrashEventHook before_send;
  Transport transport;
  // Guards queue, busy and stopping. dsn, before_send and transport are set before the thread
  // starts and only read afterwards, so they need no lock.
  std::mutex mutex;
  std::condition_variable wake;
  // Signalled after each send and when the worker ends; flush() waits on it.
  std::condition_variable idle;
  std::deque<CrashEvent> queue;
  // True while an event has left the queue but its send has not finished. Without it flush() would
  // take an empty queue for completed work.
  bool busy = false;
  bool stopping = false;
  std::atomic<std::uint64_t> sent{0};
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // The wait ends on a stop or a queued event, so an empty queue here means stop. Events still
      // queued at a stop would be sent first, which is why the destructor clears the queue.
      if (queue.empty()) break;
      CrashEvent event = std::move(queue.front());
      queue.pop_front();
      // Set before the lock is released, so flush() can never see an empty queue and an idle
      // worker while this event is in hand.
      busy = true;
      // Building and sending run unlocked; otherwise capture() would block its caller for as long
      // as the network takes.
      lock.unlock();
      const std::string envelope = crash_envelope(dsn, event, event_timestamp());
      // A failed send is not repeated: the event is gone and merely not counted.
      if (transport(dsn, envelope)) sent.fetch_add(1);
      lock.lock();
      busy = false;
      idle.notify_all();
    }
    idle.notify_all();
  }
};

CrashReporter::Transport CrashReporter::http_transport(std::string name) {
  auto client = http::Client::create({.user_agent = fmt::format("{}/{}", name, kCrashReportRelease)});
  if (!client) {
    log_event(LogLevel::Warn, log_target(name), "crash reports cannot be sent: no HTTP client",
              {{"error", client.error().display()}});
    // A transport that always fails keeps the reporter usable: events are taken off the queue as
    // usual, and sent() stays at 0.
    return [](const CrashDsn&, const std::string&) { return false; };
  }
  return [client = std::move(*client), name](const CrashDsn& dsn, const std::string& envelope) {
    http::Request request{
        .method = http::Method::Post,
        .url = dsn.envelope_url(),
        .headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", dsn.auth_header(name)}},
        .credentials = http::Credentials::Carried,
        .body = envelope,
        .body_limit = kAnswerLimit,
        .total_timeout = kSendTimeout};
    auto response = client.perform(request);
    // Only a 2xx status counts as sent; a transport error or any other status gives false.
    return response && response->status >= 200 && response->status < 300;
  };
}

CrashReporter::CrashReporter(CrashDsn dsn, std::string client, CrashEventHook before_send, Transport transport)
    : state_(std::make_shared<State>()) {
  if (!transport) transport = http_transport(client);
  state_->dsn = std::move(dsn);
  state_->before_send = std::move(before_send);
  state_->transport = std::move(transport);
  State* raw = state_.get();
  // Started last, because run() reads the fields set above without taking the lock.
  state_->thread = std::thread([raw] { raw->run(); });
}

CrashReporter::~CrashReporter() {
  {
    // Changed under the mutex so the worker cannot test its condition, miss the change and then
    // sleep through the notification. Clearing the queue limits the wait in join() to a send
    // already under way.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();  // flush() is the way to wait for pending events
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
}

void CrashReporter::capture(CrashEvent event) {
  // The hook runs on the caller's thread and before the lock is taken, so a slow hook holds up
  // neither the worker nor other callers. An event it rejects never reaches the queue.
  std::optional<CrashEvent> passed =
      state_->before_send ? state_->before_send(std::move(event)) : std::optional<CrashEvent>(std::move(event));
  if (!passed) return;
  std::lock_guard lock(state_->mutex);
  // A full queue drops the new event and keeps the older ones: with 64 waiting, the 65th is lost
  // without an error.
  if (state_->stopping || state_->queue.size() >= kQueueLimit) return;
  state_->queue.push_back(std::move(*passed));
  state_->wake.notify_one();
}

bool CrashReporter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // True at once when nothing is pending. False means the limit passed first; the events stay
  // queued and the worker carries on with them.
  return state_->idle.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->busy; });
}

std::uint64_t CrashReporter::sent() const { return state_->sent.load(); }

CrashReportGuard::~CrashReportGuard() {
  if (!reporter_) return;
  (void)reporter_->flush(std::chrono::seconds(2));
  std::shared_ptr<CrashReporter> current = bound_crash_reporter();
  // Unbinds only its own reporter: if another has been bound since, that one stays in place. The
  // flush comes first, while this reporter is still reachable for panics.
  if (current == reporter_) bind_crash_reporter(nullptr);
  reporter_.reset();
}

void bind_crash_reporter(std::shared_ptr<CrashReporter> reporter) {
  // Read before the move, which leaves `reporter` empty. Binding null only clears the slot; a
  // panic hook installed earlier stays and finds no reporter.
  const bool binding = reporter != nullptr;
  bind(std::move(reporter));
  if (binding) install_reporting_panic_hook();
}

std::shared_ptr<CrashReporter> bound_crash_reporter() { return bound_slot().load(); }

}  // namespace scrivanta::platform
