// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { RpcError, errorCodes } from "../../src/lib/daemon/errors";
import { FocusPage } from "../../src/pages/focus/FocusPage";
import { FocusShortcutSetup } from "../../src/pages/focus/FocusShortcutSetup";
import { buttonNamed, byTestId, click, FakeFrame, held, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
});
afterEach(() => m.unmount());

const sprint = { id: "sprint", name: "Quick Sprint", schema_version: 1, effects: { dnd: "toggle", timer: { duration_secs: 1500 }, app_launches: [] } };
const deep = { id: "deep", name: "Deep Work", schema_version: 1, effects: { dnd: "toggle", app_launches: [{ target: "org.gnome.TextEditor" }, { target: "https://example.org/" }] }, extra: "kept" };
const doc = { profiles: [sprint, deep], active_id: "sprint" };

function frameWith(list: () => unknown = () => doc): FakeFrame {
  const frame = new FakeFrame();
  frame.handlers["focus.list"] = list;
  frame.handlers["apps.list"] = () => ({
    apps: [
      { id: "org.gnome.TextEditor", name: "Text Editor" },
      { id: "firefox", name: "Firefox" },
    ],
  });
  for (const method of ["focus.update", "focus.create", "focus.delete", "focus.activate", "focus.toggle", "focus.restoreDefaults"]) frame.handlers[method] = () => ({ ok: true });
  return frame;
}

async function show(frame: FakeFrame) {
  m.render(appStack(<FocusPage />, { frame }));
  await settle();
}

const card = (id: string) => byTestId(m.host, `focus-profile-${id}`);
const chips = (id: string) => Array.from(card(id).querySelectorAll(".chip")).map((c) => c.textContent);
const banner = () => m.host.querySelector('[data-testid="focus-action-error"] span')?.textContent ?? null;

function input(element: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}
const key = (element: Element, k: string) => act(() => void element.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
const blur = (element: Element) => act(() => void element.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
const submit = (form: Element) => act(() => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
const field = (label: string) => {
  const found = m.host.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
  if (!found) throw new Error(`no field ${label}`);
  return found;
};

describe("loading and following", () => {
  it("shows the spinner, then the cards from the list, then each doc-changed document", async () => {
    const answer = held();
    const frame = frameWith(() => answer.promise);
    await show(frame);
    expect(m.host.textContent).toContain("Loading focus profiles…");
    answer.resolve(doc);
    await settle();
    expect(chips("sprint")).toEqual(["DND", "Timer 25 min"]);
    expect(chips("deep")).toEqual(["DND", "Launch 2 apps"]);
    expect(card("sprint").textContent).toContain("Active");
    expect(() => buttonNamed(card("deep"), "Set active")).not.toThrow();

    frame.push("focus.subscribe", { kind: "doc-changed", profiles: [deep] });
    expect(m.host.querySelector('[data-testid="focus-profile-sprint"]')).toBeNull();
    expect(card("deep").textContent).not.toContain("Active");
    // Another kind of event changes nothing.
    frame.push("focus.subscribe", { kind: "session", profiles: [] });
    expect(m.host.querySelector('[data-testid="focus-profile-deep"]')).not.toBeNull();

    m.unmount();
    expect(frame.unfollowed).toContain("focus.subscribe");
    m = mountRoot();
  });

  it("shows only the load error when the list fails", async () => {
    await show(frameWith(() => Promise.reject(new RpcError("store unreadable", -32603, null, "t"))));
    expect(m.host.querySelector('[role="alert"]')?.textContent).toBe("Failed to load focus profiles: store unreadable");
    expect(m.host.querySelector("form")).toBeNull();
  });

  it.each([
    [{ kind: "disconnected" as const, reason: "gone" }, false],
    [{ kind: "incompatible-version" as const }, false],
    [{ kind: "connected" as const }, true],
    [null, true],
  ])("with status %j shows the panel: %s", async (status, panel) => {
    const frame = frameWith().with({ status });
    await show(frame);
    expect(m.host.querySelector('[data-testid="focus-profiles"]') !== null).toBe(panel);
    expect(m.host.textContent?.includes("Focus profiles are managed by Plexo’s background service")).toBe(!panel);
  });

  it("offers the defaults on an empty document", async () => {
    const frame = frameWith(() => ({ profiles: [], active_id: null }));
    await show(frame);
    expect(byTestId(m.host, "focus-empty").textContent).toContain("No focus profiles");
    click(byTestId(m.host, "focus-restore-defaults"));
    await settle();
    expect(frame.callsOf("focus.restoreDefaults")).toHaveLength(1);
  });
});

describe("creating", () => {
  it.each([
    ["a".repeat(60), null],
    [`  ${"b".repeat(60)}  `, null],
    ["c".repeat(61), "Name must be 60 characters or fewer."],
    ["   ", "Name must not be empty."],
  ])("name %j", async (name, error) => {
    const frame = frameWith();
    await show(frame);
    // The field's own limit is bypassed here, as a paste into an older webview could.
    input(field("New profile name"), name);
    submit(field("New profile name").form!);
    await settle();
    expect(banner()).toBe(error);
    if (error === null) {
      expect(frame.callsOf("focus.create")).toEqual([{ name: name.trim(), effects: { dnd: "toggle", app_launches: [] } }]);
      expect(field("New profile name").value).toBe("");
    } else expect(frame.callsOf("focus.create")).toHaveLength(0);
  });

  it("keeps the name and shows the sentence when the service refuses", async () => {
    const frame = frameWith();
    frame.handlers["focus.create"] = () => Promise.reject(new RpcError("profile name must not be empty", -32602, null, "t"));
    await show(frame);
    input(field("New profile name"), "Writing");
    submit(field("New profile name").form!);
    await settle();
    expect(banner()).toBe("Couldn’t create the profile: profile name must not be empty.");
    expect(field("New profile name").value).toBe("Writing");
    click(buttonNamed(m.host, "Dismiss"));
    expect(banner()).toBeNull();
  });
});

describe("trying a profile", () => {
  it("activates then toggles, and ends the test with one more toggle", async () => {
    const frame = frameWith();
    await show(frame);
    click(buttonNamed(card("deep"), "Try it — Try Deep Work now"));
    await settle();
    expect(frame.calls.filter((c) => c.method.startsWith("focus.") && c.method !== "focus.list").map((c) => [c.method, c.params])).toEqual([
      ["focus.activate", { id: "deep" }],
      ["focus.toggle", {}],
    ]);
    click(buttonNamed(card("deep"), "End test — End the test session for Deep Work"));
    await settle();
    expect(frame.callsOf("focus.toggle")).toHaveLength(2);
    expect(() => buttonNamed(card("deep"), "Try it — Try Deep Work now")).not.toThrow();
  });

  it.each([
    [new RpcError("focus activation busy", errorCodes.FOCUS_ACTIVATION_BUSY, null, "t"), "Focus is still turning on or off. Try again once it’s done."],
    [new RpcError("the OS focus toggle failed", -32603, null, "t"), "Couldn’t end the focus session: the OS focus toggle failed."],
  ])("ending refused with %s", async (error, sentence) => {
    const frame = frameWith();
    await show(frame);
    click(buttonNamed(card("sprint"), "Try it — Try Quick Sprint now"));
    await settle();
    frame.handlers["focus.toggle"] = () => Promise.reject(error);
    click(buttonNamed(card("sprint"), "End test — End the test session for Quick Sprint"));
    await settle();
    expect(banner()).toBe(sentence);
    // The session is still on: the card still offers to end it.
    expect(() => buttonNamed(card("sprint"), "End test — End the test session for Quick Sprint")).not.toThrow();
  });

  it("does not mark a session that failed to start", async () => {
    const frame = frameWith();
    frame.handlers["focus.activate"] = () => Promise.reject(new RpcError("no Focus Profile with id `deep`", -32602, null, "t"));
    await show(frame);
    click(buttonNamed(card("deep"), "Try it — Try Deep Work now"));
    await settle();
    expect(banner()).toBe("Couldn’t start the focus session: no Focus Profile with id `deep`.");
    expect(frame.callsOf("focus.toggle")).toHaveLength(0);
    expect(() => buttonNamed(card("deep"), "Try it — Try Deep Work now")).not.toThrow();
  });
});

describe("editing", () => {
  const openEditor = async (frame: FakeFrame, id = "sprint", name = "Quick Sprint") => {
    await show(frame);
    click(buttonNamed(card(id), `Edit effects for ${name}`));
  };
  const updates = (frame: FakeFrame) => frame.callsOf("focus.update") as { id: string; profile: typeof deep }[];

  it.each([
    ["2.7", { duration_secs: 120 }],
    ["-4", undefined],
    ["", undefined],
  ])("timer %j saves %j with the rest of the profile as it was", async (text, timer) => {
    const frame = frameWith();
    await openEditor(frame);
    const minutes = field("Timer minutes for Quick Sprint");
    expect(minutes.value).toBe("25");
    input(minutes, text);
    blur(minutes);
    await settle();
    const [sent] = updates(frame);
    expect(sent.id).toBe("sprint");
    expect(sent.profile).toEqual({ ...sprint, effects: { dnd: "toggle", app_launches: [], ...(timer ? { timer } : {}) } });
  });

  it("writes the tallyglass reset and keeps unknown members of the profile", async () => {
    const frame = frameWith();
    await openEditor(frame, "deep", "Deep Work");
    const box = field("Reset tallyglass for Deep Work");
    click(box);
    await settle();
    expect(updates(frame)[0].profile).toEqual({ ...deep, effects: { ...deep.effects, tallyglass: { reset: true, target: 0 } } });
  });

  it("labels targets, adds an application at once and removes every copy of a target", async () => {
    const frame = frameWith();
    await openEditor(frame, "deep", "Deep Work");
    const rows = Array.from(m.host.querySelectorAll('[data-testid="focus-target"]')).map((r) => r.textContent);
    expect(rows).toEqual(["AppText EditorRemove", "Linkhttps://example.org/Remove"]);
    const select = m.host.querySelector<HTMLSelectElement>('select[aria-label="Add an app or link to Deep Work"]')!;
    // The listed application is not offered again.
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(["Choose an app…", "Firefox", "Open a link (URL)…", "Something else (bundle id / command)…"]);
    input(select, "firefox");
    await settle();
    expect(updates(frame)[0].profile.effects.app_launches).toEqual([{ target: "org.gnome.TextEditor" }, { target: "https://example.org/" }, { target: "firefox" }]);
    click(buttonNamed(m.host, "Remove https://example.org/"));
    await settle();
    expect(updates(frame)[1].profile.effects.app_launches).toEqual([{ target: "org.gnome.TextEditor" }]);
  });

  it("checks a typed link, hints its normal form and refuses a duplicate", async () => {
    const frame = frameWith();
    await openEditor(frame, "deep", "Deep Work");
    input(m.host.querySelector<HTMLSelectElement>("select")!, "__open_url__");
    const link = field("Link to open");
    const add = () => buttonNamed(m.host, "Add");
    const note = () => link.form!.querySelector(".feature-card-note")?.textContent ?? null;
    // Add off with the note under the field as its reason, or on.
    const addOff = () => (add().getAttribute("aria-disabled") === "true" ? document.getElementById(add().getAttribute("aria-describedby") ?? "")?.textContent : null);

    expect(addOff()).toBe("Type the link to open first.");
    input(link, "notes");
    expect([note(), addOff()]).toEqual(["That doesn’t look like a web address yet.", "That doesn’t look like a web address yet."]);
    input(link, "example.org");
    expect([note(), addOff()]).toEqual(["Already in the list.", "Already in the list."]);
    // A press of the off Add adds nothing.
    click(add());
    input(link, "docs.example.com/today");
    expect([note(), addOff()]).toEqual(["Will open https://docs.example.com/today", null]);
    submit(link.form!);
    await settle();
    expect(updates(frame)[0].profile.effects.app_launches?.at(-1)).toEqual({ target: "https://docs.example.com/today" });
    // Back in the selector after adding.
    expect(m.host.querySelector("select")).not.toBeNull();
  });

  it("takes only a desktop id as a typed target", async () => {
    const frame = frameWith();
    await openEditor(frame, "deep", "Deep Work");
    input(m.host.querySelector<HTMLSelectElement>("select")!, "__custom_target__");
    const target = field("App target to launch");
    input(target, "sh -c 'rm -rf ~'");
    const add = buttonNamed(m.host, "Add");
    expect(add.getAttribute("aria-disabled")).toBe("true");
    expect(document.getElementById(add.getAttribute("aria-describedby") ?? "")?.textContent).toContain("Use the app’s desktop id");
    click(add);
    submit(target.form!);
    await settle();
    expect(updates(frame)).toHaveLength(0);
    input(target, " org.example.Writer ");
    submit(target.form!);
    await settle();
    expect(updates(frame)[0].profile.effects.app_launches?.at(-1)).toEqual({ target: "org.example.Writer" });
  });

  it("opens one editor at a time and closes it on a second press", async () => {
    const frame = frameWith();
    await openEditor(frame);
    click(buttonNamed(card("deep"), "Edit effects for Deep Work"));
    expect(card("sprint").querySelector('[data-testid="focus-effect-editor"]')).toBeNull();
    expect(card("deep").querySelector('[data-testid="focus-effect-editor"]')).not.toBeNull();
    click(buttonNamed(card("deep"), "Edit effects for Deep Work"));
    expect(m.host.querySelector('[data-testid="focus-effect-editor"]')).toBeNull();
  });

  it.each([
    ["Enter", "  Morning pages  ", "Morning pages"],
    ["Escape", "Something", null],
    ["Enter", "   ", null],
    ["Enter", "Quick Sprint", null],
  ])("rename with %s after %j sends %j", async (k, text, sent) => {
    const frame = frameWith();
    await show(frame);
    click(m.host.querySelector('button[aria-label="Rename Quick Sprint"]')!);
    const title = field("Rename Quick Sprint");
    input(title, text);
    key(title, k);
    await settle();
    expect(updates(frame).map((u) => u.profile.name)).toEqual(sent === null ? [] : [sent]);
  });

  it("deletes after the confirmation, naming the profile", async () => {
    const frame = frameWith();
    await show(frame);
    click(buttonNamed(card("deep"), "Delete Deep Work"));
    const dialog = m.host.querySelector('[role="alertdialog"]')!;
    expect(dialog.textContent).toContain('"Deep Work" and its effects (timer, launches, tallyglass) will be deleted. This can’t be undone.');
    click(buttonNamed(dialog, "Delete profile"));
    await settle();
    expect(frame.callsOf("focus.delete")).toEqual([{ id: "deep" }]);
    expect(m.host.querySelector('[role="alertdialog"]')).toBeNull();
  });
});

describe("the timer field", () => {
  it.each(["20m", "1O", "abc"])("keeps the timer for %j and says the text is no number of minutes", async (text) => {
    const frame = frameWith();
    await show(frame);
    click(buttonNamed(card("sprint"), "Edit effects for Quick Sprint"));
    const minutes = field("Timer minutes for Quick Sprint");
    input(minutes, text);
    blur(minutes);
    key(minutes, "Enter");
    await settle();
    expect(frame.callsOf("focus.update")).toHaveLength(0);
    expect(minutes.value).toBe(text);
    expect(minutes.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(minutes.getAttribute("aria-describedby")!)?.textContent).toBe("Enter the timer in minutes, as a number (0 = no timer).");
    // Once the field reads again the message goes and the minutes are saved.
    input(minutes, "30");
    blur(minutes);
    await settle();
    expect(frame.callsOf("focus.update").map((u) => (u.profile as typeof sprint).effects.timer)).toEqual([{ duration_secs: 1800 }]);
    expect(minutes.hasAttribute("aria-invalid")).toBe(false);
  });

  it("saves once for Enter followed by leaving the field, and not at all when unchanged", async () => {
    const frame = frameWith();
    await show(frame);
    click(buttonNamed(card("sprint"), "Edit effects for Quick Sprint"));
    const minutes = field("Timer minutes for Quick Sprint");
    input(minutes, "25.9");
    blur(minutes);
    await settle();
    expect(frame.callsOf("focus.update")).toHaveLength(0);
    expect(minutes.value).toBe("25");
    input(minutes, "40");
    key(minutes, "Enter");
    blur(minutes);
    await settle();
    expect(frame.callsOf("focus.update").map((u) => (u.profile as typeof sprint).effects.timer)).toEqual([{ duration_secs: 2400 }]);
  });
});

describe("the operating-system shortcut card", () => {
  function shellFrame(os: unknown, status: () => unknown) {
    const frame = frameWith().with({ insideShell: true });
    frame.shellHandlers["host_os"] = () => os;
    frame.shellHandlers["focus_shortcuts_status"] = status;
    frame.shellHandlers["open_focus_shortcut"] = () => null;
    return frame;
  }

  it.each([["linux"], ["windows"]])("renders nothing on %s", async (os) => {
    const frame = shellFrame(os, () => ({ on: false, off: false }));
    await show(frame);
    expect(m.host.querySelector('[data-testid="focus-shortcut-setup"]')).toBeNull();
    expect(frame.shellCalls.map((c) => c.method)).not.toContain("focus_shortcuts_status");
  });

  it("renders nothing outside the shell", async () => {
    const frame = frameWith();
    frame.shellHandlers["host_os"] = () => "macos";
    await show(frame);
    expect(m.host.querySelector('[data-testid="focus-shortcut-setup"]')).toBeNull();
    expect(frame.shellCalls).toHaveLength(0);
  });

  it("on macOS offers the missing shortcut, re-reads on window focus and hides once both are in", async () => {
    let status = { on: true, off: false };
    const frame = shellFrame("macos", () => status);
    await show(frame);
    await act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));
    await settle();
    const setup = byTestId(m.host, "focus-shortcut-setup");
    expect(setup.textContent).toContain("Scrivanta Focus On turns Do Not Disturb on");
    expect(setup.textContent).toContain("Installed");
    click(buttonNamed(setup, "Add Scrivanta Focus Off"));
    expect(frame.shellCalls.find((c) => c.method === "open_focus_shortcut")?.params).toEqual({ which: "off" });
    expect(() => buttonNamed(setup, "Add Scrivanta Focus On")).toThrow();

    status = { on: true, off: true };
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(m.host.querySelector('[data-testid="focus-shortcut-setup"]')).toBeNull();
  });
});

describe("the shortcut card without hiding", () => {
  it("stays with both rows installed and reports the complete state", async () => {
    const frame = new FakeFrame().with({ insideShell: true });
    frame.shellHandlers["host_os"] = () => "macos";
    frame.shellHandlers["focus_shortcuts_status"] = () => ({ on: true, off: true });
    let reported = 0;
    m.render(appStack(<FocusShortcutSetup onAllInstalled={() => reported++} />, { frame }));
    await settle();
    await act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));
    await settle();
    expect(byTestId(m.host, "focus-shortcut-setup").textContent?.match(/Installed/g)).toHaveLength(2);
    expect(reported).toBe(1);
  });
});
