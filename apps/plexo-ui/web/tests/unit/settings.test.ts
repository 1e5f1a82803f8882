import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSettingsStore, normalizers, type SettingsSource, type TelemetrySettings } from "../../src/lib/daemon/settings";

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("settings sections", () => {
  it.each([
    [undefined, { widget: false, menu_bar: true }],
    [
      { widget: "yes", menu_bar: 0 },
      { widget: false, menu_bar: true },
    ],
    [
      { widget: true, menu_bar: false },
      { widget: true, menu_bar: false },
    ],
  ])("typing_speed %j reads as %j", (raw, value) => expect(normalizers.typing_speed(raw)).toEqual(value));

  it.each([
    [{ duration_s: 45 }, 60],
    [{ duration_s: 30 }, 30],
    [{ duration_s: 180 }, 180],
    [{ duration_s: "60" }, 60],
  ])("typing_test duration of %j is %i", (raw, duration) => expect(normalizers.typing_test(raw).duration_s).toBe(duration));

  it("keeps the ten newest finished typing tests, newest first", () => {
    const history = [...Array.from({ length: 12 }, (_, i) => ({ finished_at_ms: i * 10 })), { finished_at_ms: Number.NaN }, { wpm: 3 }];
    const read = normalizers.typing_test({ history, chime: false });
    expect(read.history.map((e) => e.finished_at_ms)).toEqual([110, 100, 90, 80, 70, 60, 50, 40, 30, 20]);
    expect(read.chime).toBe(false);
  });

  it.each([
    [
      { crash_reports: "true", usage_telemetry: 1 },
      { crash_reports: false, usage_telemetry: false },
    ],
    [{ crash_reports: true }, { crash_reports: true, usage_telemetry: false }],
  ])("telemetry %j reads as %j", (raw, value) => expect(normalizers.telemetry(raw)).toEqual(value));
});

function source(initial: TelemetrySettings, canPatch: boolean) {
  let stored = initial;
  let readGate: (() => void) | null = null;
  const log: unknown[] = [];
  const s: SettingsSource<TelemetrySettings> & { log: unknown[]; failReads: boolean; failWrites: boolean; release(): void; holdReads(): void } = {
    log,
    failReads: false,
    failWrites: false,
    holdReads() {
      readGate = () => {};
    },
    release() {
      const g = readGate;
      readGate = null;
      g?.();
    },
    read: () =>
      new Promise((resolve, reject) => {
        const answer = () => (s.failReads ? reject(new Error("unreadable")) : resolve(stored));
        if (readGate) readGate = answer;
        else answer();
      }),
  };
  if (canPatch)
    s.patch = async (patch) => {
      if (s.failWrites) throw new Error("disk");
      log.push(["patch", patch]);
      stored = { ...stored, ...patch };
    };
  else
    s.write = async (value) => {
      if (s.failWrites) throw new Error("disk");
      log.push(["write", value]);
      stored = value;
    };
  return s;
}

const fallback: TelemetrySettings = { crash_reports: false, usage_telemetry: false };

describe("settings stores", () => {
  it.each([
    [true, [["patch", { usage_telemetry: true }]]],
    [false, [["write", { crash_reports: true, usage_telemetry: true }]]],
  ])("a source that can patch (%s) receives %j", async (canPatch, log) => {
    const src = source({ crash_reports: true, usage_telemetry: false }, canPatch);
    const store = createSettingsStore(src, { fallback, normalize: normalizers.telemetry });
    await store.load();
    expect(store.status).toBe("ready");
    await store.update({ usage_telemetry: true });
    expect(store.value).toEqual({ crash_reports: true, usage_telemetry: true });
    expect(src.log).toEqual(log);
  });

  it("shows the fallback with status failed when the first read fails, and retries", async () => {
    const src = source({ crash_reports: true, usage_telemetry: true }, true);
    src.failReads = true;
    const store = createSettingsStore(src, { fallback, normalize: normalizers.telemetry });
    await store.load();
    expect([store.status, store.value]).toEqual(["failed", fallback]);
    src.failReads = false;
    await store.retry();
    expect([store.status, store.value]).toEqual(["ready", { crash_reports: true, usage_telemetry: true }]);
  });

  it("keeps a patch made before the first value arrived", async () => {
    const src = source({ crash_reports: false, usage_telemetry: true }, true);
    src.holdReads();
    const store = createSettingsStore(src, { fallback, normalize: normalizers.telemetry });
    const loading = store.load();
    const updating = store.update({ crash_reports: true });
    expect(store.value.crash_reports).toBe(true);
    src.release();
    await loading;
    await updating;
    expect(store.value).toEqual({ crash_reports: true, usage_telemetry: true });
    expect(src.log).toEqual([["patch", { crash_reports: true }]]);
  });

  it("warns and keeps the change when a write fails", async () => {
    const src = source(fallback, true);
    const store = createSettingsStore(src, { fallback, normalize: normalizers.telemetry });
    await store.load();
    src.failWrites = true;
    await store.update({ crash_reports: true });
    expect(store.value.crash_reports).toBe(true);
    expect(console.warn).toHaveBeenCalledWith("settings: could not persist change");
  });
});

describe("section sources", () => {
  it("reads, patches and follows a section of the preferences document", async () => {
    const { preferencesSection } = await import("../../src/lib/daemon/settings");
    const sent: unknown[] = [];
    let followed: ((d: unknown) => void) | undefined;
    const src = preferencesSection<TelemetrySettings>(
      "telemetry",
      async (command, args) => {
        sent.push([command, args]);
        return { version: 3, value: { telemetry: { crash_reports: true } } };
      },
      (listener) => ((followed = listener), () => {}),
    );
    const store = createSettingsStore(src, { fallback, normalize: normalizers.telemetry });
    await store.load();
    expect(store.value).toEqual({ crash_reports: true, usage_telemetry: false });
    await store.update({ usage_telemetry: true });
    followed!({ version: 4, value: { telemetry: { crash_reports: false, usage_telemetry: true } } });
    expect(store.value).toEqual({ crash_reports: false, usage_telemetry: true });
    expect(sent).toEqual([
      ["ipc_preferences_get", undefined],
      ["ipc_preferences_set", { telemetry: { usage_telemetry: true } }],
    ]);
  });

  it.each([
    ['{"crash_reports":true}', { crash_reports: true, usage_telemetry: false }],
    ["not json", fallback],
    [null, fallback],
  ])("reads %j from local storage as %j", async (stored, value) => {
    const { localSection } = await import("../../src/lib/daemon/settings");
    const items = new Map<string, string>();
    if (stored !== null) items.set("telemetry:consent", stored);
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) } as Storage;
    const store = createSettingsStore(
      localSection<TelemetrySettings>("telemetry", () => storage),
      { fallback, normalize: normalizers.telemetry },
    );
    await store.load();
    expect(store.value).toEqual(value);
    await store.update({ usage_telemetry: true });
    expect(JSON.parse(items.get("telemetry:consent")!)).toEqual({ ...value, usage_telemetry: true });
  });
});
