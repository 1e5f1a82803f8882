/*
 * Defines how device settings, typing test results and bonds are turned into JSON and back. The
 * first two are plain field tables, while StoredBond has a codec written out by hand because it
 * also carries members it does not know. Reading puts such members into kept, and both output
 * paths emit them again, so a bond read and written back does not lose them. Each json_type
 * function builds its type once, on first use, and returns the same object afterwards.
 */
#include "scrivanta/platform/stores/stored_codecs.hpp"

#include <array>

#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform {

namespace json = protocol::json;
namespace m = protocol::json::messages;

namespace {

// StoredBond's known members in written order.
constexpr std::array<std::string_view, 5> kBondMembers = {"secret_hex", "secret_sealed", "created_at",
                                                          "proven_generation", "stale"};

// Known members are matched by their position in kBondMembers, and that position also selects the
// field in read_member. The object holds no state of its own, so the one static instance can serve
// every call.
class StoredBondType final : public json::Type {
 public:
  std::string expecting() const override { return "struct StoredBond"; }

  json::Status read(json::Source& in, void* out) const override {
    auto& bond = *static_cast<StoredBond*>(out);
    // Starting from a fresh bond drops whatever the caller's object held; members absent from the
    // input keep their StoredBond{} values. After a failure the object may be partly filled.
    bond = StoredBond{};
    class V final : public json::Visitor {
     public:
      explicit V(StoredBond& bond) : bond_(bond) {}
      std::string expecting() const override { return "struct StoredBond"; }
      json::Status visit_map(json::MapAccess& map) override {
        // One flag per known member, all false at the start. For "stale" the search stops at i =
        // 4, so seen[4] is the flag used; an unknown key runs on to i = 5, the array's size, and
        // has no flag.
        std::array<bool, kBondMembers.size()> seen{};
        std::string key;
        for (;;) {
          auto has = SCRIVANTA_TRY(map.next_key(key));
          if (!has) return {};
          std::size_t i = 0;
          while (i < kBondMembers.size() && kBondMembers[i] != key) ++i;
          // A repeated known member is refused before its value is read. With {"secret_hex": "ab",
          // "secret_hex": "cd"} the second key finds seen[0] set and the read ends with an error.
          if (i < kBondMembers.size() && seen[i]) return std::unexpected(m::duplicate_field(kBondMembers[i]));
          auto src = SCRIVANTA_TRY(map.value());
          if (i == kBondMembers.size()) {
            // Kept whole; a later member of the same name replaces an earlier one.
            json::Value value;
            if (auto s = src->read_value(value); !s) return s;
            // With {"x": 1, "x": 2} the kept value ends up as 2. The key may be moved from because
            // the next round of the loop fills it again.
            bond_.kept.insert_or_assign(std::move(key), std::move(value));
            continue;
          }
          seen[i] = true;
          if (auto s = read_member(i, *src); !s) return s;
        }
      }

     private:
      // The case numbers are positions in kBondMembers, and default stands for 4, "stale". A
      // member added to the array needs its own case here, or its value would be read as a boolean
      // into stale.
      json::Status read_member(std::size_t i, json::Source& src) {
        switch (i) {
          case 0: return json::read(src, bond_.secret_hex);
          case 1: return json::read(src, bond_.secret_sealed);
          case 2: return json::read(src, bond_.created_at);
          case 3: return json::read(src, bond_.proven_generation);
          default: return src.read_bool(bond_.stale);
        }
      }
      StoredBond& bond_;
    } visitor(bond);
    // Objects only: a bond given as an array is refused.
    return in.read_map(visitor);
  }

  void write(json::TextWriter& out, const void* in) const override {
    const auto& bond = *static_cast<const StoredBond*>(in);
    out.begin_object();
    // An empty optional is left out altogether and not written as null.
    auto text = [&out](std::string_view key, const std::optional<std::string>& v) {
      if (!v) return;
      out.key(key);
      out.string(*v);
    };
    text("secret_hex", bond.secret_hex);
    text("secret_sealed", bond.secret_sealed);
    text("created_at", bond.created_at);
    if (bond.proven_generation) {
      out.key("proven_generation");
      out.unsigned_integer(*bond.proven_generation);
    }
    // Unlike the optional members, this one is written even when it is false.
    out.key("stale");
    out.boolean(bond.stale);
    // Reading sends only unknown names to kept, so for a bond that came from read these keys
    // cannot repeat one written above.
    for (const auto& [key, value] : bond.kept) {
      out.key(key);
      out.value(value);
    }
    out.end_object();
  }

  // Follows the same rules as write on what is left out, but sets the kept members first and the
  // known ones after them.
  json::Value to_value(const void* in) const override {
    const auto& bond = *static_cast<const StoredBond*>(in);
    json::Object o;
    for (const auto& [key, value] : bond.kept) o.set(key, value);
    if (bond.secret_hex) o.set("secret_hex", *bond.secret_hex);
    if (bond.secret_sealed) o.set("secret_sealed", *bond.secret_sealed);
    if (bond.created_at) o.set("created_at", *bond.created_at);
    if (bond.proven_generation) o.set("proven_generation", *bond.proven_generation);
    o.set("stale", bond.stale);
    return json::Value(std::move(o));
  }
};

}  // namespace

const json::Type& json_type(json::TypeTag<FullDeviceSettings>) {
  // In the array form the first three positions must be present (they may hold null).
  static const json::RecordType type =
      json::record<FullDeviceSettings>("FullDeviceSettings")
          .field("device_id", &FullDeviceSettings::device_id)
          .field("keymap", &FullDeviceSettings::keymap)
          .field("slot_profiles", &FullDeviceSettings::slot_profiles)
          .field("focus_profiles", &FullDeviceSettings::focus_profiles, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<TypingTestResult>) {
  static const json::RecordType type = json::record<TypingTestResult>("TypingTestResult")
                                           .field("finished_at_ms", &TypingTestResult::finished_at_ms)
                                           .field("duration_s", &TypingTestResult::duration_s)
                                           .field("average_wpm", &TypingTestResult::average_wpm)
                                           .field("peak_wpm", &TypingTestResult::peak_wpm)
                                           .field("accuracy_pct", &TypingTestResult::accuracy_pct)
                                           .field("words", &TypingTestResult::words)
                                           .field("misses", &TypingTestResult::misses)
                                           .field("corrections", &TypingTestResult::corrections);
  return type;
}

const json::Type& json_type(json::TypeTag<StoredBond>) {
  static const StoredBondType type;
  return type;
}

}  // namespace scrivanta::platform
