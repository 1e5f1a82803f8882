import { afterEach, describe, expect, it, vi } from "vitest";
import * as v from "valibot";
import { readDevices, readProfile } from "../../src/lib/account/account_client";
import { createAuthClient } from "../../src/lib/account/auth_client";
import { devicesAnswer, profileAnswer } from "../../src/lib/account/schemas/account";
import {
  AnswerShapeError,
  authSchemas,
  callChecked,
  checkAnswer,
  devicesSchemas,
  keymapSchemas,
  parcelonHttpSchemas,
  systemSchemas,
  timerSchemas,
  type AnswerSchema,
} from "../../src/lib/daemon/schemas";

const timer = { mode: "count-up", running: true, total_seconds: 90, counts_down: false, target_minutes: 0, work_minutes: 25, break_minutes: 5, countdown_minutes: 10 };
const flag = {
  location: { kind: "binding", layer_index: 1, position: "tab" },
  kind: { kind: "url-scheme-outside-allowlist", scheme: null, denied: true },
  severity: "suspicious",
  summary: "s",
  evidence: "e",
};

// Answers as the service and the cloud send them (extra members and nulls included), and answers
// that must not pass.
const cases: [string, AnswerSchema, unknown[], unknown[]][] = [
  [
    "timer",
    timerSchemas.timerAnswer,
    [{ ok: true, device_id: "korrin:K1", timer }, { timer: { ...timer, extra: 1 } }],
    [null, {}, { timer: { ...timer, running: 1 } }, { timer: { ...timer, total_seconds: "90" } }],
  ],
  ["tallyglass", timerSchemas.tallyglassAnswer, [{ ok: true, device_id: "korrin:K1", word_count: 0, running: false }], [{ word_count: 3 }, { word_count: null, running: true }, []]],
  [
    "import review",
    keymapSchemas.reviewImportAnswer,
    [
      { layer_count: 1, macro_count: 0, bound_key_count: 3, flags: [] },
      {
        layer_count: 1,
        macro_count: 1,
        bound_key_count: 0,
        flags: [flag, { ...flag, location: { kind: "macro", macro_id: "m" }, kind: { kind: "shell-pattern-macro", pattern: "rm" }, severity: "notice" }],
      },
    ],
    [
      { layer_count: 1, macro_count: 0, bound_key_count: 0, flags: [{ ...flag, severity: "fatal" }] },
      { layer_count: 1, macro_count: 0, bound_key_count: 0, flags: [{ ...flag, location: { kind: "binding", layer_index: 1 } }] },
      { flags: [] },
    ],
  ],
  [
    "device list",
    devicesSchemas.listAnswer,
    [{ devices: [] }, { devices: [{ device_id: "korrin:K1", family: "korrin", display_name: "Korrin", transport: "usb", ble_slot: null, battery: null, pairing: null }] }],
    [{ devices: [{ family: "korrin" }] }, { devices: [{ device_id: "korrin:K1", display_name: null }] }, { devices: {} }, {}],
  ],
  [
    "accessibility",
    systemSchemas.accessibilityStatus,
    [
      { status: "granted", needed: false },
      { status: "denied", needed: true, repair_url: "x-settings:a" },
    ],
    [{ status: "Granted" }, { needed: true }],
  ],
  [
    "input activity",
    systemSchemas.inputActivity,
    [
      { activelyTyping: false, idleForMs: null },
      { activelyTyping: true, idleForMs: 12 },
    ],
    [{ activelyTyping: "no" }, {}],
  ],
  [
    "auth status",
    authSchemas.authStatus,
    [
      { signed_in: true, session_kept: "until-restart" },
      { signed_in: false, session_kept: "keychain", sign_in_again: true },
    ],
    [{ session_kept: "keychain" }, { signed_in: "true" }, { signed_in: true, session_kept: 1 }],
  ],
  ["browser sign-in", authSchemas.browserSignIn, [{ authorization_url: "https://p.example/a?state=s", expires_in: 600 }], [{ authorization_url: "" }, { expires_in: 600 }]],
  [
    "relayed cloud answer",
    parcelonHttpSchemas.httpRequestAnswer,
    [
      { status: 200, headers: [{ name: "content-type", value: "application/json" }], body_base64: "e30=" },
      { status: 401, headers: [], body_base64: "", refresh: "ended" },
    ],
    [
      { status: "200", headers: [], body_base64: "" },
      { status: 200, headers: [["content-type", "x"]], body_base64: "" },
      { status: 200, body_base64: "" },
    ],
  ],
  ["profile", profileAnswer, [{ email: "a@b.c", pen_name: null, bio: null, is_public: true, avatar_url: "/a.png" }, {}], [{ email: 5 }, { is_public: "yes" }, "profile"]],
  ["devices", devicesAnswer, [[{ udid: "U1", family: null, nickname: "Desk" }], { devices: [], next: null }], [{ devices: null }, [{ udid: 7 }], 3]],
];

describe("answer schemas", () => {
  describe.each(cases)("%s", (_, schema, good, bad) => {
    it.each(good.map((g) => [g]))("takes %j", (answer) => expect(v.safeParse(schema, answer).success).toBe(true));
    it.each(bad.map((b) => [b]))("refuses %j", (answer) => expect(v.safeParse(schema, answer).success).toBe(false));
  });

  it("keeps members the schema does not name", () => {
    const answer = { ok: true, device_id: "korrin:K1", timer: { ...timer, future: [1] }, trace: "t" };
    expect(checkAnswer(timerSchemas.timerAnswer, "timer.start", answer)).toEqual(answer);
  });
});

describe("an answer that fails its schema", () => {
  afterEach(() => vi.restoreAllMocks());

  it("fails the call, logs the raw answer and gives the caller nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const raw = { ok: true, timer: { running: "yes" } };
    const call = vi.fn(async () => raw);
    const failure = await callChecked(call, "timer.start", { device_id: "korrin:K1" }, timerSchemas.timerAnswer).then(
      () => null,
      (error: unknown) => error,
    );
    expect(call).toHaveBeenCalledWith("timer.start", { device_id: "korrin:K1" });
    expect(failure).toBeInstanceOf(AnswerShapeError);
    expect(failure).toMatchObject({ name: "AnswerShapeError", method: "timer.start", message: "the answer of timer.start is not of the expected shape" });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toMatch(/^\[answers\] timer\.start answered in an unexpected shape: /);
    expect(warn.mock.calls[0][1]).toBe(raw);
  });

  it("leaves a transport failure as it was", async () => {
    const lost = new Error("daemon not connected");
    await expect(callChecked({ call: () => Promise.reject(lost) }, "timer.start", undefined, timerSchemas.timerAnswer)).rejects.toBe(lost);
  });

  it("fills what the cloud left out of an account answer and fails what is of the wrong kind", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(readProfile({ email: "a@b.c", name: "Ann", timezone: "" })).toMatchObject({ email: "a@b.c", penName: "Ann", timezone: "UTC", bio: null, isPublic: false });
    expect(readDevices({ devices: [{ udid: "U1", family_name: "Korrin" }] })).toEqual([
      { id: "U1", serial: "U1", family: "ostrel", displayName: "Korrin", firstSeen: null, lastSeen: null, firmwareVersion: null },
    ]);
    expect(() => readProfile({ email: ["a@b.c"] })).toThrow(AnswerShapeError);
    expect(() => readDevices({ devices: [{ udid: 1 }] })).toThrow(AnswerShapeError);
  });

  it("fails the sign-in client's calls on an answer of the wrong shape", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const answers: Record<string, unknown> = { "parcelon.auth.status": { signed_in: true }, "parcelon.auth.signIn": { authorization_url: 5 } };
    const client = createAuthClient({ call: async (method) => answers[method], follow: () => () => undefined });
    expect(await client.status()).toMatchObject({ signed_in: true, sign_in_again: false, session_kept: "keychain" });
    await expect(client.startBrowserSignIn()).rejects.toBeInstanceOf(AnswerShapeError);
    await expect(client.signInMethods()).rejects.toBeInstanceOf(AnswerShapeError);
  });
});
