#pragma once
// Telemetry for the offline-update tests that keeps what it was given: the usage events with
// their properties, and the anomaly reports as "reason: detail".

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scrivanta/ipc_server/offline_update/hub.hpp"

namespace scrivanta::ipc_server::offline_update::test {

class RecordingTelemetry final : public OfflineTelemetry {
 public:
  void usage_event(const std::string& event, const std::map<std::string, std::string>& props) const override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, props);
  }
  void report(const std::string& reason, const std::string& detail) const override {
    std::lock_guard lock(mutex_);
    anomalies_.push_back(reason + ": " + detail);
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> recorded() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> reported() const {
    std::lock_guard lock(mutex_);
    return anomalies_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::map<std::string, std::string>>> events_;
  mutable std::vector<std::string> anomalies_;
};

}  // namespace scrivanta::ipc_server::offline_update::test
