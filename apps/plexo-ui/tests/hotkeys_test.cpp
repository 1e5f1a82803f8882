/*
 * Exercises the pass that turns four bindings into shortcut registrations, using a fake facility
 * that logs its calls and refuses chosen accelerators. The pass clears the old registrations, then
 * decides on each action in order, and yields one outcome per action. Those outcomes are stored in
 * a list from which the status rows for the page are built.
 */
#include "scrivanta/plexo_ui/hotkeys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::plexo_ui::hotkeys {
namespace {

// Records the calls; refuses the accelerators it is told to (as taken or unparsable).
class FakeRegistrar : public HotkeyRegistrar {
 public:
  // Matched byte for byte, so refusing "Ctrl+Alt+C" still lets "ctrl+alt+c" through; one row of
  // the table depends on that.
  std::set<std::string> refused;
  bool unregister_fails = false;
  std::vector<std::string> calls;

  std::expected<void, std::string> register_shortcut(std::string_view accelerator, std::uint8_t action) override {
    // Logged before the refusal check, so calls holds attempts, not successes.
    calls.push_back("register " + std::string(accelerator) + " " + std::to_string(action));
    if (refused.contains(std::string(accelerator))) return std::unexpected(std::string("taken"));
    return {};
  }
  std::expected<void, std::string> unregister_all() override {
    calls.push_back("unregister_all");
    if (unregister_fails) return std::unexpected(std::string("no"));
    return {};
  }
};

// One outcome in a short form: "<accelerator>|R" registered, "|W" withheld, "|D" duplicate, "|X"
// refused, "|-" unbound and not withheld.
std::string brief(const HotkeyOutcome& o) {
  // The order decides: registered wins over withheld, and withheld over any error text.
  std::string flag = o.registered ? "R" : o.withheld ? "W" : !o.error ? "-" : *o.error == kDuplicateText ? "D" : "X";
  // An error with any other text turns the flag into "?", which no row expects, so changed wording
  // cannot pass as a refusal.
  if (o.error && *o.error != kDuplicateText && *o.error != kRefusedText) flag = "?";
  return o.accelerator + "|" + flag;
}

TEST(HotkeyPass, RulesAsATable) {
  using B = std::array<std::string, 4>;
  const B defaults = bindings_in_order(platform::settings::HotkeyBindings::defaults());
  EXPECT_EQ(defaults, (B{"Ctrl+Alt+C", "Ctrl+Alt+T", "Ctrl+Alt+W", "Ctrl+Alt+F"}));
  struct Case {
    std::string name;
    B bindings;
    bool known;
    std::set<std::string> refused;
    std::array<std::string, 4> outcome;
    std::vector<std::string> registered;  // the accelerators the facility was asked for
  };
  // The first action needs no keyboard; the other three are withheld while none is known, even
  // when unbound, and that is decided before duplicates are looked for. A duplicate is found
  // without regard to case, and only against a binding that did register: with "Ctrl+Alt+C"
  // refused, "ctrl+alt+c" is tried and succeeds. Trimming also takes off the no-break space and
  // the ideographic space.
  const Case cases[] = {
      {"defaults, no keyboard",
       defaults,
       false,
       {},
       {"Ctrl+Alt+C|R", "Ctrl+Alt+T|W", "Ctrl+Alt+W|W", "Ctrl+Alt+F|W"},
       {"Ctrl+Alt+C"}},
      {"defaults, keyboard known",
       defaults,
       true,
       {},
       {"Ctrl+Alt+C|R", "Ctrl+Alt+T|R", "Ctrl+Alt+W|R", "Ctrl+Alt+F|R"},
       {"Ctrl+Alt+C", "Ctrl+Alt+T", "Ctrl+Alt+W", "Ctrl+Alt+F"}},
      {"trimmed",
       {" \tCtrl+Alt+C\t ", "\u00a0Ctrl+Alt+T\u3000", "", ""},
       true,
       {},
       {"Ctrl+Alt+C|R", "Ctrl+Alt+T|R", "|-", "|-"},
       {"Ctrl+Alt+C", "Ctrl+Alt+T"}},
      {"duplicate in another case",
       {"Ctrl+Alt+C", "ctrl+alt+c", "", ""},
       true,
       {},
       {"Ctrl+Alt+C|R", "ctrl+alt+c|D", "|-", "|-"},
       {"Ctrl+Alt+C"}},
      {"no duplicate when the first was refused",
       {"Ctrl+Alt+C", "ctrl+alt+c", "", ""},
       true,
       {"Ctrl+Alt+C"},
       {"Ctrl+Alt+C|X", "ctrl+alt+c|R", "|-", "|-"},
       {"Ctrl+Alt+C", "ctrl+alt+c"}},
      {"no duplicate against a withheld action",
       {"Ctrl+Alt+T", "Ctrl+Alt+T", "", ""},
       false,
       {},
       {"Ctrl+Alt+T|R", "Ctrl+Alt+T|W", "|W", "|W"},
       {"Ctrl+Alt+T"}},
      {"unbound device actions", {"", "", "", ""}, false, {}, {"|-", "|W", "|W", "|W"}, {}},
      {"unbound with keyboard", {"", "", "", ""}, true, {}, {"|-", "|-", "|-", "|-"}, {}},
      {"malformed refused",
       {"Ctrl+Alt+", "Ctrl+Shift+KeyK", "Super+Digit1", "F5"},
       true,
       {"Ctrl+Alt+"},
       {"Ctrl+Alt+|X", "Ctrl+Shift+KeyK|R", "Super+Digit1|R", "F5|R"},
       {"Ctrl+Alt+", "Ctrl+Shift+KeyK", "Super+Digit1", "F5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistrar registrar;
    registrar.refused = c.refused;
    auto outcomes = apply_bindings(registrar, c.bindings, c.known);
    ASSERT_EQ(outcomes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(brief(outcomes[i]), c.outcome[i]) << i;
      EXPECT_EQ(outcomes[i].action, i);
    }
    ASSERT_FALSE(registrar.calls.empty());
    // Clearing has to come first, or it would remove the shortcuts just registered.
    EXPECT_EQ(registrar.calls.front(), "unregister_all");
    std::vector<std::string> asked;
    for (std::size_t i = 1; i < registrar.calls.size(); ++i) {
      // Drops the nine characters of "register ", then the action number after the last space:
      // "register Ctrl+Alt+C 0" leaves "Ctrl+Alt+C". A second unregister_all would leave "r_all"
      // and fail the comparison.
      auto call = registrar.calls[i].substr(9);
      asked.push_back(call.substr(0, call.rfind(' ')));
    }
    // Includes refused accelerators but no duplicates, withheld or unbound ones, as those never
    // reach the facility.
    EXPECT_EQ(asked, c.registered);
  }
}

// A failed clearing does not stop the pass; the bindings are still tried.
TEST(HotkeyPass, UnregisterFailureStillRegisters) {
  FakeRegistrar registrar;
  registrar.unregister_fails = true;
  auto outcomes = apply_bindings(registrar, {"Ctrl+Alt+C", "", "", ""}, false);
  EXPECT_TRUE(outcomes[0].registered);
}

TEST(HotkeyPass, StatusRows) {
  HotkeyOutcomeList list;
  // Before the first pass is stored there are no rows at all, rather than four unregistered ones.
  EXPECT_EQ(protocol::json::to_text(status_rows(list)), "[]");
  FakeRegistrar registrar;
  registrar.refused = {"F5"};
  list.store(apply_bindings(registrar, {"Ctrl+Alt+C", "F5", "", "Ctrl+Alt+F"}, true));
  // defaultAccelerator belongs to the action, not the binding, so the row bound to F5 still shows
  // Ctrl+Alt+T. The unbound third action keeps its row, with an empty accelerator and a null
  // error.
  EXPECT_EQ(
      protocol::json::to_text(status_rows(list)),
      "[{\"accelerator\":\"Ctrl+Alt+C\",\"defaultAccelerator\":\"Ctrl+Alt+C\",\"error\":null,\"id\":\"open-plexo\","
      "\"label\":\"Open Scrivanta Plexo\",\"registered\":true,\"withheld\":false},"
      "{\"accelerator\":\"F5\",\"defaultAccelerator\":\"Ctrl+Alt+T\",\"error\":\"This shortcut is already used by "
      "another app or a system shortcut. Choose a different combination.\",\"id\":\"timer.toggle\","
      "\"label\":\"Start/stop timer\",\"registered\":false,\"withheld\":false},"
      "{\"accelerator\":\"\",\"defaultAccelerator\":\"Ctrl+Alt+W\",\"error\":null,\"id\":\"tallyglass.toggle\","
      "\"label\":\"Start/stop tallyglass\",\"registered\":false,\"withheld\":false},"
      "{\"accelerator\":\"Ctrl+Alt+F\",\"defaultAccelerator\":\"Ctrl+Alt+F\",\"error\":null,\"id\":"
      "\"focus.toggleProfile\",\"label\":\"Toggle Focus Profile\",\"registered\":true,\"withheld\":false}]");
}

}  // namespace
}  // namespace scrivanta::plexo_ui::hotkeys
