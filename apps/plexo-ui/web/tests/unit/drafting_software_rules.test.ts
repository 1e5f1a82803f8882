import { describe, expect, it } from "vitest";
import { cancelToast, cardLine, checkDue, compareVersions, eventLine, isNewer, megabytes, reasonLine, type CardFacts, type OfflineEvent } from "../../src/pages/drafting/software/software_model";

const L = "Rezirivuza";

describe("version order", () => {
  it.each([
    ["1:0.9", "2.0", 1],
    ["1.0~rc1", "1.0", -1],
    ["1.0-2", "1.0-1", 1],
    ["1.0", "1.0", 0],
    ["1.0", "1.00", 0],
    ["1.10", "1.9", 1],
    ["1.0a", "1.0", 1],
    ["1.0a", "1.0+", -1],
    ["1.0~~", "1.0~", -1],
    ["2:1", "10:0", -1],
    ["1.0-1~bpo", "1.0-1", -1],
  ])("%s against %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(sign === 0 ? 0 : -sign);
  });

  it.each([
    ["1:0.9", "2.0", true],
    ["2.0", "1:0.9", false],
    ["1.0~rc1", "1.0", false],
    ["1.0-2", "1.0-1", true],
    ["v2.0", "1.0", false],
    ["2.0", "beta", false],
    [null, "1.0", false],
    ["2.0", undefined, false],
  ])("%s newer than %s: %s", (a, b, newer) => {
    expect(isNewer(a, b)).toBe(newer);
  });
});

describe("megabytes", () => {
  it.each([
    [0, "1 MB"],
    [1, "1 MB"],
    [1_499_999, "1 MB"],
    [1_500_000, "2 MB"],
    [48_600_000, "49 MB"],
  ])("%d bytes read %s", (bytes, text) => expect(megabytes(bytes)).toBe(text));
});

describe("reason texts", () => {
  it.each([
    ["cancelled", {}, null],
    ["staging", {}, null],
    ["nonsense_word", {}, null],
    ["locked", {}, ["attention", "Unlock your Rezirivuza to update it.", undefined]],
    ["busy", {}, ["attention", "Another computer is updating this Rezirivuza. Try again in a little while.", "retry"]],
    ["no_space", {}, ["problem", "Your Rezirivuza needs more free space for this update.", "retry"]],
    ["no_space", { neededBytes: 1 }, ["problem", "Your Rezirivuza needs 1 MB free for this update.", "retry"]],
    ["no_space", { neededBytes: 250_600_000 }, ["problem", "Your Rezirivuza needs 251 MB free for this update.", "retry"]],
    ["bad_bundle", {}, ["problem", "The update got damaged on the way. Try again.", "retry"]],
    ["not_newer", {}, ["problem", "This update can’t be installed on this Rezirivuza.", undefined]],
    ["confirm_timed_out", {}, ["attention", "Nobody confirmed on the Rezirivuza.", "ask-again"]],
    ["install_failed", { to: "2.1" }, ["problem", "The Rezirivuza couldn’t finish installing 2.1.", "retry"]],
    ["install_failed", { to: "2.1", from: "2.0" }, ["problem", "The Rezirivuza couldn’t finish installing 2.1. It’s still on 2.0.", "retry"]],
    ["install_failed", {}, ["problem", "The Rezirivuza couldn’t finish installing the update.", "retry"]],
    ["rolled_back", { to: "2.1" }, ["problem", "The update to 2.1 didn’t take. Your Rezirivuza couldn’t start with it and went back to its previous system.", undefined]],
    ["network_update_required", {}, ["idle", "This Rezirivuza needs one update over Wi-Fi before it can update from your computer.", "how"]],
    ["not_configured", {}, ["idle", "Plexo can’t update this Rezirivuza from here. Update it over Wi-Fi.", undefined]],
    ["host_internal", {}, ["problem", "Something went wrong updating your Rezirivuza. Try again.", "retry"]],
  ] as const)("%s %o", (reason, context, expected) => {
    const line = reasonLine(reason, L, context);
    if (expected === null) return expect(line).toBeNull();
    expect([line?.tone, line?.text, line?.action?.id]).toEqual(expected);
  });
});

describe("the event line", () => {
  it.each<[string, OfflineEvent, string, number | undefined, boolean]>([
    ["sending part-way", { phase: "sending", bytes_done: 1234, bytes_total: 5000 }, "Sending to your Rezirivuza… 24% — keep it plugged in.", 0.2468, true],
    ["sending past its total", { phase: "sending", bytes_done: 6000, bytes_total: 5000 }, "Sending to your Rezirivuza… 100% — keep it plugged in.", 1, true],
    ["downloading with a size", { phase: "downloading", bytes_done: 0, bytes_total: 48_600_000 }, "Downloading the update (49 MB)…", 0, true],
    ["downloading without one", { phase: "downloading", bytes_done: 5, bytes_total: 0 }, "Downloading the update…", 0, true],
    ["a reason before the phase", { phase: "sending", reason: "device_disconnected" }, "Plug your Rezirivuza back in — the update picks up where it left off.", undefined, true],
    ["the server busy", { phase: "downloading", reason: "server_busy" }, "The update server is busy. Trying again shortly…", undefined, true],
    ["confirming without a target", { phase: "awaiting_confirmation" }, "Confirm on your Rezirivuza: it’s asking to install the update.", undefined, false],
    ["confirming 2.1", { phase: "awaiting_confirmation", to_version: "2.1" }, "Confirm on your Rezirivuza: it’s asking to install 2.1.", undefined, false],
    ["waiting", { phase: "waiting_for_device" }, "Waiting to hear back from your Rezirivuza…", undefined, false],
    ["an unknown phase", { phase: "whatever" }, "Checking what your Rezirivuza needs…", undefined, false],
  ])("%s", (_name, event, text, fraction, cancellable) => {
    const line = eventLine(event, L);
    expect(line.text).toBe(text);
    if (fraction === undefined) expect(line.fraction).toBeUndefined();
    else expect(line.fraction).toBeCloseTo(fraction, 6);
    expect(line.cancellable).toBe(cancellable);
  });
});

const idle = { supported: true, running: false, device_state: "idle", from_version: "2.0" };
const facts = (change: Partial<CardFacts>): CardFacts => ({
  label: L,
  status: idle,
  statusFailed: false,
  event: null,
  eventAfterStatus: false,
  check: { upgrade_available: false, from_version: "2.0" },
  checkFailed: false,
  checkRunning: false,
  ...change,
});

describe("the card's line", () => {
  it.each<[string, Partial<CardFacts>, string, string | undefined]>([
    ["a running event wins over a failed status", { statusFailed: true, event: { phase: "verifying" } }, "Your Rezirivuza is checking the update…", undefined],
    ["the status read failed", { statusFailed: true }, "Couldn’t ask your Rezirivuza about updates.", "Retry"],
    ["no status yet", { status: null }, "Checking your Rezirivuza…", undefined],
    [
      "a done event for 2.1 while the check offers 2.2",
      { event: { phase: "done", to_version: "2.1" }, eventAfterStatus: true, check: { upgrade_available: true, to_version: "2.2" } },
      "Update available: 2.2. Install it from this computer — your Rezirivuza doesn’t need Wi-Fi.",
      "Update from this computer",
    ],
    ["a done event after the status", { event: { phase: "done", to_version: "2.1" }, eventAfterStatus: true }, "Updated to 2.1.", undefined],
    ["a done event the status agrees with", { event: { phase: "done" } }, "Updated to 2.0.", undefined],
    [
      "a done event while the device still installs",
      { status: { ...idle, device_state: "installing" }, event: { phase: "done", to_version: "2.1" } },
      "Installing. Your Rezirivuza will restart — keep it plugged in. This takes a few minutes.",
      undefined,
    ],
    [
      "ready on the device",
      { event: { phase: "ready_on_device", to_version: "2.1" }, eventAfterStatus: true },
      "Your Rezirivuza has 2.1 ready. Install it from Settings → Firmware Update whenever you like.",
      undefined,
    ],
    [
      "a failure for a newer version",
      { event: { phase: "failed", reason: "no_space", to_version: "2.1", needed_bytes: 1 }, eventAfterStatus: true },
      "Your Rezirivuza needs 1 MB free for this update.",
      "Try again",
    ],
    [
      "a failure for a version not newer falls through",
      { event: { phase: "failed", reason: "no_space", to_version: "2.0" }, eventAfterStatus: true },
      "Your Rezirivuza is up to date (2.0).",
      "Check again",
    ],
    [
      "a stop the server verdict replaces",
      { status: { ...idle, server_verdict: { replaces_stop: true } }, event: { phase: "failed", reason: "busy", to_version: "2.1" } },
      "Your Rezirivuza is up to date (2.0).",
      "Check again",
    ],
    ["needs Wi-Fi first", { status: { supported: false, unsupported_reason: "needs_wifi_update" } }, "This Rezirivuza needs one update over Wi-Fi before it can update from your computer.", "How"],
    ["needs USB", { status: { supported: false, unsupported_reason: "needs_usb" } }, "Connect your Rezirivuza to this computer with its USB cable to update it.", undefined],
    ["unsupported otherwise", { status: { supported: false } }, "This device doesn’t update from Plexo.", undefined],
    ["a gate", { status: { ...idle, gate_reason: "locked" } }, "Unlock your Rezirivuza to update it.", undefined],
    [
      "a declined staged update with a newer offer",
      { status: { ...idle, device_state: "staged", device_reason: "user_declined", to_version: "2.1" }, check: { upgrade_available: true, to_version: "2.2" } },
      "Update available: 2.2. It replaces 2.1, which is waiting on your Rezirivuza.",
      "Update from this computer",
    ],
    [
      "a declined staged update alone",
      { status: { ...idle, device_state: "staged", device_reason: "user_declined", to_version: "2.1" } },
      "Your Rezirivuza has 2.1 ready. Install it from Settings → Firmware Update whenever you like.",
      undefined,
    ],
    ["staging while awaiting", { status: { ...idle, device_state: "awaiting_confirm", device_reason: "staging" } }, "Your Rezirivuza is getting the update ready…", undefined],
    ["awaiting a confirmation", { status: { ...idle, device_state: "awaiting_confirm", to_version: "2.1" } }, "Confirm on your Rezirivuza: it’s asking to install 2.1.", undefined],
    [
      "resumable while verifying",
      { status: { ...idle, device_state: "verifying", resumable: true } },
      "Your Rezirivuza is checking an update sent from a computer. Resume to see it through.",
      "Resume",
    ],
    ["resumable", { status: { ...idle, device_state: "receiving", resumable: true } }, "An update to your Rezirivuza stopped partway. Resume picks it up where it left off.", "Resume"],
    ["cancellable with a verdict", { status: { ...idle, cancellable: true, server_verdict: { reason: "server_busy" } } }, "The update server is busy. Try again in a few minutes.", "Check again"],
    ["cancellable", { status: { ...idle, cancellable: true } }, "An update to your Rezirivuza stopped partway.", "Check again"],
    ["a device that stopped for power", { status: { ...idle, device_state: "failed", device_reason: "power_required" } }, "Plug your Rezirivuza into power to install.", "Ask again"],
    [
      "a failed install of a newer version",
      { status: { ...idle, last_result: { result: "failed", version: "2.1" } } },
      "The Rezirivuza couldn’t finish installing 2.1. It’s still on 2.0.",
      "Try again",
    ],
    ["a failed install of an older version", { status: { ...idle, last_result: { result: "failed", version: "1.9" } } }, "Your Rezirivuza is up to date (2.0).", "Check again"],
    [
      "a rollback",
      { status: { ...idle, last_result: { result: "rolled_back", version: "2.1" } } },
      "The update to 2.1 didn’t take. Your Rezirivuza couldn’t start with it and went back to its previous system.",
      undefined,
    ],
    [
      "a rollback to an older version since passed",
      { status: { ...idle, from_version: "2.2", last_result: { result: "rolled_back", version: "2.1" } } },
      "Your Rezirivuza is up to date (2.2).",
      "Check again",
    ],
    ["the check failed", { check: null, checkFailed: true }, "Couldn’t check for updates for your Rezirivuza.", "Check again"],
    ["the check runs", { checkRunning: true }, "Checking for updates for your Rezirivuza…", undefined],
    ["no check yet", { check: null }, "Checking for updates for your Rezirivuza…", undefined],
    ["a check reason with retry", { check: { reason: "server_unavailable" } }, "Couldn’t reach the update server. Check this computer’s internet connection and try again.", "Check again"],
    ["a check reason without a text", { check: { reason: "expired" } }, "Your Rezirivuza is up to date (2.0).", "Check again"],
    ["up to date without a version", { status: { ...idle, from_version: null }, check: {} }, "Your Rezirivuza is up to date.", "Check again"],
  ])("%s", (_name, change, text, label) => {
    const line = cardLine(facts(change));
    expect(line.text).toBe(text);
    expect(line.action?.label).toBe(label);
  });
});

describe("when a check is due", () => {
  it.each([
    ["idle", idle, true],
    ["failed", { ...idle, device_state: "failed" }, true],
    ["receiving", { ...idle, device_state: "receiving" }, false],
    ["a declined staged update", { ...idle, device_state: "staged", device_reason: "user_declined" }, true],
    ["a stop partway", { ...idle, device_state: "receiving", cancellable: true }, true],
    ["a resumable stop", { ...idle, device_state: "receiving", cancellable: true, resumable: true }, false],
    ["running", { ...idle, running: true }, false],
    ["gated", { ...idle, gate_reason: "locked" }, false],
    ["unsupported", { ...idle, supported: false }, false],
  ])("%s: %s", (_name, status, due) => expect(checkDue(status)).toBe(due));
});

describe("cancel toasts", () => {
  it.each([
    [{ cancelled: true }, null],
    [{ cancelled: true, reason: "device_disconnected" }, "Stopped on this computer. Plug your Rezirivuza back in to cancel what it already received."],
    [{ cancelled: false, reason: "busy" }, "Your Rezirivuza is already getting the update ready, so it can’t be cancelled now."],
    [{ cancelled: false, reason: "locked" }, "Unlock your Rezirivuza to cancel the update."],
    [{ cancelled: false, reason: "not_authorized" }, "Sign in to Plexo with the account on your Rezirivuza (or pair it) to cancel the update."],
    [{ cancelled: false, reason: "odd" }, "Your Rezirivuza didn’t cancel the update."],
    [null, "Your Rezirivuza didn’t cancel the update."],
  ])("%o", (answer, text) => expect(cancelToast(answer, L)).toBe(text));
});
