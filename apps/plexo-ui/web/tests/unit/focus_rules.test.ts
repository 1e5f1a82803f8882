import { describe, expect, it } from "vitest";
import { RpcError } from "../../src/lib/daemon/errors";
import {
  actionErrorText,
  addedTarget,
  checkCustomTarget,
  checkLink,
  checkNewName,
  CUSTOM_TARGET_REFUSED,
  effectChips,
  focusDocument,
  isLink,
  timerMinutes,
  withTallyglassReset,
  withTimer,
} from "../../src/pages/focus/focus_rules";

describe("the link rule", () => {
  const cases: [string, ReturnType<typeof checkLink>][] = [
    ["", { valid: false, error: null }],
    ["   ", { valid: false, error: null }],
    ["docs.example.com/notes/today", { valid: true, link: "https://docs.example.com/notes/today" }],
    ["  example.org  ", { valid: true, link: "https://example.org/" }],
    ["https://example.org/a?b=1", { valid: true, link: "https://example.org/a?b=1" }],
    ["HTTP://Example.ORG", { valid: true, link: "http://example.org/" }],
    ["http://localhost:8080/x", { valid: true, link: "http://localhost:8080/x" }],
    ["localhost", { valid: true, link: "https://localhost/" }],
    ["notes", { valid: false, error: "That doesn’t look like a web address yet." }],
    ["https://intranet/page", { valid: false, error: "That doesn’t look like a web address yet." }],
    ["mailto:someone@example.org", { valid: true, link: "mailto:someone@example.org" }],
    ["MAILTO:x", { valid: true, link: "mailto:x" }],
    ["ftp://files.example.org/a", { valid: false, error: '"ftp:" links can’t be opened by a profile — use a web (https) or mailto link.' }],
    ["javascript:alert(1)", { valid: false, error: '"javascript:" links can’t be opened by a profile — use a web (https) or mailto link.' }],
    ["file:///etc/passwd", { valid: false, error: '"file:" links can’t be opened by a profile — use a web (https) or mailto link.' }],
    ["two words.com", { valid: false, error: "That doesn’t look like a valid link." }],
    ["/just/a/path", { valid: false, error: "That doesn’t look like a valid link." }],
  ];
  it.each(cases)("%j", (text, want) => expect(checkLink(text)).toEqual(want));

  it.each([
    ["https://example.org", true],
    ["mailto:a@b.c", true],
    ["x-foo+bar.baz:thing", true],
    ["weird ://thing", true],
    ["org.gnome.TextEditor", false],
    ["firefox", false],
    ["1abc:thing", false],
  ])("%j is a link: %s", (target, want) => expect(isLink(target)).toBe(want));
});

describe("typed application targets are desktop ids", () => {
  it.each([
    ["org.gnome.TextEditor", { target: "org.gnome.TextEditor", error: null }],
    ["  firefox_esr-2  ", { target: "firefox_esr-2", error: null }],
    ["", { target: null, error: null }],
    ["-rf", { target: null, error: CUSTOM_TARGET_REFUSED }],
    ["rm -rf ~", { target: null, error: CUSTOM_TARGET_REFUSED }],
    ["a;b", { target: null, error: CUSTOM_TARGET_REFUSED }],
    ["../../bin/sh", { target: null, error: CUSTOM_TARGET_REFUSED }],
    ["https://example.org", { target: null, error: CUSTOM_TARGET_REFUSED }],
  ])("%j", (text, want) => expect(checkCustomTarget(text)).toEqual(want));
});

describe("the error sentence", () => {
  it.each([
    ["Couldn’t delete the profile", new Error("no Focus Profile with id `x`"), "Couldn’t delete the profile: no Focus Profile with id `x`."],
    ["Couldn’t save the profile", new RpcError("RpcError: TransportError: socket closed", -32000, null, "t"), "Couldn’t save the profile: socket closed."],
    ["Couldn’t rename the profile", new Error("already done!"), "Couldn’t rename the profile: already done!"],
    ["Couldn’t rename the profile", new Error("why?"), "Couldn’t rename the profile: why?"],
    ["Couldn’t rename the profile", new Error("wait…"), "Couldn’t rename the profile: wait…"],
    ["Couldn’t create the profile", new Error("ends."), "Couldn’t create the profile: ends."],
    ["Couldn’t create the profile", new Error(""), "Couldn’t create the profile."],
    ["Couldn’t create the profile", "plain text", "Couldn’t create the profile: plain text."],
  ])("%s / %s", (prefix, error, want) => expect(actionErrorText(prefix, error)).toBe(want));
});

describe("names, timers and effects", () => {
  it.each([
    ["a".repeat(60), null],
    ["  " + "a".repeat(60) + "  ", null],
    ["a".repeat(61), "Name must be 60 characters or fewer."],
    ["    ", "Name must not be empty."],
    ["", "Name must not be empty."],
  ])("name %j", (text, error) => expect(checkNewName(text).error).toBe(error));

  it.each([
    ["2.7", 2],
    ["25", 25],
    ["0", 0],
    ["-3", 0],
    ["", 0],
    ["0.5", 0],
    ["1,234", 1234],
    // Text that is no number stands for no minutes at all, not for "no timer".
    ["abc", null],
    ["20m", null],
    ["1O", null],
    ["Infinity", null],
    ["1,23", null],
  ])("timer field %j is %s minutes", (text, minutes) => expect(timerMinutes(text)).toBe(minutes));

  it("writes and removes the timer and the tallyglass reset, keeping other members", () => {
    const base = { dnd: "toggle", extra: 1 };
    expect(withTimer(base, timerMinutes("2.7")!)).toEqual({ dnd: "toggle", extra: 1, timer: { duration_secs: 120 } });
    expect(withTimer({ ...base, timer: { duration_secs: 60 } }, 0)).toEqual(base);
    expect(withTallyglassReset(base, true)).toEqual({ ...base, tallyglass: { reset: true, target: 0 } });
    expect(withTallyglassReset({ ...base, tallyglass: { reset: true, target: 0 } }, false)).toEqual(base);
  });

  it.each([
    [{}, []],
    [{ dnd: "toggle", timer: { duration_secs: 1500 }, tallyglass: { reset: true, target: 0 }, app_launches: [{ target: "a" }] }, ["DND", "Timer 25 min", "Reset tallyglass", "Launch 1 app"]],
    [{ dnd: "off", timer: { duration_secs: 0 }, tallyglass: { reset: false }, app_launches: [{ target: "a" }, { target: "b" }] }, ["Launch 2 apps"]],
    [{ timer: { duration_secs: 89 } }, ["Timer 1 min"]],
    [{ timer: { duration_secs: 90 } }, ["Timer 2 min"]],
    [{ app_launches: [] }, []],
    [{ app_launches: "nonsense" }, []],
  ])("chips of %j", (effects, chips) => expect(effectChips(effects as never)).toEqual(chips));

  it("appends a target only once", () => {
    expect(addedTarget(["a"], "b")).toEqual(["a", "b"]);
    expect(addedTarget(["a", "b"], "a")).toEqual(["a", "b"]);
  });

  it("reads the document, keeping unknown profile members and dropping entries without an id", () => {
    const doc = focusDocument({ profiles: [{ id: "p", name: "P", effects: { dnd: "toggle" }, schema_version: 2 }, { name: "no id" }, null], active_id: "p" });
    expect(doc).toEqual({ profiles: [{ id: "p", name: "P", effects: { dnd: "toggle" }, schema_version: 2 }], activeId: "p" });
    expect(focusDocument({ profiles: [] })).toEqual({ profiles: [], activeId: null });
    expect(focusDocument(null)).toEqual({ profiles: [], activeId: null });
  });
});
