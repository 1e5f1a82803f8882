// Which device and which interface the USB open takes, and the texts it fails with.

#include <gtest/gtest.h>

#include "scrivanta/korrin_host_usb/device_choice.hpp"
#include "scrivanta/korrin_host_usb/usb_identity.hpp"
#include "scrivanta/korrin_host_usb/vendor_interface.hpp"

namespace korrin::host {
namespace {

// Drives the USB selection helpers with tables of made-up descriptors and device lists, so no
// hardware is opened. Vendor and product ids decide what counts as a keyboard, the interface and
// endpoint checks decide where bulk traffic can go, and the device choice applies the identity
// rule together with an optional serial. Most tests loop over a local Case table and attach the
// case's name or input to a failure. Failure texts are compared word for word, so rewording a
// message means changing the expected string here too.
TEST(UsbIdentity, AcceptsTheKeyboardProductsOnly) {
  struct Case {
    std::uint16_t vendor, product;
    bool accepted, recovery;
  };
  // Ids are matched as exact pairs, not as a range or a mask: 0x0040 and 0x0042 sit right beside
  // the accepted 0x0041 and are refused. 0x0141 counts as recovery only under vendor 0x39B6;
  // 0x1209 with 0x0101 is not accepted at all.
  const Case cases[] = {
      {0x39B6, 0x0041, true, false},  {0x39B6, 0x0141, true, true},   {0x1209, 0x0001, true, false},
      {0x39B6, 0x0042, false, false}, {0x39B6, 0x0241, false, false}, {0x39B6, 0x0040, false, false},
      {0x39B6, 0x1041, false, false}, {0x1209, 0x0041, false, false}, {0x1209, 0x0101, false, false},
      {0x1d6b, 0x0002, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_korrin_identity(c.vendor, c.product), c.accepted) << std::hex << c.vendor << ":" << c.product;
    EXPECT_EQ(is_recovery_mode(c.vendor, c.product), c.recovery) << std::hex << c.vendor << ":" << c.product;
  }
}

// Transfer type numbers as USB endpoint descriptors encode them.
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

TEST(VendorInterface, FirstVendorInterfaceWithBothBulkDirections) {
  struct Case {
    const char* name;
    std::vector<InterfaceInfo> interfaces;
    std::optional<VendorBulkInterface> expected;
  };
  // The expected value holds the position in the list, the interface number, the IN address and
  // the OUT address. Position and number differ when numbering has gaps: the interface numbered 3
  // in second place gives 1, 3, 0x85, 0x04. Bit 7 of an endpoint address marks IN, so 0x81 is IN
  // and 0x01 is OUT.
  const Case cases[] = {
      {"plain pair", {{0, 0, 0xFF, {{0x01, kBulk, 64}, {0x81, kBulk, 64}}}}, VendorBulkInterface{0, 0, 0x81, 0x01}},
      {"later bulk IN replaces the earlier",
       {{0, 0, 0xFF, {{0x81, kBulk, 64}, {0x02, kBulk, 64}, {0x83, kBulk, 64}}}},
       VendorBulkInterface{0, 0, 0x83, 0x02}},
      {"first vendor interface has only IN",
       {{0, 0, 0xFF, {{0x81, kBulk, 64}}}, {1, 0, 0xFF, {{0x02, kBulk, 512}, {0x82, kBulk, 512}}}},
       VendorBulkInterface{1, 1, 0x82, 0x02}},
      {"a class other than vendor is passed over",
       {{0, 0, 0x0A, {{0x01, kBulk, 64}, {0x81, kBulk, 64}}}, {3, 0, 0xFF, {{0x04, kBulk, 64}, {0x85, kBulk, 64}}}},
       VendorBulkInterface{1, 3, 0x85, 0x04}},
      {"interrupt endpoints only", {{0, 0, 0xFF, {{0x01, kInterrupt, 64}, {0x81, kInterrupt, 64}}}}, std::nullopt},
      {"interrupt IN does not complete a bulk OUT",
       {{0, 0, 0xFF, {{0x01, kBulk, 64}, {0x81, kInterrupt, 64}}}},
       std::nullopt},
      {"no interfaces", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_vendor_bulk_interface(c.interfaces), c.expected) << c.name;
  }
}

TEST(VendorInterface, EndpointOpenChecks) {
  const InterfaceInfo interface {
    0, 0, 0xFF, {
      {0x01, kBulk, 64}, {0x81, kBulk, 64}, { 0x82, kInterrupt, 8 }
    }
  };
  struct Case {
    std::uint8_t address;
    EndpointDirection direction;
    // Empty means the endpoint may be opened.
    std::optional<std::string> problem;
  };
  // Each refusal isolates one check: 0x03 is absent, 0x81 exists but is IN, and 0x82 exists with
  // the right direction but is an interrupt endpoint.
  const Case cases[] = {
      {0x01, EndpointDirection::Out, std::nullopt},
      {0x81, EndpointDirection::In, std::nullopt},
      {0x03, EndpointDirection::Out, "specified endpoint does not exist on this interface"},
      {0x81, EndpointDirection::Out, "incorrect endpoint direction"},
      {0x82, EndpointDirection::In, "incorrect endpoint type"},
  };
  for (const auto& c : cases) {
    auto problem = endpoint_open_problem(interface, c.address, c.direction);
    // Stops the test on a mismatch, because the text comparison below dereferences the expected
    // problem. The cast makes the address print as a number, where a uint8_t would print as a
    // character.
    ASSERT_EQ(problem.has_value(), c.problem.has_value()) << int(c.address);
    if (problem) {
      EXPECT_EQ(std::string(*problem), *c.problem);
    }
  }
}

TEST(DeviceChoice, ChoosesTheFirstMatchAndNamesTheOthers) {
  const std::vector<UsbCandidate> attached = {
      {0x1d6b, 0x0002, std::nullopt},        {0x39B6, 0x0041, std::string("KB-1")}, {0x39B6, 0x0041, std::nullopt},
      {0x046d, 0xc52b, std::string("KB-1")}, {0x1209, 0x0001, std::string("KB-3")}, {0x39B6, 0x0141, std::nullopt},
      {0x1209, 0x0001, std::nullopt},
  };
  struct Case {
    std::optional<std::string> serial;
    // Position in the whole attached list, counting devices that are not keyboards.
    std::size_t index;
    // Other keyboards passed over, in list order, each named by its serial or by its PID when it
    // has none. The list stays empty when a serial was requested, even though more keyboards are
    // attached.
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {std::nullopt, 1, {"PID 0x0041", "KB-3", "PID 0x0141", "PID 0x0001"}},
      {std::string("KB-1"), 1, {}},
      {std::string("KB-3"), 4, {}},
  };
  for (const auto& c : cases) {
    auto choice = choose_korrin_device(attached, c.serial);
    // The streamed error is evaluated only when the assertion fails, so error() is never called on
    // a successful choice.
    ASSERT_TRUE(choice) << choice.error().full_display();
    EXPECT_EQ(choice->index, c.index);
    EXPECT_EQ(choice->ignored, c.ignored);
  }
}

TEST(DeviceChoice, NotFoundTexts) {
  const std::vector<UsbCandidate> attached = {
      {0x39B6, 0x0041, std::string("KB-1")}, {0x39B6, 0x0041, std::nullopt}, {0x1d6b, 0x0002, std::string("KB-9")}};
  struct Case {
    std::vector<UsbCandidate> devices;
    std::optional<std::string> serial;
    std::string text;
  };
  // Without a requested serial, an empty list and a list holding only foreign devices give the
  // same text. With one, the text names the serial, and matching is exact and case sensitive.
  const Case cases[] = {
      {{}, std::nullopt, "Korrin USB device not found (looking for VID=0x39b6, PID=0x0041 or 0x0141)"},
      {{{0x1d6b, 0x0002, std::nullopt}},
       std::nullopt,
       "Korrin USB device not found (looking for VID=0x39b6, PID=0x0041 or 0x0141)"},
      // Another vendor's device reporting the serial does not count; a prefix is no match.
      {attached, std::string("KB-9"), "Korrin KB-9 not found on USB"},
      {attached, std::string("KB-"), "Korrin KB- not found on USB"},
      {attached, std::string("kb-1"), "Korrin kb-1 not found on USB"},
  };
  for (const auto& c : cases) {
    auto choice = choose_korrin_device(c.devices, c.serial);
    // Must stop here on an unexpected success, since error() is valid only on a failed choice.
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().full_display(), c.text);
  }
}

// A keyboard is found again by the serial the open reported for it: requested and reported
// serials are compared in their cleaned form.
TEST(DeviceChoice, SerialsMatchInTheirCleanedForm) {
  // Entry 2 has a serial that cleans to nothing and entry 3 has none. Entry 5 is 71 bytes long, so
  // its cleaned form is cut to 64 letters and the final "x" plays no part in matching.
  const std::vector<UsbCandidate> attached = {
      {0x39B6, 0x0041, std::string("KB 0042")}, {0x39B6, 0x0041, std::string("KB-7\n")},
      {0x1209, 0x0001, std::string("..")},      {0x39B6, 0x0041, std::nullopt},
      {0x046d, 0xc52b, std::string("MOUSE 1")}, {0x39B6, 0x0041, std::string(70, 'A') + "x"},
  };
  struct Case {
    std::optional<std::string> serial;
    std::optional<std::size_t> index;  // none: not found
  };
  const Case cases[] = {
      {std::string("KB0042"), 0},     // the reported form of "KB 0042"
      {std::string("KB 0042"), 0},    // the raw form still finds it
      {std::string("K B\t0042"), 0},  // cleaned, both say KB0042
      {std::string("KB-7"), 1},
      {std::string("KB-7\n"), 1},
      {std::string("KB004"), std::nullopt},
      {std::string("kb0042"), std::nullopt},  // letter case is kept
      {std::string("MOUSE1"), std::nullopt},  // not a keyboard
      // Requests that clean to nothing match nothing, not the device without a serial nor the
      // one whose serial also cleans to nothing.
      {std::string(".."), std::nullopt},
      {std::string(""), std::nullopt},
      {std::string(" / "), std::nullopt},
      // The cleaned form is bounded: the first 64 safe bytes are the serial.
      {std::string(64, 'A'), 5},
      {std::string(70, 'A') + "y", 5},
  };
  EXPECT_EQ(reported_serial(attached[0]), "KB0042");
  // A serial that cleans to nothing is reported just like a missing one.
  EXPECT_EQ(reported_serial(attached[2]), std::nullopt);
  EXPECT_EQ(reported_serial(attached[3]), std::nullopt);
  for (const auto& c : cases) {
    auto choice = choose_korrin_device(attached, c.serial);
    const std::string label = c.serial ? *c.serial : std::string("(none)");
    ASSERT_EQ(choice.has_value(), c.index.has_value()) << label;
    if (choice) {
      EXPECT_EQ(choice->index, *c.index) << label;
      EXPECT_TRUE(choice->ignored.empty()) << label;
    } else {
      // The message quotes the request as given, not its cleaned form: " / " yields "Korrin  /
      // not found on USB". The dereference relies on every case in the table carrying a serial.
      EXPECT_EQ(choice.error().full_display(), "Korrin " + *c.serial + " not found on USB") << label;
    }
  }
}

TEST(DeviceChoice, IgnoredFieldQuotesEachEntry) {
  const std::vector<std::string> ignored = {"KB-2", "PID 0x0041", "a\"b"};
  // A quote inside an entry is escaped with a backslash, so the three characters a"b become six
  // including the outer quotes.
  EXPECT_EQ(ignored_field(ignored), R"(["KB-2", "PID 0x0041", "a\"b"])");
  EXPECT_EQ(ignored_field({}), "[]");
}

TEST(DeviceChoice, RecoveryModeText) {
  const std::string text = recovery_mode_message(0x0141);
  const std::string head =
      "Korrin is in RECOVERY MODE (PID 0x0141): it exposes a CDC-ACM recovery console, not the normal command "
      "interface. Re-flash via the recovery serial console (see ";
  const std::string tail = ") or power-cycle back to normal firmware, then retry.";
  // Strictly greater, so some text must stand between "(see " and the closing bracket; its wording
  // is left open. It also keeps the subtraction below from wrapping around on a short message.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace korrin::host
