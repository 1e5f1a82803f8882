// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FollowOptions } from "../../src/frame/frame_services";
import {
  followFailureWarning,
  hostSystemOf,
  KeycapProfileStore,
  legendRule,
  macOverrides,
  useKeycapLegends,
  useKeycapProfile,
  type HostSystem,
  type KeycapProfile,
} from "../../src/lib/keymap/keycaps";
import { KeycapProfileCards, KeycapProfileCompact, keycapLine, keycapNote, keycapSaveFailed } from "../../src/pages/keymap/KeycapProfilePicker";
import { click, FakeFrame, held, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

// A frame whose follows keep their parameters, can be refused, and report how many are open.
class FollowFrame extends FakeFrame {
  follows: { method: string; params?: Record<string, unknown>; open: boolean; onValue: (v: unknown) => void }[] = [];
  refuse = new Set<string>();
  constructor() {
    super();
    this.services.follow = (method: string, onValue: (v: unknown) => void, options?: FollowOptions) => {
      const entry = { method, params: options?.params, open: true, onValue };
      this.follows.push(entry);
      if (this.refuse.has(method)) queueMicrotask(() => options?.onError?.(new Error("refused")));
      return () => void (entry.open = false);
    };
  }
  open(method: string) {
    return this.follows.filter((f) => f.method === method && f.open);
  }
  emit(method: string, value: unknown) {
    for (const f of this.open(method)) f.onValue(value);
  }
}

let ui: Mounted;
beforeEach(() => {
  ui = mountRoot();
});
afterEach(() => {
  ui.unmount();
  vi.restoreAllMocks();
});

const slot = (os: string, extra: Record<string, unknown> = {}) => ({ os_profile: os, active: false, state: "empty", ...extra });

describe("legend rule", () => {
  it.each<[KeycapProfile | null, HostSystem | null, boolean, "printed" | "ghost"]>([
    ["mac", null, true, "printed"],
    ["mac", "windows", true, "printed"],
    ["custom", "macos", true, "ghost"],
    ["custom", "ios", true, "ghost"],
    ["custom", "windows", false, "ghost"],
    ["custom", null, false, "ghost"],
    ["pc", "macos", false, "printed"],
    [null, "macos", false, "printed"],
    ["blank", "macos", false, "printed"],
  ])("%s on %s: Mac legends %s, %s style", (profile, system, mac, style) => {
    const rule = legendRule(profile, system);
    expect(rule.glyphOverrides).toEqual(mac ? macOverrides : null);
    expect(rule.legendStyle).toBe(style);
  });

  it("draws Option and Command in bold at 22.5", () => {
    expect(macOverrides).toEqual({
      "bot-windows": { text: "Option", fontSize: 22.5, bold: true, centred: true },
      "bot-alt": { text: "Command", fontSize: 22.5, bold: true, centred: true },
      "bot-altgr": { text: "Command", fontSize: 22.5, bold: true, centred: true },
    });
  });

  it.each<[string, unknown, HostSystem | null]>([
    ["the active slot", [slot("windows", { state: "connected" }), slot("macos", { active: true })], "macos"],
    ["a connected slot when the active one is unset", [slot("unset", { active: true }), slot("windows", { state: "connected" })], "windows"],
    ["nothing when no slot says", [slot("unset", { active: true }), slot("linux", { state: "paired-but-not-connected" })], null],
    ["nothing for a broken list", "slots", null],
  ])("host system is %s", (_, slots, system) => expect(hostSystemOf(slots)).toBe(system));
});

describe("keycap profile store", () => {
  it("notifies on a change only", () => {
    const store = new KeycapProfileStore();
    const heard = vi.fn();
    store.subscribe(heard);
    store.set("k", "mac");
    store.set("k", "mac");
    store.set("k", "pc");
    expect(heard).toHaveBeenCalledTimes(2);
    expect(store.get("k")).toBe("pc");
    expect(store.get("other")).toBeNull();
  });
});

function Reader({ id, store, tag }: { id: string; store: KeycapProfileStore; tag: string }) {
  const profile = useKeycapProfile(id, store);
  return <span data-testid={tag}>{profile ?? "none"}</span>;
}
function Legends({ id, store, system }: { id: string; store: KeycapProfileStore; system?: HostSystem | null }) {
  const rule = useKeycapLegends(id, system, store);
  return (
    <span data-testid="legends">
      {rule.legendStyle}:
      {Object.values(rule.glyphOverrides ?? {})
        .map((g) => g.text)
        .join(",")}
    </span>
  );
}
const text = (tag: string) => ui.host.querySelector(`[data-testid="${tag}"]`)?.textContent;

describe("profile hooks", () => {
  it("shares one subscription per device and ignores events for other devices", async () => {
    const frame = new FollowFrame();
    const store = new KeycapProfileStore();
    ui.render(
      appStack(
        <>
          <Reader id="k1" store={store} tag="a" />
          <Reader id="k1" store={store} tag="b" />
        </>,
        { frame },
      ),
    );
    expect(frame.open("device.keycaps.subscribe")).toHaveLength(1);
    expect(frame.follows[0].params).toEqual({ device_id: "k1" });
    frame.emit("device.keycaps.subscribe", { version: 3, device_id: "k1", profile: "mac" });
    await settle(1);
    expect([text("a"), text("b")]).toEqual(["mac", "mac"]);
    frame.emit("device.keycaps.subscribe", { version: 4, device_id: "k2", profile: "pc" });
    await settle(1);
    expect(text("a")).toBe("mac");
    ui.render(appStack(<Reader id="k1" store={store} tag="a" />, { frame }));
    expect(frame.open("device.keycaps.subscribe")).toHaveLength(1);
    ui.render(appStack(null, { frame }));
    expect(frame.open("device.keycaps.subscribe")).toHaveLength(0);
    expect(store.get("k1")).toBe("mac");
  });

  it.each<[string, KeycapProfile | null, string]>([
    ["fills an empty store from one read", null, "custom"],
    ["keeps a value set before the read answered", "pc", "pc"],
  ])("a refused subscription warns and %s", async (_, local, shown) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const frame = new FollowFrame();
    frame.refuse.add("device.keycaps.subscribe");
    const answer = held();
    frame.handlers["device.keycaps.get"] = () => answer.promise;
    const store = new KeycapProfileStore();
    ui.render(appStack(<Reader id="k1" store={store} tag="a" />, { frame }));
    await settle();
    expect(warn).toHaveBeenCalledWith(followFailureWarning);
    expect(frame.callsOf("device.keycaps.get")).toEqual([{ device_id: "k1" }]);
    if (local) store.set("k1", local);
    answer.resolve({ profile: "custom" });
    await settle();
    expect(text("a")).toBe(shown);
  });

  it("redraws with Mac legends at once when the save cannot reach the service", async () => {
    const frame = new FollowFrame();
    frame.handlers["device.keycaps.set"] = () => Promise.reject(new Error("not connected"));
    frame.handlers["device.slots.list"] = () => ({ slots: [] });
    const store = new KeycapProfileStore();
    ui.render(
      appStack(
        <>
          <KeycapProfileCompact deviceId="k1" store={store} />
          <Legends id="k1" store={store} />
        </>,
        { frame },
      ),
    );
    await settle();
    expect(ui.host.querySelector(".keycap-line")?.textContent).toBe(keycapNote);
    click(ui.host.querySelector('input[value="mac"]')!);
    expect(text("legends")).toBe("printed:Option,Command,Command");
    await settle();
    expect(frame.callsOf("device.keycaps.set")).toEqual([{ device_id: "k1", profile: "mac" }]);
    expect(ui.host.querySelector('[role="alert"]')?.textContent).toBe(keycapSaveFailed);
    expect(store.get("k1")).toBe("mac");
  });

  it("draws a custom set from the slots: Mac legends on a macOS host, printed PC legends on Windows, both ghosted", async () => {
    const frame = new FollowFrame();
    let slots: unknown[] = [slot("macos", { active: true, state: "connected" })];
    frame.handlers["device.slots.list"] = () => ({ slots });
    const store = new KeycapProfileStore();
    store.set("k1", "custom");
    ui.render(appStack(<Legends id="k1" store={store} />, { frame }));
    await settle();
    expect(text("legends")).toBe("ghost:Option,Command,Command");
    slots = [slot("unset", { active: true, state: "connected" }), slot("windows", { state: "connected" })];
    frame.emit("device.slots.subscribe", { device_id: "other", slots });
    await settle();
    expect(text("legends")).toBe("ghost:Option,Command,Command");
    frame.emit("device.slots.subscribe", { device_id: "k1", slots });
    await settle();
    expect(text("legends")).toBe("ghost:");
    expect(frame.follows.find((f) => f.method === "device.slots.subscribe")?.params).toEqual({ device_id: "k1" });
  });

  it("does not follow the slots when the host system is given", async () => {
    const frame = new FollowFrame();
    const store = new KeycapProfileStore();
    store.set("k1", "custom");
    ui.render(appStack(<Legends id="k1" store={store} system="ios" />, { frame }));
    await settle();
    expect(text("legends")).toBe("ghost:Option,Command,Command");
    expect(frame.open("device.slots.subscribe")).toHaveLength(0);
    expect(frame.callsOf("device.slots.list")).toEqual([]);
  });
});

describe("pickers", () => {
  it.each<[KeycapProfile | null, boolean, string]>([
    [null, false, keycapNote],
    ["pc", false, `Windows, Alt and Alt Gr — as it ships. ${keycapNote}`],
    ["mac", false, `Option and Command — the caps in the box. ${keycapNote}`],
    ["custom", false, `Your own mix of the two. ${keycapNote}`],
    ["mac", true, keycapSaveFailed],
  ])("compact line for %s (failed %s)", (profile, failed, line) => expect(keycapLine(profile, failed)).toBe(line));

  it("cards report the known profile and each change, and save the pick", async () => {
    const frame = new FollowFrame();
    frame.handlers["device.keycaps.set"] = () => ({});
    const store = new KeycapProfileStore();
    store.set("k1", "pc");
    const told: string[] = [];
    ui.render(appStack(<KeycapProfileCards deviceId="k1" store={store} onProfileChange={(p) => told.push(p)} />, { frame }));
    expect(ui.host.querySelector('[data-testid="keycap-card-pc"]')?.getAttribute("aria-checked")).toBe("true");
    click(ui.host.querySelector('[data-testid="keycap-card-custom"]')!);
    await settle();
    expect(told).toEqual(["pc", "custom"]);
    expect(frame.callsOf("device.keycaps.set")).toEqual([{ device_id: "k1", profile: "custom" }]);
    expect(ui.host.querySelector('[role="alert"]')).toBeNull();
  });
});
