import { describe, expect, it } from "vitest";
import { serviceBanner, type BannerFacts } from "../../src/frame/banners";
import { bootDetail } from "../../src/frame/BootScreen";
import type { ConnectionStatus } from "../../src/frame/frame_services";
import { errorToastText } from "../../src/frame/toasts";
import { serviceToastTitle } from "../../src/frame/AccessibilityBanner";
import { menuBarValue } from "../../src/frame/AppRoot";

const connected: ConnectionStatus = { kind: "connected", daemonVersion: "1.0.1", daemonBuildId: "b1" };
const base: BannerFacts = { recoveryError: null, recoveryInProgress: false, status: connected, startFailure: null, appBuildId: "b1", usbRefused: false };

describe("service banner", () => {
  it.each<[string, Partial<BannerFacts>, string | null]>([
    ["recovery failure first", { recoveryError: "Plexo couldn’t restore…", recoveryInProgress: true, status: { kind: "disconnected" } }, "Automatic rollback needs help"],
    ["recovery running next", { recoveryInProgress: true, status: { kind: "disconnected" } }, "Restoring the last known-good version"],
    ["no status yet", { status: null, usbRefused: true }, null],
    ["start failure", { status: { kind: "disconnected" }, startFailure: "ExecStart failed" }, "Plexo’s background service couldn’t start"],
    ["disconnected", { status: { kind: "disconnected", reason: "connection lost" } }, "Not connected to Plexo’s background service"],
    [
      "one accepted version",
      { status: { kind: "incompatible-version", clientVersion: "1.0.1", accepted: { min: "2.0.0", max: "2.0.0" } } },
      "Version mismatch: app v1.0.1, background service one accepting v2.0.0",
    ],
    [
      "accepted range",
      { status: { kind: "incompatible-version", clientVersion: "1.0.1", accepted: { min: "2.0.0", max: "2.3.0" } } },
      "Version mismatch: app v1.0.1, background service one accepting v2.0.0–v2.3.0",
    ],
    ["service version", { status: { kind: "incompatible-version", clientVersion: "1.0.1", daemonVersion: "0.9.0" } }, "Version mismatch: app v1.0.1, background service v0.9.0"],
    ["other build", { status: { ...connected, daemonBuildId: "b2" } }, "Plexo is talking to a background service from a different build"],
    ["usb refused", { usbRefused: true }, "Linux won’t let Plexo open your Scrivanta"],
    ["all well", {}, null],
  ])("%s", (_n, facts, title) => {
    expect(serviceBanner({ ...base, ...facts })?.title ?? null).toBe(title);
  });

  it("gives the details and buttons the user acts on", () => {
    expect(serviceBanner({ ...base, status: { kind: "disconnected" }, startFailure: "port in use" })).toMatchObject({
      severity: "error",
      detail: "port in use. Fix this, then start the service again.",
      button: "start",
    });
    expect(serviceBanner({ ...base, status: { kind: "disconnected" } })).toMatchObject({
      severity: "warning",
      detail: "The service may still be starting. Device data is unavailable until it connects.",
      button: "start",
    });
    expect(serviceBanner({ ...base, status: { ...connected, daemonBuildId: "b2" } })!.detail).toBe("Service build b2, app build b1. Restart Plexo, or stop the other service.");
  });
});

describe("boot detail line", () => {
  it.each<[string, ConnectionStatus | null, boolean, string]>([
    ["no status", null, false, "Starting up…"],
    ["connected, loading", connected, false, "Connected. Loading devices…"],
    ["connected, loaded", connected, true, "Ready"],
    ["incompatible", { kind: "incompatible-version" }, false, "Restarting the background service…"],
    ["update restart", { kind: "disconnected", reason: "Finishing update — restarting the background service…", updateRestart: true }, false, "Finishing update — restarting the background service…"],
    ["starting", { kind: "disconnected", reason: "starting" }, false, "Looking for the background service…"],
    ["not running", { kind: "disconnected", reason: "daemon not running" }, false, "Looking for the background service…"],
    ["lost", { kind: "disconnected", reason: "connection lost" }, false, "Connecting to the background service…"],
  ])("%s", (_n, status, loaded, line) => {
    expect(bootDetail(status, loaded)).toBe(line);
  });
});

describe("toast texts", () => {
  it.each<[unknown, string]>([
    [new Error("disk full"), "Couldn’t save: disk full."],
    [new TypeError("Error: it broke!"), "Couldn’t save: it broke!"],
    ["Error: nested", "Couldn’t save: nested."],
    [undefined, "Couldn’t save."],
    [new Error(""), "Couldn’t save."],
  ])("error toast of %j", (error, text) => {
    expect(errorToastText("Couldn’t save", error)).toBe(text);
  });

  it.each<[string, string | null, string]>([
    ["Keyboard paired.", "Ready to type", "Keyboard paired. Ready to type"],
    ["Done!", null, "Done!"],
    ["Heads up?", "x", "Heads up. x"],
  ])("service toast %j", (title, body, text) => {
    expect(serviceToastTitle(title, body)).toBe(text);
  });
});

describe("menu-bar reading", () => {
  it.each<[boolean, boolean, number | null, number | null]>([
    [false, true, 80.4, null],
    [true, false, 80.4, null],
    [true, true, null, null],
    [true, true, 0.4, null],
    [true, true, -3, null],
    [true, true, 80.5, 81],
  ])("mac %s, enabled %s, wpm %s", (mac, enabled, wpm, value) => {
    expect(menuBarValue(mac, enabled, wpm)).toBe(value);
  });
});
