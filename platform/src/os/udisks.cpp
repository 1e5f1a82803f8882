/*
 * Talks to UDisks2 over the system bus by running busctl as a child process. run_busctl is the one
 * place that starts the child; udisks_call builds method calls on top of it, and unmount_and_eject
 * puts those in order. block_object_path and parse_drive_answer convert between device names,
 * busctl's printed answers and the object paths the calls need.
 */
#include "scrivanta/platform/os/udisks.hpp"

#include <thread>

#include <fmt/format.h>

#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/platform/paths.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform::usb_mounts {

namespace {

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::string, EjectError> run_busctl(const std::vector<std::string>& args, const VolumeSources& sources) {
  ChildCommand command = scrub_appimage_env(sources.busctl);
  command.arg("--system");
  for (const auto& a : args) command.arg(a);
  auto run = run_and_capture(command);
  // Two failures are told apart: here busctl gave no result to look at, while below it ran and
  // failed, and its standard error becomes the message.
  if (!run) return std::unexpected(EjectError::failed(fmt::format("busctl: {}", run.error().text)));
  if (!run->success()) return std::unexpected(EjectError::failed(std::string(trim(utf8::lossy(run->standard_error)))));
  return utf8::lossy(run->standard_output);
}

std::expected<std::string, EjectError> udisks_call(std::string_view object_path, std::string_view interface,
                                                   std::string_view method, const VolumeSources& sources) {
  // The options are a dictionary written out for busctl: signature a{sv}, one entry, its key, the
  // variant's type b and the value true. With it, UDisks2 fails the call instead of asking the
  // user for a password.
  return run_busctl({"call", "org.freedesktop.UDisks2", std::string(object_path), std::string(interface),
                     std::string(method), "a{sv}", "1", "auth.no_user_interaction", "b", "true"},
                    sources);
}

std::string block_object_path(std::string_view name) {
  std::string path = "/org/freedesktop/UDisks2/block_devices/";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      path += static_cast<char>(c);
    else
      path += fmt::format("_{:02x}", c);
  }
  return path;
}

std::optional<std::string> parse_drive_answer(std::string_view answer) {
  answer = trim(answer);
  // busctl prints the type before the value, as in: o "/org/freedesktop/UDisks2/drives/X". A block
  // device with no drive answers with the path "/", which the prefix check below turns into an
  // empty result.
  if (!answer.starts_with("o ")) return std::nullopt;
  answer = trim(answer.substr(2));
  // The size check keeps a lone quote from serving as both the opening and the closing one.
  if (answer.size() < 2 || answer.front() != '"' || answer.back() != '"') return std::nullopt;
  std::string_view inner = answer.substr(1, answer.size() - 2);
  if (inner.size() < 32 || !inner.starts_with("/org/freedesktop/UDisks2/drives/")) return std::nullopt;
  for (char c : inner)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return std::nullopt;
  return std::string(inner);
}

std::expected<void, EjectError> unmount_and_eject(std::string_view block_path, std::string_view drive_path,
                                                  const VolumeSources& sources) {
  if (auto un = udisks_call(block_path, "org.freedesktop.UDisks2.Filesystem", "Unmount", sources); !un) {
    // Lowered only for the search; the caller gets the message with its case unchanged.
    std::string lower = un.error().text;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("dissent") != std::string::npos || lower.find("busy") != std::string::npos ||
        lower.find("in use") != std::string::npos)
      return std::unexpected(EjectError::in_use(un.error().text));
    return std::unexpected(EjectError::failed(un.error().text));
  }
  std::expected<std::string, EjectError> ej;
  // At most three tries with a pause before the second and third, so the longest wait is two
  // pauses plus the calls themselves. The volume is already unmounted at this point.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(sources.eject_retry_pause);
    ej = udisks_call(drive_path, "org.freedesktop.UDisks2.Drive", "Eject", sources);
    if (ej) return {};
  }
  // Eject failed for good, so the volume is mounted again rather than left unreachable. The result
  // is an error either way, and its text says whether mounting worked.
  auto mount = udisks_call(block_path, "org.freedesktop.UDisks2.Filesystem", "Mount", sources);
  if (mount)
    return std::unexpected(
        EjectError::failed(fmt::format("media eject: {}; the volume is mounted back", ej.error().display())));
  return std::unexpected(EjectError::failed(
      fmt::format("media eject: {}; mounting the volume back: {}", ej.error().display(), mount.error().display())));
}

}  // namespace scrivanta::platform::usb_mounts
