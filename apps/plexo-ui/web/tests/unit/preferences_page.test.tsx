// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { provideManualCheck } from "../../src/frame/update/manual_check";
import { createSettingsStore, normalizers, type SettingsSource } from "../../src/lib/daemon/settings";
import { PreferencesPage, type HotkeysAccess, type PreferencesPageProps } from "../../src/pages/preferences/PreferencesPage";
import { buttonNamed, byTestId, click, FakeFrame, held, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  localStorage.clear();
  document.cookie = "parcelon-theme=; path=/; max-age=0";
});
afterEach(() => m.unmount());

// A section whose reads and writes the test answers.
function section<T extends object>(name: "typing_speed" | "typing_test" | "telemetry", read: () => Promise<unknown>, patch: (p: Partial<T>) => Promise<void> = async () => undefined) {
  const patches: Partial<T>[] = [];
  const source: SettingsSource<T> = {
    read: read as () => Promise<T>,
    patch: async (p) => {
      patches.push(p);
      await patch(p);
    },
  };
  const normalize = normalizers[name] as unknown as (v: unknown) => T;
  return { store: createSettingsStore<T>(source, { fallback: normalize(undefined), normalize }), patches };
}

const rowsOf = (accelerator: string) => [
  { id: "open", label: "Open Scrivanta Plexo", accelerator, defaultAccelerator: "Ctrl+Alt+KeyP", registered: accelerator !== "", error: null, withheld: false },
  { id: "timer", label: "Start or pause the timer", accelerator: "Ctrl+Alt+KeyT", defaultAccelerator: "Ctrl+Alt+KeyT", registered: true, error: null, withheld: true },
];

class FakeHotkeys implements HotkeysAccess {
  sets: [string, string][] = [];
  resets = 0;
  listeners = new Set<(rows: unknown) => void>();
  get: () => Promise<unknown> = async () => rowsOf("Ctrl+Alt+KeyP");
  answerSet: (id: string, accelerator: string) => Promise<unknown> = async (_id, accelerator) => rowsOf(accelerator);
  set(id: string, accelerator: string) {
    this.sets.push([id, accelerator]);
    return this.answerSet(id, accelerator);
  }
  reset() {
    this.resets++;
    return Promise.resolve(rowsOf("Ctrl+Alt+KeyP"));
  }
  onStatus(handler: (rows: unknown) => void) {
    this.listeners.add(handler);
    return () => this.listeners.delete(handler);
  }
  emit(rows: unknown) {
    act(() => this.listeners.forEach((l) => l(rows)));
  }
}

interface Rig {
  frame: FakeFrame;
  hotkeys: FakeHotkeys;
  chimes: number;
  speed: ReturnType<typeof section>;
  test: ReturnType<typeof section>;
  telemetry: ReturnType<typeof section>;
}

function rig(): Rig {
  const frame = new FakeFrame();
  frame.shellHandlers["telemetry_disclosure"] = () => ["Crash stack trace (function names, file basenames, line numbers).", "Scrivanta Plexo version."];
  frame.shellHandlers["get_update_settings"] = () => ({ schema_version: 1, channel: "release", notify_before_install: false });
  frame.shellHandlers["set_update_channel"] = () => null;
  frame.shellHandlers["set_notify_before_install"] = () => null;
  return {
    frame,
    hotkeys: new FakeHotkeys(),
    chimes: 0,
    speed: section("typing_speed", async () => ({ widget: false, menu_bar: true })),
    test: section("typing_test", async () => ({ chime: false })),
    telemetry: section("telemetry", async () => ({ crash_reports: false })),
  };
}

async function show(r: Rig, extra: Partial<PreferencesPageProps> = {}) {
  m.render(
    appStack(
      <PreferencesPage
        typingSpeed={r.speed.store as never}
        typingTest={r.test.store as never}
        telemetry={r.telemetry.store as never}
        hotkeys={r.hotkeys}
        playChime={() => r.chimes++}
        mac={false}
        menuBarAvailable={false}
        knownKorrin
        {...extra}
      />,
      { frame: r.frame },
    ),
  );
  await settle();
}

const text = () => m.host.textContent ?? "";
const keyCap = () => m.host.querySelector('[aria-label="Open Scrivanta Plexo shortcut"]')!.textContent;
function keydown(init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  act(() => void window.dispatchEvent(event));
  return event;
}

describe("sections by host and keyboard", () => {
  it.each([
    [false, false, false, false],
    [true, false, true, false],
    [true, true, true, true],
  ])("Korrin known %s, macOS %s: typing speed %s, menu-bar row %s", async (korrin, mac, speed, menuBar) => {
    const r = rig();
    await show(r, { knownKorrin: korrin, mac, menuBarAvailable: mac });
    expect(text().includes("TYPING SPEED")).toBe(speed);
    expect(text().includes("The typing-speed dial uses a black face in dark mode.")).toBe(korrin);
    expect(m.host.querySelector('[data-testid="typing-speed-menu-bar"]') !== null).toBe(menuBar);
    expect(text()).toContain(mac ? "closed to the menu bar." : "closed to the tray.");
  });

  it("shows placeholders while sections load, a failure with Retry, then the controls", async () => {
    const r = rig();
    let reads = 0;
    const first = held();
    r.telemetry = section("telemetry", () => (++reads === 1 ? first.promise : Promise.resolve({ crash_reports: true })));
    const speedRead = held();
    r.speed = section("typing_speed", () => speedRead.promise);
    await show(r, { menuBarAvailable: true });
    expect(byTestId(m.host, "privacy-loading").style.height).toBe("56px");
    expect(byTestId(m.host, "typing-speed-loading").style.height).toBe("112px");
    first.reject(new Error("service away"));
    speedRead.resolve({ widget: true });
    await settle();
    expect(text()).toContain("Couldn’t read your crash-report choice.");
    expect(byTestId(m.host, "typing-speed-widget").getAttribute("aria-checked")).toBe("true");
    click(buttonNamed(m.host, "Retry"));
    await settle();
    expect(byTestId(m.host, "privacy-crash-reports").getAttribute("aria-checked")).toBe("true");
  });

  it("lists what a crash report holds and writes the consent", async () => {
    const r = rig();
    await show(r);
    expect(byTestId(m.host, "privacy-disclosure").querySelectorAll("li")).toHaveLength(2);
    click(byTestId(m.host, "privacy-crash-reports"));
    await settle();
    expect(r.telemetry.patches).toEqual([{ crash_reports: true }]);
  });

  it("writes the widget switch", async () => {
    const r = rig();
    await show(r);
    click(byTestId(m.host, "typing-speed-widget"));
    await settle();
    expect(r.speed.patches).toEqual([{ widget: true }]);
    expect(byTestId(m.host, "typing-speed-widget").getAttribute("aria-checked")).toBe("true");
  });

  it("plays the chime when switched on, even when the write fails, and not when switched off", async () => {
    const r = rig();
    r.test = section(
      "typing_test",
      async () => ({ chime: false }),
      async () => {
        throw new Error("write refused");
      },
    );
    await show(r);
    click(byTestId(m.host, "typing-test-chime"));
    await settle();
    expect(r.chimes).toBe(1);
    expect(r.test.patches).toEqual([{ chime: true }]);
    click(byTestId(m.host, "typing-test-chime"));
    await settle();
    expect(r.chimes).toBe(1);
  });
});

describe("keyboard shortcuts", () => {
  it("captures a combination: Shift+A ignored, F5 sent, Ctrl+Shift+K sent and shown", async () => {
    const r = rig();
    await show(r);
    expect(keyCap()).toBe("Ctrl+Alt+P");
    // The withheld row is neither listed nor among the defaults.
    expect(m.host.querySelector('[data-testid="hotkey-timer"]')).toBeNull();
    expect(text()).toContain("Defaults: Ctrl+Alt+P Restore defaults");

    click(buttonNamed(byTestId(m.host, "hotkey-open"), "Change"));
    expect(keyCap()).toBe("Press keys…");
    expect(text()).toContain("Press the new combination. Esc cancels, Backspace clears.");
    const ignored = keydown({ code: "KeyA", key: "A", shiftKey: true });
    expect(ignored.defaultPrevented).toBe(true);
    expect(r.hotkeys.sets).toEqual([]);
    expect(keyCap()).toBe("Press keys…");
    keydown({ code: "F5", key: "F5" });
    await settle();
    expect(r.hotkeys.sets).toEqual([["open", "F5"]]);
    expect(keyCap()).toBe("F5");

    click(buttonNamed(byTestId(m.host, "hotkey-open"), "Change"));
    keydown({ code: "KeyK", key: "K", ctrlKey: true, shiftKey: true });
    await settle();
    expect(r.hotkeys.sets.at(-1)).toEqual(["open", "Ctrl+Shift+KeyK"]);
    expect(keyCap()).toBe("Ctrl+Shift+K");
    // Capturing is over: presses reach the page again.
    expect(keydown({ code: "KeyB", key: "b", ctrlKey: true }).defaultPrevented).toBe(false);
  });

  it.each([
    ["Escape", [], "Ctrl+Alt+P"],
    ["Backspace", [["open", ""]], "—"],
    ["Delete", [["open", ""]], "—"],
  ])("%s while capturing", async (key, sets, shown) => {
    const r = rig();
    await show(r);
    click(buttonNamed(byTestId(m.host, "hotkey-open"), "Change"));
    keydown({ code: key, key });
    await settle();
    expect(r.hotkeys.sets).toEqual(sets);
    expect(keyCap()).toBe(shown);
    if (shown === "—") expect(text()).toContain("No shortcut assigned.");
  });

  it.each([
    [new Error("Ctrl+Alt+KeyQ is already taken by another application"), "Ctrl+Alt+KeyQ is already taken by another application"],
    [new Error(""), "Couldn’t save the shortcut."],
  ])("shows a refused binding: %s", async (error, banner) => {
    const r = rig();
    r.hotkeys.answerSet = () => Promise.reject(error);
    await show(r);
    click(buttonNamed(byTestId(m.host, "hotkey-open"), "Change"));
    keydown({ code: "KeyQ", key: "q", ctrlKey: true, altKey: true });
    await settle();
    expect(byTestId(m.host, "shortcuts-error").querySelector("span")!.textContent).toBe(banner);
    expect(keyCap()).toBe("Ctrl+Alt+P");
    click(buttonNamed(m.host, "Dismiss"));
    expect(m.host.querySelector('[data-testid="shortcuts-error"]')).toBeNull();
  });

  it("takes a status event over a later answer, and restores the defaults", async () => {
    const r = rig();
    const answer = held();
    r.hotkeys.get = () => answer.promise;
    await show(r);
    expect(m.host.querySelector('[data-testid="shortcuts-loading"]')).not.toBeNull();
    r.hotkeys.emit(rowsOf("Ctrl+Alt+KeyX"));
    answer.resolve(rowsOf("Ctrl+Alt+KeyY"));
    await settle();
    expect(keyCap()).toBe("Ctrl+Alt+X");
    click(buttonNamed(m.host, "Restore defaults"));
    await settle();
    expect(r.hotkeys.resets).toBe(1);
    expect(keyCap()).toBe("Ctrl+Alt+P");
  });

  it("shows a row's registration error", async () => {
    const r = rig();
    r.hotkeys.get = async () => [{ ...rowsOf("Ctrl+Alt+KeyP")[0], registered: false, error: "the desktop refused the shortcut" }];
    await show(r);
    expect(byTestId(m.host, "hotkey-open").querySelector('[role="alert"]')!.textContent).toBe("the desktop refused the shortcut");
  });

  it("says where shortcuts live when the shell has none", async () => {
    const r = rig();
    r.hotkeys.get = () => Promise.reject(new Error("Command hotkeys_get not found"));
    await show(r);
    expect(text()).toContain("Not available in the browser preview.");
    expect(text()).toContain("System-wide shortcuts are registered by the Plexo app; run the desktop build to change them.");
  });
});

describe("updates and appearance", () => {
  it("shows the channel, writes a choice and reads the settings again", async () => {
    const r = rig();
    let stored = "release";
    r.frame.shellHandlers["get_update_settings"] = () => ({ channel: stored, notify_before_install: stored !== "release" });
    r.frame.shellHandlers["set_update_channel"] = (args) => void (stored = String(args.channel));
    await show(r);
    const radio = (v: string) => byTestId(m.host, `update-channel-${v}`) as HTMLInputElement;
    expect(radio("release").checked).toBe(true);
    click(radio("beta"));
    await settle();
    expect(r.frame.shellCalls.map((c) => c.method)).toEqual(expect.arrayContaining(["set_update_channel"]));
    expect(r.frame.shellCalls.find((c) => c.method === "set_update_channel")!.params).toEqual({ channel: "beta" });
    expect(radio("beta").checked).toBe(true);
    // The re-read brings the shell's own default for the channel.
    expect(byTestId(m.host, "updates-ask-before-install").getAttribute("aria-checked")).toBe("true");
  });

  it("keeps what is shown when a write fails and the re-read says otherwise", async () => {
    const r = rig();
    r.frame.shellHandlers["set_notify_before_install"] = () => {
      throw new Error("could not determine settings directory: no home");
    };
    await show(r);
    click(byTestId(m.host, "updates-ask-before-install"));
    await settle();
    expect(r.frame.shellCalls.find((c) => c.method === "set_notify_before_install")!.params).toEqual({ enabled: true });
    // The re-read shows the true state: still off.
    expect(byTestId(m.host, "updates-ask-before-install").getAttribute("aria-checked")).toBe("false");
  });

  it("fails on its own with Retry", async () => {
    const r = rig();
    let calls = 0;
    r.frame.shellHandlers["get_update_settings"] = () => {
      if (++calls === 1) throw new Error("could not determine settings directory: no home");
      return { channel: "alpha", notify_before_install: true };
    };
    await show(r);
    expect(text()).toContain("Couldn’t read your update settings.");
    expect(m.host.querySelector('[data-testid="update-channel-alpha"]')).toBeNull();
    click(buttonNamed(m.host, "Retry"));
    await settle();
    expect((byTestId(m.host, "update-channel-alpha") as HTMLInputElement).checked).toBe(true);
  });

  it.each([
    [true, [{ theme: "dark" }]],
    [false, []],
  ])("a theme card keeps the choice (inside the shell %s also in the service)", async (inside, sets) => {
    const r = rig();
    r.frame.with({ insideShell: inside });
    r.frame.handlers["preferences.set"] = () => ({ version: 2, value: { theme: "dark" } });
    await show(r);
    expect(byTestId(m.host, "theme-system").getAttribute("aria-checked")).toBe("true");
    click(byTestId(m.host, "theme-dark"));
    await settle();
    expect(localStorage.getItem("plexo:theme")).toBe("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(byTestId(m.host, "theme-dark").getAttribute("aria-checked")).toBe("true");
    expect(byTestId(m.host, "theme-dark").textContent).toContain("Always dark");
    expect(r.frame.callsOf("preferences.set")).toEqual(sets);
  });
});

describe("checking for updates", () => {
  it("starts the frame's manual check", async () => {
    const r = rig();
    let checks = 0;
    provideManualCheck(() => checks++);
    try {
      await show(r);
      click(byTestId(m.host, "updates-check-now"));
      expect(checks).toBe(1);
    } finally {
      provideManualCheck(null);
    }
  });
});
