// @vitest-environment jsdom
// The typing-speed page, the widget's content, the rail card and the dial, fed by a fake press
// stream under a manual clock.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { RailTypingSpeed } from "../../src/frame/RailTypingSpeed";
import type { TypingSpeedSettings } from "../../src/lib/daemon/settings";
import type { SettingsSectionState } from "../../src/lib/daemon/use_settings";
import { tallySyncKey } from "../../src/lib/keymap/drums";
import { dialAngle } from "../../src/lib/typing/needle";
import { sharedPressStreams } from "../../src/lib/typing/press_streams";
import { PressRecords, type PressStreams } from "../../src/lib/typing/rate";
import { DashGauge } from "../../src/pages/typing/DashGauge";
import { TypingSpeedPage } from "../../src/pages/typing/TypingSpeedPage";
import { WidgetView, type WidgetViewProps } from "../../src/pages/typing/WidgetRoot";
import { byTestId, FakeFrame, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
let frames: ((t: number) => void)[] = [];
beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (f: (t: number) => void) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", () => (frames = []));
  m = mountRoot();
});
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// Runs the needle's frames until it rests (or a generous count is spent).
function runNeedle() {
  let t = 0;
  act(() => {
    for (let i = 0; i < 2000 && frames.length > 0; i++) {
      const due = frames;
      frames = [];
      for (const f of due) f((t += 16));
    }
  });
}

function fakeStreams() {
  const listeners = new Map<string, (e: unknown) => void>();
  const log: string[] = [];
  const s: PressStreams = {
    subscribeKeyPresses: (id, l) => {
      log.push(`presses ${id}`);
      listeners.set(id, l);
      return () => log.push(`end ${id}`);
    },
    subscribeKeycodes: (id, l) => {
      log.push(`keycodes ${id}`);
      listeners.set(id, l);
      return () => log.push(`end ${id}`);
    },
  };
  return { s, log, send: (id: string, e: unknown) => act(() => listeners.get(id)?.(e)) };
}

const streamed = (id = "korrin:K-1", extra: Record<string, unknown> = {}) => korrin(id, { capabilities: ["matrix-subscribe"], ...extra }) as FrameDevice & Record<string, unknown>;
const withNames = (d: FrameDevice & Record<string, unknown>, names: string[]) => ({ ...d, capability_names: names });

describe("typing-speed page", () => {
  function show(frame: FakeFrame, s: PressStreams, records: PressRecords) {
    m.render(appStack(<TypingSpeedPage streams={s} records={records} />, { frame }));
  }

  it("reads the keyboard's presses into the dial, the odometer, the timer and the session line", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let now = 100_000;
    const records = new PressRecords(() => now);
    const { s, log, send } = fakeStreams();
    const device = withNames(streamed("korrin:K-1", { display_name: "Desk Korrin", serial: "KB-9", firmware_version: "2.4.0", motor_firmware_version: "1.1" }), ["matrix-subscribe"]);
    const frame = new FakeFrame({ devices: [device], activeDeviceId: device.device_id });
    frame.handlers["tallyglass.get"] = () => ({ snapshot: { device_id: device.device_id, word_count: 1234, target: 0, running: true } });
    frame.handlers["device.timer"] = () => ({ state: { running: false, total_seconds: 3900, counts_down: false } });
    frame.handlers["device.drumColors.get"] = () => ({});
    // The drum's displayed count is the one carried across device resets.
    localStorage.setItem(tallySyncKey(device.device_id), JSON.stringify({ base: 1_230, accumulated: 4 }));
    show(frame, s, records);
    await settle();
    expect(log).toEqual(["presses korrin:K-1"]);
    expect(byTestId(m.host, "typing-speed-subtitle").textContent).toBe("Desk Korrin · nothing typed yet this session · word counter running");
    expect(byTestId(m.host, "typing-speed-device").textContent).toBe("Active · USBKB-9 · primary v2.4.0 · motor v1.1");
    expect(byTestId(m.host, "dash-gauge-odometer").textContent).toBe("00,001,234");
    expect(byTestId(m.host, "dash-gauge-timer").textContent).toBe("1:05");
    expect(byTestId(m.host, "typing-speed-stats").textContent).toBe("now · 0 words this session");

    // 25 presses 200 ms apart, read 200 ms after the last: 25 presses over 5 s make 60 wpm; the
    // peak came at the tenth press (10 presses over 1.8 s).
    for (let i = 0; i < 25; i++) {
      now += 200;
      send(device.device_id, { pressed: true });
      send(device.device_id, { pressed: false });
    }
    now += 200;
    act(() => void vi.advanceTimersByTime(100));
    runNeedle();
    expect(byTestId(m.host, "typing-speed-stats").textContent).toBe("now · peak 67 · 5 words this session");
    expect(byTestId(m.host, "typing-speed-wpm").textContent).toBe("60 wpm");
    expect(byTestId(m.host, "dash-gauge-full").getAttribute("aria-label")).toBe("60 words per minute");
    const angle = Number(byTestId(m.host, "dash-gauge-needle").getAttribute("data-angle"));
    expect(Math.abs(angle - dialAngle(60))).toBeLessThan(0.5);
    expect(m.host.querySelector("[data-live]")?.getAttribute("data-live")).toBe("true");
    expect(byTestId(m.host, "typing-speed-subtitle").textContent).toContain("session started 0:04 ago");
  });

  it("without a keyboard says so and subscribes to nothing", async () => {
    const { s, log } = fakeStreams();
    show(new FakeFrame(), s, new PressRecords(() => 0));
    await settle();
    expect(log).toEqual([]);
    expect(byTestId(m.host, "typing-speed-subtitle").textContent).toBe("Not connected. The dial follows the Korrin while typing.");
    expect(byTestId(m.host, "typing-speed-wpm").textContent).toBe("—");
    expect(byTestId(m.host, "typing-speed-stats").textContent).toBe("no device");
    expect(byTestId(m.host, "dash-gauge-full").getAttribute("aria-label")).toBe("No Korrin connected");
    expect(byTestId(m.host, "dash-gauge-odometer").textContent).toBe("--,---,---");
    expect(byTestId(m.host, "dash-gauge-timer").textContent).toBe("--:--");
    expect(m.host.querySelector('[data-testid="typing-speed-device"]')).toBeNull();
  });

  it("names old firmware and counts no selector codes on the keycode stream", async () => {
    const { s, log, send } = fakeStreams();
    let now = 0;
    const records = new PressRecords(() => now);
    const old = withNames(streamed("korrin:old", { transport: "ble", ble_slot: 1 }), ["state-push"]);
    const frame = new FakeFrame({ devices: [old], activeDeviceId: old.device_id });
    show(frame, s, records);
    await settle();
    expect(byTestId(m.host, "typing-speed-subtitle").textContent).toBe("Korrin · this firmware can’t stream key presses, update it to see typing speed");
    expect(byTestId(m.host, "typing-speed-device").textContent).toBe("Active · BLE slot 2");
    expect(log).toEqual([]);

    const coded = withNames(streamed("korrin:kc"), ["keycode-stream"]);
    m.render(appStack(<TypingSpeedPage streams={s} records={records} />, { frame: new FakeFrame({ devices: [coded], activeDeviceId: coded.device_id }) }));
    await settle();
    expect(log).toEqual(["keycodes korrin:kc"]);
    for (const code of [256, 257, 258, 259, 260, 261]) {
      now += 10;
      send(coded.device_id, { pressed: true, code });
    }
    expect(records.record(coded.device_id)).toBeUndefined();
    now += 10;
    send(coded.device_id, { pressed: true, code: 4 });
    expect(records.record(coded.device_id)?.presses).toEqual([70]);
  });
});

describe("widget content", () => {
  const settings = (value: Partial<TypingSpeedSettings>, status: SettingsSectionState<TypingSpeedSettings>["status"] = "ready") => {
    const updates: Partial<TypingSpeedSettings>[] = [];
    const state: SettingsSectionState<TypingSpeedSettings> = {
      value: { widget: true, menu_bar: true, ...value },
      status,
      retry: async () => undefined,
      update: async (patch) => void updates.push(patch),
    };
    return { state, updates };
  };
  const device = withNames(streamed(), ["matrix-subscribe"]);

  function show(props: Partial<WidgetViewProps> & Pick<WidgetViewProps, "settings">, s: PressStreams, records: PressRecords) {
    m.render(<WidgetView status={{ kind: "connected", build_id: "b1" }} freshness="live" epoch={1} active={device} appBuildId="b1" streams={s} records={records} {...props} />);
  }
  const status = () => byTestId(m.host, "typing-speed-widget-status").textContent;
  const wpm = () => byTestId(m.host, "typing-speed-widget-wpm");

  it("follows the active keyboard, goes Live while typing and hides itself through the settings", async () => {
    let now = 0;
    const records = new PressRecords(() => now);
    const { s, log, send } = fakeStreams();
    const { state, updates } = settings({ widget: true });
    show({ settings: state }, s, records);
    expect(log).toEqual([`presses ${device.device_id}`]);
    expect(status()).toBe("");
    expect(wpm().textContent).toBe("0");
    expect(wpm().closest("[data-subtle]")?.getAttribute("data-subtle")).toBe("true");
    for (let i = 0; i < 10; i++) {
      now += 100;
      send(device.device_id, { pressed: true });
    }
    runNeedle();
    expect(status()).toBe("Live");
    expect(wpm().closest("[data-subtle]")?.getAttribute("data-subtle")).toBe("false");
    expect(byTestId(m.host, "dash-gauge-mini").getAttribute("aria-label")).toBe(`${wpm().textContent} words per minute`);
    act(() => void byTestId(m.host, "typing-speed-widget-close").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(updates).toEqual([{ widget: false }]);
    expect(byTestId(m.host, "typing-speed-widget-close").getAttribute("aria-label")).toBe("Hide typing speed widget");
  });

  it.each<[string, boolean]>([
    ["inside the shell asks for its window to close at once, without waiting for the setting", true],
    ["in a plain browser only switches the setting off", false],
  ])("the close button %s", (_, inShell) => {
    if (inShell) vi.stubGlobal("__PLEXO__", { operation: async () => undefined });
    const closed = vi.spyOn(window, "close").mockImplementation(() => undefined);
    onTestFinished(() => closed.mockRestore());
    const { s } = fakeStreams();
    const patches: Partial<TypingSpeedSettings>[] = [];
    // The service does not answer: the write never settles.
    const state: SettingsSectionState<TypingSpeedSettings> = { ...settings({}).state, update: (patch) => (patches.push(patch), new Promise<void>(() => undefined)) };
    show({ settings: state }, s, new PressRecords(() => 0));
    void act(() => byTestId(m.host, "typing-speed-widget-close").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(patches).toEqual([{ widget: false }]);
    expect(closed).toHaveBeenCalledTimes(inShell ? 1 : 0);
  });

  it("drags the window from anywhere on the card but its close button", () => {
    const operations: string[] = [];
    vi.stubGlobal("__PLEXO__", { operation: async (name: string) => void operations.push(name) });
    const { s } = fakeStreams();
    show({ settings: settings({}).state }, s, new PressRecords(() => 0));
    const press = (el: Element, button = 0) => act(() => void el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button })));
    press(byTestId(m.host, "dash-gauge-mini"));
    press(byTestId(m.host, "typing-speed-widget-status"));
    press(byTestId(m.host, "typing-speed-widget-status"), 2);
    press(byTestId(m.host, "typing-speed-widget-close"));
    expect(operations).toEqual(["window:start_dragging", "window:start_dragging"]);
  });

  it.each<[string, Partial<WidgetViewProps>, string]>([
    ["the widget switched off follows no keyboard", { settings: settings({ widget: false }).state }, "No Korrin"],
    ["settings still loading keep the keyboard", { settings: settings({ widget: false }, "loading").state }, ""],
    ["a service of another build", { settings: settings({}).state, status: { kind: "connected", build_id: "b2" } }, "Different build"],
    ["stale data", { settings: settings({}).state, freshness: "reconnecting" }, "Reconnecting…"],
    ["an incompatible service", { settings: settings({}).state, status: { kind: "incompatible-version" }, freshness: "unavailable" }, "Restart Plexo"],
    ["a lost service", { settings: settings({}).state, status: { kind: "disconnected" }, freshness: "unavailable" }, "Connecting…"],
    ["old firmware", { settings: settings({}).state, active: withNames(streamed(), []) }, "Needs newer firmware"],
  ])("%s", (_, props, shown) => {
    const { s, log } = fakeStreams();
    show(props as WidgetViewProps, s, new PressRecords(() => 0));
    expect(status()).toBe(shown);
    if (shown === "No Korrin" || shown === "Needs newer firmware") {
      expect(log).toEqual([]);
      expect(wpm().textContent).toBe("—");
    }
  });
});

describe("rail card", () => {
  it("shows the reading on its toggle once words come, and opens to the figures and the full view", () => {
    let now = 0;
    const records = new PressRecords(() => now);
    const { s, send } = fakeStreams();
    const device = withNames(streamed(), ["matrix-subscribe"]);
    const toggles: number[] = [];
    const render = (open: boolean, d: typeof device | null = device) =>
      m.render(appStack(<RailTypingSpeed device={d} open={open} onToggle={() => toggles.push(1)} streams={s} records={records} />, { frame: new FakeFrame() }));
    render(false);
    const reading = () => byTestId(m.host, "rail-typing-speed-reading").textContent;
    expect(reading()).toBe("");
    for (let i = 0; i < 12; i++) {
      now += 100;
      send(device.device_id, { pressed: true });
    }
    runNeedle();
    expect(reading()).toMatch(/^\d+ wpm$/);
    expect(m.host.textContent).toContain("Live");
    expect(m.host.querySelector('[data-testid="rail-typing-speed-live"]')).toBeNull();
    act(() => void m.host.querySelector("button")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(toggles).toEqual([1]);
    render(true);
    expect(byTestId(m.host, "rail-typing-speed-live").textContent).toMatch(/^\d+ wpm$/);
    expect(m.host.textContent).toContain("peak ");
    expect(m.host.querySelector('a[href="#/typing-speed"]')?.textContent).toBe("Full view →");
    render(true, null);
    expect(reading()).toBe("—");
    // Without a device the toggle is off, in reach, and says nothing is open.
    const toggle = m.host.querySelector("button")!;
    expect([offReason(toggle), toggle.getAttribute("aria-expanded")]).toEqual(["Connect a device to see your typing speed.", "false"]);
    expect(m.host.querySelector('[data-testid="rail-typing-speed-live"]')).toBeNull();
  });
});

describe("rail card and typing-speed page of one session", () => {
  it("show the same peak and average while typing and after a pause, also on a page opened during the pause", () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let now = 100_000;
    const records = new PressRecords(() => now);
    const { s, send } = fakeStreams();
    const device = withNames(streamed(), ["matrix-subscribe"]);
    const frame = new FakeFrame({ devices: [device], activeDeviceId: device.device_id });
    const show = (page: number) =>
      m.render(
        appStack(
          <>
            <RailTypingSpeed device={device} open={true} onToggle={() => {}} streams={s} records={records} />
            <TypingSpeedPage key={page} streams={s} records={records} />
          </>,
          { frame },
        ),
      );
    const figure = (text: string | null | undefined, name: string) => text?.match(new RegExp(`${name} (\\d+)`))?.[1] ?? null;
    const rail = () => m.host.querySelector(".rail-typing-speed-figures")?.textContent;
    const page = () => byTestId(m.host, "typing-speed-stats").textContent;
    const wait = (ms: number) => {
      for (let t = 0; t < ms; t += 100) {
        now += 100;
        act(() => void vi.advanceTimersByTime(100));
      }
    };
    show(1);
    // 100 presses 200 ms apart: 20 words over 20 s, the peak early in the burst.
    for (let i = 0; i < 100; i++) {
      now += 200;
      send(device.device_id, { pressed: true });
    }
    wait(200);
    expect(figure(page(), "average")).not.toBeNull();
    expect([figure(rail(), "peak"), figure(rail(), "average")]).toEqual([figure(page(), "peak"), figure(page(), "average")]);

    // A minute without typing: the session's average falls in both.
    wait(60_000);
    expect(Number(figure(page(), "average"))).toBeLessThan(20);
    expect([figure(rail(), "peak"), figure(rail(), "average")]).toEqual([figure(page(), "peak"), figure(page(), "average")]);

    // The page opened again after another minute: its peak starts with it, its average is the
    // session's, as the card's is.
    wait(60_000);
    show(2);
    expect(figure(page(), "peak")).toBeNull();
    expect(figure(rail(), "average")).toBe(figure(page(), "average"));
  });
});

describe("dash gauge", () => {
  it.each([
    ["full", "0 0 1200 700", ["0", "25", "50", "75", "100", "125", "150", "WPM", "words per minute"]],
    ["chin", "0 0 1200 632", ["0", "25", "50", "75", "100", "125", "150", "WPM", "words per minute"]],
    ["mini", "0 0 220 124", ["0", "75", "150"]],
  ] as const)("%s draws its face with the needle at the angle", (variant, viewBox, labels) => {
    m.render(<DashGauge variant={variant} angle={12.5} label="12 words per minute" />);
    const svg = byTestId(m.host, `dash-gauge-${variant}`);
    expect(svg.getAttribute("viewBox")).toBe(viewBox);
    expect(svg.getAttribute("role")).toBe("img");
    expect(Array.from(svg.querySelectorAll("text")).map((t) => t.textContent)).toEqual(labels);
    expect(byTestId(m.host, "dash-gauge-needle").getAttribute("transform")).toMatch(/rotate\(12\.5\)$/);
    expect(m.host.querySelector('[data-testid="dash-gauge-odometer"]')).toBeNull();
  });

  it("draws a broken angle at zero and two dials with their own clip ids", () => {
    m.render(
      <>
        <DashGauge variant="mini" angle={Number.NaN} label="a" />
        <DashGauge variant="mini" angle={0} label="b" />
      </>,
    );
    expect(m.host.querySelector('[data-testid="dash-gauge-needle"]')?.getAttribute("data-angle")).toBe(dialAngle(0).toFixed(3));
    const ids = Array.from(m.host.querySelectorAll("clipPath")).map((c) => c.id);
    expect(new Set(ids).size).toBe(2);
  });
});

describe("shared press streams", () => {
  it("opens one service subscription per device and stream for every listener, and ends it with the last", async () => {
    const started: string[] = [];
    const stopped: string[] = [];
    const emit = new Map<string, (e: unknown) => void>();
    const streams = sharedPressStreams(async (topic, onEvent, { deviceId }) => {
      started.push(`${topic} ${deviceId}`);
      emit.set(`${topic} ${deviceId}`, onEvent);
      return () => stopped.push(`${topic} ${deviceId}`);
    });
    const heard: string[] = [];
    const a = streams.subscribeKeyPresses("k1", (e) => heard.push(`a ${JSON.stringify(e)}`));
    const b = streams.subscribeKeyPresses("k1", (e) => heard.push(`b ${JSON.stringify(e)}`));
    const c = streams.subscribeKeycodes("k1", () => heard.push("c"));
    await settle(2);
    expect(started).toEqual(["device.keyPresses.event k1", "device.keycodes.event k1"]);
    emit.get("device.keyPresses.event k1")?.({ pressed: true });
    expect(heard).toEqual(['a {"pressed":true}', 'b {"pressed":true}']);
    a();
    expect(stopped).toEqual([]);
    b();
    c();
    expect(stopped).toEqual(["device.keyPresses.event k1", "device.keycodes.event k1"]);
  });
});
