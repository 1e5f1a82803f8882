#include "scrivanta/testing/usb_service_session.hpp"

#include <cstdlib>
#include <stdexcept>

namespace scrivanta::testing {

namespace json = protocol::json;

UsbServiceSession::UsbServiceSession(std::string instance, ServiceFolders folders)
    : home(std::move(instance), folders) {
  // The testbed made above named its folder in this program's environment.
  for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR"}) {
    const char* value = std::getenv(name);
    if (value)
      home.set(name, value);
    else
      missing_ += std::string(missing_.empty() ? "" : ", ") + name;
  }
}

UsbServiceSession::~UsbServiceSession() {
  service_.reset();
  plugged_.clear();
}

::testing::AssertionResult UsbServiceSession::start(const std::vector<std::string>& args) {
  if (!missing_.empty()) return ::testing::AssertionFailure() << "not under umockdev: no " << missing_;
  if (service_) return ::testing::AssertionFailure() << "the service was started already";
  service_ = std::make_unique<ServiceProcess>(home, args);
  if (!service_->wait_until_up()) return ::testing::AssertionFailure() << service_->err();
  return ::testing::AssertionSuccess();
}

ServiceProcess& UsbServiceSession::service() {
  if (!service_) throw std::logic_error("UsbServiceSession::service: not started");
  return *service_;
}

ServedUsbDevice UsbServiceSession::plug(const UsbDeviceSpec& spec, UmockdevSimKeyboard::FrameHandler handler,
                                        Announce announce) {
  plugged_.push_back(plug_served(bed, spec, std::move(handler), announce));
  return plugged_.back();
}

std::string listed_device_id(RpcClient& client, std::string_view serial) {
  const json::Value listed = client.call("devices.list");
  const json::Array* devices = listed["result"]["devices"].as_array();
  if (!devices) return {};
  for (const json::Value& d : *devices) {
    const auto* found = d["serial"].as_string();
    const auto* id = d["device_id"].as_string();
    if (found && id && *found == serial) return *id;
  }
  return {};
}

}  // namespace scrivanta::testing
