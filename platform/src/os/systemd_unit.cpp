/*
 * Produces the text of a systemd user unit that starts the daemon. exec_target decides whether the
 * command should name the running executable or the AppImage it came from, and render_unit turns
 * that choice into an ExecStart line and matching settings. Paths pass through quote_exec_argument
 * on the way. The unit is only returned as text; nothing is written or started here.
 */
#include "scrivanta/platform/os/systemd_unit.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include "scrivanta/platform/paths.hpp"
#include "stores/file_names.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {

ExecTarget exec_target(const std::filesystem::path& executable, const AppImageVariables& variables) {
  const auto& appimage = variables.appimage;
  const auto& appdir = variables.appdir;
  if (appimage && appdir && !appimage->empty() && (*appimage)[0] == '/') {
    struct stat st {};
    // The variables alone don't decide: they may be inherited from another AppImage that launched
    // this process. The executable must also lie inside the named directory, or the plain target
    // is used.
    if (::stat(appimage->c_str(), &st) == 0 && S_ISREG(st.st_mode) && path_is_inside(executable.native(), *appdir)) {
      bool extracted = false;
      if (auto named = detail::split_file_name(*appdir)) {
        // Tells an unpacked image from a mounted one by the directory's own name, not its full
        // path.
        extracted = utf8::lossy(named->name).starts_with("appimage_extracted_");
      }
      return AppImageTarget{*appimage, extracted};
    }
  }
  return PlainTarget{executable};
}

std::string quote_exec_argument(std::string_view path) {
  std::string out = "\"";
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '"') {
      out += "\\\"";
    } else if (byte == '%') {
      // systemd expands % specifiers in ExecStart, and a doubled one stands for a literal percent
      // sign.
      out += "%%";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += ch;
    } else {
      // Control bytes and non-ASCII bytes are escaped one by one, so "é" in UTF-8 becomes \xc3\xa9
      // and a newline \x0a, which can't break the line.
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  out += '"';
  return out;
}

std::string render_unit(const ExecTarget& target) {
  std::string command;
  std::string extra;
  if (const auto* plain = std::get_if<PlainTarget>(&target)) {
    command = quote_exec_argument(plain->executable.native());
  } else {
    const auto& image = std::get<AppImageTarget>(target);
    command = quote_exec_argument(image.appimage.native()) + " " + std::string(kAppImageRunArgument);
    // An unpacked image gets the variable set so the next start unpacks as well. Otherwise it is
    // removed from the environment, and KillMode=mixed sends SIGTERM to the main process only,
    // with SIGKILL for whatever is left in the group afterwards.
    extra = image.extract_and_run ? "Environment=APPIMAGE_EXTRACT_AND_RUN=1\n"
                                  : "KillMode=mixed\nUnsetEnvironment=APPIMAGE_EXTRACT_AND_RUN\n";
  }
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=Scrivanta Plexo daemon (user-level)\n";
  unit += fmt::format("Documentation={}\n", kUnitDocumentation);
  unit += "After=default.target\n";
  // With RestartSec=2, a daemon that dies right after starting uses up its five starts in about
  // ten seconds, and systemd then stops restarting it.
  unit += "StartLimitIntervalSec=60\n";
  unit += "StartLimitBurst=5\n";
  unit += "\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + command + "\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=2\n";
  // systemd waits this long after SIGTERM before it kills the service.
  unit += "TimeoutStopSec=15min\n";
  unit += "KillSignal=SIGTERM\n";
  unit += extra;
  unit += "\n";
  unit += "[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

}  // namespace scrivanta::platform
