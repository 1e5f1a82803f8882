#include "scrivanta/testing/udisks_mock.hpp"

#include <fstream>
#include <sstream>

namespace scrivanta::testing {

namespace {

// The method bodies are Python text that the mock runs at call time, so an error setting becomes a
// raise statement and an empty one falls back to the normal body. Blocks that share a drive get
// one Drive object between them, and a drive of '/' gets none. Eject counts down its failures:
// with eject_failures 2 the counter reads 2, 1, 0, so two calls raise and the third passes.
constexpr const char* kTemplate = R"PY(
'''UDisks2 stand-in for tests: block devices, their drives, unmount, mount and eject.'''
import dbus
from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True


def failing(message, name):
    if not message:
        return ''
    return 'raise dbus.exceptions.DBusException(%r, name=%r)' % (message, name)


def load(mock, parameters):
    unmount = failing(parameters.get('unmount_error', ''), parameters.get('unmount_error_name', ''))
    mount = failing(parameters.get('mount_error', ''), 'org.freedesktop.UDisks2.Error.Failed')
    eject = ("n = getattr(self, 'eject_failures_left', %d)\n"
             "self.eject_failures_left = n - 1\n"
             "if n > 0:\n"
             "    raise dbus.exceptions.DBusException('the drive did not let go of its media', "
             "name='org.freedesktop.UDisks2.Error.Failed')\n") % int(parameters.get('eject_failures', 0))
    drives = set()
    for name, drive in parameters.get('blocks', {}).items():
        path = '/org/freedesktop/UDisks2/block_devices/' + name
        mock.AddObject(path, 'org.freedesktop.UDisks2.Block', {'Drive': dbus.ObjectPath(drive)}, [])
        mockobject.objects[path].AddMethods('org.freedesktop.UDisks2.Filesystem', [
            ('Unmount', 'a{sv}', '', unmount or 'pass'),
            ('Mount', 'a{sv}', 's', mount or "ret = '/media/remounted'"),
        ])
        if drive != '/' and drive not in drives:
            drives.add(drive)
            mock.AddObject(drive, 'org.freedesktop.UDisks2.Drive', {'Ejectable': True},
                           [('Eject', 'a{sv}', '', eject)])
)PY";

// Escapes quotes and backslashes only, so the text must hold no control characters. The input a"b
// becomes "a\"b" with its outer quotes.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::unique_ptr<UdisksMock> UdisksMock::start(const std::filesystem::path& folder, const UdisksMockSetup& setup,
                                              std::string* why) {
  auto m = std::make_unique<UdisksMock>();
  // The bus has to be up first because the mock is started on it. If either start fails the result
  // is null.
  m->bus_ = PrivateBus::start(folder, why);
  if (!m->bus_) return nullptr;
  auto tpl = folder / "udisks2_stand_in.py";
  // The temporary stream closes at the end of this statement, so the template is flushed to disk
  // before the mock is started with it.
  std::ofstream(tpl) << kTemplate;
  std::string params = "{\"blocks\": {";
  bool first = true;
  for (const auto& [name, drive] : setup.blocks) {
    // The comma goes before each entry but the first, so an empty setup still gives a valid {}.
    if (!first) params += ", ";
    first = false;
    params += json_text(name) + ": " + json_text(drive);
  }
  params += "}, \"unmount_error\": " + json_text(setup.unmount_error) +
            ", \"unmount_error_name\": " + json_text(setup.unmount_error_name) +
            ", \"eject_failures\": " + std::to_string(setup.eject_failures) +
            ", \"mount_error\": " + json_text(setup.mount_error) + "}";
  m->log_ = folder / "udisks-calls.log";
  m->mock_ = DbusMock::start(*m->bus_, tpl, params, "org.freedesktop.UDisks2", m->log_, why);
  if (!m->mock_) return nullptr;
  return m;
}

std::vector<std::string> UdisksMock::call_lines() const {
  std::vector<std::string> lines;
  // A log that cannot be opened gives an empty list, the same as no calls.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> UdisksMock::calls() const {
  std::vector<std::string> names;
  for (const auto& line : call_lines()) {
    // "<timestamp> <Method> <arguments>"
    std::istringstream words(line);
    std::string stamp, method, next;
    words >> stamp >> method >> next;
    // A failing Eject leaves two lines, the call and then one whose third word is "raised:".
    // Skipping the second counts the attempt once, so failed calls are listed too.
    if (next == "raised:") continue;  // the failure of the call logged just before
    if (method == "Unmount" || method == "Mount" || method == "Eject") names.push_back(method);
  }
  return names;
}

}  // namespace scrivanta::testing
