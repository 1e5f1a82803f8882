import { describe, expect, it } from "vitest";
import {
  blendAzimuth,
  blendFraction,
  cameraPosition,
  damp,
  dataUriBytes,
  focusLook,
  keycapShape,
  parseKeyframeBundle,
  poseAt,
  readKeyframe,
  readKeyframeBundle,
  reshapeKeycap,
  sortedKeyframes,
  type Keyframe,
} from "../../src/pages/developer/three/keyframes";

const raw = (over: Record<string, unknown> = {}) => ({
  id: "k",
  name: "Key",
  target: [0, 0, 0],
  azimuthDeg: 0,
  polarDeg: 60,
  distance: 4,
  timeMs: 0,
  dimOpacity: 0.3,
  focusKeys: [],
  focusOffset: [0, 0, 0],
  ...over,
});
const frame = (over: Record<string, unknown> = {}): Keyframe => readKeyframe(raw(over))!;

describe("reading a keyframe bundle", () => {
  it.each<[unknown, string]>([
    [null, "Keyframe bundle is not an object"],
    [[raw()], "Keyframe bundle is not an object"],
    ["{}", "Keyframe bundle is not an object"],
    [{ version: 2, keyframes: [raw()] }, "Unsupported keyframe bundle version: 2 (expected 1)"],
    [{ keyframes: [raw()] }, "Unsupported keyframe bundle version: undefined (expected 1)"],
    [{ version: "1", keyframes: [raw()] }, "Unsupported keyframe bundle version: 1 (expected 1)"],
    [{ version: 1 }, "Keyframe bundle has no keyframes array"],
    [{ version: 1, keyframes: {} }, "Keyframe bundle has no keyframes array"],
    [{ version: 1, keyframes: [] }, "Keyframe bundle has no valid keyframes"],
    [{ version: 1, keyframes: [raw({ timeMs: "0" }), raw({ target: [0, 0] })] }, "Keyframe bundle has no valid keyframes"],
  ])("refuses %j with %s", (value, text) => expect(() => readKeyframeBundle(value)).toThrow(new Error(text)));

  it("passes the JSON reader's own error through", () => {
    const expected = (() => {
      try {
        JSON.parse("{version:");
      } catch (e) {
        return (e as Error).message;
      }
    })();
    expect(() => parseKeyframeBundle("{version:")).toThrow(expected);
  });

  it("drops the invalid keyframes and keeps the valid ones with their fields", () => {
    const bundle = parseKeyframeBundle(
      JSON.stringify({
        version: 1,
        generatedAt: "2026-12-01T10:00:00Z",
        keyframes: [raw({ id: "a", timeMs: 10 }), raw({ id: "no-name", name: 3 }), "text", raw({ id: "inf", distance: null }), raw({ id: "b", timeMs: 20 })],
      }),
    );
    expect(bundle.generatedAt).toBe("2026-12-01T10:00:00Z");
    expect(bundle.keyframes.map((k) => k.id)).toEqual(["a", "b"]);
    expect(bundle.keyframes[0]).toEqual({ ...raw({ id: "a", timeMs: 10 }) });
  });

  it.each<[Record<string, unknown>, string[]]>([
    [{ focusKeys: ["Case", "Cap"] }, ["Case", "Cap"]],
    [{ focusKeys: ["Cap", 12, null, {}] }, ["Cap", "12"]],
    [{ focusKeys: undefined, focusKey: "Cap" }, ["Cap"]],
    [{ focusKeys: ["Case"], focusKey: "Cap" }, ["Case"]],
    [{ focusKeys: undefined, focusKey: 4 }, []],
    [{ focusKeys: undefined }, []],
  ])("reads the focus list of %j as %j", (over, keys) => expect(frame(over).focusKeys).toEqual(keys));

  it.each<[unknown, number[]]>([
    [
      [1, 2, 3],
      [1, 2, 3],
    ],
    [
      [1, 2],
      [0, 0, 0],
    ],
    [
      [1, 2, "3"],
      [0, 0, 0],
    ],
    [
      [1, 2, Infinity],
      [0, 0, 0],
    ],
    ["1,2,3", [0, 0, 0]],
    [undefined, [0, 0, 0]],
  ])("reads the focus offset %j as %j", (offset, expected) => expect(frame({ focusOffset: offset }).focusOffset).toEqual(expected));
});

describe("the pose at a time", () => {
  it.each<[number, number, number, number]>([
    [0, 1000, 250, 0.25],
    [0, 1000, -5, 0],
    [0, 1000, 2000, 1],
    [500, 500, 500, 0],
    [500, 500, 700, 0],
  ])("between %d and %d ms, %d ms lies at f = %d", (a, b, t, f) => expect(blendFraction(a, b, t)).toBe(f));

  it.each<[number, number, number, number]>([
    [350, 10, 0.5, 0],
    [350, 10, 0.25, 355],
    [10, 350, 0.75, 355],
    // A half turn has no short way; the rule takes it backwards.
    [0, 180, 0.5, 270],
    [90, 300 + 720, 0.5, 15],
    [-30, 30, 0.5, 0],
  ])("azimuth %d → %d at %d is %d", (a, b, f, expected) => expect(blendAzimuth(a, b, f)).toBeCloseTo(expected, 9));

  const keys = sortedKeyframes([
    frame({ id: "late", timeMs: 1000, azimuthDeg: 10, polarDeg: 40, distance: 2, target: [1, 2, 3] }),
    frame({ id: "first", timeMs: 0, azimuthDeg: 350, polarDeg: 80, distance: 6, target: [0, 0, 0] }),
    frame({ id: "cut-a", timeMs: 2000, azimuthDeg: 100 }),
    frame({ id: "cut-b", timeMs: 2000, azimuthDeg: 200 }),
  ]);

  it("orders keyframes by time, those of one time in the file's order", () => expect(keys.map((k) => k.id)).toEqual(["first", "late", "cut-a", "cut-b"]));

  it.each<[number, string, string, number]>([
    [-100, "first", "first", 0],
    [0, "first", "late", 0],
    [500, "first", "late", 0.5],
    [1000, "late", "cut-a", 0],
    [2000, "cut-b", "cut-b", 0],
    [9000, "cut-b", "cut-b", 0],
  ])("at %d ms blends %s towards %s by %d", (t, from, to, f) => {
    const pose = poseAt(keys, t)!;
    expect([pose.from.id, pose.to.id, pose.f]).toEqual([from, to, f]);
  });

  it("blends target, polar angle and distance linearly and the azimuth through 0°", () => {
    const pose = poseAt(keys, 500)!;
    expect(pose.target).toEqual([0.5, 1, 1.5]);
    expect(pose.polarDeg).toBe(60);
    expect(pose.distance).toBe(4);
    expect(pose.azimuthDeg).toBeCloseTo(0, 9);
    expect(poseAt([], 0)).toBeNull();
  });

  it.each<[string, { target: [number, number, number]; azimuthDeg: number; polarDeg: number; distance: number }, number[]]>([
    ["in front", { target: [0, 0, 0], azimuthDeg: 0, polarDeg: 90, distance: 2 }, [0, 0, 2]],
    ["to the side, around the target", { target: [1, 1, 1], azimuthDeg: 90, polarDeg: 90, distance: 2 }, [3, 1, 1]],
    ["above, kept off the pole", { target: [0, 0, 0], azimuthDeg: 0, polarDeg: 0, distance: 1 }, [0, Math.cos(0.001), Math.sin(0.001)]],
    ["below, kept off the pole", { target: [0, 0, 0], azimuthDeg: 0, polarDeg: 270, distance: 1 }, [0, -Math.cos(0.001), Math.sin(0.001)]],
    ["at no distance, a little way out", { target: [0, 0, 0], azimuthDeg: 0, polarDeg: 90, distance: -3 }, [0, 0, 0.001]],
  ])("stands the camera %s", (_what, pose, expected) => {
    cameraPosition(pose).forEach((v, i) => expect(v).toBeCloseTo(expected[i], 9));
  });
});

describe("focus", () => {
  const a = frame({ focusKeys: ["Cap"], dimOpacity: 0.2, focusOffset: [0, 1, 0] });
  const b = frame({ focusKeys: [], dimOpacity: 0.6, focusOffset: [2, 0, 0] });
  it.each<[string, string[], number, number, number[]]>([
    ["the focused object", ["Cap", "uuid-cap", "7", "Case"], 0, 1, [0, 1, 0]],
    ["a child of the focused object", ["Legend", "uuid-l", "9", "Cap", "uuid-cap", "7"], 0, 1, [0, 1, 0]],
    ["an object out of focus", ["Case", "uuid-case", "3"], 0, 0.2, [0, 0, 0]],
    ["an object out of focus, halfway to an all-in keyframe", ["Case"], 0.5, 0.6, [1, 0, 0]],
    ["the focused object, halfway", ["Cap"], 0.5, 1, [1, 0.5, 0]],
  ])("%s", (_what, identities, f, opacity, offset) => {
    const look = focusLook({ from: a, to: b, f }, identities);
    expect(look.opacity).toBeCloseTo(opacity, 9);
    look.offset.forEach((v, i) => expect(v).toBeCloseTo(offset[i], 9));
  });
});

describe("the keycap's shape", () => {
  const s = keycapShape;
  const bottom = -s.height / 2;
  const top = s.height / 2;
  const tilt = Math.tan((8 * Math.PI) / 180);
  // One vertex at a time, with the box's bottom and top on either side so heights are relative.
  const reshaped = (x: number, y: number, z: number) => {
    const out = reshapeKeycap([0, bottom, 0, 0, top, 0.7, x, y, z]);
    return [out[6], out[7], out[8]];
  };
  it.each<[string, number[], number[]]>([
    ["a bottom corner stays", [0.9, bottom, 0.9], [0.9, bottom, 0.9]],
    ["a side point halfway up leans in by a quarter of the taper", [0.9, 0, 0.9], [0.9 * (1 - 0.28 / 4), -tilt * 0.9 * (1 - 0.07) * 0.25, 0.9 * (1 - 0.07)]],
    ["a top corner leans in fully and tilts", [0.9, top, 0.9], [0.9 * 0.72, top - tilt * 0.9 * 0.72, 0.9 * 0.72]],
    ["the top's centre is pressed in by the dish's depth", [0, top, 0], [0, top - 0.05, 0]],
    ["halfway to the dish's rim, half the depth", [0.275 / 0.72, top, 0], [0.275, top - 0.025, 0]],
    ["outside the dish's rim, no dish", [0.6 / 0.72, top, 0], [0.6, top, 0]],
    ["below 92 % of the height, no dish", [0, bottom + 0.9 * s.height, 0], [0, bottom + 0.9 * s.height, 0]],
  ])("%s", (_what, [x, y, z], expected) => {
    reshaped(x, y, z).forEach((v, i) => expect(v).toBeCloseTo(expected[i], 6));
  });

  it("leaves the input array as it was", () => {
    const input = new Float32Array([0.9, bottom, 0.9, 0.9, top, 0.9]);
    reshapeKeycap(input);
    expect([...input]).toEqual([...new Float32Array([0.9, bottom, 0.9, 0.9, top, 0.9])]);
  });
});

describe("small helpers", () => {
  it.each<[number, number, number, number]>([
    [0, 0.12, 0, 0],
    [0, 0.12, 1 / 18, 0.12 * (1 - Math.exp(-1))],
    [0.12, 0, 10, 0],
  ])("eases %d towards %d over %d s to %d", (from, to, dt, expected) => expect(damp(from, to, 18, dt)).toBeCloseTo(expected, 9));

  it.each<[string, number[] | null]>([
    ["data:application/octet-stream;base64,AAEC/w==", [0, 1, 2, 255]],
    ["data:application/gltf-buffer;base64,AA EC\n/w==", [0, 1, 2, 255]],
    ["data:,abc", null],
    ["data:application/octet-stream;base64,@@", null],
    ["box.bin", null],
    ["https://example.test/box.bin", null],
  ])("reads %s as %j", (uri, bytes) => {
    const out = dataUriBytes(uri);
    expect(out ? [...out] : null).toEqual(bytes);
  });
});
