// The hello: the identity check, the capability bits, the one TransportInfo question and the
// paged capability-names refresh with its cache, against the simulated keyboard.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "korrin_fixture.hpp"

#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using scrivanta::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// A CAPABILITY_NAMES page as the keyboard encodes it.
Bytes names_page(std::uint16_t total, std::string_view text) {
  // Sixteen spare bytes are enough: a 16-bit total takes up to 3 bytes as a variable-length
  // integer, a 64-bit length up to 10, and the CRC 1.
  Bytes body(text.size() + 16);
  kw::WireWriter writer(body);
  EXPECT_TRUE(writer.put_varint(total));
  EXPECT_TRUE(writer.put_varint(text.size()));
  EXPECT_TRUE(writer.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // Read before it is written, so it covers the total, the length and the text. A page with total
  // 1 and the text "a" is 0x01, 0x01, 0x61 and then this byte. The total is not checked against
  // the text, which lets tests build contradictory pages.
  const std::uint8_t crc = writer.crc();
  EXPECT_TRUE(writer.put(crc));
  return Bytes(writer.written().begin(), writer.written().end());
}

// A step that answers with exactly these bytes, so a test must supply the CRC itself or leave it
// wrong on purpose.
SimKeyboard::Step raw(Bytes payload) { return {SimKeyboard::Action::Raw, 0, std::move(payload)}; }

class HelloTest : public KorrinFixture {
 protected:
  void SetUp() override { open(); }
  // Changes only what the keyboard will state. The session keeps its old bits until the next hello
  // succeeds.
  void bits(std::uint64_t mask) {
    keyboard.configure([&](SimKeyboard::State& s) { s.firmware_capabilities = mask; });
  }
  // Keeps two cases apart: nullopt means no list is held, while an empty vector is a list that the
  // keyboard gave with no names in it.
  std::optional<std::vector<std::string>> cached() const {
    auto held = dd::cached_names(session->shared()->names_cache);
    if (!held) return std::nullopt;
    return held->names;
  }
};

TEST_F(HelloTest, TheHelloTellsTheOsAndInstallsTheBits) {
  const std::uint64_t mask = bit(4) | bit(25) | bit(58) | bit(61);
  bits(mask);
  auto answer = hello();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->capability_bits, mask);
  EXPECT_EQ(session->capability_bits(), mask);
  EXPECT_TRUE(session->named_capability("state-push"));
  EXPECT_TRUE(session->named_capability("aux-action"));
  EXPECT_FALSE(session->named_capability("named-caps"));
  auto sent = requests_on(kw::PrimaryEndpoint::HostHello);
  ASSERT_EQ(sent.size(), 1u);
  // OS linux (3), host bits 1 as a variable-length integer, then the CRC.
  EXPECT_EQ(sent[0].payload, (Bytes{0x03, 0x01, kw::crc8(Bytes{0x03, 0x01})}));
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::TransportInfo), 0u) << "asked only with transport-info";
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 0u) << "asked only with named-caps";
}

// The first hello installs bit 4, and the foreign ones then offer bit 58. If the bits were stored
// before the identity check, bit 58 would show up in the session.
TEST_F(HelloTest, AForeignIdentityFailsTheHelloAndKeepsTheBits) {
  bits(bit(4));
  ASSERT_TRUE(hello());
  struct Case {
    std::uint8_t family, klass;
  };
  // The expected pair is 4 and 0. The first two cases differ in one part each, and 0/0 shows that
  // zeros do not pass as "not stated".
  for (const Case& c : std::vector<Case>{{4, 1}, {1, 0}, {0, 0}, {255, 7}}) {
    keyboard.configure([&](SimKeyboard::State& s) {
      s.hello_family = c.family;
      s.hello_class = c.klass;
      s.firmware_capabilities = bit(58);
    });
    LogCapture logs;
    auto answer = hello();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), dd::message_error(fmt::format(
                                  "device-stated identity mismatch: family {} class {} (PID-derived family 4 class 0)",
                                  c.family, c.klass)));
    EXPECT_EQ(session->capability_bits(), bit(4));
    EXPECT_EQ(logs.count("device op failed"), 1u);
  }
}

// An answer that does not parse ends the hello with the parse error, while a keyboard that stays
// busy ends it by its 5 s limit. Both texts name host_hello.
TEST_F(HelloTest, AFailedOrMalformedHelloCarriesItsPrefix) {
  script(kw::PrimaryEndpoint::HostHello, {raw({0x01, 0x02})});
  auto answer = hello();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text.rfind("host_hello: " + kDidNotParse + ": ", 0), 0u) << answer.error().text;

  script(kw::PrimaryEndpoint::HostHello, {}, SimKeyboard::Action::Busy);
  // Spawned and not run, because the hello ends only when the test moves the clock to the limit.
  auto busy = spawn(session->host_hello(3, 1));
  clock->step_to(5s);
  answer = join(busy);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "host_hello timed out after 5s");
  // Neither hello succeeded on this session, so no bits were ever installed.
  EXPECT_EQ(session->capability_bits(), 0u);
}

// Bit 54 makes the hello ask for the transport index. Until a valid answer arrives the index reads
// 255, and the next hello asks again.
TEST_F(HelloTest, TransportInfoIsAskedUntilItIsAnswered) {
  bits(bit(54));
  keyboard.configure([](SimKeyboard::State& s) { s.transport_index = 2; });
  const std::uint8_t index = 2;
  struct Case {
    SimKeyboard::Step step;
    std::uint8_t index_after;
    std::string event;
  };
  // The answered case must stay last: once the index is known, later hellos do not ask, and the
  // count would stop rising. Its CRC covers the index byte alone, and the 0x99 behind it is not
  // read.
  const std::vector<Case> cases = {
      {raw({0x02, 0x00}), 255, "TransportInfo query failed; will retry on next hello"},  // wrong CRC
      {raw({0x02}), 255, "TransportInfo query failed; will retry on next hello"},        // CRC missing
      {{SimKeyboard::Action::Error, 1}, 255, "TransportInfo query failed; will retry on next hello"},
      {raw({index, kw::crc8(std::span(&index, 1)), 0x99}), 2, "TransportInfo answered"},  // extra byte ignored
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    script(kw::PrimaryEndpoint::TransportInfo, {c.step});
    LogCapture logs;
    ASSERT_TRUE(hello()) << "TransportInfo never fails the hello";
    // One question for each hello: a failed one is left to the next hello and not repeated within
    // the same one.
    EXPECT_EQ(received_on(kw::PrimaryEndpoint::TransportInfo), ++asked);
    EXPECT_EQ(session->transport_index(), c.index_after);
    auto events = logs.with_message(c.event);
    ASSERT_EQ(events.size(), 1u) << c.event;
    EXPECT_EQ(events[0].level, platform::LogLevel::Debug);
    EXPECT_EQ(events[0].target, "scrivanta_korrin_driver::usb");
  }
  ASSERT_TRUE(hello());
  ASSERT_TRUE(hello());
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::TransportInfo), asked) << "an answered index is not asked again";
  for (const auto& frame : requests_on(kw::PrimaryEndpoint::TransportInfo)) EXPECT_EQ(frame.payload, Bytes{0x00});
}

TEST_F(HelloTest, NamesArePagedCachedPerBitsAndClearedWithoutNamedCaps) {
  // Bit 11 is what makes the hello fetch the names. Bit 4 is there to be exchanged for bit 5
  // later, so the mask changes while the fetch stays enabled.
  bits(bit(11) | bit(4));
  keyboard.configure([](SimKeyboard::State& s) {
    s.capability_names = {"alpha", "beta", "gamma-ray"};
    // "alpha\nbeta" is 5 + 1 + 4 = 10 bytes and just fits, so the third name needs a second page.
    s.names_page_bytes = 10;  // "alpha\nbeta" then "gamma-ray"
  });
  ASSERT_TRUE(hello());
  EXPECT_EQ(cached(), (std::vector<std::string>{"alpha", "beta", "gamma-ray"}));
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 2u);
  auto pages = requests_on(kw::PrimaryEndpoint::CapabilityNames);
  EXPECT_EQ(pages[0].payload, (Bytes{0x00, 0x00}));
  // The offset counts names and not bytes: the first page gave two, so the second request asks
  // from 2.
  EXPECT_EQ(pages[1].payload, (Bytes{0x02, kw::crc8(Bytes{0x02})}));
  const auto names = session->capability_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "gamma-ray"), names.end());
  // The keyboard did not list this name. It comes from the capability bits, which capability_names
  // joins with the fetched list.
  EXPECT_NE(std::find(names.begin(), names.end(), "named-caps"), names.end());

  ASSERT_TRUE(hello());
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 2u) << "same bits: the cache holds";

  bits(bit(11) | bit(5));
  ASSERT_TRUE(hello());
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 4u) << "changed bits: fetched again";
  // The list is held with the bits it was fetched for, and that is how the next hello can tell
  // whether it still applies.
  EXPECT_EQ(dd::cached_names(session->shared()->names_cache)->bits, bit(11) | bit(5));

  bits(bit(5));
  ASSERT_TRUE(hello());
  EXPECT_EQ(cached(), std::nullopt) << "without named-caps the list is cleared";
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 4u);
}

// A list is kept whole or not at all: where the first page was good and the second is bad, the
// first page's names are dropped too. The hello succeeds on its bits alone.
TEST_F(HelloTest, BadNamePagesLeaveNoListAndTheHelloSucceeds) {
  bits(bit(11));
  struct Case {
    std::vector<SimKeyboard::Step> pages;
    std::string error;
  };
  // One byte over the 200-byte cap.
  const std::string big(201, 'a');
  // An empty page before the total must be an error, because the offset would not move and the
  // same page would be asked for again. The two raw pages are a text of 1 byte where 5 are
  // announced, and a complete page with a wrong CRC.
  const std::vector<Case> cases = {
      {{raw(names_page(3, "a\nb\nc\nd"))}, "CAPABILITY_NAMES page at offset 0 listed 4 names, past total 3"},
      {{raw(names_page(3, "a\nb")), raw(names_page(4, "c"))}, "CAPABILITY_NAMES total changed from 3 to 4 at offset 2"},
      {{raw(names_page(129, "a"))}, "device lists 129 capability names, more than the 128 a host accepts"},
      {{raw(names_page(3, big))}, "CAPABILITY_NAMES page at offset 0 is 201 bytes, over the 200-byte cap"},
      {{raw(names_page(3, "a\nb")), raw(names_page(3, ""))},
       "CAPABILITY_NAMES page at offset 2 listed nothing before total 3"},
      {{raw({0x03, 0x05, 0x61})},
       "CAPABILITY_NAMES at offset 0: decode: " + std::string(kw::message(kw::WireError::DeserializeUnexpectedEnd))},
      {{raw({0x01, 0x01, 0x61, 0x00})},
       "CAPABILITY_NAMES at offset 0: decode: " + std::string(kw::message(kw::WireError::DeserializeBadCrc))},
  };
  for (const Case& c : cases) {
    // A fresh session per case: the hello fetches only when no list is held for the bits.
    session = KorrinSession::usb(kLocator, *host);
    script(kw::PrimaryEndpoint::CapabilityNames, c.pages);
    LogCapture logs;
    ASSERT_TRUE(hello());
    EXPECT_EQ(cached(), std::nullopt) << c.error;
    auto failed = logs.with_message("capability names fetch failed; using the capability bits until the next hello");
    ASSERT_EQ(failed.size(), 1u) << c.error;
    EXPECT_EQ(failed[0].field("error"), c.error);
    EXPECT_EQ(failed[0].field("device"), "korrin:usb:39b6:0041:KB-0042");
  }
}

TEST_F(HelloTest, TotalZeroGivesAnEmptyListAndARefusedPageNamesItsOffset) {
  bits(bit(11));
  script(kw::PrimaryEndpoint::CapabilityNames, {raw(names_page(0, ""))});
  ASSERT_TRUE(hello());
  // A total of 0 is a valid answer, so an empty list is held and not nullopt.
  EXPECT_EQ(cached(), std::vector<std::string>{});

  session = KorrinSession::usb(kLocator, *host);
  // The first page gives one of two names, so the refused request is the one at offset 1 and the
  // error carries that number.
  script(kw::PrimaryEndpoint::CapabilityNames, {raw(names_page(2, "a")), {SimKeyboard::Action::Error, 1}});
  LogCapture logs;
  ASSERT_TRUE(hello());
  auto failed = logs.with_message("capability names fetch failed; using the capability bits until the next hello");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error").rfind("CAPABILITY_NAMES at offset 1: request: ", 0), 0u)
      << failed[0].field("error");
  // The keyboard's record runs on across both sessions: one page for the empty list, then two
  // here.
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 3u) << "each page is asked once";
}

// A missing page must not hold up or fail the hello: it ends with success after 3 s, without a
// list and without a second try for the page.
TEST_F(HelloTest, ASilentNamesPageEndsTheRefreshAtItsBudget) {
  bits(bit(11));
  script(kw::PrimaryEndpoint::CapabilityNames, {}, SimKeyboard::Action::Silent);
  LogCapture logs;
  auto greeting = spawn(session->host_hello(3, 1));
  // The page waits 3 s and the whole refresh may take 3 s; whichever ends it, no list is kept.
  keyboard.wait_received(2);  // the hello and the first page
  clock->step_to(3s);
  auto answer = join(greeting);
  ASSERT_TRUE(answer);
  EXPECT_EQ(cached(), std::nullopt);
  auto failed = logs.with_message("capability names fetch failed; using the capability bits until the next hello");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::CapabilityNames), 1u);
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
