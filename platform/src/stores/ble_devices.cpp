/*
 * Defines how the remembered and forgotten Bluetooth devices are laid out as JSON and reads that
 * file from disk. The json_type functions describe each type to the JSON library, with a
 * hand-written type for sets of serials. read_registry_text builds on them and sorts the result
 * into missing, unreadable, malformed or parsed, so that its caller can react to each differently.
 */
#include "scrivanta/platform/stores/ble_devices.hpp"

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::ble_devices {

namespace json = protocol::json;

namespace {

// A set of texts: read from an array (repeats collapse), written as an array in ascending order.
class TextSetType final : public json::Type {
 public:
  std::string expecting() const override { return "a sequence"; }
  json::Status read(json::Source& in, void* out) const override {
    auto& set = *static_cast<SerialSet*>(out);
    // The target may already hold entries, so it is emptied first; the result is what the array
    // lists and not a merge. A read that fails part way leaves the items inserted so far.
    set.clear();
    class V final : public json::Visitor {
     public:
      explicit V(SerialSet& set) : set_(set) {}
      std::string expecting() const override { return "a sequence"; }
      json::Status visit_seq(json::SeqAccess& seq) override {
        for (;;) {
          auto next = SCRIVANTA_TRY(seq.next());
          // A null element marks the end of the array, which is the successful way out of the
          // loop.
          if (next == nullptr) return {};
          std::string item;
          if (auto s = next->read_string(item, "a string"); !s) return s;
          // A repeated serial is not an error: ["B2", "A1", "B2"] is read as two entries and
          // written back as ["A1", "B2"].
          set_.insert(std::move(item));
        }
      }

     private:
      SerialSet& set_;
    } visitor(set);
    return in.read_seq(visitor);
  }
  void write(json::TextWriter& out, const void* in) const override {
    out.begin_array();
    for (const auto& item : *static_cast<const SerialSet*>(in)) out.string(item);
    out.end_array();
  }
  json::Value to_value(const void* in) const override {
    json::Array items;
    for (const auto& item : *static_cast<const SerialSet*>(in)) items.emplace_back(item);
    return json::Value(std::move(items));
  }
  bool is_empty(const void* in) const override { return static_cast<const SerialSet*>(in)->empty(); }
};

}  // namespace

const json::Type& json_type(json::TypeTag<SerialSet>) {
  // The caller gets a reference, so the type object has to be static to outlive the call.
  static const TextSetType type;
  return type;
}

const json::Type& json_type(json::TypeTag<RememberedBleDevice>) {
  static const json::RecordType type =
      json::record<RememberedBleDevice>("RememberedBleDevice")
          .field("peripheral_ids", &RememberedBleDevice::peripheral_ids, json::defaulted)
          .field("last_seen", &RememberedBleDevice::last_seen,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent});
  return type;
}

const json::Type& json_type(json::TypeTag<BleDevicesDoc>) {
  static const json::RecordType type = json::record<BleDevicesDoc>("BleDevicesDoc")
                                           .field("schema_version", &BleDevicesDoc::schema_version)
                                           .field("remembered", &BleDevicesDoc::remembered, json::defaulted)
                                           .field("forgotten", &BleDevicesDoc::forgotten, json::defaulted)
                                           .field("peripheral_cache", &BleDevicesDoc::peripheral_cache, json::defaulted)
                                           .field("quarantine", &BleDevicesDoc::quarantine, json::defaulted);
  return type;
}

std::expected<BleDevicesDoc, json::Error> BleDevicesDoc::read_json_text(std::string_view text) {
  return json::from_text<BleDevicesDoc>(text);
}

std::expected<std::string, json::Error> BleDevicesDoc::write_pretty_json() const {
  return json::to_text(*this, json::TextWriter::Style::pretty);
}

// Takes no lock itself. A caller that means to replace the file on the strength of the result has
// to hold the sibling lock and read again.
RegistryRead read_registry_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // A missing file is kept apart from other I/O errors because it is the normal first start,
    // while the others say nothing about what the file contains.
    if (bytes.error().kind == IoErrorKind::NotFound) return RegistryMissing{};
    return bytes.error();
  }
  auto doc = BleDevicesDoc::read_json_text(*bytes);
  // Carries the parse error along, since its text is handed on when the file is set aside.
  if (!doc) return RegistryMalformed{std::move(doc.error())};
  return std::move(*doc);
}

}  // namespace scrivanta::platform::ble_devices
