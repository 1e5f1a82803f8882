#include "drafting_requests.hpp"

namespace scrivanta::ipc_server::devices {

namespace {

template <class T>
json::RecordType device_id_record(std::string_view name) {
  return json::record<T>(name).field("device_id", &T::device_id);
}

}  // namespace

const json::Type& json_type(json::TypeTag<DeviceStateRequest>) {
  static const json::RecordType type = device_id_record<DeviceStateRequest>("DeviceStateRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceStatsRequest>) {
  static const json::RecordType type = device_id_record<DeviceStatsRequest>("DeviceStatsRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceIdentityRequest>) {
  static const json::RecordType type = device_id_record<DeviceIdentityRequest>("DeviceIdentityRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceConfigGetRequest>) {
  static const json::RecordType type = device_id_record<DeviceConfigGetRequest>("DeviceConfigGetRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceConfigSetRequest>) {
  using R = DeviceConfigSetRequest;
  static const json::RecordType type = json::record<R>("DeviceConfigSetRequest")
                                           .field("device_id", &R::device_id)
                                           .field("field", &R::field)
                                           .field("value", &R::value);
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceForgetRequest>) {
  static const json::RecordType type = device_id_record<DeviceForgetRequest>("DeviceForgetRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<DevicePairRequest>) {
  static const json::RecordType type = device_id_record<DevicePairRequest>("DevicePairRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceBondForgetRequest>) {
  static const json::RecordType type = device_id_record<DeviceBondForgetRequest>("DeviceBondForgetRequest");
  return type;
}

const json::Type& json_type(json::TypeTag<HostAccountSetRequest>) {
  static const json::RecordType type =
      json::record<HostAccountSetRequest>("HostAccountSetRequest").field("email", &HostAccountSetRequest::email);
  return type;
}

const json::Type& json_type(json::TypeTag<AccountMatchRequest>) {
  using R = AccountMatchRequest;
  static const json::RecordType type =
      json::record<R>("AccountMatchRequest").field("device_id", &R::device_id).field("email", &R::email);
  return type;
}

}  // namespace scrivanta::ipc_server::devices
