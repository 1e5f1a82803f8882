// Crash reports reach a loopback endpoint in the Sentry envelope form, and only while the
// user's consent in preferences.json says so; secrets and private paths never leave.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "scrivanta/platform/stores/preferences_store.hpp"
#include "scrivanta/plexod/crash_reports.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace scrivanta::testing;
using namespace scrivanta::plexod;
namespace platform = scrivanta::platform;

// Checks crash reporting end to end against a small Python HTTP server on the loopback interface.
// CrashStub launches the server and learns its port from a file; the server stores each request as
// numbered .headers and .body files, which the tests count and read. One test feeds a
// CrashReporter directly and switches the consent file between events, and another does the same
// with whole service processes. Between them a table pins which endpoint addresses are accepted. A
// count of zero means something only after a flush or after the process has ended, since sending
// is not immediate.
class CrashStub {
 public:
  // The strings are local copies because argv needs writable char pointers, and the array must end
  // with a null pointer. The port file appears once the server has its port, so waiting for it
  // also keeps the tests from connecting too early. EXPECT is used because GoogleTest's fatal
  // assertions cannot be used in a constructor.
  explicit CrashStub(const fs::path& out) : out_(out) {
    std::string script = std::string(PLEXOD_TEST_DIR) + "/crash_stub.py";
    std::string dir = out.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), dir.data(), nullptr};
    posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, argv, environ);
    EXPECT_TRUE(eventually([&] { return fs::exists(out / "port"); }));
    port_ = file_text(out / "port");
  }
  // Waiting for the child reaps it and makes sure it has ended before the temporary folder it
  // writes to, declared earlier in the tests, is removed.
  ~CrashStub() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string dsn() const { return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + port_ + "/42"; }
  // Counts upwards from 1 until a number is missing: with 1.headers and 2.headers present the
  // answer is 2. It relies on the server numbering its requests without gaps.
  int received() const {
    int n = 0;
    while (fs::exists(out_ / (std::to_string(n + 1) + ".headers"))) ++n;
    return n;
  }
  std::string body(int n) const { return file_text(out_ / (std::to_string(n) + ".body")); }
  std::string headers(int n) const { return file_text(out_ / (std::to_string(n) + ".headers")); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::string port_;
};

// Replaces the whole file, and usage_telemetry stays false in both cases, so what changes between
// calls is the crash consent alone.
void write_consent(const platform::ServiceDirs& dirs, bool crash_reports) {
  write_file(dirs.config / "preferences.json", std::string(R"({"schema_version":1,"telemetry":{"crash_reports":)") +
                                                   (crash_reports ? "true" : "false") +
                                                   R"(,"usage_telemetry":false}})");
}

TEST(CrashReports, SentOnlyWithConsentReadAtEveryEvent) {
  TempDir dir;
  CrashStub stub(dir.path());
  platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "cache/logs"};
  auto dsn = Dsn::parse(stub.dsn());
  ASSERT_TRUE(dsn) << dsn.error();
  auto install = platform::install_id::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(install);

  platform::CrashReportOptions options = platform::crash_report_identity(install->hyphenated());
  // Reads the preferences anew whenever it is asked and keeps no answer, which lets a changed
  // choice take effect in a running reporter. The folders are captured by copy, so the source does
  // not depend on the local variable.
  platform::CrashConsentSource consent = [dirs] {
    auto [crash, usage] = platform::preferences::read_telemetry_consent(dirs);
    return platform::CrashConsent{crash, usage};
  };
  // The gate takes over the identity's own before_send hook, so consent and that hook reach the
  // reporter as a single callback.
  CrashReporter reporter(*dsn, platform::make_crash_report_consent_gate(consent, options.before_send));

  // The fields and the message each carry something that must not leave: a bearer token, a home
  // path with a user name and a token assignment. The body is searched for all three further down.
  const platform::LogField fields[] = {{"error", "Authorization: Bearer abc.def.ghi"}, {"path", "/home/alice/notes"}};
  const platform::LogRecord record{
      platform::LogLevel::Error, "scrivanta_plexod::test", "token=s3cr3t went wrong", fields, {}};

  // No preferences file, then consent off: nothing leaves.
  reporter.capture(log_event_report(record));
  write_consent(dirs, false);
  reporter.capture(log_event_report(record));
  // Without the flush, the zero below could just mean that an event was still waiting to be sent.
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(10)));
  EXPECT_EQ(stub.received(), 0);
  // An event held back by the gate does not count as sent.
  EXPECT_EQ(reporter.sent(), 0u);

  // Consent granted later: the next event goes, without a restart.
  write_consent(dirs, true);
  reporter.capture(log_event_report(record));
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return stub.received() == 1; }));
  EXPECT_EQ(reporter.sent(), 1u);

  const std::string headers = stub.headers(1);
  // The server records the request path as the first line of the headers file; the 42 is the
  // project number at the end of the stub's address.
  EXPECT_TRUE(headers.starts_with("/api/42/envelope/\n")) << headers;
  EXPECT_NE(headers.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos) << headers;
  EXPECT_NE(headers.find("application/x-sentry-envelope"), std::string::npos);
  const std::string body = stub.body(1);
  EXPECT_NE(body.find("\"type\":\"event\""), std::string::npos) << body;
  EXPECT_NE(body.find("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string::npos) << body;  // install_id tag
  EXPECT_NE(body.find("\"release\":\"1.0.1\""), std::string::npos);
  EXPECT_EQ(body.find("s3cr3t"), std::string::npos) << body;
  EXPECT_EQ(body.find("abc.def.ghi"), std::string::npos) << body;
  EXPECT_EQ(body.find("alice"), std::string::npos) << body;

  // Withdrawn: stops again.
  write_consent(dirs, false);
  // A panic takes another route into the reporter than a log record, and it has to stop at the
  // same gate.
  reporter.capture(panic_event(platform::logs::PanicInfo{"src/x.cpp", 3, 4, std::string("boom")}));
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(10)));
  EXPECT_EQ(stub.received(), 1);
}

TEST(CrashReports, EndpointRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4507", true},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/1", true},
      {"http://0123456789abcdef0123456789abcdef@[::1]:9000/1", true},
      {"http://0123456789abcdef0123456789abcdef@ingest.example.io/1", false},
      // Plain http is decided on the parsed host, as every other credential route is.
      {"http://0123456789abcdef0123456789abcdef@LocalHost:9000/1", true},
      {"http://0123456789abcdef0123456789abcdef@[::1].evil.example/1", false},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.1:9000:80/1", false},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.1.evil.example/1", false},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.2:9000/1", false},
      {"ftp://0123456789abcdef0123456789abcdef@127.0.0.1:9000/1", false},
      {"https://short@o1.ingest.example.io/1", false},
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/abc", false},
      {"0123456789abcdef0123456789abcdef@o1.ingest.example.io/1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Dsn::parse(c.text).has_value(), c.ok) << c.text;
  auto dsn = Dsn::parse(cases[0].text);
  // The key is left out of the URL, and the project number 4507 moves into the path.
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.io/api/4507/envelope/");
}

TEST(CrashReports, TheServiceStartsNoReporterInManifestModeAndLogsTheOptOut) {
  TempDir dir;
  CrashStub stub(dir.path());
  ServiceHome home("crash");
  home.set(std::string(kCrashReportDsnVariable), stub.dsn());
  // Points at the service's own folders, so write_consent puts the file where the launched process
  // reads it.
  platform::ServiceDirs dirs{home.config(), home.cache(), home.logs()};
  write_consent(dirs, false);
  ServiceProcess service(home, {});
  // The discovery file alone is not enough: a SIGTERM that arrives before the handler is installed
  // ends the process by default, and the exit code would not be 0.
  ASSERT_TRUE(eventually([&] { return fs::exists(home.discovery()) && service.catches_sigterm(); })) << service.err();
  service.signal(SIGTERM);
  const Finished end = service.wait();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_NE(end.err.find("crash reporting opted out by user; Sentry events are gated off until consent is granted"),
            std::string::npos);
  EXPECT_EQ(stub.received(), 0);  // ERROR events happened (no keyring), none was sent

  Finished manifest = run_to_end(home, {"--dump-methods"});
  EXPECT_EQ(manifest.exit_code, 0);
  EXPECT_EQ(stub.received(), 0);

  // With consent, the service's ERROR events (here: no keyring in this session) are reported.
  write_consent(dirs, true);
  ServiceProcess consenting(home, {}, "consenting");
  ASSERT_TRUE(eventually([&] { return fs::exists(home.discovery()) && consenting.catches_sigterm(); }))
      << consenting.err();
  // At least one, because how many ERROR events a start produces depends on the session.
  EXPECT_TRUE(eventually([&] { return stub.received() >= 1; })) << consenting.err();
  consenting.signal(SIGTERM);
  EXPECT_EQ(consenting.wait().exit_code, 0);
  // Looks for the tail of the service's home path: with a home of /tmp/abc/home, the text abc/home
  // must not appear in the report.
  EXPECT_EQ(stub.body(1).find(home.home().parent_path().filename().string() + "/home"), std::string::npos);
}

}  // namespace
