// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RpcError } from "../../src/lib/daemon/errors";
import type { Draft } from "../../src/pages/drafting/draft_refresher";
import { useDraftRead, type DraftReadState, type Follow } from "../../src/pages/drafting/useDraftRead";
import { mountRoot, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  ui = mountRoot();
});
afterEach(() => {
  ui.unmount();
  vi.useRealTimers();
});

const timers = { now: () => Date.now(), setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

function rig() {
  const listeners = new Set<(v: unknown) => void>();
  const follow: Follow = (_m, on) => {
    listeners.add(on);
    return () => listeners.delete(on);
  };
  const answers: { resolve: (d: Draft) => void; reject: (e: unknown) => void }[] = [];
  const draftGet = vi.fn(() => new Promise<Draft>((resolve, reject) => answers.push({ resolve, reject })));
  let state: DraftReadState | null = null;
  function Probe() {
    state = useDraftRead("dev", "s", draftGet, follow, timers);
    return null;
  }
  ui.render(<Probe />);
  const push = (e: object) => act(() => listeners.forEach((l) => l({ device_id: "dev", slug: "s", ...e })));
  return { listeners, answers, draftGet, push, get: () => state! };
}
const advance = (ms: number) => act(async () => await vi.advanceTimersByTimeAsync(ms));

describe("reading a draft", () => {
  it("goes from gate to waiting to ink to body, keeping the ink for 240 ms", async () => {
    const r = rig();
    expect(r.get().phase).toBe("gate");
    await advance(400);
    expect(r.get().phase).toBe("waiting");
    r.push({ text: "Once ", bytes_received: 5, bytes_total: 12 });
    r.push({ slug: "other", text: "nope", bytes_received: 9, bytes_total: 12 });
    expect(r.get().phase).toBe("ink");
    expect(r.get().ink.chunks).toEqual(["Once "]);
    await act(async () => r.answers[0].resolve({ slug: "s", title: "T", folder: "A", body: "Once upon.", revision: 1 }));
    expect(r.get().phase).toBe("ink");
    expect(r.listeners.size).toBe(0);
    await advance(240);
    expect(r.get().phase).toBe("body");
    expect(r.get().draft?.body).toBe("Once upon.");
  });

  it("freezes ink that skips bytes while the read goes on", async () => {
    const r = rig();
    r.push({ text: "abc", bytes_received: 3, bytes_total: 10 });
    r.push({ text: "ghi", bytes_received: 9, bytes_total: 10 });
    r.push({ text: "j", bytes_received: 10, bytes_total: 10 });
    expect(r.get().ink).toMatchObject({ chunks: ["abc"], broken: true, bytesReceived: 9 });
    await advance(400);
    expect(r.get().phase).toBe("waiting");
    await act(async () => r.answers[0].resolve({ slug: "s", title: "", folder: "", body: "abcdefghij", revision: null }));
    await advance(240);
    expect(r.get().phase).toBe("body");
  });

  it("reads again 1.5 s after the draft changed mid-read, showing no error", async () => {
    const r = rig();
    r.push({ text: "abc", bytes_received: 3, bytes_total: 10 });
    await act(async () => r.answers[0].reject(new RpcError("changed", -32033, null, "t")));
    expect(r.get().error).toBeNull();
    expect(r.get().ink.chunks).toEqual([]);
    await advance(1499);
    expect(r.draftGet).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(r.draftGet).toHaveBeenCalledTimes(2);
    await act(async () => r.answers[1].reject(new RpcError("refused", -32031, { refusal: "busy" }, "t")));
    expect(r.get().phase).toBe("error");
    expect(r.listeners.size).toBe(0);
  });
});
