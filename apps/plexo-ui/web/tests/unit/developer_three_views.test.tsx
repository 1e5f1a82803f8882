// @vitest-environment jsdom
// The console's 3D views with a recording renderer in place of WebGL: what the scene holds when it
// is drawn, frame by frame on a hand-driven animation clock.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { Color, Line, Mesh, type Camera, type MeshStandardMaterial, type Object3D } from "three";
import { RoundedBoxGeometry } from "three/examples/jsm/geometries/RoundedBoxGeometry.js";
import { ConnectionsDemo, KeyboardAnimator, KeycapDemo } from "../../src/pages/developer/three/index";
import { keycapColours } from "../../src/pages/developer/three/keycap";
import { cameraPosition, parseKeyframeBundle, poseAt, sortedKeyframes } from "../../src/pages/developer/three/keyframes";
import { RendererContext, type RendererFactory, type ViewRenderer } from "../../src/pages/developer/three/view";
import { buttonNamed, click, isOff, mountRoot, offReason, settle, until, type Mounted } from "./device_fakes";

class RecordingRenderer implements ViewRenderer {
  frames = 0;
  scene: Object3D | null = null;
  camera: Camera | null = null;
  disposed = false;
  constructor(readonly domElement: HTMLCanvasElement) {}
  setPixelRatio() {}
  setSize() {}
  render(scene: Object3D, camera: Camera) {
    this.frames++;
    this.scene = scene;
    this.camera = camera;
  }
  dispose() {
    this.disposed = true;
  }
}

// requestAnimationFrame on a clock the test advances.
const clock = { now: 0, queue: new Map<number, FrameRequestCallback>(), next: 1 };
async function runFrames(count: number, stepMs = 1000 / 60) {
  for (let i = 0; i < count && clock.queue.size > 0; i++) {
    clock.now += stepMs;
    const due = [...clock.queue.values()];
    clock.queue.clear();
    await act(async () => due.forEach((cb) => cb(clock.now)));
  }
}

let ui: Mounted;
let renderers: RecordingRenderer[];
const recording: RendererFactory = (canvas) => {
  const r = new RecordingRenderer(canvas);
  renderers.push(r);
  return r;
};

beforeEach(() => {
  renderers = [];
  clock.now = 0;
  clock.queue.clear();
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    clock.queue.set(clock.next, cb);
    return clock.next++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => clock.queue.delete(id));
  vi.spyOn(performance, "now").mockImplementation(() => clock.now);
  // jsdom has no 2D canvas; the legend is simply not painted.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  ui = mountRoot();
});
afterEach(() => {
  ui.unmount();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const show = (node: React.ReactNode, factory: RendererFactory = recording) => ui.render(<RendererContext.Provider value={factory}>{node}</RendererContext.Provider>);

function caps(scene: Object3D | null): Mesh<RoundedBoxGeometry, MeshStandardMaterial>[] {
  const out: Mesh<RoundedBoxGeometry, MeshStandardMaterial>[] = [];
  scene?.traverse((o) => {
    if (o instanceof Mesh && o.geometry instanceof RoundedBoxGeometry) out.push(o as Mesh<RoundedBoxGeometry, MeshStandardMaterial>);
  });
  return out;
}
const hex = (c: string) => new Color(c).getHex();
// How far a cap has sunk: its moving part sits below the group that places it.
const sunk = (cap: Mesh) => -cap.parent!.position.y;
const ringOf = (cap: Mesh) => cap.parent!.parent!.children.find((c) => c !== cap.parent)!;

describe("the keycap demonstration", () => {
  it("draws an active cap that sinks, and follows press, active and legend", async () => {
    show(<KeycapDemo />);
    await settle();
    await runFrames(120);
    const r = renderers[0];
    const [cap] = caps(r.scene);
    expect(cap.material.color.getHex()).toBe(hex(keycapColours.active.body));
    expect(sunk(cap)).toBeCloseTo(0.12, 4);
    expect(buttonNamed(ui.host, "Press").getAttribute("aria-pressed")).toBe("false");

    click(buttonNamed(ui.host, "Active"));
    await runFrames(2);
    expect(cap.material.color.getHex()).toBe(hex(keycapColours.inactive.body));
    // Eased: after a few frames the cap is on its way up, not there yet.
    expect(sunk(cap)).toBeGreaterThan(0.01);
    expect(sunk(cap)).toBeLessThan(0.12);
    await runFrames(120);
    expect(sunk(cap)).toBe(0);
    expect(clock.queue.size).toBe(0);

    click(buttonNamed(ui.host, "Press"));
    await runFrames(120);
    expect(buttonNamed(ui.host, "Release")).toBeTruthy();
    expect(sunk(cap)).toBeCloseTo(0.12, 4);
    expect(cap.material.color.getHex()).toBe(hex(keycapColours.inactive.body));
  });

  it("keeps the legend to four characters and takes the quick legends", async () => {
    show(<KeycapDemo />);
    await settle();
    const input = ui.host.querySelector<HTMLInputElement>("input[type=text]")!;
    expect(input.value).toBe("`");
    expect(input.maxLength).toBe(4);
    click(buttonNamed(ui.host, "3"));
    expect(input.value).toBe("3");
    expect(buttonNamed(ui.host, "3").getAttribute("aria-checked")).toBe("true");
  });

  it("says so in place of the view when no 3D context is to be had, and keeps its controls", async () => {
    show(<KeycapDemo />, () => null);
    await settle();
    expect(ui.host.querySelector('[data-testid="view-unavailable"]')?.textContent).toBe("WebGL is not available here; the 3D view is not drawn.");
    expect(ui.host.querySelector("canvas")).toBeNull();
    click(buttonNamed(ui.host, "Press"));
    expect(buttonNamed(ui.host, "Release")).toBeTruthy();
  });

  it("frees its renderer when it goes", async () => {
    show(<KeycapDemo />);
    await settle();
    show(null);
    expect(renderers[0].disposed).toBe(true);
  });
});

describe("the connections demonstration", () => {
  it("draws four caps in a row, the USB one active, and rings the slot being edited", async () => {
    show(<ConnectionsDemo />);
    await settle();
    await runFrames(5);
    const row = caps(renderers[0].scene);
    expect(row.map((c) => c.parent!.parent!.position.x)).toEqual([-3, -1, 1, 3]);
    expect(row.map((c) => c.material.color.getHex())).toEqual([hex(keycapColours.active.body), hex(keycapColours.inactive.body), hex(keycapColours.inactive.body), hex(keycapColours.inactive.body)]);
    const labels = () => [...ui.host.querySelectorAll("li strong")].map((s) => s.textContent);
    expect(labels()).toEqual(["USB", "BLE 1 · editing", "BLE 2", "BLE 3"]);
    expect(row.map((c) => ringOf(c).visible)).toEqual([false, true, false, false]);

    click(ui.host.querySelector('[data-testid="slot-card-3"]')!);
    await runFrames(1);
    expect(labels()).toEqual(["USB", "BLE 1", "BLE 2", "BLE 3 · editing"]);
    expect(row.map((c) => ringOf(c).visible)).toEqual([false, false, false, true]);
    expect(ui.host.textContent).toContain("Not pairednoneEmpty slotEmpty slot");
  });
});

describe("the keyboard animator", () => {
  const fixture = (name: string) => readFileSync(path.join(__dirname, "../browser/fixtures", name), "utf8");
  async function choose(testId: string, name: string, text: string) {
    const input = ui.host.querySelector<HTMLInputElement>(`[data-testid="${testId}"]`)!;
    Object.defineProperty(input, "files", { configurable: true, value: [new File([text], name)] });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await settle();
  }
  async function chooseModel() {
    await choose("animator-model-file", "box.gltf", fixture("box.gltf"));
    await until("the model", () => buttonNamed(ui.host, /^Model · |^Load \.glb/).textContent === "Model · box.gltf");
  }
  const alert = () => ui.host.querySelector('[role="alert"]')?.textContent ?? null;
  const play = () => buttonNamed(ui.host, /^▶ Play/);

  it("shows a refused bundle's reason and keeps what it had", async () => {
    show(<KeyboardAnimator />);
    await settle();
    await choose("animator-keyframes-file", "keyframes.json", fixture("keyframes.json"));
    await choose("animator-keyframes-file", "v2.json", JSON.stringify({ version: 2, keyframes: [] }));
    expect(alert()).toBe("Unsupported keyframe bundle version: 2 (expected 1)");
    await choose("animator-keyframes-file", "list.json", "[]");
    expect(alert()).toBe("Keyframe bundle is not an object");
    expect(buttonNamed(ui.host, /^Keyframes · /).textContent).toBe("Keyframes · keyframes.json · 2 keyframes");
    expect(play().textContent).toBe("▶ Play (0.60s)");
    // Keyframes without a model: nothing to play yet, and the button says what is missing.
    expect(offReason(play())).toBe("Load a glTF first.");
  });

  it("poses the model at the first keyframe, plays to the last, and stops there", async () => {
    show(<KeyboardAnimator />);
    await settle();
    expect(ui.host.textContent).toContain("Load a glTF first.");
    await chooseModel();
    expect(ui.host.textContent).not.toContain("Load a glTF first.");
    expect(offReason(play())).toBe("Load a keyframe JSON first.");
    await choose("animator-keyframes-file", "keyframes.json", fixture("keyframes.json"));
    expect(isOff(play())).toBe(false);
    await runFrames(2);
    const r = renderers[0];
    const parts = new Map<string, Mesh>();
    r.scene!.traverse((o) => {
      if ((o instanceof Mesh || o instanceof Line) && o.name) parts.set(o.name, o as Mesh);
    });
    expect([...parts.keys()].sort()).toEqual(["Cap", "Case"]);
    const keys = sortedKeyframes(parseKeyframeBundle(fixture("keyframes.json")).keyframes);
    const at = (t: number) => cameraPosition(poseAt(keys, t)!);
    const cam = () => r.camera!.position.toArray();
    cam().forEach((v, i) => expect(v).toBeCloseTo(at(0)[i], 6));
    const capBase = parts.get("Cap")!.position.toArray();
    const opacity = (name: string) => (parts.get(name)!.material as MeshStandardMaterial).opacity;
    expect([opacity("Case"), opacity("Cap")]).toEqual([1, 1]);

    click(play());
    await runFrames(18, 1000 / 60); // 300 ms: halfway
    expect(opacity("Case")).toBeCloseTo(0.6, 1);
    expect(opacity("Cap")).toBe(1);
    await runFrames(60, 1000 / 60);
    expect(clock.queue.size).toBe(0);
    cam().forEach((v, i) => expect(v).toBeCloseTo(at(600)[i], 6));
    expect(opacity("Case")).toBeCloseTo(0.2, 9);
    expect((parts.get("Case")!.material as MeshStandardMaterial).transparent).toBe(true);
    expect(opacity("Cap")).toBe(1);
    expect(parts.get("Cap")!.position.toArray()).toEqual([capBase[0], capBase[1] + 0.5, capBase[2]]);
    // The end pose stays after the play.
    await settle();
    await runFrames(3);
    cam().forEach((v, i) => expect(v).toBeCloseTo(at(600)[i], 6));
  });

  it("starts over at the end while looping", async () => {
    show(<KeyboardAnimator />);
    await settle();
    await chooseModel();
    await choose("animator-keyframes-file", "keyframes.json", fixture("keyframes.json"));
    const loop = [...ui.host.querySelectorAll("label")].find((l) => l.textContent?.trim() === "Loop")!.querySelector("input")!;
    click(loop);
    click(play());
    // The 30th frame of 20 ms reaches the end (600 ms); three more go 60 ms into the next round.
    await runFrames(33, 20);
    expect(clock.queue.size).toBe(1);
    const keys = sortedKeyframes(parseKeyframeBundle(fixture("keyframes.json")).keyframes);
    const expected = cameraPosition(poseAt(keys, 60)!);
    renderers[0].camera!.position.toArray().forEach((v, i) => expect(v).toBeCloseTo(expected[i], 6));
  });
});
