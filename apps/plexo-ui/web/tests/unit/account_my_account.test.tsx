// @vitest-environment jsdom
// My Account's rules (checks, changed fields, zone choices, the time left before deletion) and
// its cloud-sync panel against a fake frame's replica status.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  changedFields,
  CURRENT_PASSWORD_NEEDED,
  heartbeatText,
  matchesZone,
  MUST_MATCH,
  timeUntil,
  transportText,
  validateAccountForm,
  zoneChoices,
  type AccountForm,
} from "../../src/lib/account/my_account";
import { CloudSyncPanel, readAccountProfile } from "../../src/pages/account/MyAccountPage";
import { FakeFrame, mountRoot, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const saved = { email: "ada@example.com", timezone: "Europe/Rome" };
const form = (change: Partial<AccountForm>): AccountForm => ({ email: saved.email, old_password: "", new_password: "", new_password_repeat: "", timezone: saved.timezone, ...change });

describe("the account form", () => {
  it.each<[string, Partial<AccountForm>, Record<string, string>, Record<string, string>]>([
    ["only the zone", { timezone: "Asia/Tokyo" }, {}, { timezone: "Asia/Tokyo" }],
    ["a new email without the password", { email: "new@example.com" }, { old_password: CURRENT_PASSWORD_NEEDED }, { email: "new@example.com", old_password: "" }],
    ["a new email with the password", { email: " new@example.com ", old_password: "pw" }, {}, { email: "new@example.com", old_password: "pw" }],
    ["a new password without the current one", { new_password: "n", new_password_repeat: "n" }, { old_password: CURRENT_PASSWORD_NEEDED }, { old_password: "", new_password: "n" }],
    ["a repeat alone", { old_password: "pw", new_password_repeat: "n" }, { new_password: "Required", new_password_repeat: MUST_MATCH }, {}],
    ["a repeat that differs", { old_password: "pw", new_password: "n1", new_password_repeat: "n2" }, { new_password_repeat: MUST_MATCH }, { old_password: "pw", new_password: "n1" }],
    ["a new password and zone", { old_password: "pw", new_password: "n", new_password_repeat: "n", timezone: "UTC" }, {}, { timezone: "UTC", old_password: "pw", new_password: "n" }],
    ["nothing", {}, {}, {}],
  ])("%s", (_name, change, errors, body) => {
    const values = form(change);
    expect(validateAccountForm(values, saved.email)).toEqual(errors);
    expect(changedFields(values, saved)).toEqual(body);
  });

  it("reads the profile's pending email and deletion date, and nulls for empty or mistyped ones", () => {
    expect(readAccountProfile({ email: "a@b.c", timezone: "", pending_email: "", delete_at: 5 })).toEqual({ email: "a@b.c", timezone: "UTC", pending_email: null, delete_at: null });
  });
});

describe("the zone choices", () => {
  const at = new Date("2026-07-01T12:00:00Z");
  it("falls back to the built-in list and always adds the saved and selected zones", () => {
    const zones = zoneChoices(null, "Europe/Rome", "Pacific/Auckland", at).map((c) => c.zone);
    expect(zones).toHaveLength(12);
    expect(zones.slice(-2)).toEqual(["Europe/Rome", "Pacific/Auckland"]);
  });

  it.each([
    ["Asia/Tokyo", "Asia/Tokyo (GMT+09:00)"],
    ["UTC", "UTC (GMT+00:00)"],
    ["America/Denver", "America/Denver (GMT-06:00)"],
    ["Nowhere/Land", "Nowhere/Land (GMT+00:00)"],
  ])("%s reads %s", (zone, label) => expect(zoneChoices([zone], zone, zone, at)[0].label).toBe(label));

  it.each([
    ["tokyo", true],
    ["asia", true],
    ["gmt+09", true],
    ["europe", false],
    ["", true],
  ])("the filter %s matches Asia/Tokyo: %s", (filter, matches) => expect(matchesZone(zoneChoices(["Asia/Tokyo"], "Asia/Tokyo", "Asia/Tokyo", at)[0], filter)).toBe(matches));
});

describe("the time before deletion", () => {
  const now = Date.parse("2026-12-20T12:00:00Z");
  const ahead = (ms: number) => new Date(now + ms).toISOString();
  const H = 3600000;
  it.each([
    [null, "some time"],
    ["not a date", "some time"],
    [ahead(30 * 60000), "<1 hour"],
    [ahead(1.2 * H), "an hour"],
    [ahead(5 * H), "5 hours"],
    [ahead(36 * H), "2 days"],
    [ahead(24 * H), "a day"],
    [ahead(45 * 24 * H), "2 months"],
    [ahead(400 * 24 * H), "a year"],
    [ahead(800 * 24 * H), "2 years"],
  ])("%s reads %s", (deleteAt, text) => expect(timeUntil(deleteAt, now)).toBe(text));
});

describe("the cloud-sync panel", () => {
  let m: Mounted;
  beforeEach(() => (m = mountRoot()));
  afterEach(() => m.unmount());

  const live = {
    enabled: true,
    signed_in: true,
    availability: "active",
    state: "applied",
    label: "Up to date",
    detail: "Every device has the latest settings.",
    transport: "websocket",
    head_age_ms: 4200,
    pending_count: 2,
    last_error: "one push failed",
    devices: [
      { udid: "d1", name: "Korrin", label: "applied", applied: true, presence: "live" },
      { udid: "d2", name: "Ostrel", label: "pending", applied: false, presence: "offline", last_connected_ago: "3h ago" },
    ],
    never_connected: [{ udid: "d3", name: "Wendal" }],
    jobs: [{ udid: "d2", key: "keymap", status: "failed", job_type: "apply", device_name: "Ostrel", error: "busy", updated_at: 0 }],
  };

  it.each([
    ["live", live, true],
    ["disabled", { ...live, enabled: false }, false],
    ["signed out", { ...live, signed_in: false }, false],
    ["off", { ...live, availability: "off" }, false],
    ["probing", { ...live, availability: "probing", transport: "other" }, true],
  ])("%s: shown %s", (_name, status, shown) => {
    const frame = new FakeFrame();
    m.render(appStack(<CloudSyncPanel />, { frame }));
    frame.push("parcelon.replica.subscribe", { status });
    expect(m.host.querySelector("[data-testid=cloud-sync-panel]") !== null).toBe(shown);
  });

  it("writes the transport line, the devices, the never-connected ones and the activity", () => {
    const frame = new FakeFrame();
    m.render(appStack(<CloudSyncPanel />, { frame }));
    frame.push("parcelon.replica.subscribe", { status: live });
    const text = m.host.textContent ?? "";
    expect(m.host.querySelector(".cloud-sync-line")?.textContent).toBe("live socket · server heartbeat 4s ago · 2 queued · one push failed");
    expect(Array.from(m.host.querySelectorAll(".cloud-sync-devices li")).map((li) => li.textContent)).toEqual(["Korrin applied connected", "Ostrel pending last connected 3h ago"]);
    expect(text).toContain("NOT YET ON CLOUD SYNC");
    expect(text).toContain("Wendal never connected");
    expect(text).toContain("FAILED apply Ostrel — busy");
  });

  it.each([
    [null, "no server heartbeat yet"],
    [1000, "server heartbeat just now"],
    [1600, "server heartbeat 2s ago"],
  ])("heartbeat %s reads %s", (age, text) => expect(heartbeatText(age)).toBe(text));

  it.each([
    ["websocket", "active", "live socket"],
    ["poll", "active", "polling fallback"],
    [undefined, "probing", "connecting…"],
    [undefined, "unavailable", "not connected"],
  ])("transport %s while %s reads %s", (transport, availability, text) => expect(transportText(transport, availability)).toBe(text));
});
