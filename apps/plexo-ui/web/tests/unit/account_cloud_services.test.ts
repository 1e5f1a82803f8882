import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/lib/account/errors";
import {
  CLOUD_SERVICES,
  SettingsWriter,
  connectionProblem,
  draftLinkText,
  filterServices,
  foldActivity,
  foldTexts,
  nextActivityLimit,
  offeredServices,
  readActivity,
  readConnections,
  sameConnections,
  serviceOf,
  softenActivity,
  webdavErrorText,
  type ActivityEntry,
  type ActivityItem,
  type SettingsDoc,
} from "../../src/pages/account/cloud_services";

const item = (n: number, over: Partial<ActivityItem> = {}): ActivityItem => ({
  id: `a${n}`,
  service: "dropbox",
  at: `2026-12-0${1 + (n % 9)}T10:00:00Z`,
  status: "synced",
  kind: "push.success",
  message: `m${n}`,
  cta: null,
  docSlug: `d${n}`,
  docTitle: `Draft ${n}`,
  ...over,
});

const folded = (entries: ActivityEntry[]) =>
  entries.map((e) => {
    if (e.kind === "item") return e.item.id;
    const t = foldTexts(e);
    return { id: e.id, heading: t.heading, links: t.links.map((d) => d.slug), tail: t.more + t.syncs };
  });

describe("activity folding", () => {
  const slugs = ["s1", "s2", "s3", "s4", "s1", "s2", "s3", "s4", "s1", "s2"];
  it.each<[string, ActivityItem[], unknown[]]>([
    ["ten pushes naming four drafts", slugs.map((s, i) => item(i, { docSlug: s })), [{ id: "a0", heading: "Synced 4 drafts to Dropbox", links: ["s1", "s2", "s3"], tail: " +1 more · 10 syncs" }]],
    ["two pushes of one draft", [item(1, { docSlug: "x" }), item(2, { docSlug: "x" })], [{ id: "a1", heading: "Synced to Dropbox", links: ["x"], tail: " · 2 syncs" }]],
    ["three drafts, three pushes", [item(1), item(2), item(3)], [{ id: "a1", heading: "Synced 3 drafts to Dropbox", links: ["d1", "d2", "d3"], tail: "" }]],
    ["a single push stays", [item(1)], ["a1"]],
    ["another service breaks the run", [item(1), item(2, { service: "google" }), item(3)], ["a1", "a2", "a3"]],
    [
      "a failure breaks the run",
      [item(1), item(2), item(3, { status: "failed", kind: "push.failure" }), item(4), item(5)],
      [{ id: "a1", heading: "Synced 2 drafts to Dropbox", links: ["d1", "d2"], tail: "" }, "a3", { id: "a4", heading: "Synced 2 drafts to Dropbox", links: ["d4", "d5"], tail: "" }],
    ],
    ["other kinds of success stay", [item(1, { kind: "backfill.done" }), item(2, { kind: "backfill.done" })], ["a1", "a2"]],
    ["gone drafts count no draft", [item(1, { docSlug: null }), item(2, { docSlug: null })], [{ id: "a1", heading: "Synced to Dropbox", links: [], tail: " · 2 syncs" }]],
  ])("%s", (_name, items, expected) => {
    expect(folded(foldActivity(items))).toEqual(expected);
  });

  it.each<[string, string | null, string]>([
    ["titled", "My draft", "My draft"],
    ["blank title", "  ", "Untitled draft"],
    ["draft gone", null, "slug-1"],
  ])("links a %s draft by its text", (_name, title, expected) => {
    expect(draftLinkText({ slug: "slug-1", title })).toBe(expected);
  });
});

describe("reconnect items after a reconnection", () => {
  const reconnectItem = item(1, { status: "failed", kind: "push.failure", at: "2026-12-01T10:00:00Z", cta: { type: "reconnect", label: "Reconnect", url: null } });
  const connection = (lastSync: string | null, needsUser: boolean) =>
    readConnections({
      connections: [{ service: "dropbox", connected_as: "ada", sync_details: { last_sync_at: lastSync, last_errors: [{ code: "no_credential", requires_action_from_user: needsUser }] } }],
    }).connections;
  it.each<[string, ReturnType<typeof connection>, boolean]>([
    ["synced since, healthy", connection("2026-12-02T10:00:00Z", false), true],
    ["synced before the item", connection("2026-11-30T10:00:00Z", false), false],
    ["still needs the user", connection("2026-12-02T10:00:00Z", true), false],
    ["never synced", connection(null, false), false],
    ["no connection", [], false],
  ])("%s", (_name, connections, softened) => {
    const [out] = softenActivity([reconnectItem], connections);
    if (softened) expect(out).toMatchObject({ status: "info", message: "Your Dropbox connection was interrupted. It has since been reconnected.", cta: null });
    else expect(out).toBe(reconnectItem);
  });
});

describe("connection problems", () => {
  const withErrors = (last_errors: unknown[]) => readConnections({ connections: [{ service: "google", sync_details: { last_errors } }] }).connections[0];
  it.each<[string, unknown[], unknown]>([
    ["none", [], null],
    ["only errors the service retries", [{ code: "storage_is_full", requires_action_from_user: false }], null],
    [
      "revoked",
      [{ code: "invalid_service_credentials", requires_action_from_user: true }],
      { text: "Your Google Drive connection was revoked. Disconnect and connect again to resume syncing.", reconnect: true, disconnect: true, removeAll: false, link: null },
    ],
    [
      "no credential",
      [{ code: "no_credential", requires_action_from_user: true }],
      { text: "Parcelon has no Google Drive connection on file. Connect Google Drive to resume syncing.", reconnect: true, disconnect: true, removeAll: false, link: null },
    ],
    [
      "permissions",
      [{ code: "permissions_error", requires_action_from_user: true }],
      {
        text: "Google Drive blocked the upload due to a permission error. Contact your account administrator or use another account.",
        reconnect: true,
        disconnect: true,
        removeAll: false,
        link: null,
      },
    ],
    [
      "lost folder, after one the user need not act on",
      [
        { code: "storage_is_full", requires_action_from_user: false },
        { code: "no_connection_to_service", requires_action_from_user: true },
        { code: "no_credential", requires_action_from_user: true },
      ],
      {
        text: "Lost connection to Google Drive. The Parcelon folder may have been deleted; re-add Google Drive to resume syncing.",
        reconnect: true,
        disconnect: false,
        removeAll: true,
        link: null,
      },
    ],
    [
      "storage full",
      [{ code: "storage_is_full", requires_action_from_user: true }],
      { text: "Your Google Drive storage is full. Free up space and re-sync.", reconnect: false, disconnect: true, removeAll: false, link: "Go to Google Drive" },
    ],
    [
      "any other code",
      [{ code: "quota_weird", requires_action_from_user: true }],
      { text: "Something went wrong with the latest sync. Try syncing again.", reconnect: false, disconnect: true, removeAll: false, link: null },
    ],
  ])("%s", (_name, errors, expected) => {
    const problem = connectionProblem(withErrors(errors));
    if (expected === null) expect(problem).toBeNull();
    else expect(problem).toMatchObject(expected as object);
  });
});

describe("reading the cloud answers", () => {
  it("keeps the known services and drops malformed entries", () => {
    const read = readConnections({
      connections: [{ service: "dropbox", connected_as: 7, sync_details: { last_errors: "x", backfill: { total: "9" } } }, { service: "ftp" }, null, "google"],
      reconnect_required: ["microsoft", "gopher", 3],
    });
    expect(read).toEqual({
      connections: [
        {
          service: "dropbox",
          connected_as: null,
          connected_at: null,
          sync_details: { last_sync_at: null, last_errors: [], next_retry_at: null, backfill: { total: null, done: null, started_at: null } },
        },
      ],
      reconnect_required: ["microsoft"],
    });
    expect(readConnections({ connections: [] }).reconnect_required).toEqual([]);
  });

  it.each([null, "text", { connections: "no" }, []])("refuses a connections answer %j", (raw) => {
    expect(() => readConnections(raw)).toThrow("Failed to load connections.");
  });

  it("reads only whole activity items", () => {
    const good = { id: "1", service: "evernote", at: "2026-12-01T00:00:00Z", status: "retrying", kind: "k", message: "m", cta: { type: "view", label: "View" }, docSlug: "s", docTitle: null };
    const read = readActivity({ activity: [good, { ...good, id: 2 }, { ...good, service: "ftp" }, { ...good, status: "odd" }, { ...good, cta: { type: "view" } }, 5] });
    expect(read.map((i) => [i.id, i.cta])).toEqual([
      ["1", { type: "view", label: "View", url: null }],
      ["1", null],
    ]);
    expect(readActivity({ nothing: true })).toEqual([]);
    expect(readActivity("not json")).toEqual([]);
  });

  it("tells a changed connections answer from an equal one", () => {
    const base = {
      connections: [
        { service: "dropbox", connected_as: "a", connected_at: "t1", sync_details: { last_sync_at: "x", last_errors: [{ code: "c", requires_action_from_user: true, happened_at: "h1" }] } },
      ],
      reconnect_required: ["google"],
    };
    const a = readConnections(base);
    const tweak = (f: (b: typeof base) => void) => {
      const copy = structuredClone(base);
      f(copy);
      return readConnections(copy);
    };
    expect(
      sameConnections(
        a,
        tweak((b) => (b.connections[0].connected_at = "t2")),
      ),
    ).toBe(true);
    expect(
      sameConnections(
        a,
        tweak((b) => (b.connections[0].sync_details.last_errors[0].happened_at = "h2")),
      ),
    ).toBe(true);
    for (const change of [
      (b: typeof base) => (b.connections[0].connected_as = "b"),
      (b: typeof base) => (b.connections[0].sync_details.last_sync_at = "y"),
      (b: typeof base) => (b.connections[0].sync_details.last_errors[0].requires_action_from_user = false),
      (b: typeof base) => (b.reconnect_required = []),
    ])
      expect(sameConnections(a, tweak(change))).toBe(false);
  });

  it.each<[string, unknown, string]>([
    ["a known code", new ApiError(400, { code: "invalid_credentials", message: "nope" }), "The server rejected the username or password. For Nextcloud/ownCloud, use an app password."],
    ["the error member", new ApiError(400, { error: "folder_not_found" }), "That folder doesn't exist on the server. Create it first, or point the URL at an existing folder."],
    ["an unknown code with a message", new ApiError(400, { code: "odd", message: "Odd server." }), "Odd server."],
    ["nothing to say", new Error(""), "Couldn't connect the WebDAV server."],
  ])("words a WebDAV failure with %s", (_name, error, expected) => {
    expect(webdavErrorText(error)).toBe(expected);
  });
});

describe("the service choices", () => {
  it("knows its services and refuses others", () => {
    expect(CLOUD_SERVICES.map((s) => [s.label, s.defaultFormat])).toEqual([
      ["Dropbox", "docx"],
      ["Google Drive", "docx"],
      ["Evernote", null],
      ["OneDrive", "txt"],
      ["WebDAV", "txt"],
    ]);
    expect(() => serviceOf("ftp")).toThrow("Unknown cloud-sync service code: ftp");
  });

  it.each<[string, boolean, boolean, string, string[]]>([
    ["WebDAV hidden", false, false, "", ["dropbox", "google", "evernote", "microsoft"]],
    ["WebDAV by its flag", true, false, "", ["dropbox", "google", "evernote", "microsoft", "webdav"]],
    ["WebDAV in use", false, true, "", ["dropbox", "google", "evernote", "microsoft", "webdav"]],
    ["typed text, any case, trimmed", false, false, "  DRIVE ", ["google", "microsoft"]],
    ["inside a label", false, false, "no", ["evernote"]],
    ["nothing matches", false, false, "zip", []],
  ])("%s", (_name, flag, inUse, typed, expected) => {
    expect(filterServices(offeredServices(flag, inUse), typed).map((s) => s.code)).toEqual(expected);
  });

  it("raises the activity limit by 50 up to 500", () => {
    expect([50, 450, 480, 500].map(nextActivityLimit)).toEqual([100, 500, 500, 500]);
  });
});

// A settings server whose answers the test gives out one by one.
function rig(initial: SettingsDoc | null) {
  const saves: { body: SettingsDoc; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const loads: { resolve(v: SettingsDoc | null): void; reject(e: unknown): void }[] = [];
  const timers: { run(): void; ms: number }[] = [];
  const writer = new SettingsWriter(initial, {
    save: (body) => new Promise((resolve, reject) => saves.push({ body, resolve, reject })),
    load: () => new Promise((resolve, reject) => loads.push({ resolve, reject })),
    onChange: () => undefined,
    setTimer: (run, ms) => timers.push({ run, ms }),
  });
  return { writer, saves, loads, timers };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the settings writer", () => {
  const start = { currently_active: "simple", simple: { service: "dropbox", format: "docx" }, advanced: null, extra: 1 };

  it("keeps the second write's value through the first one's end, and only the second is the latest", async () => {
    const { writer, saves } = rig(start);
    const first = writer.submit({ simple: { service: "google", format: "docx" } });
    const second = writer.submit({ simple: { service: "google", format: "txt" } });
    expect(writer.shown()?.simple).toEqual({ service: "google", format: "txt" });
    expect(writer.busy()).toBe(true);
    await settle();
    expect(saves).toHaveLength(1);
    expect(saves[0].body).toEqual({ ...start, simple: { service: "google", format: "docx" } });
    saves[0].resolve({ ...start, simple: { service: "google", format: "docx" }, extra: 2 });
    expect(await first).toMatchObject({ ok: true, latest: false });
    expect(writer.shown()?.simple).toEqual({ service: "google", format: "txt" });
    expect(writer.confirmed?.extra).toBe(2);
    await settle();
    expect(saves[1].body.simple).toEqual({ service: "google", format: "txt" });
    saves[1].resolve({});
    expect(await second).toMatchObject({ ok: true, latest: true });
    // An answer without the member keeps the patch's value.
    expect(writer.confirmed?.simple).toEqual({ service: "google", format: "txt" });
    expect(writer.busy()).toBe(false);
  });

  it("runs a write after a failed one and drops the failed one's values", async () => {
    const { writer, saves } = rig(start);
    const failing = writer.submit({ currently_active: "advanced" });
    const next = writer.submit({ simple: { service: null, format: null } });
    await settle();
    saves[0].reject(new ApiError(404, null));
    expect(await failing).toMatchObject({ ok: false, latest: false });
    expect(writer.shown()?.currently_active).toBe("simple");
    await settle();
    expect(saves[1].body.currently_active).toBe("simple");
    saves[1].resolve({ ...start, simple: { service: null, format: null } });
    expect((await next).ok).toBe(true);
  });

  it.each<[string, boolean]>([
    ["a write in flight at its start", true],
    ["a write started meanwhile", false],
  ])("repeats a read that overlapped %s, after the write", async (_name, writeFirst) => {
    const { writer, saves, loads } = rig(start);
    if (writeFirst) void writer.submit({ extra: 5 });
    const reading = writer.read();
    if (!writeFirst) void writer.submit({ extra: 5 });
    await settle();
    loads[0].resolve({ ...start, extra: 0 });
    expect(await reading).toBe("superseded");
    expect(writer.shown()?.extra).toBe(5);
    expect(loads).toHaveLength(1);
    saves[0].resolve({ ...start, extra: 5 });
    await settle();
    expect(loads).toHaveLength(2);
    loads[1].resolve({ ...start, extra: 6 });
    await settle();
    expect(writer.confirmed?.extra).toBe(6);
  });

  it("lets only the latest read stand and applies or reports absence", async () => {
    const { writer, loads } = rig(start);
    const older = writer.read();
    const newer = writer.read();
    loads[1].resolve(null);
    loads[0].resolve({ extra: 9 });
    expect(await older).toBe("superseded");
    expect(await newer).toBe("absent");
    expect(writer.confirmed).toEqual(start);
    const third = writer.read();
    loads[2].resolve({ extra: 3 });
    expect(await third).toBe("applied");
    expect(writer.confirmed).toEqual({ extra: 3 });
  });

  it("marks the values unverified when a repeated read fails, and tries once more after 5 s", async () => {
    const { writer, saves, loads, timers } = rig(start);
    void writer.submit({ extra: 5 });
    const reading = writer.read();
    await settle();
    saves[0].resolve({ ...start, extra: 5 });
    loads[0].resolve(start);
    expect(await reading).toBe("superseded");
    await settle();
    loads[1].reject(new Error("offline"));
    await settle();
    expect(writer.unverified).toBe(true);
    expect(timers.map((t) => t.ms)).toEqual([5000]);
    timers[0].run();
    loads[2].resolve({ ...start, extra: 7 });
    await settle();
    expect(writer.unverified).toBe(false);
    expect(writer.confirmed?.extra).toBe(7);
  });
});
