// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BatteryIndicator } from "../../src/components/BatteryIndicator";
import { useDeviceConfig, type ConfigField, type DeviceConfig, type DeviceConfigState } from "../../src/pages/device/useDeviceConfig";
import { useDeviceLimits } from "../../src/pages/device/useDeviceLimits";
import { FakeFrame, held, korrin, mountRoot, settle, type Mounted } from "./device_fakes";
import { act } from "react";
import { appStack } from "./app_stack";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

describe("BatteryIndicator", () => {
  it.each<[number | null | undefined, boolean | null | undefined, string, string | null]>([
    [82, false, "82%", null],
    [82.6, true, "83%", "· Charging"],
    [100, true, "100%", "· Charged"],
    [99.4, true, "99%", "· Charging"],
    [null, true, "—", "· Charging"],
    [undefined, undefined, "—", null],
    [100, false, "100%", null],
  ])("charge %j, charging %j", (pct, charging, level, state) => {
    m.render(<BatteryIndicator pct={pct} charging={charging} />);
    const gauge = m.host.querySelector('[data-testid="battery-indicator"]')!;
    expect(gauge.querySelector(".battery-level")!.textContent).toBe(level);
    expect(gauge.querySelector(".battery-state")?.textContent?.trim() ?? null).toBe(state);
    expect(gauge.getAttribute("aria-label")).toBe(level === "—" ? "Battery level unknown" : null);
    const fill = Number(gauge.querySelector('[data-part="fill"]')!.getAttribute("width"));
    expect(fill).toBeCloseTo(level === "—" ? 0 : (28 * Math.min(100, pct!)) / 100, 9);
  });
});

const baseConfig: DeviceConfig = {
  active_keyboard_layout: "en",
  keyboard_layouts: ["en", "de"],
  font: 1,
  timezone: "Europe/Berlin",
  sync_folder: "Drafts",
  lock_enabled: false,
  lock_can_enable: true,
  stay_awake_connected: false,
  timeout_connected_min: 10,
  timeout_disconnected_min: 5,
};

interface Probe {
  state: () => DeviceConfigState;
  render: (props: { deviceId: string; signedIn: boolean; configGeneration?: number | null; enabled?: boolean }) => void;
}

function configProbe(frame: FakeFrame): Probe {
  let latest: DeviceConfigState | null = null;
  function Show(props: { deviceId: string; signedIn: boolean; configGeneration?: number | null; enabled?: boolean }) {
    latest = useDeviceConfig(props.deviceId, props);
    return <p>{JSON.stringify({ config: latest.config?.timezone ?? null, error: latest.error, saving: latest.saving })}</p>;
  }
  return {
    state: () => latest!,
    render: (props) => m.render(appStack(<Show {...props} />, { frame })),
  };
}

describe("useDeviceConfig reads", () => {
  it("shows only the latest of two reads, whichever answers first", async () => {
    const frame = new FakeFrame();
    const answers = [held(), held()];
    let n = 0;
    frame.handlers["device.config.get"] = () => answers[n++].promise;
    const probe = configProbe(frame);
    probe.render({ deviceId: "ostrel:A", signedIn: false });
    probe.render({ deviceId: "ostrel:B", signedIn: false });
    expect(frame.callsOf("device.config.get")).toEqual([{ device_id: "ostrel:A" }, { device_id: "ostrel:B" }]);
    answers[1].resolve({ config: { ...baseConfig, timezone: "B" } });
    await settle();
    answers[0].resolve({ config: { ...baseConfig, timezone: "A" } });
    await settle();
    expect(probe.state().config?.timezone).toBe("B");
    // A stale failure does not show either.
    const third = held();
    frame.handlers["device.config.get"] = () => third.promise;
    probe.render({ deviceId: "ostrel:C", signedIn: false });
    answers.push(third);
    third.reject(new Error("gone"));
    await settle();
    expect(probe.state()).toMatchObject({ config: { timezone: "B" }, error: "gone" });
  });

  it.each<[string, { deviceId: string; signedIn: boolean; configGeneration?: number | null; enabled?: boolean }[], number]>([
    [
      "the same device and generation read once",
      [
        { deviceId: "d", signedIn: false, configGeneration: 3 },
        { deviceId: "d", signedIn: false, configGeneration: 3 },
      ],
      1,
    ],
    [
      "a new generation reads again",
      [
        { deviceId: "d", signedIn: false, configGeneration: 3 },
        { deviceId: "d", signedIn: false, configGeneration: 4 },
      ],
      2,
    ],
    [
      "signing in reads again without a generation",
      [
        { deviceId: "d", signedIn: false },
        { deviceId: "d", signedIn: true },
      ],
      2,
    ],
    [
      "signing in does not when a generation is given",
      [
        { deviceId: "d", signedIn: false, configGeneration: 1 },
        { deviceId: "d", signedIn: true, configGeneration: 1 },
      ],
      1,
    ],
    [
      "signing out does not",
      [
        { deviceId: "d", signedIn: true },
        { deviceId: "d", signedIn: false },
      ],
      1,
    ],
    [
      "nothing while disabled",
      [
        { deviceId: "d", signedIn: false, enabled: false },
        { deviceId: "e", signedIn: true, enabled: false },
      ],
      0,
    ],
    [
      "enabling reads",
      [
        { deviceId: "d", signedIn: false, enabled: false },
        { deviceId: "d", signedIn: false, enabled: true },
      ],
      1,
    ],
  ])("%s", async (_name, renders, reads) => {
    const frame = new FakeFrame();
    frame.handlers["device.config.get"] = () => ({ config: baseConfig });
    const probe = configProbe(frame);
    for (const props of renders) {
      probe.render(props);
      await settle();
    }
    expect(frame.callsOf("device.config.get").length).toBe(reads);
  });

  it("keeps the shown configuration when a later read fails, and clears the error on the next read", async () => {
    const frame = new FakeFrame();
    frame.handlers["device.config.get"] = () => ({ config: baseConfig });
    const probe = configProbe(frame);
    probe.render({ deviceId: "d", signedIn: false, configGeneration: 1 });
    await settle();
    frame.handlers["device.config.get"] = () => Promise.reject(new Error("RpcError: device busy"));
    probe.render({ deviceId: "d", signedIn: false, configGeneration: 2 });
    await settle();
    expect(probe.state()).toMatchObject({ config: { timezone: "Europe/Berlin" }, error: "RpcError: device busy" });
    const next = held();
    frame.handlers["device.config.get"] = () => next.promise;
    probe.render({ deviceId: "d", signedIn: false, configGeneration: 3 });
    await settle();
    expect(probe.state().error).toBeNull();
  });

  it("stores nothing from a read that answers after unmounting", async () => {
    const frame = new FakeFrame();
    const late = held();
    frame.handlers["device.config.get"] = () => late.promise;
    const probe = configProbe(frame);
    probe.render({ deviceId: "d", signedIn: false });
    m.render(<p />);
    late.resolve({ config: baseConfig });
    await settle();
    expect(probe.state().config).toBeNull();
  });
});

describe("useDeviceConfig changes", () => {
  it.each<[string, ConfigField, string, DeviceConfig, string | undefined | null]>([
    ["the device's reason", "lock-enabled", "1", { ...baseConfig, refusal: "no lock password" }, "no lock password"],
    ["an unchanged switch with no reason", "lock-enabled", "1", baseConfig, undefined],
    ["an unchanged font", "font", "2", baseConfig, undefined],
    ["an unchanged timeout", "timeout-connected-min", "15", baseConfig, undefined],
    ["a taken switch", "stay-awake-connected", "1", { ...baseConfig, stay_awake_connected: true }, null],
    ["a taken font", "font", "0", { ...baseConfig, font: 0 }, null],
    ["a taken time zone", "timezone", "UTC", { ...baseConfig, timezone: "UTC" }, null],
    ["a taken layout", "active-keyboard-layout", "de", { ...baseConfig, active_keyboard_layout: "de" }, null],
    ["a taken folder", "sync-folder", "Notes", { ...baseConfig, sync_folder: "Notes" }, null],
    ["a taken off switch", "lock-enabled", "0", baseConfig, null],
    ["a taken battery timeout", "timeout-disconnected-min", "7", { ...baseConfig, timeout_disconnected_min: 7 }, null],
  ])("reports %s", async (_name, field, value, answer, reason) => {
    const frame = new FakeFrame();
    frame.handlers["device.config.get"] = () => ({ config: baseConfig });
    frame.handlers["device.config.set"] = () => ({ config: answer });
    const probe = configProbe(frame);
    probe.render({ deviceId: "d", signedIn: false });
    await settle();
    const refusals: (string | undefined)[][] = [];
    await act(() => probe.state().apply(field, value, { refused: (...args) => void refusals.push(args) }));
    expect(frame.callsOf("device.config.set")).toEqual([{ device_id: "d", field, value }]);
    expect(probe.state().config).toEqual(answer);
    expect(probe.state().saving).toBe(false);
    if (reason === null) expect(refusals).toEqual([]);
    else expect(refusals).toEqual([reason === undefined ? [] : [reason]]);
  });

  it("reports a failure to its callback, else as the error, and keeps the configuration", async () => {
    const frame = new FakeFrame();
    frame.handlers["device.config.get"] = () => ({ config: baseConfig });
    const gate = held();
    frame.handlers["device.config.set"] = () => gate.promise;
    const probe = configProbe(frame);
    probe.render({ deviceId: "d", signedIn: false });
    await settle();
    const failures: string[] = [];
    let done!: Promise<void>;
    act(() => void (done = probe.state().apply("font", "2", { failed: (message) => void failures.push(message) })));
    expect(probe.state().saving).toBe(true);
    gate.reject(new Error("device unplugged"));
    await act(() => done);
    expect(failures).toEqual(["device unplugged"]);
    expect(probe.state()).toMatchObject({ error: null, saving: false, config: baseConfig });
    frame.handlers["device.config.set"] = () => Promise.reject(new Error("refused by the wire"));
    await act(() => probe.state().apply("font", "2"));
    expect(probe.state()).toMatchObject({ error: "refused by the wire", saving: false, config: baseConfig });
  });
});

describe("useDeviceLimits", () => {
  it("follows the active keyboard, ignores an old keyboard's answer, and swallows failures", async () => {
    const frame = new FakeFrame({ devices: [korrin("korrin:A"), korrin("korrin:B")], activeDeviceId: "korrin:A" });
    const answers: Record<string, ReturnType<typeof held>> = { "korrin:A": held(), "korrin:B": held() };
    frame.handlers["device.limits"] = (p) => answers[p.device_id as string].promise;
    let seen: Record<string, unknown> | null | undefined;
    function Show() {
      seen = useDeviceLimits();
      return null;
    }
    const render = () => m.render(appStack(<Show />, { frame }));
    render();
    expect(seen).toBeNull();
    frame.with({ activeDeviceId: "korrin:B" });
    render();
    answers["korrin:A"].resolve({ limits: { macro_max_steps: 4 } });
    await settle();
    expect(seen).toBeNull();
    answers["korrin:B"].resolve({ limits: { macro_max_steps: 16 } });
    await settle();
    expect(seen).toEqual({ macro_max_steps: 16 });
    frame.with({ activeDeviceId: null });
    render();
    expect(seen).toBeNull();
    frame.handlers["device.limits"] = () => Promise.reject(new Error("no keyboard surface"));
    frame.with({ activeDeviceId: "korrin:A" });
    render();
    await settle();
    expect(seen).toBeNull();
    frame.handlers["device.limits"] = () => ({ nothing: true });
    frame.with({ activeDeviceId: "korrin:B" });
    render();
    await settle();
    expect(seen).toBeNull();
    expect(frame.callsOf("device.limits").map((p) => p.device_id)).toEqual(["korrin:A", "korrin:B", "korrin:A", "korrin:B"]);
  });
});
