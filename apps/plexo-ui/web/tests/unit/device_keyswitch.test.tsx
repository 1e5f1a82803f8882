// @vitest-environment jsdom
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { keyList } from "../../src/pages/keymap/key_table";
import { applySwitchEvent, NO_SWITCHES, streamErrorText, SWITCH_COUNT, SWITCH_IDS, switchAt, switchLabel, switchProgress, type SwitchState } from "../../src/pages/device/keyswitch";
import { KeyswitchTestPage, UNSUBSCRIBE_UNCONFIRMED } from "../../src/pages/device/KeyswitchTestPage";
import { buttonNamed, byTestId, click, FakeFrame, isOff, korrin, mountRoot, offReason, type Mounted } from "./device_fakes";

const METHOD = "device.keyswitch.subscribe";

describe("the switch set", () => {
  it("is the three drum buttons followed by the 88 keys", () => {
    expect(keyList.length).toBe(88);
    expect(SWITCH_COUNT).toBe(91);
    expect(SWITCH_IDS.slice(0, 3)).toEqual(["tallyglass-start-stop", "timer-start-stop", "timer-reset"]);
    expect(new Set(SWITCH_IDS).size).toBe(91);
  });

  it.each<[unknown, unknown, string | null]>([
    [0, 0, "fn-escape"],
    [2, 1, "qwe-q"],
    [3, 12, keyList.find((k) => k.row === 3 && k.col === 12)!.id],
    [3, 13, "tallyglass-start-stop"],
    [3, 14, "timer-start-stop"],
    [3, 15, "timer-reset"],
    [3, 16, null],
    [5, 11, null],
    [6, 0, null],
    ["0", 0, null],
    [0, undefined, null],
  ])("position (%j, %j) is %j", (row, col, id) => expect(switchAt(row, col)).toBe(id));

  it.each<[string, string]>([
    ["tallyglass-start-stop", "Tallyglass Start/Stop"],
    ["fn-escape", "Escape"],
    ["qwe-q", "Q"],
    ["num-1", "1"],
    ["num-grave", "`"],
    ["no-such-key", "no-such-key"],
  ])("chip for %s reads %j", (id, label) => expect(switchLabel(id)).toBe(label));

  it.each<[number, number]>([
    [0, 0],
    [1, 1],
    [45, 49],
    [46, 51],
    [90, 99],
    [91, 100],
  ])("%d switches registered is %d percent", (n, p) => expect(switchProgress(n)).toBe(p));

  it.each<[unknown, string]>([
    [new Error("device busy"), "Couldn’t read the key matrix: device busy. Stop and start the test to retry; if it persists, reconnect Korrin over USB."],
    [{ message: "denied" }, "Couldn’t read the key matrix: denied. Stop and start the test to retry; if it persists, reconnect Korrin over USB."],
    [null, "Couldn’t read the key matrix: couldn’t start the matrix stream. Stop and start the test to retry; if it persists, reconnect Korrin over USB."],
  ])("stream error %j", (error, text) => expect(streamErrorText(error)).toBe(text));
});

describe("switch events", () => {
  const press = (row: number, col: number, pressed: boolean) => ({ row, col, pressed });
  const run = (events: unknown[]) => events.reduce<SwitchState>((s, e) => applySwitchEvent(s, e), NO_SWITCHES);
  it.each<[string, unknown[], string[], string | null]>([
    ["a press registers and closes", [press(0, 0, true)], ["fn-escape"], "fn-escape"],
    ["its release clears closing", [press(0, 0, true), press(0, 0, false)], ["fn-escape"], null],
    ["holding one and pressing another moves closing; releasing the first changes nothing", [press(0, 0, true), press(2, 1, true), press(0, 0, false)], ["fn-escape", "qwe-q"], "qwe-q"],
    ["a drum button registers by its position", [press(3, 14, true)], ["timer-start-stop"], "timer-start-stop"],
    ["unmapped positions are ignored", [press(9, 9, true), press(3, 16, true), { row: 0 }, null], [], null],
    ["a repeated press registers once", [press(0, 0, true), press(0, 0, false), press(0, 0, true)], ["fn-escape"], "fn-escape"],
  ])("%s", (_what, events, registered, closing) => {
    const state = run(events);
    expect([...state.registered]).toEqual(registered);
    expect(state.closing).toBe(closing);
  });
});

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

const render = (frame: FakeFrame, node: ReactNode) => m.renderInFrame(frame, node);

const pill = () => byTestId(m.host, "keyswitch-test").querySelector(".pill")!.textContent;
const count = () => byTestId(m.host, "switch-count").textContent;
const connectedFrame = () => new FakeFrame({ devices: [korrin()], activeDeviceId: "korrin:K-1" });
const pressAll = (frame: FakeFrame, ids: readonly string[]) =>
  frame.pushAll(
    METHOD,
    ids.flatMap((id) => {
      const key = keyList.find((k) => k.id === id);
      const pos = key ? [key.row, key.col] : ({ "tallyglass-start-stop": [3, 13], "timer-start-stop": [3, 14], "timer-reset": [3, 15] } as Record<string, number[]>)[id];
      return [true, false].map((pressed) => ({ row: pos[0], col: pos[1], pressed }));
    }),
  );

describe("the keyswitch test page", () => {
  it("holds the matrix stream only while running, and counts what registers", () => {
    const frame = connectedFrame();
    render(frame, <KeyswitchTestPage />);
    expect(frame.following(METHOD)).toBe(0);
    expect(byTestId(m.host, "keyswitch-drawing").getAttribute("data-ghosted")).toBe("true");
    expect(offReason(buttonNamed(m.host, "Reset"))).toBe("Nothing to reset yet.");
    click(buttonNamed(m.host, "Start test"));
    expect(frame.following(METHOD)).toBe(1);
    expect(frame.followOptions.get(METHOD)?.deviceId).toBe("korrin:K-1");
    expect(pill()).toBe("Starting…");
    frame.confirmFollow(METHOD);
    expect(pill()).toBe("Listening");
    frame.push(METHOD, { row: 0, col: 0, pressed: true });
    frame.push(METHOD, { row: 3, col: 15, pressed: true });
    expect(count()).toBe("2 / 91 switches registered");
    expect(m.host.querySelector('[role="progressbar"]')!.getAttribute("aria-label")).toBe("2% of switches registered");
    expect(byTestId(m.host, "switches-registered").textContent).toContain("Timer Reset");
    expect(byTestId(m.host, "switches-remaining").querySelector('[data-testid="switch-list-count"]')!.textContent).toBe("89");
    expect(m.host.querySelectorAll("[data-held]").length).toBe(2);
    click(buttonNamed(m.host, "Stop test"));
    expect(frame.following(METHOD)).toBe(0);
    expect(isOff(buttonNamed(m.host, "Resume test"))).toBe(false);
    click(buttonNamed(m.host, "Reset"));
    expect(count()).toBe("0 / 91 switches registered");
    expect(buttonNamed(m.host, "Start test")).toBeTruthy();
  });

  it("stops on the last switch, restores typing and offers another run", () => {
    const frame = connectedFrame();
    render(frame, <KeyswitchTestPage />);
    click(buttonNamed(m.host, "Start test"));
    frame.confirmFollow(METHOD);
    pressAll(frame, SWITCH_IDS.slice(0, 90));
    expect(frame.following(METHOD)).toBe(1);
    expect(m.host.querySelector('[role="dialog"]')).toBeNull();
    pressAll(frame, SWITCH_IDS.slice(90));
    expect(frame.following(METHOD)).toBe(0);
    const dialog = m.host.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("All 91 switches registered. The test is complete and typing is restored.");
    expect(pill()).toBe("All registered");
    expect(count()).toBe("91 / 91 switches registered");
    click(buttonNamed(m.host, "Test again"));
    expect(frame.following(METHOD)).toBe(1);
    expect(count()).toBe("0 / 91 switches registered");
  });

  it("shows a refused stream and an unconfirmed end", () => {
    const frame = connectedFrame();
    frame.unfollowFails.add(METHOD);
    render(frame, <KeyswitchTestPage />);
    click(buttonNamed(m.host, "Start test"));
    frame.refuseFollow(METHOD, new Error("device busy"));
    expect(pill()).toBe("Stream error");
    expect(m.host.textContent).toContain("Couldn’t read the key matrix: device busy.");
    click(buttonNamed(m.host, "Stop test"));
    expect(m.host.textContent).toContain(UNSUBSCRIBE_UNCONFIRMED);
  });

  it("keeps one stream through device updates while running, and follows a reconnect", () => {
    const frame = connectedFrame();
    render(frame, <KeyswitchTestPage />);
    click(buttonNamed(m.host, "Start test"));
    frame.confirmFollow(METHOD);
    frame.push(METHOD, { row: 0, col: 0, pressed: true });
    // A new battery reading gives a new device list and a new frame, not a new matrix stream.
    render(frame.with({ devices: [korrin("korrin:K-1", { display_name: "Korrin 82%" })] }), <KeyswitchTestPage />);
    render(frame.with({ devices: [korrin("korrin:K-1", { display_name: "Korrin 83%" })] }), <KeyswitchTestPage />);
    expect(frame.unfollowed).toEqual([]);
    expect(frame.following(METHOD)).toBe(1);
    expect(pill()).toBe("Listening");
    expect(count()).toBe("1 / 91 switches registered");
    // A new connection has lost the old subscription: the page asks again.
    render(frame.with({ epoch: 2 }), <KeyswitchTestPage />);
    expect(frame.unfollowed).toEqual([METHOD]);
    expect(frame.following(METHOD)).toBe(1);
    expect(count()).toBe("1 / 91 switches registered");
  });

  it("drops the stream when the page is left while running", () => {
    const frame = connectedFrame();
    render(frame, <KeyswitchTestPage />);
    click(buttonNamed(m.host, "Start test"));
    expect(frame.following(METHOD)).toBe(1);
    m.render(<div />);
    expect(frame.following(METHOD)).toBe(0);
    expect(frame.unfollowed).toEqual([METHOD]);
  });

  it("asks for a keyboard without one", () => {
    const frame = new FakeFrame();
    render(frame, <KeyswitchTestPage />);
    expect(byTestId(m.host, "device-gate").textContent).toBe(
      "Connect your Korrin to run this testPlug in over USB to run the switch test. It reads each switch by its physical position, independent of your keymap.",
    );
  });
});
