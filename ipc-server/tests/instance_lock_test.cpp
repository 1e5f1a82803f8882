// The single-instance lock and what the Unix-socket listener finds at its path.
#include "scrivanta/ipc_server/instance_lock.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/io_context.hpp>

#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::transport {
namespace {

namespace fs = std::filesystem;

using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

TEST(InstanceLock, IsExclusiveAndReportsTheRunningInstance) {
  scrivanta::testing::TempDir dir;
  const fs::path socket = dir.path() / "plexo.sock";
  // No instance has taken the lock yet, so the probe must answer false here; the same call turns
  // true once `first` holds it.
  EXPECT_FALSE(instance_lock_held(socket));
  auto first = InstanceLock::acquire(instance_lock_path(socket));
  ASSERT_TRUE(first) << first.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(instance_lock_path(socket).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(instance_lock_held(socket));
  // Both attempts run in one process while `first` is still alive, so the lock has to conflict
  // between two holders inside a process as well as between processes.
  auto second = InstanceLock::acquire(instance_lock_path(socket));
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_address_in_use(second.error()));
  EXPECT_EQ(second.error().text, "another scrivanta-plexod is already listening on the UDS socket");
  // Assigning an error destroys the InstanceLock held in `first`, and that destruction is what
  // releases the lock.
  first = std::unexpected(platform::IoError{});  // let go
  EXPECT_FALSE(instance_lock_held(socket));
  EXPECT_TRUE(InstanceLock::acquire(instance_lock_path(socket)));
}

// Somebody who could write into the folder plants a link or a special file as the lock: the
// service must neither create nor lock a file where the link points.
TEST(InstanceLock, NeverFollowsALinkAndTakesOnlyARegularFile) {
  scrivanta::testing::TempDir dir;
  const fs::path socket = dir.path() / "plexo.sock";
  const fs::path lock = instance_lock_path(socket);
  const fs::path elsewhere = dir.path() / "chosen-by-someone-else";
  // `plant` is a plain function pointer, so the lambdas can't capture anything and get both paths
  // as arguments.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& elsewhere);
    const char* why;
  };
  const Case cases[] = {
      {"link to a missing file", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e, l); },
       "is a symbolic link, which the lock file never follows"},
      {"link to an existing file",
       [](const fs::path& l, const fs::path& e) {
         write_file(e, "keep");
         fs::create_symlink(e, l);
       },
       "is a symbolic link, which the lock file never follows"},
      {"named pipe", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       "is not a regular file, as a lock file must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove deletes a link itself, not its target, and accepts a missing path, so each case
    // starts with both names free.
    fs::remove(lock);
    fs::remove(elsewhere);
    c.plant(lock, elsewhere);
    // True only for the link to an existing file; for the dangling link and the pipe it is false,
    // and the check after acquire then proves that no file was created.
    const bool existed = fs::exists(elsewhere);
    auto taken = InstanceLock::acquire(lock);
    ASSERT_FALSE(taken);
    // A refused lock file must not look like a running instance, which is the error the previous
    // test expects.
    EXPECT_FALSE(is_address_in_use(taken.error()));
    EXPECT_EQ(taken.error().text, lock.string() + ": " + c.why);
    EXPECT_EQ(fs::exists(elsewhere), existed) << "a file was made where the link points";
    if (existed) {
      EXPECT_EQ(file_text(elsewhere), "keep");
    }
    // A planted object must not count as a held lock either.
    EXPECT_FALSE(instance_lock_held(socket));
  }
}

// A socket left by an earlier run is replaced; a folder or any other file at the socket path
// stops the listener and is left as it is.
TEST(UnixSocketListener, ReplacesOnlyAStaleSocket) {
  scrivanta::testing::TempDir dir;
  boost::asio::io_context io;
  const fs::path path = dir.path() / "run" / "plexo.sock";
  // Only the parent is created, because bind makes the socket file itself and fails if the name is
  // taken.
  fs::create_directories(path.parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last byte zero from the initialiser,
    // so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays, as after a crash
  }
  ASSERT_TRUE(fs::is_socket(path));
  {
    auto bound = bind_uds_listener(io.get_executor(), path);
    ASSERT_TRUE(bound) << bound.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // `bound` went out of scope with the block above. The remove works whether or not a socket file
  // is still there.
  fs::remove(path);

  struct Case {
    const char* name;
    void (*plant)(const fs::path&);
    // A std::string, since each expected message is built from the temporary path at run time.
    std::string text;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       path.string() + " is a folder, where Plexo’s socket goes"},
      {"plain file", [](const fs::path& p) { write_file(p, "mine"); },
       path.string() + " is not a socket, where Plexo’s socket goes; it is left as it is"},
      {"symbolic link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "target", p); },
       path.string() + " is not a socket, where Plexo’s socket goes; it is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted, a folder included; a symbolic link is removed without
    // touching its target.
    fs::remove_all(path);
    c.plant(path);
    auto bound = bind_uds_listener(io.get_executor(), path);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, platform::IoErrorKind::AlreadyExists);
    EXPECT_EQ(bound.error().text, c.text);
    // symlink_status looks at the link itself. Its target is never created, so a plain
    // fs::exists(path) would follow the link and report false.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "what was there is left";
  }
  // Relies on the symbolic link being the last case: the loop cleans up before planting, not
  // after, so that link is still in place.
  EXPECT_EQ(fs::read_symlink(path), path.parent_path() / "target");
  fs::remove(path);
  // The loop checks only that something remains at the path; this repeats the plain file case to
  // check that its content survives too.
  write_file(path, "mine");
  EXPECT_FALSE(bind_uds_listener(io.get_executor(), path));
  EXPECT_EQ(file_text(path), "mine");
}

}  // namespace
}  // namespace scrivanta::ipc_server::transport
