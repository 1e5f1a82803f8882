#include "scrivanta/platform/os/dbus_library.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scrivanta/platform/os/dbus_message.hpp"

namespace scrivanta::platform {
namespace {

// Every name of the table is looked up by its text: one that the installed library does not
// export fails here rather than on a user's first bus call.
TEST(DbusLibrary, InstalledLibraryHasEveryFunctionOfTheTable) {
  auto library = load_dbus_library(kDbusSoname);
  ASSERT_TRUE(library) << library.error();
  DBusError error;
  library->error_init(&error);
  EXPECT_FALSE(library->error_is_set(&error));
  library->error_free(&error);
}

TEST(DbusLibrary, FailureNamesTheLibraryAndWhatWasMissing) {
  struct Case {
    const char* soname;
    std::string starts_with;
  };
  const Case cases[] = {
      // Not installed: the loader's own reason follows.
      {"libdbus-1-absent.so.3", "libdbus could not be loaded (libdbus-1-absent.so.3): libdbus-1-absent.so.3: "},
      // Some other library: the first function of the table it lacks.
      {"libc.so.6", "libdbus could not be loaded (libc.so.6): dbus_threads_init_default not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    auto library = load_dbus_library(c.soname);
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().substr(0, c.starts_with.size()), c.starts_with) << library.error();
  }
}

// A message may be built before any connection is opened; building it loads the library.
TEST(DbusLibrary, MessageBuiltWithoutAConnectionReadsBack) {
  DbusMessage message = DbusMessage::method_call("org.example.Peer", "/org/example", "org.example.Iface", "Call");
  ASSERT_NE(message.raw(), nullptr);
  ASSERT_TRUE(message.writer().string("text").uint32(7).bytes(std::vector<std::uint8_t>{1, 2}).finish());
  EXPECT_EQ(message.signature(), "suay");
  DbusReader reader = message.reader();
  EXPECT_EQ(reader.read_string(), "text");
  EXPECT_EQ(reader.read_uint32(), 7u);
  EXPECT_EQ(reader.read_bytes(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(reader.at_end());
  auto process = dbus_library();
  ASSERT_TRUE(process) << process.error();
  EXPECT_EQ(*process, *dbus_library());
}

}  // namespace
}  // namespace scrivanta::platform
