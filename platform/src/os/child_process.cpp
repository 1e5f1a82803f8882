#include "scrivanta/platform/os/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "scrivanta/runtime/try.hpp"

extern char** environ;

namespace scrivanta::platform {
namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

Argv build_argv(const ChildCommand& command) {
  Argv argv;
  argv.storage.reserve(command.args.size() + 1);
  argv.storage.push_back(command.program);
  for (const std::string& a : command.args) argv.storage.push_back(a);
  for (std::string& s : argv.storage) argv.pointers.push_back(s.data());
  argv.pointers.push_back(nullptr);
  return argv;
}

Argv build_env(const ChildCommand& command) {
  Argv env;
  if (!command.environment) return env;
  for (const auto& [name, value] : *command.environment) env.storage.push_back(name + "=" + value);
  for (std::string& s : env.storage) env.pointers.push_back(s.data());
  env.pointers.push_back(nullptr);
  return env;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::expected<pid_t, IoError> spawn(const ChildCommand& command, SpawnActions& actions, SpawnAttributes& attributes) {
  Argv argv = build_argv(command);
  Argv env = build_env(command);
  char** envp = command.environment ? env.pointers.data() : environ;
  pid_t pid = -1;
  const bool search_path = command.program.find('/') == std::string::npos;
  const int rc = search_path ? posix_spawnp(&pid, command.program.c_str(), &actions.actions, &attributes.attributes,
                                            argv.pointers.data(), envp)
                             : posix_spawn(&pid, command.program.c_str(), &actions.actions, &attributes.attributes,
                                           argv.pointers.data(), envp);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return pid;
}

ChildOutcome outcome_from_status(int status) {
  ChildOutcome outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace

std::expected<ChildOutcome, IoError> run_and_capture(const ChildCommand& command) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err_write.get(), 2);
  SpawnAttributes attributes;
  auto pid = SCRIVANTA_TRY(spawn(command, actions, attributes));
  out_write.reset();
  err_write.reset();

  std::string collected[2];
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        collected[i].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  ChildOutcome outcome = outcome_from_status(status);
  outcome.standard_output = std::move(collected[0]);
  outcome.standard_error = std::move(collected[1]);
  return outcome;
}

std::expected<pid_t, IoError> spawn_detached(const ChildCommand& command, ProcessGroup group) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;
  if (group == ProcessGroup::OwnGroup) {
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
  }
  return spawn(command, actions, attributes);
}

}  // namespace scrivanta::platform
