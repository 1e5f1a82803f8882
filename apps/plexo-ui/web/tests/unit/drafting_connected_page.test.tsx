// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sharedPressStreams } from "../../src/lib/typing/press_streams";
import { PressRecords } from "../../src/lib/typing/rate";
import type { FrameDevice } from "../../src/frame/frame_services";
import ConnectedDevicePage from "../../src/pages/drafting/ConnectedDevicePage";
import { STATE_POLL_MS } from "../../src/pages/drafting/connected_facts";
import { accountRig, proxyAnswer } from "./account_rig";
import { buttonNamed, byTestId, click, FakeFrame, held, mountRoot, offReason, settle, until, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

const ID = "sarnetor:SN-7";
const sarnetor = (extra: Record<string, unknown> = {}): FrameDevice =>
  ({
    device_id: ID,
    family: "sarnetor",
    display_name: "Desk Sarnetor",
    serial: "SN-7",
    firmware_version: "2.4.1",
    capability_names: ["state-push", "backlight"],
    capabilities: [],
    mode: "writing",
    transports: [{ kind: "usb" }],
    reachability: "connected",
    drafting_live: { locked: false, wire_unlocked: true, signed_in: false, awake: true },
    account_match: "unknown",
    pairing: null,
    ...extra,
  }) as unknown as FrameDevice;

let ui: Mounted;
let frame: FakeFrame;
const show = () => ui.renderInFrame(frame, <ConnectedDevicePage params={{ deviceId: ID }} search={{}} />);
const text = () => ui.host.textContent ?? "";
const toastText = () => document.body.textContent ?? "";

beforeEach(() => {
  ui = mountRoot();
  frame = new FakeFrame({ devices: [sarnetor()] });
  frame.handlers["device.settings.get"] = () => ({ settings: { backlight_enabled: true, backlight_brightness: 5 } });
});

afterEach(() => ui.unmount());

describe("the views instead of the page", () => {
  it.each([
    ["no such device", { devices: [] }, "device-disconnected", "Reconnect it to see its details."],
    ["reconnecting", { status: null }, "device-source-unavailable", "Plexo is reconnecting to its background service. Desk Sarnetor’s details come back"],
    ["service out of reach", { status: { kind: "disconnected" } }, "device-source-unavailable", "Plexo can’t reach its background service, so it can’t show Desk Sarnetor’s details right now."],
  ])("%s", async (_name, change, testId, sentence) => {
    frame.with(change as never);
    show();
    await settle();
    expect(byTestId(ui.host, testId).textContent).toContain(sentence);
    expect(frame.calls).toEqual([]);
  });
});

describe("the page", () => {
  it("shows the header, the connection and no pairing card when the device has no pairing", async () => {
    show();
    await settle();
    expect(ui.host.querySelector("h1")?.textContent).toBe("Desk Sarnetor");
    expect(text()).toContain("SN-7 · v2.4.1");
    expect(byTestId(ui.host, "device-signed-in").textContent).toBe("Anonymous session — no account signed in on the device");
    expect(byTestId(ui.host, "device-connection").textContent).toBe("Connected over USB");
    expect(ui.host.querySelector("#device-pairing-card")).toBeNull();
    expect(ui.host.querySelector('[data-testid="settings-lockout"]')).toBeNull();
  });

  it("in drive mode shows the drive card, a ghosted stage and the lockout of the switch", async () => {
    frame.with({ devices: [sarnetor({ mode: "mass-storage", mount_path: "/media/SARNETOR", capabilities: ["usb-drive-switch"] })] });
    frame.shellHandlers.ipc_open_path = () => {
      throw new Error("no file manager");
    };
    show();
    await settle();
    frame.push("device.usbDrive.subscribe", { device_id: ID, shown: true, removal_failed: false });
    expect(byTestId(ui.host, "device-drive-mode").textContent).toContain(
      "Desk Sarnetor is showing as a USB drive on this computer at /media/SARNETOR. Turn off “Show as a USB drive” to change settings and see your drafts here.",
    );
    expect(byTestId(ui.host, "device-connection").textContent).toBe("Showing as a USB drive on this computer");
    expect(byTestId(ui.host, "settings-lockout").textContent).toBe("Turn off “Show as a USB drive” to change settings.");
    expect((byTestId(ui.host, "usb-drive-switch") as HTMLInputElement).checked).toBe(true);
    click(buttonNamed(ui.host, "Open drive →"));
    await until("the open failure", () => toastText().includes("Couldn’t open the drive"));
    expect(frame.shellCalls).toEqual([{ method: "ipc_open_path", params: { path: "/media/SARNETOR" } }]);
  });

  it("polls the state every 2 s without a pushed state, and says it is checking without either", async () => {
    frame.with({ devices: [sarnetor({ capability_names: ["device-state", "backlight"], drafting_live: null })] });
    frame.handlers["device.state.get"] = () => ({ state: { locked: true, wire_unlocked: false, signed_in: true, awake: true } });
    // The poll's clock is the test's, so its period is checked exactly however slow the machine.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      show();
      await until("the locked state", () => text().includes("Unlock your Rezirivuza to change settings."));
      const reads = () => frame.callsOf("device.state.get").length;
      const first = reads();
      await act(async () => void vi.advanceTimersByTime(STATE_POLL_MS - 1));
      await settle();
      expect(reads()).toBe(first);
      await act(async () => void vi.advanceTimersByTime(1));
      await until("a second read", () => reads() === first + 1);
    } finally {
      vi.useRealTimers();
    }

    ui.unmount();
    ui = mountRoot();
    frame.with({ devices: [sarnetor({ capability_names: ["backlight"], drafting_live: null })] });
    show();
    await settle();
    expect(byTestId(ui.host, "settings-lockout").textContent).toBe("Checking your Rezirivuza…");
  });
});

describe("pairing", () => {
  it("warns when a request ends unconfirmed, except once after Cancel", async () => {
    frame.handlers["device.pair.begin"] = () => ({ status: "pending" });
    frame.handlers["device.pair.cancel"] = () => ({});
    frame.with({ devices: [sarnetor({ pairing: "none" })] });
    show();
    await settle();
    click(buttonNamed(ui.host, "Pair with this computer"));
    await settle();
    expect(frame.callsOf("device.pair.begin")).toEqual([{ device_id: ID }]);
    const step = async (pairing: string) => {
      frame.with({ devices: [sarnetor({ pairing })] });
      show();
      await settle();
    };
    await step("pairing");
    expect(byTestId(ui.host, "device-stage")).toBeTruthy();
    click(buttonNamed(ui.host, "Cancel"));
    await step("none");
    expect(toastText()).not.toContain("Pairing ended without confirmation");
    await step("pairing");
    await step("none");
    expect(toastText()).toContain("Pairing ended without confirmation on the Rezirivuza. Try again.");
    await step("pairing");
    await step("paired");
    expect(toastText()).toContain("Rezirivuza paired with this computer.");
  });
});

describe("the USB drive card", () => {
  it.each([
    ["pending", "Your Rezirivuza shows up as a USB drive once it’s awake and unlocked."],
    ["no_host", "Your Rezirivuza is on a charger, not a computer’s USB port, so there’s nothing to show it on."],
    ["in_use", "This computer is still using your Rezirivuza’s drive, so it’s still showing."],
  ])("toasts the outcome %s and shows the asked value meanwhile", async (outcome, toast) => {
    frame.with({ devices: [sarnetor({ capabilities: ["usb-drive-switch"] })] });
    const answer = held<unknown>();
    frame.handlers["device.usbDrive.set"] = () => answer.promise;
    show();
    await settle();
    expect(text()).toContain("Loading the USB drive setting");
    frame.push("device.usbDrive.subscribe", { device_id: ID, shown: false, removal_failed: false });
    const sw = byTestId(ui.host, "usb-drive-switch") as HTMLInputElement;
    click(sw);
    await settle();
    expect(sw.checked).toBe(true);
    expect(offReason(sw)).toBe("Wait for the request to finish.");
    // A press while the device switches changes nothing and asks nothing more.
    click(sw);
    await settle();
    expect([sw.checked, frame.callsOf("device.usbDrive.set").length]).toEqual([true, 1]);
    answer.resolve({ outcome });
    await until("the outcome toast", () => toastText().includes(toast));
    expect(frame.callsOf("device.usbDrive.set")).toEqual([{ device_id: ID, shown: true }]);
  });

  it("offers Retry after a subscription error", async () => {
    frame.with({ devices: [sarnetor({ capabilities: ["usb-drive-switch"] })] });
    show();
    await settle();
    frame.refuseFollow("device.usbDrive.subscribe", new Error("device busy"));
    expect(text()).toContain("Couldn’t read whether your Rezirivuza shows as a USB drive. device busy");
    const before = frame.unfollowed.length;
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    expect(frame.unfollowed.length).toBe(before + 1);
    expect(frame.following("device.usbDrive.subscribe")).toBe(1);
  });
});

describe("the backlight settings", () => {
  const press = async (name: string) => {
    const b = buttonNamed(ui.host, name);
    act(() => {
      b.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      b.dispatchEvent(new Event("pointerup", { bubbles: true }));
    });
    await settle(2);
  };

  it("keeps one write in flight, sends the latest change next, and toasts a lowered brightness", async () => {
    const answers: ReturnType<typeof held<unknown>>[] = [];
    frame.handlers["device.settings.set"] = () => {
      const h = held<unknown>();
      answers.push(h);
      return h.promise;
    };
    show();
    await until("the settings", () => text().includes("Brightness"));
    await press("Increase brightness");
    await press("Increase brightness");
    await press("Increase brightness");
    expect(frame.callsOf("device.settings.set")).toEqual([{ device_id: ID, settings: { backlight_enabled: true, backlight_brightness: 6 } }]);
    expect(text()).toContain("Sending…");
    expect(byTestId(ui.host, "backlight_brightness").textContent).toBe("8");
    answers[0].resolve({ settings: { backlight_enabled: true, backlight_brightness: 6 } });
    await until("the waiting write", () => frame.callsOf("device.settings.set").length === 2);
    expect(frame.callsOf("device.settings.set")[1]).toEqual({ device_id: ID, settings: { backlight_enabled: true, backlight_brightness: 8 } });
    answers[1].resolve({ settings: { backlight_enabled: true, backlight_brightness: 7 } });
    await until("the limit toast", () => toastText().includes("Brightness set to 7, the device’s limit."));
    expect(byTestId(ui.host, "backlight_brightness").textContent).toBe("7");
    expect(text()).not.toContain("Sending…");
  });

  it("shows a failed write's message and reads the settings again", async () => {
    frame.handlers["device.settings.set"] = () => {
      throw new Error("the device stopped answering");
    };
    show();
    await until("the settings", () => text().includes("Brightness"));
    await press("Decrease brightness");
    await until("the failure", () => text().includes("the device stopped answering"));
    await until("the second read", () => frame.callsOf("device.settings.get").length === 2);
    await until("the stored value", () => byTestId(ui.host, "backlight_brightness").textContent === "5");
  });

  it("turns the controls off under a lockout, with the lockout as their reason", async () => {
    frame.with({ devices: [sarnetor({ drafting_live: { locked: false, wire_unlocked: true, signed_in: false, awake: false } })] });
    show();
    await until("the settings", () => text().includes("Brightness"));
    expect(byTestId(ui.host, "settings-lockout").textContent).toBe("Wake your Rezirivuza to change settings.");
    expect(["Increase brightness", "Decrease brightness"].map((name) => offReason(buttonNamed(ui.host, name)))).toEqual([
      "Wake your Rezirivuza to change settings.",
      "Wake your Rezirivuza to change settings.",
    ]);
    await press("Increase brightness");
    expect(frame.callsOf("device.settings.set")).toEqual([]);
  });
});

describe("the drawing's keys", () => {
  // The keycode stream as the page hears it, fed by the test.
  const keycodes = new Set<(e: unknown) => void>();
  const streams = sharedPressStreams(async (topic, onEvent) => {
    if (topic !== "device.keycodes.event") return () => undefined;
    keycodes.add(onEvent);
    return () => keycodes.delete(onEvent);
  });
  const key = (code: number, pressed: boolean) => act(() => keycodes.forEach((l) => l({ device_id: ID, code, pressed })));
  const showKeys = () => ui.renderInFrame(frame, <ConnectedDevicePage params={{ deviceId: ID }} search={{}} streams={streams} records={new PressRecords(() => Date.now())} />);
  const held = () => Array.from(ui.host.querySelectorAll("[data-held]")).map((e) => e.getAttribute("data-held"));

  it("lights held keys until released or stale, and turns the panel's levers", async () => {
    frame.with({ devices: [sarnetor({ capability_names: ["state-push", "keycode-stream"] })] });
    showKeys();
    await until("the drawing and its stream", () => ui.host.querySelector("[data-layer]") !== null && keycodes.size > 0);
    expect(byTestId(ui.host, "device-typing-speed").textContent).toContain("TYPING SPEED");
    // The stream's code 30 is the A key, drawn under key id 38.
    key(30, true);
    await until("the held key", () => held().join() === "38");
    key(30, false);
    await until("the release", () => !held().includes("38"));
    key(260, true);
    await until("folder B", () => ui.host.querySelector('[data-selector-group="folder"] [data-chosen="true"]')?.getAttribute("data-position") === "B");
    key(31, true);
    await until("the second key", () => held().join() === "39");
    await until("the stale key dropped", () => !held().includes("39"), 3500);
    expect(ui.host.querySelector('[data-testid="key-light-hint"]')).toBeNull();
  });

  it.each([
    [{ locked: true, wire_unlocked: false, signed_in: true, awake: true }, null, "Unlock your Rezirivuza to see its keys light up as you type."],
    [
      { locked: false, wire_unlocked: false, signed_in: false, awake: true },
      "none",
      "Pair this computer with your Rezirivuza, or sign it and Plexo in to the same account, to see its keys light up as you type.",
    ],
    [{ locked: false, wire_unlocked: false, signed_in: true, awake: true }, null, "Sign in to Plexo with your Rezirivuza’s account to see its keys light up as you type."],
  ])("hints why keys stay dark: %j", async (live, pairing, hint) => {
    frame.with({ devices: [sarnetor({ capability_names: ["state-push", "keycode-stream"], drafting_live: live, pairing })] });
    showKeys();
    await settle();
    expect(byTestId(ui.host, "key-light-hint").textContent).toBe(hint);
  });
});

describe("a drawn key opens the custom keymaps", () => {
  const CAPS = "/api/v1/system/capabilities";
  const both = (keymaps: boolean) => ({ device_settings_firmware: true, keymaps });
  const features = (top: boolean, scrivanta?: boolean) => ({
    features: { ...both(top), ...(scrivanta === undefined ? {} : { by_family: { scrivanta: both(scrivanta), wendal: both(top), ostrel: both(top) } }) },
  });
  const remapKeys = () => ui.host.querySelectorAll("[data-remap-key]");

  it.each([
    ["the account's keymaps are open", true, ["custom-keymaps"], features(true), true],
    ["the family's own flag is open", true, ["custom-keymaps"], features(false, true), true],
    ["the family's own flag is closed", true, ["custom-keymaps"], features(true, false), false],
    ["the device has no custom keymaps", true, [], features(true), false],
    ["nobody is signed in", false, ["custom-keymaps"], features(true), false],
  ])("when %s", async (_name, signedIn, capabilities, answer, opens) => {
    window.location.hash = `#/device-live/${encodeURIComponent(ID)}`;
    frame.with({ devices: [sarnetor({ capabilities })] });
    const rig = accountRig(
      signedIn,
      () => proxyAnswer(404, {}),
      (call) => (call.url.endsWith(CAPS) ? { status: 200, body: answer } : { status: 404 }),
    );
    ui.render(appStack(<ConnectedDevicePage params={{ deviceId: ID }} search={{}} />, pageStack(frame, { account: rig.account })));
    await until("the drawing", () => ui.host.querySelector("[data-layer]") !== null);
    if (opens) {
      await until("clickable keys", () => remapKeys().length > 0);
      await act(async () => ui.host.querySelector('[data-remap-key="30"]')!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
      expect(window.location.hash).toBe(`#/device-live/${encodeURIComponent(ID)}/keymaps?key=30`);
    } else {
      await settle(30);
      expect(remapKeys().length).toBe(0);
    }
  });
});

describe("the device configuration", () => {
  const config = {
    active_keyboard_layout: "en",
    keyboard_layouts: ["en", "zz"],
    font: 1,
    timezone: "Europe/Berlin",
    lock_enabled: false,
    lock_can_enable: false,
    stay_awake_connected: false,
    timeout_connected_min: 5,
    timeout_disconnected_min: 10,
  };
  beforeEach(() => {
    frame.with({ devices: [sarnetor({ capability_names: ["state-push", "device-config"] })] });
    frame.handlers["device.config.get"] = () => ({ config });
  });
  const field = (label: string) => ui.host.querySelector<HTMLInputElement>(`input[aria-description="${label}"]`)!;
  const enter = (input: HTMLInputElement, value: string) =>
    act(() => {
      input.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.blur();
    });

  it.each([
    ["0", "1"],
    ["500", "120"],
    ["7.9", "7"],
  ])("sends a connected sleep timeout typed as %s as %s", async (typed, sent) => {
    frame.handlers["device.config.set"] = (p) => ({ config: { ...config, timeout_connected_min: Number(p.value) } });
    show();
    await until("the configuration", () => text().includes("Sleep timeout (connected)"));
    enter(field("Sleep timeout while connected, in minutes"), typed);
    await until("the change", () => frame.callsOf("device.config.set").length === 1);
    expect(frame.callsOf("device.config.set")[0]).toEqual({ device_id: ID, field: "timeout-connected-min", value: sent });
  });

  // One engine keeps a stray letter in a number field and hands over an empty value: the timeout
  // stays as it is, the text stays as typed and the field says what is wrong until it reads.
  it.each(["20m", "1O", "", "1,5"])("keeps the connected sleep timeout for %j and says the text is no number", async (typed) => {
    frame.handlers["device.config.set"] = (p) => ({ config: { ...config, timeout_connected_min: Number(p.value) } });
    show();
    await until("the configuration", () => text().includes("Sleep timeout (connected)"));
    const minutes = field("Sleep timeout while connected, in minutes");
    enter(minutes, typed);
    await settle();
    expect(frame.callsOf("device.config.set")).toEqual([]);
    expect([minutes.value, minutes.getAttribute("aria-invalid")]).toEqual([typed, "true"]);
    expect(document.getElementById(minutes.getAttribute("aria-describedby")!)?.textContent).toBe("Enter the timeout in minutes, as a number (1–120).");
    enter(minutes, "20");
    await until("the change", () => frame.callsOf("device.config.set").length === 1);
    expect(frame.callsOf("device.config.set")[0]).toEqual({ device_id: ID, field: "timeout-connected-min", value: "20" });
    expect(minutes.hasAttribute("aria-invalid")).toBe(false);
  });

  it("takes no change while a save runs: every row is off with its reason, the row saved keeps the value sent", async () => {
    const answers: { field: string; value: string; answer: ReturnType<typeof held<unknown>> }[] = [];
    frame.handlers["device.config.set"] = (p) => {
      const answer = held<unknown>();
      answers.push({ field: String(p.field), value: String(p.value), answer });
      return answer.promise;
    };
    show();
    await until("the configuration", () => text().includes("Sleep timeout (on battery)"));
    const fonts = () => Array.from(ui.host.querySelectorAll<HTMLElement>("[data-font]"));
    const chosen = () => fonts().map((f) => f.getAttribute("aria-checked") === "true");
    const card = byTestId(ui.host, "device-config");
    const battery = field("Sleep timeout on battery, in minutes").value;
    click(fonts()[0]);
    await until("the first change sent", () => answers.length === 1);
    expect(card.getAttribute("aria-busy")).toBe("true");
    expect(card.textContent?.match(/Sending…/g)).toHaveLength(1);
    // Every control of the rows is off, saying why.
    const controls = Array.from(card.querySelectorAll<HTMLElement>('select, [role="radio"], input[role="switch"], input[type="number"]'));
    expect(controls.length).toBeGreaterThan(4);
    for (const control of controls)
      expect([control.getAttribute("aria-disabled"), document.getElementById(control.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual([
        "true",
        "The device is saving a change. Wait until it has answered.",
      ]);
    // The two sleep timeouts, text fields for numbers, among them.
    const minutes = Array.from(card.querySelectorAll<HTMLElement>('input[inputmode="numeric"]'));
    expect(minutes.map((f) => [f.getAttribute("aria-description"), f.getAttribute("aria-disabled"), document.getElementById(f.getAttribute("aria-describedby") ?? "")?.textContent])).toEqual(
      ["Sleep timeout while connected, in minutes", "Sleep timeout on battery, in minutes"].map((d) => [d, "true", "The device is saving a change. Wait until it has answered."]),
    );
    // Meanwhile: another font and a battery timeout are not taken; the font sent stays shown.
    click(fonts()[2]);
    enter(field("Sleep timeout on battery, in minutes"), "45");
    await settle();
    expect(answers).toHaveLength(1);
    expect(chosen()).toEqual([true, false, false]);
    expect(field("Sleep timeout on battery, in minutes").value).toBe(battery);
    answers[0].answer.resolve({ config: { ...config, font: 0 } });
    await until("the save answered", () => card.getAttribute("aria-busy") === null);
    expect(card.textContent).not.toContain("Sending…");
    expect(card.querySelectorAll('[aria-disabled="true"]:not([role="switch"])')).toHaveLength(0);
    // Then the next change goes out.
    enter(field("Sleep timeout on battery, in minutes"), "45");
    await until("the timeout sent", () => answers.length === 2);
    answers[1].answer.resolve({ config: { ...config, font: 0, timeout_disconnected_min: 45 } });
    await until("every save answered", () => card.getAttribute("aria-busy") === null);
    expect(answers.map(({ field, value }) => [field, value])).toEqual([
      ["font", "0"],
      ["timeout-disconnected-min", "45"],
    ]);
    expect(chosen()).toEqual([true, false, false]);
    expect(field("Sleep timeout on battery, in minutes").value).toBe("45");
  });

  it("sends nothing for an unchanged value, names the layouts, and toasts a declined change", async () => {
    frame.handlers["device.config.set"] = () => ({ config: { ...config, refusal: "battery too low" } });
    show();
    await until("the configuration", () => text().includes("Sleep timeout (on battery)"));
    expect(Array.from(ui.host.querySelectorAll("select:not([aria-label]) option")).map((o) => o.textContent)).toEqual(["English", "zz"]);
    const lock = ui.host.querySelector<HTMLInputElement>('input[role="switch"][aria-disabled="true"]')!;
    expect(lock.closest("[title]")).toBe(null);
    expect(document.getElementById(lock.getAttribute("aria-describedby") ?? "")?.textContent).toBe("Set a lockscreen password on the device (or via Parcelon) first");
    enter(field("Sleep timeout on battery, in minutes"), "10");
    await settle();
    expect(frame.callsOf("device.config.set")).toEqual([]);
    enter(field("Sleep timeout on battery, in minutes"), "30");
    await until("the declined toast", () => toastText().includes("The device declined the battery sleep timeout change: battery too low."));
  });
});
