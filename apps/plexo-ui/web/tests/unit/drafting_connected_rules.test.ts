import { describe, expect, it } from "vitest";
import {
  SettingsWriter,
  connectionLine,
  driveState,
  keyLightHint,
  keyTarget,
  pairBeginToast,
  pairingCard,
  pairingEndToast,
  sessionTime,
  settingsLockout,
  signedInLine,
  sleepTimeoutToSend,
  usbDriveOutcomeToast,
  type BacklightSettings,
  type Identity,
  type LiveState,
  type SettingsWriteResult,
} from "../../src/pages/drafting/connected_device_rules";

const L = "Rezirivuza";
const live = (over: Partial<LiveState> = {}): LiveState => ({ locked: false, wire_unlocked: false, signed_in: true, awake: true, ...over });

describe("settings lockout", () => {
  it.each([
    ["drive mode, switch on", "mass-storage", live(), driveState(true, true), "Turn off “Show as a USB drive” to change settings."],
    ["drive mode, switch off", "mass-storage", live(), driveState(true, false), `Close anything open on your ${L}’s drive to change settings.`],
    ["drive mode, no switch", "mass-storage", live(), driveState(false, null), `Leave drive mode on your ${L} to change settings.`],
    ["mode unknown", "unknown", live(), "none", `Your ${L} can’t say right now whether its storage is in use as a drive. Settings can be changed once it can.`],
    ["no live state", "writing", null, "none", `Checking your ${L}…`],
    ["locked", "writing", live({ locked: true }), "none", `Unlock your ${L} to change settings.`],
    ["locked, unlocked over the wire, asleep", "writing", live({ locked: true, wire_unlocked: true, awake: false }), "none", `Wake your ${L} to change settings.`],
    ["lock unknown", "writing", live({ locked: null }), "none", `Your ${L} can’t say right now whether it’s awake and unlocked. Settings can be changed once it can.`],
    ["awake unknown", "writing", live({ awake: null }), "none", `Your ${L} can’t say right now whether it’s awake and unlocked. Settings can be changed once it can.`],
    ["asleep", "writing", live({ awake: false }), "none", `Wake your ${L} to change settings.`],
    ["awake and unlocked", "writing", live(), "none", null],
  ] as const)("%s", (_name, mode, state, drive, want) => {
    expect(settingsLockout(mode, state, drive, L)).toBe(want);
  });
});

describe("signed-in line", () => {
  const id = (over: Partial<Identity>): Identity => ({ signed_in: true, disclosed: true, email: "ana@example.org", ...over });
  it.each([
    ["disclosed, same account ignoring case", id({}), live(), "unknown", "ANA@example.org", "Signed in User: ana@example.org", false],
    ["disclosed, other account", id({}), live(), "unknown", "bo@example.org", "Signed in User: ana@example.org — not your account", true],
    ["disclosed, no account e-mail", id({}), live(), "unknown", null, "Signed in User: ana@example.org", false],
    ["withheld", id({ disclosed: false, email: null }), live(), "unknown", null, "Signed in User: withheld while locked — unlock the device to show", false],
    ["live unknown", null, live({ signed_in: null }), "unknown", null, "Signed in User: the device can’t say right now", false],
    ["mismatch with account e-mail", null, live(), "mismatch", "bo@example.org", "Signed in User: a different Scrivanta account — not bo@example.org", true],
    ["mismatch without", null, live(), "mismatch", null, "Signed in User: a different Scrivanta account", true],
    ["match", null, live(), "match", "bo@example.org", "Signed in User: bo@example.org", false],
    ["unknown match, account known", null, live(), "unknown", "bo@example.org", "Signed in User: checking…", false],
    ["unknown match, no account", null, live(), "unknown", null, "Signed in User: unknown — sign in to Plexo to verify", false],
    ["anonymous", id({ signed_in: false }), live({ signed_in: false }), "unknown", null, "Anonymous session — no account signed in on the device", false],
  ] as const)("%s", (_name, identity, state, match, email, text, error) => {
    expect(signedInLine(identity, state, match, email)).toEqual({ text, error });
  });
});

describe("key-light hint", () => {
  it.each([
    ["locked", live({ locked: true, wire_unlocked: true }), true, `Unlock your ${L} to see its keys light up as you type.`],
    ["unlocked over the wire", live({ wire_unlocked: true }), true, null],
    ["wire unknown", live({ wire_unlocked: null }), true, null],
    ["anonymous, can pair", live({ signed_in: false }), true, `Pair this computer with your ${L}, or sign it and Plexo in to the same account, to see its keys light up as you type.`],
    ["anonymous, no pairing", live({ signed_in: false }), false, `Sign your ${L} and Plexo in to the same account to see its keys light up as you type.`],
    ["signed in, can pair", live(), true, `Pair this computer with your ${L}, or sign in to Plexo with its account, to see its keys light up as you type.`],
    ["signed in, no pairing", live(), false, `Sign in to Plexo with your ${L}’s account to see its keys light up as you type.`],
  ] as const)("%s", (_name, state, canPair, want) => {
    expect(keyLightHint(state, canPair, L)).toBe(want);
  });
});

describe("connection line and key codes", () => {
  it.each([
    ["mass-storage", "connected", ["usb"], "Showing as a USB drive on this computer"],
    ["writing", "connected", ["usb", "bluetooth"], "Connected over USB and Bluetooth"],
    ["writing", "connected", ["parcelon"], "Connected over Parcelon"],
    ["writing", "unreachable", ["usb"], "Not responding — check the connection"],
    ["unknown", "offline", [], "Offline"],
  ] as const)("%s %s %j", (mode, conn, transports, want) => {
    expect(connectionLine(mode, conn, transports)).toBe(want);
  });

  it.each([
    [256, { group: "wifi", position: "off" }],
    [258, { group: "wifi", position: "new" }],
    [259, { group: "folder", position: "A" }],
    [261, { group: "folder", position: "C" }],
    [30, { key: 38 }],
    [262, { key: 270 }],
  ] as const)("code %i", (code, want) => {
    expect(keyTarget(code)).toEqual(want);
  });
});

describe("pairing", () => {
  it.each([
    ["pairing", null, `Confirm on your ${L}`, `Press Allow on the ${L} to trust this computer.`, false, ["cancel"]],
    ["paired", true, "Paired with this computer", `Paired with the ${L}. The link is unlocked for this session.`, false, ["forget"]],
    ["paired", false, "Paired with this computer", `Paired with the ${L}. The bond is verified on each connection.`, false, ["forget"]],
    ["paired", null, "Paired with this computer", `Paired with the ${L}.`, false, ["forget"]],
    ["stale-bond", null, "Pairing is stale", `The ${L} no longer has a pairing with this computer (it may have been reset). Re-pair to restore the bond.`, true, ["repair", "forget"]],
    ["none", null, "Not paired", `Pairing lets the ${L} trust this computer without an account sign-in. Confirm on the device.`, false, ["pair"]],
  ] as const)("card %s (wire %s)", (pairing, wire, title, detail, error, actions) => {
    expect(pairingCard(pairing, wire, L)).toEqual({ title, detail, error, actions });
  });

  it.each([
    ["pending", null],
    ["busy", { kind: "warning", title: `The ${L} is busy. Try again in a moment.` }],
    ["refused", { kind: "warning", title: `The ${L} declined the pairing request.` }],
    ["weird", { kind: "error", title: "Pairing didn’t start", detail: `The ${L} answered “weird”. Try again.` }],
    [null, { kind: "error", title: "Couldn’t start pairing" }],
  ] as const)("begin answer %s", (status, want) => {
    expect(pairBeginToast(status, L)).toEqual(want);
  });

  it.each([
    ["pairing", "paired", false, { kind: "success", title: `${L} paired with this computer.` }],
    ["pairing", "none", false, { kind: "warning", title: `Pairing ended without confirmation on the ${L}. Try again.` }],
    ["pairing", "none", true, null],
    ["pairing", null, false, null],
    ["pairing", "pairing", false, null],
    ["none", "paired", false, null],
  ] as const)("%s → %s (cancelled %s)", (before, after, cancelled, want) => {
    expect(pairingEndToast(before, after, cancelled, L)).toEqual(want);
  });
});

describe("USB drive outcomes", () => {
  it.each([
    ["done", null],
    ["plexo_ejects", null],
    ["pending", "success"],
    ["no_host", "warning"],
    ["replug", "warning"],
    ["not_attached", "success"],
    ["unsupported", "warning"],
    ["failed", "warning"],
    ["in_use", "warning"],
    ["something-new", "warning"],
  ] as const)("%s", (outcome, kind) => {
    const t = usbDriveOutcomeToast(outcome, L);
    expect(t?.kind ?? null).toBe(kind);
    if (t && outcome !== "something-new") expect(t.title).toContain(L);
  });

  it("names the drive the computer still uses", () => {
    expect(usbDriveOutcomeToast("in_use", L)?.title).toBe(
      `This computer is still using your ${L}’s drive, so it’s still showing. Close anything open on it, and Plexo hides it the next time your ${L} is plugged in.`,
    );
  });
});

describe("entries and figures", () => {
  it.each([
    ["0", 10, 1],
    ["500", 10, 120],
    ["10", 10, null],
    [" 15 ", 10, 15],
    ["7.9", 10, 7],
    ["abc", 10, null],
    ["", 10, null],
    ["1", null, 1],
    // A stray letter is no number: the digits before it are not what the user typed.
    ["20m", 10, null],
    ["1O", 10, null],
    ["4x5", null, null],
  ] as const)("timeout %j (now %s)", (entry, current, want) => {
    expect(sleepTimeoutToSend(entry, current)).toBe(want);
  });

  it.each([
    [null, "—"],
    [-1, "—"],
    [0, "0:00"],
    [65, "1:05"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [37_230.7, "10:20:30"],
  ] as const)("session %s", (s, want) => {
    expect(sessionTime(s)).toBe(want);
  });
});

describe("backlight writes", () => {
  const base: BacklightSettings = { backlight_enabled: true, backlight_brightness: 5 };
  function rig() {
    const calls: { asked: BacklightSettings; resolve: (r: SettingsWriteResult) => void }[] = [];
    const settled: { settings: BacklightSettings; toasts: string[] }[] = [];
    const failed: { message: string; latest: boolean }[] = [];
    const writer = new SettingsWriter((asked) => new Promise((resolve) => calls.push({ asked, resolve })), {
      settled: (settings, toasts) => settled.push({ settings, toasts }),
      failed: (message, latest) => failed.push({ message, latest }),
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    return { calls, settled, failed, writer, flush };
  }

  it("keeps one write in flight and sends only the newest waiting change", async () => {
    const r = rig();
    r.writer.change({ ...base, backlight_brightness: 6 });
    r.writer.change({ ...base, backlight_brightness: 7 });
    r.writer.change({ ...base, backlight_brightness: 8 });
    expect(r.calls.map((c) => c.asked.backlight_brightness)).toEqual([6]);
    r.calls[0].resolve({ ok: true, settings: { ...base, backlight_brightness: 6 } });
    await r.flush();
    expect(r.settled).toEqual([]);
    expect(r.calls.map((c) => c.asked.backlight_brightness)).toEqual([6, 8]);
    expect(r.writer.pending).toBe(true);
    r.calls[1].resolve({ ok: true, settings: { ...base, backlight_brightness: 8 } });
    await r.flush();
    expect(r.settled).toEqual([{ settings: { ...base, backlight_brightness: 8 }, toasts: [] }]);
    expect(r.writer.pending).toBe(false);
  });

  it.each([
    ["backlight lowered", { ...base, backlight_brightness: 10 }, { ...base, backlight_brightness: 8 }, ["Brightness set to 8, the device’s limit."]],
    ["switched off instead", { ...base, backlight_brightness: 10 }, { backlight_enabled: false, backlight_brightness: 8 }, []],
    [
      "keyboard lowered",
      { ...base, kbd_backlight_enabled: true, kbd_backlight_brightness: 9 },
      { ...base, kbd_backlight_enabled: true, kbd_backlight_brightness: 4 },
      ["Keyboard brightness set to 4, the device’s limit."],
    ],
    ["as asked", { ...base, backlight_brightness: 3 }, { ...base, backlight_brightness: 3 }, []],
  ] as const)("%s", async (_name, asked, got, toasts) => {
    const r = rig();
    r.writer.change(asked);
    r.calls[0].resolve({ ok: true, settings: got });
    await r.flush();
    expect(r.settled).toEqual([{ settings: got, toasts }]);
  });

  it("reports failures and says whether they were the latest change", async () => {
    const r = rig();
    r.writer.change({ ...base, backlight_brightness: 6 });
    r.writer.change({ ...base, backlight_brightness: 7 });
    r.calls[0].resolve({ ok: false, message: "busy" });
    await r.flush();
    r.calls[1].resolve({ ok: false, message: "gone" });
    await r.flush();
    expect(r.failed).toEqual([
      { message: "busy", latest: false },
      { message: "gone", latest: true },
    ]);
  });
});
