import { describe, expect, it } from "vitest";
import { DeepLinkGate, firstDeepLink, parseDeepLink, type DeepLink } from "../../src/frame/deep_links";
import { entryStatus, landingCorrection, landingTarget, outdatedNotices, searchRules, sectionOf, showsRail, type EntryFacts } from "../../src/frame/navigation";

describe("deep links", () => {
  it.each<[string, unknown, DeepLink | null]>([
    ["page in any case with slashes", "scrivanta-plexo://Typing-Test/", { kind: "page", path: "/typing-test" }],
    ["page with a query", "SCRIVANTA-PLEXO://typing-test?x=1#y", { kind: "page", path: "/typing-test" }],
    ["sign-in callback", "scrivanta-plexo://auth/callback?code=1&state=2", { kind: "auth-callback", url: "scrivanta-plexo://auth/callback?code=1&state=2" }],
    ["other scheme", "https://typing-test", null],
    ["unknown path", "scrivanta-plexo://keymap", null],
    ["no scheme separator", "scrivanta-plexo:typing-test", null],
    ["empty", "", null],
    ["not a text", { url: "scrivanta-plexo://typing-test" }, null],
    ["control characters", "scrivanta-plexo://typing-test\u0000/../x", null],
    ["huge", "scrivanta-plexo://" + "a".repeat(100_000), null],
  ])("%s", (_n, url, link) => {
    expect(parseDeepLink(url)).toEqual(link);
  });

  it("takes the first recognised link of a payload and ignores malformed payloads", () => {
    expect(firstDeepLink(["https://x", 5, null, "scrivanta-plexo://typing-test", "scrivanta-plexo://auth/callback"])).toEqual({ kind: "page", path: "/typing-test" });
    for (const bad of [null, 7, {}, [[]], "https://x", "scrivanta-plexo://typing-test"]) expect(firstDeepLink(bad)).toBeNull();
  });

  it("holds only the last link until the boot ends", () => {
    const handled: DeepLink[] = [];
    const gate = new DeepLinkGate((l) => handled.push(l));
    gate.offer(["scrivanta-plexo://auth/callback?a=1"]);
    gate.offer(["scrivanta-plexo://typing-test"]);
    gate.offer(["garbage"]);
    expect(handled).toEqual([]);
    gate.bootEnded();
    gate.offer(["scrivanta-plexo://auth/callback?b=2"]);
    expect(handled).toEqual([
      { kind: "page", path: "/typing-test" },
      { kind: "auth-callback", url: "scrivanta-plexo://auth/callback?b=2" },
    ]);
  });
});

describe("landing", () => {
  const korrin = { device_id: "dev-kbd", family: "korrin" };
  const drafting = { device_id: "ostrel:1/2", family: "ostrel" };
  it.each<[string, object[], string]>([
    ["korrin gives the overview", [drafting, korrin], "/overview"],
    ["first other device", [drafting], "/device-live/ostrel%3A1%2F2"],
    ["none gives home", [], "/home"],
  ])("%s", (_n, devices, target) => {
    expect(landingTarget(devices as never)).toBe(target);
  });

  it.each<[string, string, object[], boolean, boolean, string | null]>([
    ["home with a korrin", "/home", [korrin], true, true, "/overview"],
    ["home without devices stays", "/home", [], true, true, null],
    ["keymap without korrin once loaded", "/keymap", [], true, true, "/home"],
    ["keymap without korrin before loading", "/keymap", [], true, false, null],
    ["keymap while disconnected", "/keymap", [], false, true, null],
    ["connections needs no korrin", "/connections?slot=1", [], true, true, null],
    ["keymap with korrin", "/keymap", [korrin], true, true, null],
  ])("%s", (_n, path, devices, connected, loaded, target) => {
    expect(landingCorrection(path, devices as never, connected, loaded)).toBe(target);
  });

  it("finds sections by prefix and hides the rail on application and account pages", () => {
    expect(sectionOf("/troubleshooting/knob")?.label).toBe("Troubleshooting");
    expect(sectionOf("/device/add")).toBeUndefined();
    expect(["/preferences", "/about", "/account", "/account/stats", "/signin"].map(showsRail)).toEqual([false, false, false, false, false]);
    expect(["/overview", "/device/add", "/accounts"].map(showsRail)).toEqual([true, true, true]);
  });

  it.each<[keyof typeof searchRules, unknown, unknown]>([
    ["slot", "2", 2],
    ["slot", "0", 0],
    ["slot", "-1", undefined],
    ["slot", "1.5", undefined],
    ["slot", "abc", undefined],
    ["positive", "0", undefined],
    ["positive", "3", 3],
    ["text", "", undefined],
    ["text", "k", "k"],
    ["signinMode", "password", "password"],
    ["signinMode", "browser", undefined],
  ])("search %s of %j", (rule, value, kept) => {
    expect(searchRules[rule](value)).toBe(kept);
  });
});

describe("rail entry status", () => {
  const base: EntryFacts = { live: true, reconnecting: false, serviceConnected: true, present: true, korrin: true, transport: "usb" };
  it.each<[string, Partial<EntryFacts>, string]>([
    ["reconnecting", { live: false, reconnecting: true }, "Reconnecting…"],
    ["not live", { live: false }, "Data unavailable"],
    ["motor busy", { motorBusy: true }, "Working…"],
    ["updating beats busy", { motorBusy: true, updating: true }, "Updating…"],
    ["unreachable", { unreachable: true }, "Not responding"],
    ["korrin searching", { present: false }, "Searching…"],
    ["korrin offline without service", { present: false, serviceConnected: false }, "Offline"],
    ["other device absent", { present: false, korrin: false }, "Offline"],
    ["usb", {}, "Active on USB"],
    ["ble slot", { transport: "ble", bleSlot: 1 }, "Active on BLE slot 2"],
    ["bluetooth", { transport: "bluetooth" }, "Active on Bluetooth"],
    ["other device transports", { korrin: false, transports: ["usb", "bluetooth", "parcelon"] }, "Connected · USB + Bluetooth + Parcelon"],
  ])("%s", (_n, facts, line) => {
    expect(entryStatus({ ...base, ...facts })).toBe(line);
  });
});

describe("outdated-device notices", () => {
  it.each<[string, unknown, string[]]>([
    ["the service's words", ["sarnetor", "ostrel"], ["Sarnetor or Wendal", "Ostrel"]],
    ["the older word is the same notice", ["rezirivuza", "sarnetor"], ["Sarnetor or Wendal"]],
    ["unknown words and junk ignored", ["korrin", 3, null, "ostrel"], ["Ostrel"]],
    ["not a list", "ostrel", []],
    ["nothing", undefined, []],
  ])("%s", (_n, units, names) => {
    expect(outdatedNotices(units).map((n) => n.name)).toEqual(names);
  });
});
