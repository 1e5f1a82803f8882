// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FrameServices } from "../../src/frame/frame_services";
import { ConflictPrompt } from "../../src/frame/SyncParts";
import { appStack } from "./app_stack";
import { offReason } from "./device_fakes";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

function services(documents: Record<string, unknown>, answer: (method: string, params: unknown) => unknown) {
  const calls: [string, unknown][] = [];
  const frame: FrameServices = {
    status: { kind: "connected" },
    epoch: 1,
    devices: [],
    devicesLoaded: true,
    activeDeviceId: null,
    knownKorrin: false,
    appBuildId: "",
    insideShell: false,
    call: async (method, params) => (calls.push([method, params]), answer(method, params)),
    follow: (method, onValue) => {
      if (method in documents) queueMicrotask(() => onValue(documents[method]));
      return () => undefined;
    },
    shell: async () => null,
    repair: async () => ({ ok: true, message: "", action: null }),
    restart: async () => ({ ok: true, message: "", action: null }),
    setActiveDevice: () => undefined,
  };
  return { frame, calls };
}

const button = (label: string) => Array.from(host.querySelectorAll("button")).find((b) => b.textContent === label)!;
const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
};

describe("settings-sync conflict prompt", () => {
  it("applies each conflict through its own method once every item has a pick", async () => {
    const { frame, calls } = services(
      {
        "parcelon.sync.subscribe": { status: { conflicts: [{ id: "prefs-1", label: "Preferences", scope: "account", items: [{ key: "theme", label: "Theme" }] }] } },
        "parcelon.replica.subscribe": { status: { conflicts: [{ id: "replica:k", label: "Keymap", scope: "device", items: [{ key: "layer0", label: "Layer 1" }] }] } },
      },
      (method) => (method === "parcelon.replica.resolve" ? { reconflicted: true } : { pending: false }),
    );
    act(() => root.render(appStack(<ConflictPrompt />, { frame, router: true })));
    await settle();
    expect(host.querySelector("[aria-label='Settings sync conflict']")).not.toBeNull();
    expect(calls.filter(([m]) => m === "parcelon.sync.now")).toHaveLength(1);
    const apply = button("Apply device choices");
    expect(offReason(apply)).toBe("Decide each section to apply");
    const radios = host.querySelectorAll<HTMLInputElement>("input[type=radio]");
    expect(Array.from(radios).map((r) => r.parentElement!.textContent)).toEqual(["Keep this machine", "Use other machine", "Keep this machine", "Use other machine"]);
    act(() => radios[1].click());
    act(() => radios[2].click());
    await act(async () => button("Apply account choices").click());
    await act(async () => button("Apply device choices").click());
    await settle();
    expect(calls.filter(([m]) => m.endsWith(".resolve"))).toEqual([
      ["parcelon.sync.resolve", { conflict_id: "prefs-1", choices: [{ key: "theme", pick: "remote" }] }],
      ["parcelon.replica.resolve", { conflict_id: "replica:k", choices: [{ key: "layer0", pick: "local" }] }],
    ]);
    expect(host.textContent).toContain("These settings changed again on the other machine — review the updated values.");

    // Escape sets the prompt aside behind a button that keeps the choices.
    const prompt = host.querySelector("[aria-label='Settings sync conflict']")!;
    act(() => void prompt.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(host.querySelector("[aria-label='Settings sync conflict']")).toBeNull();
    act(() => button("Settings changed on another machine — review").click());
    expect(host.querySelectorAll<HTMLInputElement>("input[type=radio]")[1].checked).toBe(true);
  });

  it("shows nothing without conflicts", async () => {
    const { frame } = services({ "parcelon.sync.subscribe": { status: { conflicts: [] } } }, () => null);
    act(() => root.render(appStack(<ConflictPrompt />, { frame, router: true })));
    await settle();
    expect(host.innerHTML).toBe("");
  });
});
