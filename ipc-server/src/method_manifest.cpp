/*
 * Describes the service's RPC methods in two ways: a fixed table of published methods, and a
 * manifest generated from the routes a router really holds. For the manifest, the routes are
 * copied out of the router and sorted, each one is turned into an entry with its access, kind,
 * time bound and unsubscribe partner, and the result is written as pretty JSON. The table takes no
 * part in that path, so editing a row does not change the generated manifest, and a new route
 * reaches the manifest without a row. Sorting by name keeps the output the same whatever order the
 * router visits its routes in.
 */
#include "scrivanta/ipc_server/method_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>

#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::method_manifest {

using dispatcher::Capability;

namespace {

// Each row gives a method's name, who may call it, and its bound or kNoBound. Rows stand in byte
// order of the name, the order sorted_methods also produces, so uppercase sorts before lowercase
// (device.keyPresses before device.keycaps) and a dot before a letter (device.usbDrive before
// devices.activeKeyboard). Keep that order when adding a row. The two halves of a subscription can
// differ in access: device.keyPresses.subscribe requires DeviceWrite while its unsubscribe is
// public, but documents.activeDocument requires Documents for both.
constexpr std::array kPublished = std::to_array<PublishedMethod>({
    {"apps.list", Access::Public, kNoBound},
    {"catalog.getApp", Access::Public, kNoBound},
    {"catalog.list", Access::Public, kNoBound},
    {"catalog.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"debug.endpoints.invoke", Access::Requires(Capability::Developer), kNoBound},
    {"debug.endpoints.list", Access::Requires(Capability::Developer), kNoBound},
    {"debug.frames.subscribe", Access::Requires(Capability::Developer), kNoBound},
    {"debug.frames.unsubscribe", Access::Requires(Capability::Developer), kNoBound},
    {"debug.passthrough", Access::Requires(Capability::Developer), kNoBound},
    {"device.account.match", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.auxButton.subscribe", Access::Public, kNoBound},
    {"device.auxButton.unsubscribe", Access::Public, kNoBound},
    {"device.bleRadioStatus", Access::Public, kNoBound},
    {"device.bond.forget", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.config.get", Access::Public, kNoBound},
    {"device.config.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.diag", Access::Public, kNoBound},
    {"device.drafts.archive", Access::Requires(Capability::DeviceWrite), 367000},
    {"device.drafts.get", Access::Public, 367000},
    {"device.drafts.head", Access::Public, 367000},
    {"device.drafts.list", Access::Public, 367000},
    {"device.drafts.open", Access::Requires(Capability::DeviceWrite), 367000},
    {"device.drafts.progress.subscribe", Access::Public, kNoBound},
    {"device.drafts.progress.unsubscribe", Access::Public, kNoBound},
    {"device.drafts.put", Access::Requires(Capability::DeviceWrite), 140150},
    {"device.drafts.shred", Access::Requires(Capability::DeviceWrite), 367000},
    {"device.drumColors.get", Access::Public, kNoBound},
    {"device.drumColors.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.drumLed.setAll", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.drumMotor.display", Access::Requires(Capability::DeviceWrite), 30000},
    {"device.drumMotor.encoder", Access::Public, kNoBound},
    {"device.drumMotor.halt", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.drumMotor.health", Access::Public, kNoBound},
    {"device.drumMotor.jog", Access::Requires(Capability::DeviceWrite), 30000},
    {"device.forget", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.identity.get", Access::Public, kNoBound},
    {"device.keyPresses.subscribe", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.keyPresses.unsubscribe", Access::Public, kNoBound},
    {"device.keycaps.get", Access::Public, kNoBound},
    {"device.keycaps.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.keycaps.subscribe", Access::Public, kNoBound},
    {"device.keycaps.unsubscribe", Access::Public, kNoBound},
    {"device.keycodes.subscribe", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.keycodes.unsubscribe", Access::Public, kNoBound},
    {"device.keyswitch.subscribe", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.keyswitch.unsubscribe", Access::Public, kNoBound},
    {"device.led.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.led.setAll", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.limits", Access::Public, kNoBound},
    {"device.offlineUpdate.cancel", Access::Requires(Capability::FirmwareUpdate), kNoBound},
    {"device.offlineUpdate.check", Access::Requires(Capability::FirmwareUpdate), 60000},
    {"device.offlineUpdate.start", Access::Requires(Capability::FirmwareUpdate), kNoBound},
    {"device.offlineUpdate.status", Access::Requires(Capability::FirmwareUpdate), kNoBound},
    {"device.offlineUpdate.subscribe", Access::Requires(Capability::FirmwareUpdate), kNoBound},
    {"device.offlineUpdate.unsubscribe", Access::Requires(Capability::FirmwareUpdate), kNoBound},
    {"device.pair.begin", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.pair.cancel", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.pair.poll", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.power", Access::Public, kNoBound},
    {"device.powerConfig.get", Access::Public, kNoBound},
    {"device.powerConfig.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.rollback.list", Access::Public, kNoBound},
    {"device.rollback.restore", Access::Requires(Capability::DeviceWrite), 165000},
    {"device.settings.get", Access::Public, kNoBound},
    {"device.settings.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.slots.activate", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.slots.list", Access::Public, kNoBound},
    {"device.slots.pair", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.slots.rename", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"device.slots.setProfile", Access::Requires(Capability::DeviceWrite), 215000},
    {"device.slots.subscribe", Access::Public, kNoBound},
    {"device.slots.unpair", Access::Requires(Capability::DeviceWrite), 40000},
    {"device.slots.unsubscribe", Access::Public, kNoBound},
    {"device.state.get", Access::Public, kNoBound},
    {"device.stats.get", Access::Public, kNoBound},
    {"device.storageStats", Access::Public, kNoBound},
    {"device.timer", Access::Public, kNoBound},
    {"device.usbDrive.get", Access::Public, kNoBound},
    {"device.usbDrive.set", Access::Requires(Capability::DeviceWrite), 35000},
    {"device.usbDrive.subscribe", Access::Public, kNoBound},
    {"device.usbDrive.unsubscribe", Access::Public, kNoBound},
    {"devices.activeKeyboard.get", Access::Public, kNoBound},
    {"devices.activeKeyboard.set", Access::Requires(Capability::AppSettings), kNoBound},
    {"devices.activeKeyboard.subscribe", Access::Public, kNoBound},
    {"devices.activeKeyboard.unsubscribe", Access::Public, kNoBound},
    {"devices.known.declare", Access::Requires(Capability::AppSettings), kNoBound},
    {"devices.known.get", Access::Public, kNoBound},
    {"devices.known.subscribe", Access::Public, kNoBound},
    {"devices.known.unsubscribe", Access::Public, kNoBound},
    {"devices.list", Access::Public, kNoBound},
    {"devices.outdated.get", Access::Public, kNoBound},
    {"devices.outdated.subscribe", Access::Public, kNoBound},
    {"devices.outdated.unsubscribe", Access::Public, kNoBound},
    {"devices.rescan", Access::Public, kNoBound},
    {"devices.subscribe", Access::Public, kNoBound},
    {"devices.unsubscribe", Access::Public, kNoBound},
    {"devices.usbAccess.get", Access::Public, kNoBound},
    {"devices.usbAccess.subscribe", Access::Public, kNoBound},
    {"devices.usbAccess.unsubscribe", Access::Public, kNoBound},
    {"diagnostics.logs.tail", Access::Requires(Capability::Diagnostics), 10000},
    {"documents.activeDocument.get", Access::Requires(Capability::Documents), kNoBound},
    {"documents.activeDocument.subscribe", Access::Requires(Capability::Documents), kNoBound},
    {"documents.activeDocument.unsubscribe", Access::Requires(Capability::Documents), kNoBound},
    {"factory.burn", Access::Requires(Capability::Factory), kNoBound},
    {"factory.plan.get", Access::Requires(Capability::Factory), kNoBound},
    {"factory.probe.list", Access::Requires(Capability::Factory), kNoBound},
    {"factory.records.exportSummary", Access::Requires(Capability::Factory), kNoBound},
    {"factory.records.list", Access::Requires(Capability::Factory), kNoBound},
    {"factory.session.recordIo", Access::Requires(Capability::Factory), kNoBound},
    {"factory.session.run", Access::Requires(Capability::Factory), kNoBound},
    {"factory.settings.get", Access::Requires(Capability::Factory), kNoBound},
    {"factory.settings.set", Access::Requires(Capability::Factory), kNoBound},
    {"factory.shipState", Access::Requires(Capability::Factory), kNoBound},
    {"factory.sync.setKey", Access::Requires(Capability::Factory), kNoBound},
    {"factory.sync.status", Access::Requires(Capability::Factory), kNoBound},
    {"factory.target.identify", Access::Requires(Capability::Factory), 20000},
    {"factory.verify", Access::Requires(Capability::Factory), kNoBound},
    {"factory.wizard.finish", Access::Requires(Capability::Factory), kNoBound},
    {"factory.wizard.ship", Access::Requires(Capability::Factory), kNoBound},
    {"factory.wizard.start", Access::Requires(Capability::Factory), kNoBound},
    {"factory.wizard.step", Access::Requires(Capability::Factory), kNoBound},
    {"firmware.activeInstall", Access::Public, kNoBound},
    {"firmware.channel.get", Access::Public, kNoBound},
    {"firmware.channel.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"firmware.checkForUpdate", Access::Public, 35000},
    {"firmware.criticalUpdate.subscribe", Access::Public, kNoBound},
    {"firmware.preflightStatus", Access::Public, 35000},
    {"firmware.update", Access::Requires(Capability::FirmwareUpdate), 165000},
    {"focus.activate", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"focus.create", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"focus.delete", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"focus.duplicate", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"focus.endSession", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"focus.get", Access::Public, kNoBound},
    {"focus.list", Access::Public, kNoBound},
    {"focus.restoreDefaults", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"focus.subscribe", Access::Public, kNoBound},
    {"focus.toggle", Access::Requires(Capability::DeviceWrite), 20000},
    {"focus.toggleProfile", Access::Requires(Capability::DeviceWrite), 20000},
    {"focus.unsubscribe", Access::Public, kNoBound},
    {"focus.update", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"host.account.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"keymap.get", Access::Public, 145000},
    {"keymap.reviewImport", Access::Public, kNoBound},
    {"keymap.set", Access::Requires(Capability::DeviceWrite), 95000},
    {"keymap.subscribe", Access::Public, kNoBound},
    {"keymap.unsubscribe", Access::Public, kNoBound},
    {"layerRules.get", Access::Public, kNoBound},
    {"layerRules.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"layerRules.subscribe", Access::Public, kNoBound},
    {"layerRules.unsubscribe", Access::Public, kNoBound},
    {"macros.run", Access::Requires(Capability::DeviceWrite), 40000},
    {"parcelon.auth.accessToken", Access::Requires(Capability::Account), 75000},
    {"parcelon.auth.createAccount", Access::Requires(Capability::Account), 105000},
    {"parcelon.auth.setSession", Access::Requires(Capability::Account), 15000},
    {"parcelon.auth.signIn", Access::Requires(Capability::Account), 30000},
    {"parcelon.auth.signIn.cancel", Access::Requires(Capability::Account), 15000},
    {"parcelon.auth.signIn.complete", Access::Requires(Capability::Account), 45000},
    {"parcelon.auth.signIn.finish", Access::Requires(Capability::Account), kNoBound},
    {"parcelon.auth.signIn.methods", Access::Public, 30000},
    {"parcelon.auth.signIn.password", Access::Requires(Capability::Account), 45000},
    {"parcelon.auth.signOut", Access::Requires(Capability::Account), 60000},
    {"parcelon.auth.status", Access::Public, 15000},
    {"parcelon.auth.subscribe", Access::Public, kNoBound},
    {"parcelon.auth.unsubscribe", Access::Public, kNoBound},
    {"parcelon.http.request", Access::Requires(Capability::Account), 135000},
    {"parcelon.notifications.subscribe", Access::Requires(Capability::Account), kNoBound},
    {"parcelon.notifications.unsubscribe", Access::Requires(Capability::Account), kNoBound},
    {"parcelon.replica.resolve", Access::Requires(Capability::Account), kNoBound},
    {"parcelon.replica.set", Access::Requires(Capability::Account), kNoBound},
    {"parcelon.replica.status", Access::Public, kNoBound},
    {"parcelon.replica.subscribe", Access::Public, kNoBound},
    {"parcelon.replica.unsubscribe", Access::Public, kNoBound},
    {"parcelon.sync.now", Access::Requires(Capability::Account), 15000},
    {"parcelon.sync.resolve", Access::Requires(Capability::Account), 5000},
    {"parcelon.sync.status", Access::Public, 15000},
    {"parcelon.sync.subscribe", Access::Public, kNoBound},
    {"parcelon.sync.unsubscribe", Access::Public, kNoBound},
    {"power.batteryLife.set", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.capture.delete", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.capture.rename", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.capture.start", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.capture.stop", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.fixture.run", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.instrument.setRole", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.instruments.list", Access::Public, kNoBound},
    {"power.monitor.start", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.monitor.stop", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"power.review.window", Access::Public, kNoBound},
    {"power.session.get", Access::Public, kNoBound},
    {"power.session.list", Access::Public, kNoBound},
    {"power.session.rename", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"preferences.get", Access::Public, kNoBound},
    {"preferences.set", Access::Requires(Capability::AppSettings), kNoBound},
    {"preferences.subscribe", Access::Public, kNoBound},
    {"preferences.unsubscribe", Access::Public, kNoBound},
    {"system.accessibility.status", Access::Public, kNoBound},
    {"system.accessibility.subscribe", Access::Public, kNoBound},
    {"system.accessibility.unsubscribe", Access::Public, kNoBound},
    {"system.capabilities", Access::Public, kNoBound},
    {"system.clientTokens.issue", Access::Requires(Capability::ConnectedApps), kNoBound},
    {"system.clientTokens.list", Access::Requires(Capability::ConnectedApps), kNoBound},
    {"system.clientTokens.revoke", Access::Requires(Capability::ConnectedApps), kNoBound},
    {"system.developerMode.get", Access::Public, kNoBound},
    {"system.developerMode.set", Access::Requires(Capability::Developer), kNoBound},
    {"system.handshake", Access::Public, kNoBound},
    {"system.inputActivity.get", Access::Public, kNoBound},
    {"system.prepareForLifecycle", Access::Requires(Capability::Lifecycle), kNoBound},
    {"system.toast.show", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"system.toast.subscribe", Access::Public, kNoBound},
    {"system.toast.unsubscribe", Access::Public, kNoBound},
    {"system.version", Access::Public, kNoBound},
    {"tallyglass.get", Access::Public, kNoBound},
    {"tallyglass.reset", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"tallyglass.setEnabled", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"tallyglass.subscribe", Access::Public, kNoBound},
    {"tallyglass.toggle", Access::Requires(Capability::DeviceWrite), 10000},
    {"tallyglass.unsubscribe", Access::Public, kNoBound},
    {"timer.configure", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"timer.pause", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"timer.rehome", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"timer.reset", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"timer.start", Access::Requires(Capability::DeviceWrite), kNoBound},
    {"timer.toggle", Access::Requires(Capability::DeviceWrite), 10000},
});

}  // namespace

// The span points into the constant table, so it copies nothing and stays valid for the whole run
// of the program.
std::span<const PublishedMethod> published_methods() { return kPublished; }

// Takes a flat list of the router's routes, with the name, declared bound and access of each. The
// names are copied into the summaries, so from_routes can later move them out without touching the
// router. An empty router gives an empty list.
std::vector<RouteSummary> sorted_methods(const MethodRouter& router) {
  std::vector<RouteSummary> out;
  out.reserve(router.size());
  router.for_each_route([&](const std::string& name, const dispatcher::MethodRoute& route) {
    out.push_back(RouteSummary{name, route.declared_bound(), route.access()});
  });
  // The comparison is by bytes and looks at the name alone, so the order does not depend on
  // locale, access or bound.
  std::sort(out.begin(), out.end(), [](const RouteSummary& a, const RouteSummary& b) { return a.name < b.name; });
  return out;
}

// Derives the kind from the last part of the name alone, so naming a method decides how the
// manifest presents it. "devices.subscribe" gives "subscribe", "focus.unsubscribe" gives
// "unsubscribe", and "device.account.match" gives "call". The dot is part of the suffix, which is
// why ".unsubscribe" can never pass for ".subscribe" and why a bare "subscribe" is a "call". The
// views returned point at literals, so they outlive the name passed in.
std::string_view method_kind(std::string_view name) {
  if (name.size() > 11 && name.ends_with(".unsubscribe")) return "unsubscribe";
  if (name.size() >= 10 && name.ends_with(".subscribe")) return "subscribe";
  return "call";
}

// Converts a bound counted in nanoseconds to whole milliseconds, rounding up so that the manifest
// never states less time than the route declares. For example 1'500'000'001 ns splits into 1
// second and 500'000'001 ns; the rest rounds up to 501 ms, and the result is 1501. An exact
// 2'000'000'000 ns stays 2000. The bound must not be negative, because the cast to unsigned would
// turn it into a huge count.
std::uint64_t bound_millis(Duration bound) {
  const auto count = static_cast<std::uint64_t>(bound.count());
  const std::uint64_t seconds = count / 1'000'000'000u;
  const std::uint64_t nanos = count % 1'000'000'000u;
  // Adding one less than a millisecond before dividing is what rounds up: 1 ns becomes 1 ms, while
  // 0 stays 0. Only the part below one second is rounded, so the addition cannot wrap however
  // large the bound is. The result can reach 1000, as with 999'999'999 ns, and then simply adds a
  // full second to the total.
  const std::uint64_t millis = (nanos + 999'999u) / 1'000'000u;
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1000}, &out) || __builtin_add_overflow(out, millis, &out)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return out;
}

// JSON has no comment syntax, so the notice not to edit the file travels as an ordinary string
// member. It names the commands that produce the file, so it has to change along with them.
std::string generated_banner() {
  return "Generated by `scrivanta-plexod --dump-methods=json` \u2014 do not hand-edit. Regenerate: "
         "npm --prefix apps/plexo-ui/web run protocol:methods";
}

// Builds the manifest from routes in any order. It takes the list by value because it sorts it and
// then moves the names out of it. Duplicate names are not merged: each route given becomes one
// entry, and two with the same name would stand next to each other in no fixed order.
MethodManifest MethodManifest::from_routes(std::vector<RouteSummary> routes) {
  std::sort(routes.begin(), routes.end(), [](const RouteSummary& a, const RouteSummary& b) { return a.name < b.name; });
  // The full set of names has to exist before the loop starts, for two reasons. A partner such as
  // "focus.unsubscribe" sorts after "focus.subscribe" and would not have been seen yet, and the
  // loop empties each route's name as it goes. The set holds copies, so those moves do not affect
  // it.
  std::set<std::string, std::less<>> names;
  for (const auto& r : routes) names.insert(r.name);
  MethodManifest manifest;
  manifest.generated = generated_banner();
  manifest.margin_ms = kMarginMs;
  for (auto& route : routes) {
    ManifestEntry entry;
    // The capability is read only for a route that is not public, since a public one has none to
    // name. A client therefore sees either the word "public" or the name of the one capability it
    // needs.
    entry.access = route.access.is_public() ? std::string("public")
                                            : std::string(dispatcher::capability_name(*route.access.capability()));
    entry.kind = std::string(method_kind(route.name));
    // A route without a bound leaves the field unset, which keeps "no bound declared" distinct
    // from a bound of zero.
    if (route.bound) entry.bound_ms = bound_millis(*route.bound);
    if (entry.kind == "subscribe") {
      // Swaps the suffix to get the partner's name: "device.keycaps.subscribe" has 24 characters,
      // the first 14 are kept, and the result is "device.keycaps.unsubscribe". The subtraction
      // cannot go below zero, because the kind is "subscribe" only when the name ends with that
      // suffix.
      std::string partner = route.name.substr(0, route.name.size() - std::string_view(".subscribe").size()) +
                            ".unsubscribe";
      // The partner is recorded only when it is itself among the routes, so the manifest never
      // points a client at a method that was not listed. In the table above,
      // firmware.criticalUpdate.subscribe is such a case: it has no unsubscribe row. With routes
      // to match, its entry would carry no partner.
      if (names.contains(partner)) entry.unsubscribe = std::move(partner);
    }
    // The name is moved last, because the kind and the partner are both worked out from it above.
    entry.name = std::move(route.name);
    manifest.methods.push_back(std::move(entry));
  }
  return manifest;
}

// The list arrives already sorted, and from_routes sorts it again because it also accepts lists
// from other callers. Both use the same comparison, so the second pass does not change the order
// of distinct names.
MethodManifest MethodManifest::from_router(const MethodRouter& router) { return from_routes(sorted_methods(router)); }

// Writes the manifest with its members in a fixed order and the entries in the order they are
// stored, so the same manifest gives the same text each time and a regenerated file differs only
// where a method, the margin or the banner changed. Nothing is sorted or checked here; that is
// left to from_routes.
std::string MethodManifest::to_pretty_json() const {
  protocol::json::TextWriter w(protocol::json::TextWriter::Style::pretty);
  w.begin_object();
  // The JSON member has a leading underscore that the C++ field lacks, which sets the notice apart
  // from the data. Readers of the file depend on these key names, so renaming a field in C++ must
  // not change them.
  w.key("_generated");
  w.string(generated);
  w.key("margin_ms");
  w.unsigned_integer(margin_ms);
  w.key("methods");
  w.begin_array();
  for (const auto& entry : methods) {
    w.begin_object();
    w.key("name");
    w.string(entry.name);
    w.key("access");
    w.string(entry.access);
    w.key("kind");
    w.string(entry.kind);
    // An unset bound leaves the member out altogether instead of writing null, so a reader tests
    // whether the key is there. A bound of zero is set and is written as 0.
    if (entry.bound_ms) {
      w.key("bound_ms");
      w.unsigned_integer(*entry.bound_ms);
    }
    // Left out in the same way for calls, for unsubscribe methods and for subscriptions without a
    // listed partner.
    if (entry.unsubscribe) {
      w.key("unsubscribe");
      w.string(*entry.unsubscribe);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // Each object and array opened above has been closed by now, so the text taken from the writer
  // is a complete document.
  return w.take();
}

}  // namespace scrivanta::ipc_server::method_manifest
