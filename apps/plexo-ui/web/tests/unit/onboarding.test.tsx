// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FirmwareUpdateInFlightError } from "../../src/lib/daemon/errors";
import { OnboardingWizard, stepsForOs, welcomeText } from "../../src/pages/onboarding/OnboardingWizard";
import { OnboardingHarness } from "../../src/pages/onboarding/OnboardingHarness";
import { progress, readSlots, slotLine, slotName, slotsText } from "../../src/pages/onboarding/onboarding_rules";
import { buttonNamed, byTestId, click, FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

describe("steps, welcome and progress", () => {
  it.each([
    ["linux", ["welcome", "keycaps", "slots", "verify", "done"]],
    ["windows", ["welcome", "keycaps", "slots", "verify", "done"]],
    ["freebsd", ["welcome", "keycaps", "slots", "verify", "done"]],
    ["macos", ["welcome", "keycaps", "slots", "accessibility", "verify", "focus", "done"]],
  ])("%s", (os, steps) => expect(stepsForOs(os)).toEqual(steps));

  it.each([
    ["linux", "Setup takes about a minute: choose its keycaps and tell it which computers it types into. Any step can be skipped and completed later."],
    [
      "macos",
      "Setup takes about two minutes: choose its keycaps, tell it which computers it types into, grant the keypress permission, and configure focused writing. Any step can be skipped and completed later.",
    ],
  ])("welcome for %s", (os, text) => expect(welcomeText(stepsForOs(os))).toBe(text));

  it("words one phrase and three phrases", () => {
    expect(welcomeText(["welcome", "keycaps", "done"])).toBe("Setup takes about a minute: choose its keycaps. Any step can be skipped and completed later.");
    expect(welcomeText(["keycaps", "slots", "focus"])).toBe(
      "Setup takes about a minute: choose its keycaps, tell it which computers it types into, and configure focused writing. Any step can be skipped and completed later.",
    );
  });

  it.each([
    [5, 0, 3, 0, "3 steps"],
    [5, 1, 3, 1, "Step 1 of 3"],
    [5, 3, 3, 3, "Step 3 of 3"],
    [5, 4, 3, 3, "Setup complete"],
    [7, 1, 5, 1, "Step 1 of 5"],
    [7, 6, 5, 5, "Setup complete"],
  ])("%i steps at %i: %i dots, %i filled, %s", (count, index, total, filled, label) => {
    const p = progress(count, index);
    expect(p.total).toBe(total);
    expect(p.filled.filter(Boolean)).toHaveLength(filled);
    expect(p.label).toBe(label);
  });
});

describe("host slots", () => {
  it.each([
    [{ slot_index: 0, state: "connected", host_name: null, os_profile: "macos" }, "macos", "This computer", "Wired · Function + ` · macOS detected"],
    [{ slot_index: 0, state: "connected", host_name: "desk", os_profile: "linux" }, "macos", "desk", "Wired · Function + `"],
    [{ slot_index: 2, state: "empty", host_name: null, os_profile: "unset" }, "linux", "Bluetooth slot 2", "Bluetooth · Function + 2 · not paired yet"],
    [{ slot_index: 5, state: "paired", host_name: "tablet", os_profile: "ios" }, "linux", "tablet", "Bluetooth · Function + 5"],
  ])("%j on %s", (slot, os, name, line) => {
    expect(slotName(slot)).toBe(name);
    expect(slotLine(slot, os)).toBe(line);
  });

  it("reads the list and names a system outside the list by its own text", () => {
    expect(readSlots({ slots: [{ slot_index: 1, state: "empty" }, { slot_index: "2" }, null] })).toEqual([{ slot_index: 1, state: "empty", host_name: null, os_profile: "unset" }]);
    expect(readSlots({ slots: "none" })).toBeNull();
    expect(slotsText("freebsd")).toMatch(/Plexo detected freebsd for this computer\.$/);
    expect(slotsText("windows")).toMatch(/Plexo detected Windows for this computer\.$/);
  });
});

describe("wizard", () => {
  let m: Mounted;
  beforeEach(() => {
    m = mountRoot();
  });
  afterEach(() => m.unmount());

  function show(frame: FakeFrame, os: string, done: string[] = [], restartAndCheck?: () => Promise<unknown>) {
    m.render(appStack(<OnboardingWizard os={os} onDone={() => done.push("done")} restartAndCheck={restartAndCheck} />, { frame, toasts: true }));
  }
  const step = () => byTestId(m.host, "onboarding").getAttribute("data-step");
  const label = () => byTestId(m.host, "onboarding-progress").getAttribute("aria-label");
  const heading = () => m.host.querySelector("h1")?.textContent;

  it("walks a Linux computer without a keyboard through the no-device forms and back", () => {
    const done: string[] = [];
    show(new FakeFrame(), "linux", done);
    expect(label()).toBe("3 steps");
    expect(m.host.querySelectorAll('[data-testid="onboarding-progress"] span')).toHaveLength(3);
    expect(m.host.textContent).toContain("Setup takes about a minute: choose its keycaps and tell it which computers it types into.");
    expect(m.host.textContent).not.toContain("← Back");
    click(buttonNamed(m.host, "Get started"));
    expect(step()).toBe("keycaps");
    expect(label()).toBe("Step 1 of 3");
    expect(m.host.textContent).toContain("STEP 1 — KEYCAPS");
    expect(m.host.textContent).toContain("No Korrin is connected. This setting is on the Keymap page. Plexo detects a device when it connects.");
    click(buttonNamed(m.host, "Continue"));
    expect(m.host.textContent).toContain("No Korrin is connected. This setting is in Connections. Plexo detects a device when it connects.");
    click(buttonNamed(m.host, "Continue"));
    expect(heading()).toBe("Quick keypress check.");
    expect(buttonNamed(m.host, "Continue").getAttribute("aria-disabled")).toBe(null);
    click(buttonNamed(m.host, "Continue"));
    expect(step()).toBe("done");
    expect(label()).toBe("Setup complete");
    expect(m.host.textContent).toContain("The Korrin is set up. Plug it back in to use its keymap, focus and firmware controls.");
    click(buttonNamed(m.host, "← Back"));
    expect(step()).toBe("verify");
    click(buttonNamed(m.host, "Continue"));
    click(buttonNamed(m.host, "Go to Plexo"));
    expect(done).toEqual(["done"]);
  });

  it("ends at any step through Skip setup", () => {
    const done: string[] = [];
    show(new FakeFrame(), "macos", done);
    click(buttonNamed(m.host, "Get started"));
    expect(label()).toBe("Step 1 of 5");
    click(buttonNamed(m.host, "Skip setup"));
    expect(done).toEqual(["done"]);
  });

  it("sets host systems, reads the slots again after a refused change and waits for a key press", async () => {
    const device = korrin("korrin:K-1", { capabilities: [] });
    const frame = new FakeFrame({ devices: [device], activeDeviceId: device.device_id });
    let reads = 0;
    frame.handlers["device.slots.list"] = () => {
      reads += 1;
      return {
        slots: [
          { slot_index: 0, state: "connected", host_name: null, os_profile: reads > 1 ? "windows" : "linux" },
          { slot_index: 2, state: "empty", host_name: null, os_profile: "unset" },
        ],
      };
    };
    frame.handlers["device.slots.setProfile"] = () => {
      throw new Error("refused");
    };
    show(frame, "linux");
    click(buttonNamed(m.host, "Get started"));
    // Before the keyboard's keycaps are known Continue is off, saying why, and takes no press.
    const keycaps = buttonNamed(m.host, "Continue");
    expect([keycaps.getAttribute("aria-disabled"), document.getElementById(keycaps.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual([
      "true",
      "Choose the keycaps that are installed first.",
    ]);
    click(keycaps);
    expect(step()).toBe("keycaps");
    click(m.host.querySelector<HTMLAnchorElement>(".onboarding-actions a")!);
    expect(step()).toBe("slots");
    expect(m.host.textContent).toContain("Reading slots…");
    await settle();
    expect(m.host.textContent).toContain("Wired · Function + ` · Linux detected");
    expect(m.host.textContent).toContain("Bluetooth · Function + 2 · not paired yet");
    const empty = byTestId(m.host, "slot-2-os-macos");
    expect([empty.getAttribute("aria-disabled"), document.getElementById(empty.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual([
      "true",
      "Pair a host with this slot first. It asks for its OS when it pairs.",
    ]);
    click(empty);
    expect(empty.getAttribute("aria-checked")).toBe("false");
    expect(m.host.querySelector('[role="radiogroup"][aria-label="OS for USB"]')).not.toBeNull();
    click(byTestId(m.host, "slot-0-os-macos"));
    expect(byTestId(m.host, "slot-0-os-macos").getAttribute("aria-checked")).toBe("true");
    expect(frame.calls.find((c) => c.method === "device.slots.setProfile")?.params).toEqual({ device_id: device.device_id, slot_index: 0, os_profile: "macos" });
    await settle();
    // The refusal brings the service's own list back.
    expect(byTestId(m.host, "slot-0-os-windows").getAttribute("aria-checked")).toBe("true");

    click(buttonNamed(m.host, "Continue"));
    expect(heading()).toBe("Press any key on your Korrin.");
    const waiting = buttonNamed(m.host, "Continue");
    expect([waiting.getAttribute("aria-disabled"), document.getElementById(waiting.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual(["true", "Press any key on your Korrin first."]);
    click(waiting);
    expect(heading()).toBe("Press any key on your Korrin.");
    expect(frame.followOptions.get("device.keyswitch.subscribe")?.deviceId).toBe(device.device_id);
    frame.push("device.keyswitch.subscribe", { key: 1, closed: true });
    expect(heading()).toBe("Plexo sees your Korrin.");
    expect(frame.unfollowed).toContain("device.keyswitch.subscribe");
    expect(m.host.textContent).not.toContain("Skip for now →");
    click(buttonNamed(m.host, "Continue"));
    expect(byTestId(m.host, "onboarding-try-dnd").textContent).toContain("Press the DND key on the Korrin to start a focus session.");
  });

  it("on macOS opens the permission settings, restarts the helper and shows a refused restart as a toast", async () => {
    const frame = new FakeFrame();
    frame.handlers["system.accessibility.status"] = () => ({ status: "denied", repair_url: "x-apple.systempreferences:accessibility" });
    frame.shellHandlers["ipc_open_settings_url"] = () => null;
    let answer: () => Promise<unknown> = () => Promise.reject(new FirmwareUpdateInFlightError());
    show(frame, "macos", [], () => answer());
    click(buttonNamed(m.host, "Get started"));
    click(buttonNamed(m.host, "Continue"));
    click(buttonNamed(m.host, "Continue"));
    expect(step()).toBe("accessibility");
    expect(m.host.textContent).toContain("Checking…");
    // Nothing to open before the status came: off, saying why, and a press opens nothing.
    const early = buttonNamed(m.host, "Open Accessibility settings");
    expect([early.getAttribute("aria-disabled"), document.getElementById(early.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual(["true", "Wait for the permission check to finish."]);
    click(early);
    expect(frame.shellCalls.filter((c) => c.method === "ipc_open_settings_url")).toEqual([]);
    await settle();
    expect(m.host.textContent).toContain("Waiting for permission");
    click(buttonNamed(m.host, "Open Accessibility settings"));
    await settle();
    expect(frame.shellCalls.at(-1)).toEqual({ method: "ipc_open_settings_url", params: { url: "x-apple.systempreferences:accessibility" } });
    click(buttonNamed(m.host, "I’ve enabled it"));
    await settle();
    expect(document.body.textContent).toContain(
      "Couldn’t restart Plexo’s background service: A firmware update is in progress. Restarting the background service would interrupt it. Try again after the update finishes.",
    );
    // While the helper restarts the button is off, saying why, and a second press restarts nothing.
    let restarts = 0;
    let finish = () => {};
    answer = () => (restarts++, new Promise((resolve) => (finish = () => resolve({ status: "granted", repair_url: null }))));
    click(buttonNamed(m.host, "I’ve enabled it"));
    await settle();
    const applying = buttonNamed(m.host, "Applying…");
    expect([applying.getAttribute("aria-disabled"), document.getElementById(applying.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual(["true", "Wait for the request to finish."]);
    click(applying);
    await settle();
    expect(restarts).toBe(1);
    finish();
    await settle();
    expect(heading()).toBe("Accessibility is on.");
    expect(m.host.textContent).toContain("Permission granted");
    act(() => m.unmount());
    expect(frame.unfollowed).toContain("system.accessibility.subscribe");
    m = mountRoot();
  });

  it("the harness routes say where the harness lives", () => {
    m.render(<OnboardingHarness />);
    expect(m.host.textContent).toBe("The onboarding harness is available in dev builds only.");
  });
});
