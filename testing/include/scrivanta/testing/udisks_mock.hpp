#pragma once
// A UDisks2 stand-in on a private system bus: block devices with their Drive property, the
// Filesystem Unmount/Mount and Drive Eject methods, configurable failures, and the calls made.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scrivanta/testing/dbusmock.hpp"

namespace scrivanta::testing {

struct UdisksMockSetup {
  std::map<std::string, std::string> blocks;  // block object name ("sdb1") -> drive object path
  std::string unmount_error;                  // non-empty: Unmount fails with this message
  std::string unmount_error_name = "org.freedesktop.UDisks2.Error.Failed";
  int eject_failures = 0;   // the first N Eject calls fail
  std::string mount_error;  // non-empty: Mount fails with this message
};

class UdisksMock {
 public:
  // Starts a private bus and the mock in `folder`; nullptr (with `why`) when either fails.
  static std::unique_ptr<UdisksMock> start(const std::filesystem::path& folder, const UdisksMockSetup& setup,
                                           std::string* why = nullptr);

  const std::string& bus_address() const { return bus_->address(); }
  // Method names called on the mock, in order ("Unmount", "Eject", "Mount").
  std::vector<std::string> calls() const;
  // Every call's log line as dbusmock wrote it (method name and arguments).
  std::vector<std::string> call_lines() const;

 private:
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DbusMock> mock_;
  std::filesystem::path log_;
};

}  // namespace scrivanta::testing
