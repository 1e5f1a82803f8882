// The keyboard methods: keymap limits and key LEDs through the keyboard-class surface; power,
// drum motor, drum colours and lighting, storage and radio status through the Korrin family
// surface. Each reads its params, takes the device's preferred session, asks one surface
// operation and answers what the device reported. How a method answers a device id that is not
// registered differs by method and is spelled out at each.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "keyboard_params.hpp"
#include "scrivanta/api/device_params.hpp"
#include "scrivanta/api/device_state.hpp"
#include "scrivanta/api/drum.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::devices {

namespace {

namespace asio = boost::asio;
namespace dd = device_driver;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using Manager = std::shared_ptr<dd::DeviceManager>;
using Awaitable = asio::awaitable<HandlerResult>;

// ---- The frame's answers ----

using dispatcher::no_such_device;

// The drum motor's methods answer an unknown id as a fault of the call, not of its params.
protocol::JsonRpcError motor_not_registered(std::string_view method, std::string_view device_id) {
  // The id is text the client sent, so it goes through protocol::echoed before it is put into the
  // message, which reads method, then "device", the id and "not registered". The other methods
  // that refuse an unknown id use no_such_device instead.
  return dispatcher::rpc_error(dispatcher::kInternalError,
                               fmt::format("{}: device {} not registered", method, protocol::echoed(device_id)));
}

// A reference to the dispatcher's function under a short name. Callers pass the method, the id
// from the request and the device's error, and wrap the result in std::unexpected themselves.
constexpr auto& failed = dispatcher::device_operation_failed;

// The methods here pass false just for a device that is not registered. A registered device that
// refuses or fails is answered as an RPC error, so a client must not expect to see such a failure
// as {"success": false}.
json::Value success(bool done) { return json::Value::object({{"success", done}}); }

// ---- Surfaces ----

// The session's family surface as the manager finds it, so a session without one is told so in
// the family's name.
dd::OpResult<std::shared_ptr<dd::FamilySurface>> family_of(const Manager& manager, dd::DeviceSession& session) {
  // The result owns the surface through a shared_ptr. Callers hold it in a local for the whole
  // call, which keeps the surface alive while its operation is suspended.
  return manager->family_surface_of(session);
}

// ---- Results ----

json::Value usb_pd_to_value(const dd::UsbPdStatus& s) {
  // The figures are passed on without rescaling and the unit is part of the key: a vbus_mv of 5000
  // means 5 V.
  return json::Value::object({{"contract_exists", s.contract_exists},
                              {"connected", s.connected},
                              {"vbus_mv", s.vbus_mv},
                              {"pdo_voltage_mv", s.pdo_voltage_mv},
                              {"pdo_max_current_ma", s.pdo_max_current_ma},
                              {"operating_current_ma", s.operating_current_ma}});
}

// Shared by the get and the set method, so both answer in one shape. The id is the one from the
// request.
json::Value power_config_to_value(std::string_view device_id, const dd::PowerConfig& config) {
  // The braces fill api::PowerConfig by position: the dim time comes first, then the sleep time.
  return api::power_config_result_to_value(device_id, api::PowerConfig{config.dim_secs, config.sleep_secs});
}

// The driver and the API each have a DrumHsv type of their own. The three parts are carried over
// by position with no change of scale.
api::DrumHsv api_hsv(const dd::DrumHsv& c) { return api::DrumHsv{c.h, c.s, c.v}; }

// The colour set under the id of the request, whatever id the device put beside it.
json::Value drum_colors_to_value(std::string device_id, const dd::DrumColors& colors) {
  // The colours are filled in by position and all come from api_hsv, so they have one type. Two
  // swapped entries would still compile and would show one state's colour under another's name;
  // keep this order in step with the fields of DrumColorsResult.
  api::DrumColorsResult result{std::move(device_id),      api_hsv(colors.pomodoro_work), api_hsv(colors.pomodoro_break),
                               api_hsv(colors.countdown), api_hsv(colors.countup),       api_hsv(colors.tallyglass)};
  return result.to_value();
}

// Nothing is worked out here: the flags, the stall counts and the pending ticks go out as the
// motor reported them, under the names the driver's record uses.
json::Value motor_health_to_value(const dd::MotorHealth& h) {
  return json::Value::object({{"timer_displaying", h.timer_displaying},
                              {"timer_adopted", h.timer_adopted},
                              {"timer_stalls", h.timer_stalls},
                              {"tallyglass_stalls", h.tallyglass_stalls},
                              {"deep_idle", h.deep_idle},
                              {"timer_moving", h.timer_moving},
                              {"tallyglass_moving", h.tallyglass_moving},
                              {"tallyglass_pending_ticks", h.tallyglass_pending_ticks}});
}

std::string_view display_status_name(dd::DrumDisplayStatus status) {
  // There is no default label, so a compiler with switch warnings turned on points here when an
  // enumerator is added. The strings are what clients see, and they are not always spelled like
  // the enumerator: not_adopted goes out as "not-adopted".
  switch (status) {
    case dd::DrumDisplayStatus::ok: return "ok";
    case dd::DrumDisplayStatus::not_adopted: return "not-adopted";
    case dd::DrumDisplayStatus::stalled: return "stalled";
  }
  return "ok";
}

// The erase counts go out together with the uptime from the same report, so a client can set them
// against each other without a second call.
json::Value storage_stats_to_value(const dd::StorageStats& s) {
  return json::Value::object({{"device_storage_erases", s.device_storage_erases},
                              {"bootloader_state_erases", s.bootloader_state_erases},
                              {"uptime_seconds", s.uptime_seconds}});
}

// Modes the device did not report, or reports in a way this service does not know, are null.
json::Value advertising_to_value(const std::optional<std::uint8_t>& mode) {
  if (!mode) return json::Value();
  // For example 1 gives "fast" and 3 gives null. An unknown mode is no error, so the rest of the
  // radio report still reaches the client.
  switch (*mode) {
    case 0: return json::Value("off");
    case 1: return json::Value("fast");
    case 2: return json::Value("slow");
    default: return json::Value();
  }
}

// Other has no counterpart in the API's enum, so it becomes an empty optional instead of being
// passed off as one of the two known types.
std::optional<api::BleAddressType> address_type_of(dd::AddressType type) {
  switch (type) {
    case dd::AddressType::Public: return api::BleAddressType::public_address;
    case dd::AddressType::RandomStatic: return api::BleAddressType::random_static;
    case dd::AddressType::Other: break;
  }
  return std::nullopt;
}

json::Value radio_status_to_value(const dd::RadioStatusReport& report) {
  // Starts as an empty array, so a report without slots answers [] and not null.
  json::Value slots = json::Value::array({});
  // The slots keep the order of the report, so a position in the answer is the same position in
  // the report. A slot without a signal reading gets null for rssi_dbm, which keeps it apart from
  // a real reading of 0 dBm.
  for (const auto& slot : report.slots) {
    slots.push_back(json::Value::object(
        {{"connected", slot.connected}, {"rssi_dbm", slot.rssi_dbm ? json::Value(*slot.rssi_dbm) : json::Value()}}));
  }
  json::Value out = json::Value::empty_object();
  out.set("slots", std::move(slots));
  out.set("advertising", advertising_to_value(report.advertising));
  out.set("tx_power_dbm", report.tx_power_dbm);
  out.set("address", report.address);
  // The type may be empty here, so it goes through the API's own helper, which settles how an
  // empty one is written, and not through a plain set.
  api::put_address_type_field(out, address_type_of(report.address_type));
  return out;
}

// ---- device.limits, device.led.set, device.led.setAll ----

Awaitable device_limits(Manager manager, json::Value params) {
  // The name is used for parse errors and for failure messages. The name clients call is the one
  // in the table of keyboard_handlers, so the two have to be changed together.
  constexpr std::string_view kMethod = "device.limits";
  // The params are read before the manager is asked for anything, so a malformed request ends here
  // without touching a device. The tag gives the record its own name although it holds just a
  // device id, as many others here do.
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::DeviceLimitsRequest>>(params, kMethod));
  // The optional is empty when the device is not registered. Otherwise it holds a handle that
  // stays in the coroutine's frame, so the session reached through **session outlives the
  // suspension points below.
  auto session = co_await manager->primary_session(request.device_id);
  // The same answer as for a keyboard that reports no limits, so a client cannot tell the two
  // apart from this method alone.
  if (!session) co_return json::Value::object({{"limits", json::Value()}});
  auto keyboard = dd::keyboard_class(**session);
  if (!keyboard) co_return std::unexpected(failed(kMethod, request.device_id, keyboard.error()));
  // A keyboard without get-limits answers null without being asked; a keyboard class that keeps
  // no limits at all answers an empty record, which is no report either.
  auto limits = co_await (*keyboard)->device_limits();
  if (!limits) co_return std::unexpected(failed(kMethod, request.device_id, limits.error()));
  // The pointer looks into *limits, so it must not be used once the value has been moved into the
  // answer. It is null when the value is not an object, which counts as no report too.
  const auto* members = limits->as_object();
  if (members == nullptr || members->empty()) co_return json::Value::object({{"limits", json::Value()}});
  co_return json::Value::object({{"limits", std::move(*limits)}});
}

// An unregistered device answers {"success": false}, while a registered device without the
// keyboard-class surface answers an error.
Awaitable led_set(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.led.set";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<LedSetParams>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return success(false);
  auto keyboard = dd::keyboard_class(**session);
  if (!keyboard) co_return std::unexpected(failed(kMethod, request.device_id, keyboard.error()));
  const dd::DrumHsv colour{request.h, request.s, request.v};
  // Row and column are handed on as they were parsed. If the surface refuses them, that comes back
  // as an error and not as success false.
  auto done = co_await (*keyboard)->key_led_set(request.row, request.col, colour);
  if (!done) co_return std::unexpected(failed(kMethod, request.device_id, done.error()));
  co_return success(true);
}

// Works like led_set but carries no row or column: one colour goes to the surface in a single
// operation, not key by key.
Awaitable led_set_all(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.led.setAll";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<LedSetAllParams>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return success(false);
  auto keyboard = dd::keyboard_class(**session);
  if (!keyboard) co_return std::unexpected(failed(kMethod, request.device_id, keyboard.error()));
  const dd::DrumHsv colour{request.h, request.s, request.v};
  auto done = co_await (*keyboard)->key_led_set_all(colour);
  if (!done) co_return std::unexpected(failed(kMethod, request.device_id, done.error()));
  co_return success(true);
}

// ---- device.power, device.powerConfig.get, device.powerConfig.set ----

Awaitable power(Manager manager, json::Value params) {
  // An unregistered device answers {"status": null}. A registered one without the family surface
  // is an error, so null here is not a sign that the device lacks USB power data.
  constexpr std::string_view kMethod = "device.power";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::PowerStatusRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return json::Value::object({{"status", json::Value()}});
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto status = co_await (*family)->usb_pd_status();
  if (!status) co_return std::unexpected(failed(kMethod, request.device_id, status.error()));
  co_return json::Value::object({{"status", usb_pd_to_value(*status)}});
}

// Unlike device.power, this method and its set counterpart refuse an unregistered id with an
// error, because their answer has no field that could be null in its place.
Awaitable power_config_get(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.powerConfig.get";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::PowerConfigGetRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(no_such_device(request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto config = co_await (*family)->power_config_get();
  if (!config) co_return std::unexpected(failed(kMethod, request.device_id, config.error()));
  co_return power_config_to_value(request.device_id, *config);
}

// The returns up to the family lookup all come before the device is asked to change anything, so
// those errors mean that the call left its timing alone.
Awaitable power_config_set(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.powerConfig.set";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::PowerConfigSetRequest>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(no_such_device(request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  // The answer is the timing the keyboard settled on, which may differ from the request.
  auto config = co_await (*family)->power_config_set(request.config.dim_secs, request.config.sleep_secs);
  if (!config) co_return std::unexpected(failed(kMethod, request.device_id, config.error()));
  // Built from what the keyboard returned and not from request.config. Answering with the request
  // would hide any difference between the two.
  co_return power_config_to_value(request.device_id, *config);
}

// ---- The drum motor ----

Awaitable drum_jog(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumMotor.jog";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DrumJogRequest>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(motor_not_registered(kMethod, request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto outcome = co_await (*family)->motor_jog(request.drum, request.ticks);
  // A stall is no error. If a jog of 100 ticks is reported as stalled after 40, the client gets
  // {"achieved_ticks": 40, "stalled": true}; only a failed operation leaves through this line.
  if (!outcome) co_return std::unexpected(failed(kMethod, request.device_id, outcome.error()));
  // The tick count is the motor's signed figure as it reported it.
  co_return json::Value::object(
      {{"achieved_ticks", static_cast<std::int32_t>(outcome->achieved_ticks)}, {"stalled", outcome->stalled}});
}

Awaitable drum_halt(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumMotor.halt";
  // Parsing comes before the log line because that line carries the device id. A request whose
  // params do not parse therefore leaves no such line.
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::DrumMotorHaltRequest>>(params, kMethod));
  // Logged before anything else can fail, so every stop a client asked for is on record.
  platform::log_event(platform::LogLevel::Warn, kDevicesTarget, "device.drumMotor.halt \u2014 EMERGENCY STOP requested",
                      {{"device_id", request.device_id}});
  // From here on the call can still fail for a missing device or surface, and by then the stop
  // request is already logged.
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(motor_not_registered(kMethod, request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto sent = co_await (*family)->motor_halt();
  if (!sent) co_return std::unexpected(failed(kMethod, request.device_id, sent.error()));
  // Says that the halt operation returned without an error. It does not say that the drum has come
  // to rest; device.drumMotor.health reports whether the drums are moving.
  co_return json::Value::object({{"sent", true}});
}

// One display run that moves the drum: the device reads busy from the run's start until its
// end, also when the request is abandoned before the device answers.
class DisplayRun {
 public:
  // Constructing a run raises nothing; begin does that. The run keeps its own share of the manager
  // and its own copy of the id, because the destructor may need both when the request is being
  // torn down.
  DisplayRun(Manager manager, std::string device_id) : manager_(std::move(manager)), device_id_(std::move(device_id)) {}
  // A copy would carry raised_ along, and two destructors would then lower a flag that was raised
  // once.
  DisplayRun(const DisplayRun&) = delete;
  DisplayRun& operator=(const DisplayRun&) = delete;
  ~DisplayRun() {
    // A run that never began, as for an adopt, and one whose end has finished both arrive here
    // with raised_ false, so the destructor adds no second lowering. A destructor cannot co_await,
    // which is why the other case needs a spawned coroutine.
    if (!raised_) return;
    // Abandoned while raised: the request ended at a suspension point, so the lowering runs on
    // its own on the manager's executor.
    asio::co_spawn(manager_->executor(), manager_->set_drum_display_busy(device_id_, false), asio::detached);
  }

  asio::awaitable<void> begin() {
    co_await manager_->set_drum_display_busy(device_id_, true);
    raised_ = true;
  }
  // A run abandoned while it waits here has not lowered the flag yet, so it stays raised for the
  // destructor to lower.
  asio::awaitable<void> end() {
    // Makes end harmless for a run that never began, so drum_display can call it on every path
    // without asking which command it had.
    if (!raised_) co_return;
    co_await manager_->set_drum_display_busy(device_id_, false);
    raised_ = false;
  }

 private:
  Manager manager_;
  std::string device_id_;
  // Set when begin has finished and cleared when end has finished. It is the one thing the
  // destructor goes by.
  bool raised_ = false;
};

// Translates the API's command into the driver's. Whatever is neither an adopt nor a set value is
// sent as a home, so a further alternative in the API's variant would also be sent as a home until
// it gets a branch here.
dd::DrumDisplayCommand driver_command(const api::DrumDisplayCommand& command) {
  if (const auto* adopt = std::get_if<api::DrumAdopt>(&command.value)) return dd::DrumAdopt{adopt->value};
  if (const auto* set = std::get_if<api::DrumSetValue>(&command.value)) return dd::DrumSetValue{set->value};
  return dd::DrumHome{};
}

Awaitable drum_display(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumMotor.display";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::DrumDisplayRequest>(params, kMethod));
  // The registration check comes before the run is created, so an unregistered id is refused
  // without its busy flag being touched.
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(motor_not_registered(kMethod, request.device_id));
  // Adopting tells the drum what it shows without moving it.
  DisplayRun run(manager, request.device_id);
  // Setting a value and homing raise the flag and wait until the manager has taken it, so the
  // device already reads busy when the motor gets its command.
  if (!std::holds_alternative<api::DrumAdopt>(request.command.value)) co_await run.begin();
  // A starting value only: both branches below overwrite it, so this empty error does not reach
  // the client. The result is kept in a variable, with no early return, so that a failed lookup
  // and a failed motor command both still pass through run.end().
  dd::OpResult<dd::DrumDisplayOutcome> outcome = std::unexpected(dd::OperationError{});
  auto family = family_of(manager, **session);
  if (family) {
    outcome = co_await (*family)->motor_display(driver_command(request.command));
  } else {
    outcome = std::unexpected(family.error());
  }
  // Awaited before either answer is made, so by the time the client hears of the outcome the
  // lowering has been done, after a failure as well as after a success.
  co_await run.end();
  // Only a failed operation is an error. A drum that stalled or was not adopted is a normal
  // answer, with the reason in "status" beside the "displaying" value.
  if (!outcome) co_return std::unexpected(failed(kMethod, request.device_id, outcome.error()));
  co_return json::Value::object(
      {{"displaying", outcome->displaying}, {"status", json::Value(display_status_name(outcome->status))}});
}

// Only reads from the motor, so it raises no busy flag. It still answers an unregistered id in the
// manner of the other motor methods, with an internal error and not with null.
Awaitable drum_health(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumMotor.health";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::DrumMotorHealthRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(motor_not_registered(kMethod, request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto health = co_await (*family)->motor_health();
  if (!health) co_return std::unexpected(failed(kMethod, request.device_id, health.error()));
  co_return motor_health_to_value(*health);
}

Awaitable drum_encoder(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumMotor.encoder";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::DrumMotorEncoderRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(motor_not_registered(kMethod, request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto reading = co_await (*family)->magnetic_encoder();
  if (!reading) co_return std::unexpected(failed(kMethod, request.device_id, reading.error()));
  // Only the sector is passed on. Any other member of the reading would have to be added here
  // before clients could see it.
  co_return json::Value::object({{"sector", reading->sector}});
}

// ---- Drum colours and lighting ----

Awaitable drum_colors_get(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumColors.get";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::DrumColorsGetRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(no_such_device(request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto colors = co_await (*family)->drum_colors_get();
  if (!colors) co_return std::unexpected(failed(kMethod, request.device_id, colors.error()));
  // Passes the id from the request, since drum_colors_to_value ignores the device's own.
  co_return drum_colors_to_value(request.device_id, *colors);
}

// Changes the colour of one state, yet answers with the colours of all of them, in the same shape
// as the get method. A client can replace what it holds without asking again.
Awaitable drum_colors_set(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumColors.set";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::DrumColorsSetRequest>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return std::unexpected(no_such_device(request.device_id));
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  // The colour is rebuilt in the driver's type, while request.state is handed to the surface as it
  // was parsed.
  const dd::DrumHsv colour{request.color.h, request.color.s, request.color.v};
  // The whole set the device holds after the change.
  auto colors = co_await (*family)->drum_colors_set(request.state, colour);
  if (!colors) co_return std::unexpected(failed(kMethod, request.device_id, colors.error()));
  co_return drum_colors_to_value(request.device_id, *colors);
}

// Answers like the key LED methods, with success false for an unregistered device, but goes
// through the family surface. A keyboard that has just the keyboard-class surface gets an error
// here.
Awaitable drum_led_set_all(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.drumLed.setAll";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DrumLedSetAllParams>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return success(false);
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  const dd::DrumHsv colour{request.h, request.s, request.v};
  auto done = co_await (*family)->drum_led(request.drum, colour);
  if (!done) co_return std::unexpected(failed(kMethod, request.device_id, done.error()));
  co_return success(true);
}

// ---- device.storageStats, device.bleRadioStatus ----

Awaitable storage_stats(Manager manager, json::Value params) {
  // Null stands for a device that is not registered. Failing to find the surface or to read the
  // counters is an error, so zero counts in an answer are counts the device gave.
  constexpr std::string_view kMethod = "device.storageStats";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::StorageStatsRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return json::Value::object({{"stats", json::Value()}});
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  auto stats = co_await (*family)->storage_stats();
  if (!stats) co_return std::unexpected(failed(kMethod, request.device_id, stats.error()));
  co_return json::Value::object({{"stats", storage_stats_to_value(*stats)}});
}

Awaitable ble_radio_status(Manager manager, json::Value params) {
  constexpr std::string_view kMethod = "device.bleRadioStatus";
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<DeviceIdRequest<DeviceIdRecord::BleRadioStatusRequest>>(params, kMethod));
  auto session = co_await manager->primary_session(request.device_id);
  if (!session) co_return json::Value::object({{"status", json::Value()}});
  auto family = family_of(manager, **session);
  if (!family) co_return std::unexpected(failed(kMethod, request.device_id, family.error()));
  // Firmware that does not report its radio answers no report, without being asked.
  auto report = co_await (*family)->ble_radio_status();
  if (!report) co_return std::unexpected(failed(kMethod, request.device_id, report.error()));
  // The result has two layers: the outer one is the error handled above, the inner one is an
  // optional report. Status is therefore null both for an unregistered device and for firmware
  // without a report, and an object otherwise.
  co_return json::Value::object({{"status", *report ? radio_status_to_value(**report) : json::Value()}});
}

// ---- The list ----

using Operation = Awaitable (*)(Manager, json::Value);

// Wraps a plain function so that the dispatcher can hold it as a MethodHandler. The connection is
// dropped here, so the operations cannot answer differently depending on who calls.
std::shared_ptr<dispatcher::MethodHandler> handler(Manager manager, Operation operation) {
  return std::make_shared<dispatcher::FunctionHandler<std::function<Awaitable(json::Value, const ConnectionInfo&)>>>(
      [manager = std::move(manager), operation](json::Value params, const ConnectionInfo&) {
        // The manager is passed by value, so each call's coroutine frame owns its own share and
        // does not lean on the lambda's capture while it is suspended. Operations should keep
        // taking their parameters by value for that reason.
        return operation(manager, std::move(params));
      });
}

}  // namespace

// Binds the method names to the operations above. A new operation can be reached only once it has
// a row in this table, and its signature must match Operation exactly, as the table holds plain
// function pointers.
DeviceHandlers keyboard_handlers(const DeviceMethods& methods) {
  static constexpr std::pair<std::string_view, Operation> kOperations[] = {
      {"device.limits", device_limits},
      {"device.led.set", led_set},
      {"device.led.setAll", led_set_all},
      {"device.power", power},
      {"device.powerConfig.get", power_config_get},
      {"device.powerConfig.set", power_config_set},
      {"device.drumMotor.jog", drum_jog},
      {"device.drumMotor.halt", drum_halt},
      {"device.drumMotor.display", drum_display},
      {"device.drumMotor.health", drum_health},
      {"device.drumMotor.encoder", drum_encoder},
      {"device.drumColors.get", drum_colors_get},
      {"device.drumColors.set", drum_colors_set},
      {"device.drumLed.setAll", drum_led_set_all},
      {"device.storageStats", storage_stats},
      {"device.bleRadioStatus", ble_radio_status},
  };
  DeviceHandlers handlers;
  handlers.reserve(std::size(kOperations));
  // Each row becomes a handler object of its own, and all of them share the one manager. The names
  // are views of string literals, so they stay valid after this function returns.
  for (const auto& [name, operation] : kOperations) handlers.push_back({name, handler(methods.manager, operation)});
  return handlers;
}

}  // namespace scrivanta::ipc_server::devices
