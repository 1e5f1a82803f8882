// Release-server errors: the nine display texts and debug forms, the server's error answer and
// the printable excerpt of server texts.

#include "scrivanta/update_orchestrator/drafting_offline/teswick_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

// Pins the texts and codes that release-server errors turn into. TeswickError values are rendered
// for display and for debugging, OfflineUpdateError reasons are mapped to names and numbers,
// ErrorBody is read from JSON, and printable_snippet shortens foreign text. The tests are
// independent tables of input and exact expected output, so a changed word, escape or enum
// position fails here.
TEST(TeswickError, DisplayTexts) {
  struct Case {
    TeswickError error;
    std::string display;
    std::string debug;
  };
  // Optional values appear as Some(...) or None even in the display text. For a refusal the reason
  // is added after a slash only when there is one: "403 E/R" against "403 E". An empty error
  // string leaves the space in "(404 )". Quotes and newlines in link errors are escaped, so the
  // expected raw strings contain a backslash followed by n, not a line break.
  const std::vector<Case> cases = {
      {TeswickError::unknown_family("buster", "other"), "no update server known for buster/other",
       R"(UnknownFamily { distribution: "buster", model: "other" })"},
      {TeswickError::unavailable("HTTP 503"), "update server unavailable: HTTP 503", R"(Unavailable("HTTP 503"))"},
      {TeswickError::busy(30), "update server busy (retry after Some(30) s)", "Busy { retry_after: Some(30) }"},
      {TeswickError::busy(0), "update server busy (retry after Some(0) s)", "Busy { retry_after: Some(0) }"},
      {TeswickError::busy(std::nullopt), "update server busy (retry after None s)", "Busy { retry_after: None }"},
      {TeswickError::offers_disabled(), "update server isn't offering offline updates", "OffersDisabled"},
      {TeswickError::refused(403, "E", "R"), "update server refused (403 E/R)",
       R"(Refused { status: 403, error: "E", reason: Some("R") })"},
      {TeswickError::refused(403, "E", std::nullopt), "update server refused (403 E)",
       R"(Refused { status: 403, error: "E", reason: None })"},
      {TeswickError::refused(404, "", std::nullopt), "update server refused (404 )",
       R"(Refused { status: 404, error: "", reason: None })"},
      {TeswickError::attestation_rejected(), "update server refused the device attestation", "AttestationRejected"},
      {TeswickError::device_refused(OfflineUpdateError::Locked), "the device refused to attest (Some(Locked))",
       "DeviceRefused(Some(Locked))"},
      {TeswickError::device_refused(OfflineUpdateError::AttestUnavailable),
       "the device refused to attest (Some(AttestUnavailable))", "DeviceRefused(Some(AttestUnavailable))"},
      {TeswickError::device_refused(std::nullopt), "the device refused to attest (None)", "DeviceRefused(None)"},
      {TeswickError::link_failed({DeviceLinkError::Disconnected{}}), "device link failed while attesting: Disconnected",
       "Link(Disconnected)"},
      {TeswickError::link_failed({DeviceLinkError::Unsupported{"no \"attest\""}}),
       R"(device link failed while attesting: Unsupported("no \"attest\""))", R"(Link(Unsupported("no \"attest\"")))"},
      {TeswickError::link_failed({DeviceLinkError::Wire{"short\nframe"}}),
       R"(device link failed while attesting: Wire("short\nframe"))", R"(Link(Wire("short\nframe")))"},
      {TeswickError::bad_answer("answer too large"), "unexpected answer from the update server: answer too large",
       R"(BadAnswer("answer too large"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TeswickError, ReasonNamesInOrder) {
  EXPECT_EQ(variant_name(OfflineUpdateError::Locked), "Locked");
  EXPECT_EQ(api_text(OfflineUpdateError::Locked), "locked");
  // The numeric values are fixed because reason_from_byte turns a byte back into a reason. Adding
  // an enumerator before this one without an explicit value would shift the numbers after it and
  // change what a given byte means.
  EXPECT_EQ(static_cast<int>(OfflineUpdateError::UnknownDeviceReason), 28);
  EXPECT_EQ(variant_name(OfflineUpdateError::UnknownDeviceReason), "UnknownDeviceReason");
  EXPECT_EQ(api_text(OfflineUpdateError::ServerBusy), "server_busy");
  EXPECT_EQ(static_cast<int>(OfflineUpdateError::HostInternal), 39);
  EXPECT_EQ(api_text(OfflineUpdateError::HostInternal), "host_internal");
  EXPECT_EQ(variant_name(OfflineUpdateError::NetworkUpdateRequired), "NetworkUpdateRequired");
  EXPECT_EQ(reason_from_byte(39), OfflineUpdateError::HostInternal);
  // The first number after HostInternal gives nullopt, so a new reason added at the end has to
  // change this line too.
  EXPECT_EQ(reason_from_byte(40), std::nullopt);
}

TEST(ErrorBody, ReadsObjectsAndArrays) {
  struct Case {
    std::string body;
    std::optional<ErrorBody> want;
  };
  // A missing error becomes an empty string, while a missing or null reason becomes nullopt. An
  // array is read by position, error first and then an optional reason. Whitespace around the
  // value and unknown keys are accepted; trailing text, a repeated key, a number as error and
  // empty input are not.
  const std::vector<Case> cases = {
      {"{}", ErrorBody{"", std::nullopt}},
      {R"({"reason":null})", ErrorBody{"", std::nullopt}},
      {R"({"error":"offline_unsupported","reason":"network_update_required"})",
       ErrorBody{"offline_unsupported", "network_update_required"}},
      {R"( {"error":"x","extra":[1,2]} )", ErrorBody{"x", std::nullopt}},
      {R"(["e","r"])", ErrorBody{"e", "r"}},
      {R"(["e"])", ErrorBody{"e", std::nullopt}},
      {R"({"error":"x"} trailing)", std::nullopt},
      {R"({"error":"x","error":"y"})", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = ErrorBody::from_slice(c.body);
    if (c.want) {
      // The ASSERT guards the dereference on the next line and prints the parser's own message
      // when a valid body is refused.
      ASSERT_TRUE(read) << c.body << ": " << read.error().text();
      EXPECT_EQ(*read, *c.want) << c.body;
    } else {
      EXPECT_FALSE(read) << c.body;
    }
  }
  // The repeated key is reported by name, rather than the first or the last value silently
  // winning.
  EXPECT_EQ(ErrorBody::from_slice(R"({"error":"x","error":"y"})").error().message(), "duplicate field `error`");
}

TEST(PrintableSnippet, DropsControlsAndCutsAt120Characters) {
  // Written as its two UTF-8 bytes, so 121 of them make 242 bytes but 121 characters. A cut by
  // bytes would stop at half the wanted length.
  const std::string e_acute = "\xc3\xa9";
  std::string many_e;
  for (int i = 0; i < 121; ++i) many_e += e_acute;
  std::string cut_e;
  for (int i = 0; i < 120; ++i) cut_e += e_acute;
  struct Case {
    std::string in;
    std::string out;
  };
  // An ellipsis is added only when something was cut: 120 letters pass unchanged, 121 become 120
  // plus the ellipsis. Controls are removed before counting, otherwise the 200 control bytes would
  // use up the limit and "ok" would be lost. DEL and the two-byte controls U+0085 and U+009F go
  // too, while ordinary spaces stay, even at the ends.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::string(120, 'a') + "\u2026"},
      {"two\nwords", "twowords"},
      {std::string(200, '\x01') + "ok", "ok"},
      {"tab\there\x7f", "tabhere"},
      {"c1\xc2\x85x\xc2\x9f", "c1x"},
      {many_e, cut_e + "\u2026"},  // characters, not bytes
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_snippet(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
