// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { draftsApi } from "../../src/pages/drafting/drafts_api";
import { newestDraft, useWritingMirror, type MirrorDevice } from "../../src/pages/drafting/useWritingMirror";
import { FakeFrame, mountRoot, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let ui: Mounted;
beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 5, 15, 12) });
  ui = mountRoot();
});
afterEach(() => {
  ui.unmount();
  vi.useRealTimers();
});

const entry = (slug: string, at: string) => ({ slug, title: slug, folder: "A", body_updated_at: at, last_synced_at: "", sync_state: "synced" });

function Harness({ frame, device, on = true, ghosted = false, out }: { frame: FakeFrame; device: MirrorDevice | null; on?: boolean; ghosted?: boolean; out: unknown[] }) {
  const api = apiOf(frame);
  useWritingMirror({ device, signedIn: true, on, ghosted, setWriting: setter(out), api });
  return null;
}
const apis = new WeakMap<FakeFrame, ReturnType<typeof draftsApi>>();
const apiOf = (frame: FakeFrame) => {
  let a = apis.get(frame);
  if (!a) apis.set(frame, (a = draftsApi(frame.services.call)));
  return a;
};
const setters = new WeakMap<unknown[], (w: unknown) => void>();
const setter = (out: unknown[]) => {
  let s = setters.get(out);
  if (!s) setters.set(out, (s = (w: unknown) => out.push(w)));
  return s;
};

function rig(drafts: unknown[]) {
  const frame = new FakeFrame();
  frame.handlers["device.drafts.list"] = () => ({ drafts, next_offset: null, total: drafts.length });
  frame.handlers["device.drafts.get"] = (p) => ({ draft: { slug: p.slug, title: "", folder: "A", body: `body of ${String(p.slug)}`, revision: null } });
  frame.handlers["device.config.get"] = () => ({ config: { font: 2 } });
  return frame;
}
const device = (generation: number, caps = ["drafts", "device-config"]): MirrorDevice => ({
  device_id: "sarnetor:S-1",
  drafts_generation: generation,
  config_generation: 1,
  capabilities: new Set(caps),
});
const render = (frame: FakeFrame, node: React.ReactNode) => ui.render(appStack(node, { frame }));
const flush = () => act(async () => await vi.advanceTimersByTimeAsync(0));

describe("writing mirror feed", () => {
  it("picks the newest dated draft and none when nothing is dated", () => {
    const now = Date.UTC(2026, 5, 15);
    expect(newestDraft([entry("old", "2025-01-01T00:00:00Z"), entry("new", "2026-06-01T00:00:00Z"), entry("none", "")] as never, now)?.slug).toBe("new");
    expect(newestDraft([entry("a", ""), entry("b", "2015-01-01T00:00:00Z")] as never, now)).toBeNull();
  });

  it("shows the newest draft's body at the device's font size, and clears it when ghosted", async () => {
    const frame = rig([entry("old", "2025-01-01T00:00:00Z"), entry("new", "2026-06-01T00:00:00Z")]);
    const out: unknown[] = [];
    render(frame, <Harness frame={frame} device={device(1)} out={out} />);
    await flush();
    await flush();
    expect(frame.callsOf("device.drafts.list")).toEqual([{ device_id: "sarnetor:S-1", offset: 0, background: true }]);
    expect(frame.callsOf("device.drafts.get")).toEqual([{ device_id: "sarnetor:S-1", slug: "new", background: true }]);
    expect(out.at(-1)).toEqual({ text: "body of new", size: "large" });
    render(frame, <Harness frame={frame} device={device(1)} ghosted out={out} />);
    await flush();
    expect(out.at(-1)).toBeNull();
  });

  it("reads nothing when every draft is undated", async () => {
    const frame = rig([entry("a", ""), entry("b", "garbage")]);
    const out: unknown[] = [];
    render(frame, <Harness frame={frame} device={device(1)} out={out} />);
    await flush();
    await flush();
    expect(frame.callsOf("device.drafts.list").length).toBe(1);
    expect(frame.callsOf("device.drafts.get")).toEqual([]);
    expect(out.every((w) => w === null)).toBe(true);
  });

  it("reloads the list at most once per 5 s as the generation changes", async () => {
    const frame = rig([entry("a", "2026-06-01T00:00:00Z")]);
    const out: unknown[] = [];
    render(frame, <Harness frame={frame} device={device(1)} out={out} />);
    await flush();
    const at = () => frame.callsOf("device.drafts.list").length;
    expect(at()).toBe(1);
    await act(async () => await vi.advanceTimersByTimeAsync(10000));
    render(frame, <Harness frame={frame} device={device(2)} out={out} />);
    await flush();
    expect(at()).toBe(2);
    await act(async () => await vi.advanceTimersByTimeAsync(1000));
    render(frame, <Harness frame={frame} device={device(3)} out={out} />);
    await act(async () => await vi.advanceTimersByTimeAsync(1000));
    render(frame, <Harness frame={frame} device={device(4)} out={out} />);
    await act(async () => await vi.advanceTimersByTimeAsync(2999));
    expect(at()).toBe(2);
    await act(async () => await vi.advanceTimersByTimeAsync(1));
    expect(at()).toBe(3);
    await act(async () => await vi.advanceTimersByTimeAsync(20000));
    expect(at()).toBe(3);
  });

  it("stays off without the drafts capability or with the switch off", async () => {
    const frame = rig([entry("a", "2026-06-01T00:00:00Z")]);
    const out: unknown[] = [];
    render(frame, <Harness frame={frame} device={device(1, ["device-config"])} out={out} />);
    await flush();
    render(frame, <Harness frame={frame} device={device(1)} on={false} out={out} />);
    await flush();
    expect(frame.calls).toEqual([]);
  });
});
