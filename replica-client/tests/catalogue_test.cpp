// The register catalogue: exact keys, the three patterns and the order in which rules decide.
#include "scrivanta/replica_client/catalogue.hpp"

#include <gtest/gtest.h>

namespace cat = scrivanta::replica_client::catalogue;
using cat::OwnerClass;
using cat::ScopeClass;

namespace {

// Checks catalogue::lookup from two sides: a table of keys that must or must not match, with the
// full entry expected for each, and a list of the exact keys with the scope class they belong to.
// A key without an entry yields nullopt, so near misses in case, length or spacing are tested as
// absent rather than as errors. The last test pins the words for scope and owner classes and the
// bare id check that mirrors the job key rows.
TEST(ReplicaCatalogue, Lookups) {
  struct Row {
    std::string key;
    std::optional<cat::CatalogueEntry> entry;
  };
  // A key matched by pattern returns the pattern text, not the key asked for. So plexo.x and
  // "plexo.any text at all" both compare equal to the one plexo entry below.
  const cat::CatalogueEntry job{"job.<id>", ScopeClass::device, OwnerClass::writable};
  const cat::CatalogueEntry plexo{"plexo.<key>", ScopeClass::user, OwnerClass::writable};
  const cat::CatalogueEntry applied{"applied.<surface>", ScopeClass::device, OwnerClass::server};
  // A ULID text has 26 characters from an alphabet of digits and capitals without I, L, O and U.
  // The job rows break one of these rules at a time: length 25, 27 or 28, lower case, or one
  // excluded letter at the end.
  const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // The suffix rules differ by pattern: plexo takes any text that isn't empty, while applied takes
  // only listed names in lower case. So applied.font_size is absent although font_size alone is a
  // key, and applied.legacy-bridge is absent although the codec has a surface of that name.
  const std::vector<Row> rows = {
      {"font_size", cat::CatalogueEntry{"font_size", ScopeClass::user, OwnerClass::writable}},
      {"Font_size", std::nullopt},
      {"font_size ", std::nullopt},
      {"kbd_backlight_brightness",
       cat::CatalogueEntry{"kbd_backlight_brightness", ScopeClass::user, OwnerClass::writable}},
      {"device_name", cat::CatalogueEntry{"device_name", ScopeClass::device, OwnerClass::writable}},
      {"wifi_networks", cat::CatalogueEntry{"wifi_networks", ScopeClass::device, OwnerClass::writable_device}},
      {"active_layout_index",
       cat::CatalogueEntry{"active_layout_index", ScopeClass::device, OwnerClass::writable_device}},
      {"release_channel", cat::CatalogueEntry{"release_channel", ScopeClass::device, OwnerClass::admin}},
      {"remote_logging", cat::CatalogueEntry{"remote_logging", ScopeClass::device, OwnerClass::admin}},
      {"presence", cat::CatalogueEntry{"presence", ScopeClass::device, OwnerClass::server}},
      {"firmware_version", cat::CatalogueEntry{"firmware_version", ScopeClass::device, OwnerClass::server}},
      {"job." + ulid, job},
      {"job.0123456789ABCDEFGHJKMNPQRSTV", std::nullopt},  // 28 characters
      {"job.0123456789ABCDEFGHJKMNPQRST", std::nullopt},   // 27
      {"job.0123456789ABCDEFGHJKMNPQRS", job},             // 26
      {"job.0123456789ABCDEFGHJKMNPQR", std::nullopt},     // 25
      {"job.01arz3ndektsv4rrffq69g5fav", std::nullopt},
      {"job.01ARZ3NDEKTSV4RRFFQ69G5FAi", std::nullopt},
      {"job.01ARZ3NDEKTSV4RRFFQ69G5FAI", std::nullopt},
      {"job.01ARZ3NDEKTSV4RRFFQ69G5FAL", std::nullopt},
      {"job.01ARZ3NDEKTSV4RRFFQ69G5FAO", std::nullopt},
      {"job.01ARZ3NDEKTSV4RRFFQ69G5FAU", std::nullopt},
      {"job.", std::nullopt},
      {"job", std::nullopt},
      {"plexo.x", plexo},
      {"plexo.any text at all", plexo},
      {"plexo.", std::nullopt},
      {"applied.web", applied},
      {"applied.brackwell", applied},
      {"applied.ostrel", applied},
      {"applied.tolvane", applied},
      {"applied.plexo", applied},
      {"applied.legacy-bridge", std::nullopt},
      {"applied.WEB", std::nullopt},
      {"applied.", std::nullopt},
      {"applied.font_size", std::nullopt},
      {"", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(cat::lookup(row.key), row.entry) << row.key;
}

// The order of this list carries meaning: the first 18 keys, up to kbd_backlight_brightness, have
// user scope and the other 13 have device scope. Owner classes are left to the rows of Lookups.
TEST(ReplicaCatalogue, EveryExactKeyIsFound) {
  const std::vector<std::string> keys = {"font_size",
                                         "cursor_style",
                                         "formatted_rendering",
                                         "macros",
                                         "macro_options",
                                         "languages",
                                         "english_keyboard_layout",
                                         "custom_keymaps",
                                         "dim_timeout",
                                         "idle_timeout",
                                         "idle_timeout_powered",
                                         "console_screens",
                                         "screensavers",
                                         "blank_screensaver",
                                         "require_password_on_resume",
                                         "sync_folder",
                                         "kbd_backlight_enabled",
                                         "kbd_backlight_brightness",
                                         "device_name",
                                         "settings_overrides",
                                         "wifi_networks",
                                         "active_layout_index",
                                         "data_budget_override",
                                         "release_channel",
                                         "can_upgrade",
                                         "remote_logging",
                                         "capabilities",
                                         "presence",
                                         "last_hello_at",
                                         "last_seen_at",
                                         "firmware_version"};
  // Guards the list itself, so that a key dropped by accident doesn't pass unnoticed.
  ASSERT_EQ(keys.size(), 31u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto e = cat::lookup(keys[i]);
    ASSERT_TRUE(e.has_value()) << keys[i];
    EXPECT_EQ(e->key_pattern, keys[i]);
    // Index 17 is the last user key and index 18, device_name, the first device key. A user key
    // added to the first group must move this bound as well as the count above.
    EXPECT_EQ(e->scope_class, i < 18 ? ScopeClass::user : ScopeClass::device) << keys[i];
  }
}

TEST(ReplicaCatalogue, Words) {
  EXPECT_EQ(cat::scope_class_word(ScopeClass::user), "user");
  EXPECT_EQ(cat::scope_class_word(ScopeClass::device), "device");
  EXPECT_EQ(cat::scope_class_word(ScopeClass::account), "account");
  EXPECT_EQ(cat::scope_class_word(ScopeClass::fleet), "fleet");
  EXPECT_EQ(cat::owner_class_word(OwnerClass::admin), "admin");
  EXPECT_EQ(cat::owner_class_word(OwnerClass::server), "server");
  // The id is passed without its "job." prefix. The second text is the first without its final V,
  // 25 characters instead of 26.
  EXPECT_TRUE(cat::is_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_FALSE(cat::is_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FA"));
}

}  // namespace
