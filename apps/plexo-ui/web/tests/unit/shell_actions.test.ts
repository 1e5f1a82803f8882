import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runShellAction, type Notifier } from "../../src/lib/shell/actions";
import { tagMakerUrl } from "../../src/lib/shell/links";
import { RpcError } from "../../src/lib/daemon/errors";

function notifier(permission: "granted" | "denied" | "default", answer: "granted" | "denied" = "granted") {
  const shown: [string, string][] = [];
  const n: Notifier & { shown: typeof shown; asked: number } = {
    shown,
    asked: 0,
    permission: async () => permission,
    requestPermission: async () => (n.asked++, answer),
    show: (title, body) => void shown.push([title, body]),
  };
  return n;
}

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

const fail = (error: unknown = new Error("daemon not connected")) => vi.fn(async () => Promise.reject(error));

describe("tray and hotkey actions", () => {
  it.each([
    ["tray", "timer.start", "Timer", "Couldn’t start the timer. Check that the Korrin is connected."],
    ["tray", "timer.pause", "Timer", "Couldn’t pause the timer. Check that the Korrin is connected."],
    ["tray", "timer.reset", "Timer", "Couldn’t reset the timer. Check that the Korrin is connected."],
    ["tray", "tallyglass.reset", "Tallyglass", "Couldn’t reset the tallyglass. Check that the Korrin is connected."],
    ["tray", "focus.toggleProfile", "Focus", "Couldn’t toggle your Focus Profile."],
    ["hotkeys", "timer.toggle", "Timer", "Couldn’t start/stop the timer. Check that the Korrin is connected."],
    ["hotkeys", "tallyglass.toggle", "Tallyglass", "Couldn’t start/stop the tallyglass. Check that the Korrin is connected."],
    ["hotkeys", "focus.toggleProfile", "Focus", "Couldn’t toggle your Focus Profile."],
  ] as const)("%s %s: calls the method with {} and tells a failure as %s", async (source, action, title, body) => {
    const call = fail();
    const n = notifier("granted");
    await runShellAction(source, action, { call, notifier: n });
    expect(call).toHaveBeenCalledWith(action, {});
    expect(n.shown).toEqual([[title, body]]);
    expect(console.warn).toHaveBeenCalledWith(`[${source}] action ${action} failed`, expect.anything());
  });

  it("tells a busy focus activation apart", async () => {
    const n = notifier("granted");
    await runShellAction("hotkeys", "focus.toggleProfile", { call: fail(new RpcError("busy", -32012, null, "t")), notifier: n });
    expect(n.shown).toEqual([["Focus", "Focus is still turning on or off. Try again once it’s done."]]);
  });

  it.each([
    ["tray", "timer.toggle"],
    ["tray", "debug.passthrough"],
    ["hotkeys", "timer.start"],
    ["hotkeys", 42],
  ] as const)("%s ignores %j with a warning and calls nothing", async (source, action) => {
    const call = vi.fn(async () => null);
    await runShellAction(source, action, { call, notifier: notifier("granted") });
    expect(call).not.toHaveBeenCalled();
    expect(console.warn).toHaveBeenCalledWith(`[${source}] ignoring unknown action: ${String(action)}`);
  });

  it.each([
    ["default", "granted", 1, 1],
    ["default", "denied", 1, 0],
    ["denied", "granted", 0, 0],
  ] as const)("with permission %s (answer %s) asks %i times and shows %i", async (permission, answer, asked, shown) => {
    const n = notifier(permission, answer);
    await runShellAction("tray", "timer.start", { call: fail(), notifier: n });
    expect(n.asked).toBe(asked);
    expect(n.shown).toHaveLength(shown);
  });

  it("shows nothing when the call succeeds", async () => {
    const n = notifier("granted");
    await runShellAction("tray", "timer.reset", { call: vi.fn(async () => ({})), notifier: n });
    expect(n.shown).toEqual([]);
  });
});

describe("maker links", () => {
  it.each([
    ["https://kestrovia.com/plexo", "https://kestrovia.com/plexo?utm_source=scrivanta-plexo&utm_medium=app"],
    ["https://support.kestrovia.com/a?b=1", "https://support.kestrovia.com/a?b=1&utm_source=scrivanta-plexo&utm_medium=app"],
    ["https://kestrovia.com/?utm_source=mail", "https://kestrovia.com/?utm_source=mail"],
    ["https://example.com/x", "https://example.com/x"],
    ["https://kestrovia.com.evil.test/", "https://kestrovia.com.evil.test/"],
    ["not a url", "not a url"],
  ])("%s opens as %s", (url, opened) => {
    expect(tagMakerUrl(url)).toBe(opened);
  });
});
