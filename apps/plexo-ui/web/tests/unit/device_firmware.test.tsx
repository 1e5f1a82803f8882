// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createFirmwareClient, lostInstallMessage } from "../../src/lib/daemon/firmware";
import type { TopicHost } from "../../src/lib/daemon/subscribe";
import FirmwarePage, { CHANNEL_READ_FAILED, CHANNEL_SET_FAILED, RESUME_POLL_MS } from "../../src/pages/device/FirmwarePage";
import { clearReleaseNotesCache, type FetchJson } from "../../src/components/VersionHistory";
import { buttonNamed, byTestId, click, FakeFrame, held, korrin, mountRoot, settle, until, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

// The connection's notification side, as the firmware client sees it.
class FakeHost implements TopicHost {
  private listeners = new Map<string, Set<(params: unknown) => void>>();
  private reconnects = new Set<() => void>();
  onNotification(method: string, callback: (params: unknown) => void): () => void {
    let set = this.listeners.get(method);
    if (!set) this.listeners.set(method, (set = new Set()));
    set.add(callback);
    return () => set.delete(callback);
  }
  onReconnect(listener: () => void): () => void {
    this.reconnects.add(listener);
    return () => this.reconnects.delete(listener);
  }
  notify(method: string, params: unknown): void {
    act(() => {
      for (const l of Array.from(this.listeners.get(method) ?? [])) l(params);
    });
  }
  reconnect(): void {
    act(() => {
      for (const l of Array.from(this.reconnects)) l();
    });
  }
}

const DEVICE = "korrin:K-1";
const available = { update_available: true, manifest: { latest_version: "v1.4.0", channel: "release", release_notes: "First paragraph.\n\nSecond paragraph." } };
const allOk = {
  all_ok: true,
  checks: ["usb_connected", "battery_over_50", "exclusive_lock", "free_space", "settings_compatible"].map((name) => ({ name, status: { kind: "ok" } })),
};
const batteryLow = {
  all_ok: false,
  checks: [
    { name: "usb_connected", status: { kind: "ok" } },
    { name: "battery_over_50", status: { kind: "failed", reason: "battery at 31%" } },
  ],
};
const notes = {
  entries: [
    { version: "1.4.0", title: "Quieter knob", body_md: "Knob **detents** are softer. <b>raw</b>", date: "2026-12-01" },
    { version: "v1.3.2", title: "Battery fixes", body_md: "- Longer standby", date: "2026-10-01" },
  ],
};

interface Rig {
  frame: FakeFrame;
  host: FakeHost;
  mounted: Mounted;
  opened: string[];
  notesUrls: string[];
  rerender(): void;
}

let current: Rig | null = null;

afterEach(() => {
  current?.mounted.unmount();
  current = null;
  clearReleaseNotesCache();
  vi.useRealTimers();
});

function rig(setup: (frame: FakeFrame) => void = () => undefined, device = korrin(DEVICE, { firmware_version: "1.3.2" })): Rig {
  const host = new FakeHost();
  const opened: string[] = [];
  const notesUrls: string[] = [];
  const frame = new FakeFrame({ devices: device ? [device] : [], activeDeviceId: device?.device_id ?? null, openUrl: (url) => opened.push(url) });
  frame.handlers = {
    "firmware.channel.get": () => ({ device_id: DEVICE, channel: "release" }),
    "firmware.checkForUpdate": () => available,
    "firmware.preflightStatus": () => allOk,
    "firmware.activeInstall": () => ({ event: null }),
    ipc_firmware_update: () => ({ subscription_id: "sub-7" }),
  };
  setup(frame);
  const client = createFirmwareClient(host, (command, args) => frame.services.call(command, args ?? {}));
  frame.with({ installFirmware: (deviceId, onEvent, options) => client.update(deviceId, "", onEvent, options) });
  const fetchJson: FetchJson = async (url) => {
    notesUrls.push(url);
    return { status: 200, json: async () => notes };
  };
  const mounted = mountRoot();
  const settings = { base: "https://notes.test", supportBase: "https://support.test", fetch: fetchJson };
  const rerender = () => mounted.render(appStack(<FirmwarePage params={{}} search={{}} />, { frame, releaseNotes: settings }));
  rerender();
  current = { frame, host, mounted, opened, notesUrls, rerender };
  return current;
}

const text = (r: Rig) => r.mounted.host.textContent ?? "";
// Whether a control is marked off, and the reason it gives as its description.
const isOff = (el: Element) => el.getAttribute("aria-disabled") === "true";
const offWith = (el: Element) => [el.getAttribute("aria-disabled"), document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? null];

async function confirmInstall(r: Rig) {
  await until("the install button", () => r.mounted.host.querySelector('[data-testid="firmware-available"]') !== null && !isOff(buttonNamed(r.mounted.host, "Install now")));
  click(buttonNamed(r.mounted.host, "Install now"));
  await until("the confirmation", () => r.mounted.host.querySelector('[role="alertdialog"]') !== null);
  const dialog = r.mounted.host.querySelector('[role="alertdialog"]')!;
  expect(dialog.getAttribute("aria-label")).toBe("Install Korrin firmware 1.4.0?");
  click(buttonNamed(dialog, "Install now"));
  await settle();
}

describe("firmware page", () => {
  it("checks the channel, runs the pre-flight and shows the release's notes", async () => {
    const r = rig();
    await until("the available card", () => r.mounted.host.querySelector('[data-testid="firmware-available"]') !== null);
    await settle();
    expect(text(r)).toContain("Korrin firmware 1.4.0");
    expect(text(r)).toContain("Released Available now · Release channel");
    expect(byTestId(r.mounted.host, "primary-version").textContent).toBe("primary v1.3.2");
    expect(byTestId(r.mounted.host, "motor-version").textContent).toBe("motor —");
    const rows = Array.from(byTestId(r.mounted.host, "preflight").querySelectorAll("li")).map((li) => li.textContent);
    expect(rows[0]).toBe("✓ USB or Bluetooth connected Signed-bundle flashing works over either link");
    expect(rows).toHaveLength(5);
    expect(isOff(buttonNamed(r.mounted.host, "Install now"))).toBe(false);
    expect(r.frame.callsOf("firmware.checkForUpdate")).toEqual([{ device_id: DEVICE }]);
    // The entry of the offered version, its raw HTML as text, and the public page through the opener.
    const entry = byTestId(r.mounted.host, "release-entry");
    expect(entry.textContent).toContain("Quieter knob");
    expect(entry.querySelector("b")).toBeNull();
    expect(entry.textContent).toContain("<b>raw</b>");
    click(buttonNamed(entry, "Full release notes for every version →"));
    expect(r.opened).toEqual(["https://support.test/release-notes/korrin"]);
    expect(r.notesUrls).toEqual(["https://notes.test/api/public/release-notes/korrin?channel=release"]);
    // The history opens on the installed version; a click on another row switches.
    const history = byTestId(r.mounted.host, "version-history");
    expect(byTestId(history, "version-v1.3.2").textContent).toContain("Installed");
    expect(byTestId(history, "version-v1.3.2").textContent).toContain("Longer standby");
    click(byTestId(history, "version-1.4.0").querySelector("button")!);
    expect(byTestId(history, "version-v1.3.2").textContent).not.toContain("Longer standby");
    expect(byTestId(history, "version-1.4.0").textContent).toContain("▾");
  });

  it("checks once per device however often the frame's view of the service changes", async () => {
    const r = rig();
    await until("the available card", () => r.mounted.host.querySelector('[data-testid="firmware-available"]') !== null);
    await settle();
    // Every device event gives the frame a new call function; the page must not start over.
    for (let i = 0; i < 3; i++) {
      const base = r.frame.services.call;
      r.frame.with({ call: (method, params) => base(method, params), epoch: r.frame.services.epoch });
      r.rerender();
      await settle();
    }
    expect(r.frame.callsOf("firmware.checkForUpdate")).toHaveLength(1);
    expect(r.frame.callsOf("firmware.channel.get")).toHaveLength(1);
    expect(r.mounted.host.querySelector('[data-testid="firmware-available"]')).not.toBeNull();
  });

  it("says nothing is published on the beta channel", async () => {
    const r = rig((f) => {
      f.handlers["firmware.channel.get"] = () => ({ device_id: DEVICE, channel: "beta" });
      f.handlers["firmware.checkForUpdate"] = () => ({ update_available: false, nothing_published_on: "beta" });
    });
    await until("the card", () => r.mounted.host.querySelector('[data-testid="firmware-nothing-published"]') !== null);
    const card = byTestId(r.mounted.host, "firmware-nothing-published");
    expect(card.textContent).toContain("Korrin is on v1.3.2");
    expect(card.querySelector("p")!.textContent).toBe("No firmware has been published on the beta channel yet. Korrin keeps the firmware it has.");
  });

  it.each<[string, unknown, string]>([
    ["a check that fails since", batteryLow, "Can’t install: battery above 50% no longer passes."],
    ["a re-check that fails", new Error("gone"), "Couldn’t re-check the device before installing. Try again."],
  ])("blocks the confirmation on %s", async (_what, second, message) => {
    let n = 0;
    const r = rig((f) => {
      f.handlers["firmware.preflightStatus"] = () => {
        n++;
        if (n === 1) return allOk;
        if (second instanceof Error) throw second;
        return second;
      };
    });
    await until("the install button", () => r.mounted.host.querySelector('[data-testid="firmware-available"]') !== null && !isOff(buttonNamed(r.mounted.host, "Install now")));
    click(buttonNamed(r.mounted.host, "Install now"));
    await until("the stale reason", () => r.mounted.host.querySelector('[data-testid="install-stale"]') !== null);
    expect(byTestId(r.mounted.host, "install-stale").textContent).toBe(message);
    expect(r.mounted.host.querySelector('[role="alertdialog"]')).toBeNull();
    expect(r.frame.callsOf("ipc_firmware_update")).toEqual([]);
  });

  it("keeps Install now off while a pre-flight check fails", async () => {
    const r = rig((f) => {
      f.handlers["firmware.preflightStatus"] = () => batteryLow;
    });
    await until("the pre-flight", () => r.mounted.host.querySelectorAll("[data-check]").length === 2);
    expect(offWith(buttonNamed(r.mounted.host, "Install now"))).toEqual(["true", "Resolve the pre-flight checks above before installing."]);
    expect(text(r)).toContain("× Battery above 50% battery at 31%");
    expect(text(r)).toContain("Resolve the pre-flight checks above before installing.");
  });

  it("shows the install's progress from its events and re-checks when it is done", async () => {
    const r = rig();
    await confirmInstall(r);
    expect(r.frame.callsOf("ipc_firmware_update")).toEqual([{ deviceId: DEVICE, bundleBase64: "", allowActive: true }]);
    expect(byTestId(r.mounted.host, "install-headline").textContent).toBe("Verifying signed bundle…");
    expect(offWith(buttonNamed(r.mounted.host, "Installing…"))).toEqual(["true", "Keep Korrin connected and powered until the update finishes."]);
    r.host.notify("firmware.event", { subscription_id: "other", device_id: DEVICE, mcu: "primary", step: "writing", progress_percent: 90, message: "not ours" });
    r.host.notify("firmware.event", { subscription_id: "sub-7", device_id: DEVICE, mcu: "primary", step: "writing", progress_percent: 50, message: "Writing 512 of 1024 KiB" });
    expect(byTestId(r.mounted.host, "install-percent").textContent).toBe("47%");
    expect(byTestId(r.mounted.host, "install-headline").textContent).toBe("Writing keyboard firmware…");
    expect(byTestId(r.mounted.host, "install-message").textContent).toBe("Writing 512 of 1024 KiB");
    expect(r.mounted.host.querySelector('[data-stage="primary"]')!.getAttribute("data-status")).toBe("active");
    expect(text(r)).toContain("Keep Korrin connected and powered until the update finishes.");
    expect(text(r)).toContain("The A/B bootloader keeps the current firmware until the new image verifies. An interrupted install falls back to it.");
    // The motor appears and the bar switches to the table with the motor.
    r.host.notify("firmware.event", { subscription_id: "sub-7", device_id: DEVICE, mcu: "motor", step: "writing", progress_percent: 50, message: "" });
    expect(Array.from(r.mounted.host.querySelectorAll("[data-stage]")).map((e) => e.getAttribute("data-stage"))).toEqual(["verify", "motor", "primary", "restart"]);
    expect(byTestId(r.mounted.host, "install-percent").textContent).toBe("18%");
    r.host.notify("firmware.event", { subscription_id: "sub-7", device_id: DEVICE, mcu: "primary", step: "writing", progress_percent: 50, message: "" });
    expect(byTestId(r.mounted.host, "install-percent").textContent).toBe("64%");
    const checksBefore = r.frame.callsOf("firmware.checkForUpdate").length;
    r.frame.handlers["firmware.checkForUpdate"] = () => available;
    r.host.notify("firmware.event", { subscription_id: "sub-7", device_id: DEVICE, mcu: "primary", step: "done", progress_percent: 100, message: "Installed 1.4.0" });
    await until("the re-check", () => r.frame.callsOf("firmware.checkForUpdate").length === checksBefore + 1);
  });

  it("ends the install as failed when the connection is lost, and lets it run again", async () => {
    const r = rig();
    await confirmInstall(r);
    r.host.notify("firmware.event", { subscription_id: "sub-7", device_id: DEVICE, mcu: "primary", step: "erasing", message: "" });
    r.host.reconnect();
    expect(byTestId(r.mounted.host, "install-headline").textContent).toBe("Install failed");
    expect(text(r)).toContain("UPDATE STOPPED");
    expect(byTestId(r.mounted.host, "install-message").textContent).toBe(lostInstallMessage);
    expect(r.mounted.host.querySelector('[data-stage="primary"]')!.getAttribute("data-status")).toBe("failed");
    expect(text(r)).toContain("The install stopped. See details above. Install again to retry.");
    expect(isOff(buttonNamed(r.mounted.host, "Install now"))).toBe(false);
  });

  it.each([
    ["firmware.update refused: the keyboard is busy", "the keyboard is busy"],
    ["firmware.update: ", "The update couldn’t be started. See the log for details."],
  ])("shows a start refusal %j as %j", async (refusal, shown) => {
    const r = rig((f) => {
      f.handlers.ipc_firmware_update = () => {
        throw new Error(refusal);
      };
    });
    await confirmInstall(r);
    await until("the failure", () => r.mounted.host.querySelector('[data-testid="install-message"]') !== null);
    expect(byTestId(r.mounted.host, "install-message").textContent).toBe(shown);
    expect(byTestId(r.mounted.host, "install-headline").textContent).toBe("Install failed");
  });

  it("resumes the display of an install another client started and re-checks when it ends", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const answers = [
      { event: { subscription_id: "s", device_id: DEVICE, mcu: "primary", step: "writing", progress_percent: 50, message: "elsewhere" } },
      { event: { subscription_id: "s", device_id: DEVICE, mcu: "primary", step: "activating", progress_percent: null, message: "" } },
      { event: { subscription_id: "s", device_id: DEVICE, mcu: "primary", step: "done", progress_percent: 100, message: "ok" } },
    ];
    const r = rig((f) => {
      f.handlers["firmware.activeInstall"] = () => answers.shift() ?? { event: null };
    });
    await settle();
    expect(byTestId(r.mounted.host, "install-percent").textContent).toBe("47%");
    expect(byTestId(r.mounted.host, "install-message").textContent).toBe("elsewhere");
    const checks = r.frame.callsOf("firmware.checkForUpdate").length;
    await act(async () => void vi.advanceTimersByTime(RESUME_POLL_MS));
    await settle();
    expect(byTestId(r.mounted.host, "install-headline").textContent).toBe("Restarting Korrin…");
    expect(byTestId(r.mounted.host, "install-percent").textContent).toBe("90%");
    await act(async () => void vi.advanceTimersByTime(RESUME_POLL_MS));
    await settle();
    expect(r.frame.callsOf("firmware.activeInstall")).toHaveLength(3);
    expect(r.frame.callsOf("firmware.checkForUpdate").length).toBe(checks + 1);
    await act(async () => void vi.advanceTimersByTime(RESUME_POLL_MS * 3));
    expect(r.frame.callsOf("firmware.activeInstall")).toHaveLength(3);
  });

  it("shows the check's failure and retries", async () => {
    let fail = true;
    const r = rig((f) => {
      f.handlers["firmware.checkForUpdate"] = () => {
        if (fail) throw new Error("RpcError: update origin unreachable");
        return available;
      };
    });
    await until("the error card", () => r.mounted.host.querySelector('[data-testid="firmware-error"]') !== null);
    expect(text(r)).toContain("COULDN’T CHECK FOR UPDATES");
    expect(text(r)).toContain("RpcError: update origin unreachable");
    fail = false;
    click(buttonNamed(r.mounted.host, "Retry"));
    await until("the available card", () => r.mounted.host.querySelector('[data-testid="firmware-available"]') !== null);
  });

  it("asks for a keyboard when none is active", async () => {
    const r = rig(undefined, null as never);
    await settle();
    expect(byTestId(r.mounted.host, "firmware-no-device").textContent).toContain("Connect your Korrin");
    expect(byTestId(r.mounted.host, "primary-version").textContent).toBe("Not connected");
    expect(r.mounted.host.querySelector('[data-testid="motor-version"]')).toBeNull();
    expect(r.frame.calls).toEqual([]);
    expect(r.notesUrls).toEqual(["https://notes.test/api/public/release-notes/korrin"]);
  });

  it("names an alpha keyboard's channel and switches to beta", async () => {
    const answer = held<unknown>();
    const r = rig((f) => {
      f.handlers["firmware.channel.get"] = () => ({ device_id: DEVICE, channel: "alpha" });
      f.handlers["firmware.channel.set"] = () => answer.promise;
    });
    await until("the channel", () => byTestId(r.mounted.host, "channel-label").textContent === "Alpha");
    const radios = Array.from(r.mounted.host.querySelectorAll<HTMLInputElement>('input[type="radio"]'));
    expect(radios.map((x) => [x.value, x.checked, isOff(x)])).toEqual([
      ["release", false, false],
      ["beta", false, false],
    ]);
    const before = r.frame.callsOf("firmware.checkForUpdate").length;
    click(radios[1]);
    answer.resolve({ device_id: DEVICE, channel: "beta" });
    await until("the new channel", () => byTestId(r.mounted.host, "channel-label").textContent === "Beta");
    expect(r.frame.callsOf("firmware.channel.set")).toEqual([{ device_id: DEVICE, channel: "beta" }]);
    await until("the re-check", () => r.frame.callsOf("firmware.checkForUpdate").length === before + 1);
  });

  it.each<[string, (f: FakeFrame) => void, string]>([
    [
      "a failed read",
      (f) => {
        f.handlers["firmware.channel.get"] = () => {
          throw new Error("x");
        };
      },
      CHANNEL_READ_FAILED,
    ],
    [
      "a failed change",
      (f) => {
        f.handlers["firmware.channel.set"] = () => {
          throw new Error("x");
        };
      },
      CHANNEL_SET_FAILED,
    ],
  ])("reports %s of the channel", async (what, setup, message) => {
    const r = rig(setup);
    if (what === "a failed change") {
      await until("the channel", () => byTestId(r.mounted.host, "channel-label").textContent === "Release");
      click(r.mounted.host.querySelectorAll<HTMLInputElement>('input[type="radio"]')[1]);
    }
    await until("the notice", () => r.mounted.host.querySelector('[data-testid="channel-card"] [role="alert"]') !== null);
    expect(r.mounted.host.querySelector('[data-testid="channel-card"] [role="alert"]')!.textContent).toBe(message);
    if (what === "a failed read") expect(byTestId(r.mounted.host, "channel-label").textContent).toBe("Unknown");
  });
});
