// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ConnectionStatus } from "../../src/frame/frame_services";
import { App, connectionBanner } from "../../src/pages/developer/App";
import { buttonNamed, click, FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

describe("the developer page's connection banner", () => {
  it.each<[ConnectionStatus | null, string, boolean]>([
    [null, "Connecting to plexod…", false],
    [{ kind: "connected", daemonVersion: "0.4.1" }, "Connected to plexod v0.4.1", false],
    [{ kind: "connected", daemonVersion: "0.4.1", channel: "beta" }, "Connected to plexod v0.4.1 (beta)", false],
    [
      { kind: "incompatible-version", clientVersion: "0.5.0", accepted: { min: "0.1.0", max: "0.4.9" } },
      "Restart Plexo to apply update — UI v0.5.0 is incompatible with daemon (supports v0.1.0 to v0.4.9).",
      true,
    ],
    [{ kind: "disconnected", reason: "socket closed" }, "Disconnected — socket closed", true],
  ])("%j reads %s", (status, text, error) => expect(connectionBanner(status)).toEqual({ text, error }));
});

describe("the developer page's keymap grid", () => {
  let ui: Mounted;
  beforeEach(() => (ui = mountRoot()));
  afterEach(() => ui.unmount());

  const keymap = { version: 7, layers: [{ index: 0, name: "Base", bindings: [] }], macros: [] };
  function frameWith(devices = [korrin("korrin:A", { display_name: "Desk" }), korrin("korrin:B", { display_name: "Travel" })]) {
    const chosen: string[] = [];
    const frame = new FakeFrame({ devices, activeDeviceId: "korrin:A", setActiveDevice: (id) => chosen.push(id) });
    frame.handlers["keymap.get"] = (p) => ({ device_id: p.device_id, keymap });
    frame.handlers["keymap.set"] = (p) => ({ device_id: p.device_id, keymap: { ...(p.keymap as object), version: 8 } });
    frame.handlers["device.limits"] = () => ({ limits: { macro_max_steps: 2 } });
    return { frame, chosen };
  }
  const render = (frame: FakeFrame) => ui.render(appStack(<App />, { frame }));

  it("shows the chosen keyboard's grid, offers the other keyboards, and follows its keymap events", async () => {
    const { frame, chosen } = frameWith();
    render(frame);
    await settle();
    expect(frame.callsOf("keymap.get")).toEqual([{ device_id: "korrin:A" }]);
    expect(frame.followOptions.get("keymap.subscribe")!.params).toEqual({ device_id: "korrin:A" });
    expect(ui.host.querySelector('[aria-label="Edit A"]')).not.toBeNull();
    expect(buttonNamed(ui.host, "Desk").getAttribute("aria-checked")).toBe("true");
    click(buttonNamed(ui.host, "Travel"));
    expect(chosen).toEqual(["korrin:B"]);
    frame.push("keymap.subscribe", { device_id: "korrin:A", keymap: { ...keymap, layers: [...keymap.layers, { index: 1, name: "Writing", bindings: [] }] } });
    expect([...ui.host.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toContain("Writing");
  });

  it("gives the binding picker's macro editor the keyboard's own step limit", async () => {
    const { frame } = frameWith([korrin("korrin:A")]);
    render(frame);
    await settle();
    expect(ui.host.querySelector('[role="group"][aria-label="Devices"]')).toBeNull();
    click(ui.host.querySelector('[aria-label="Edit A"]')!);
    click([...ui.host.querySelectorAll('[role="tab"]')].find((t) => t.textContent === "Macro")!);
    for (let i = 0; i < 3; i++) click(buttonNamed(ui.host, "Add step"));
    expect(ui.host.textContent).toContain("Macros over 2 steps can’t be stored on the keyboard.");
  });

  it("shows no grid without a keyboard", async () => {
    const { frame } = frameWith([]);
    frame.with({ activeDeviceId: null });
    render(frame);
    await settle();
    expect(frame.callsOf("keymap.get")).toEqual([]);
    expect(ui.host.querySelector('[data-testid="developer-connection"]')!.textContent).toBe("Connected to plexod v0.1.0");
  });
});
