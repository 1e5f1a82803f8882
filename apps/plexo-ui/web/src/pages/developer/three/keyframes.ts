// The arithmetic of the developer console's 3D views, kept free of the rendering library so it can
// be checked on its own: reading a workshop keyframe bundle, the camera pose and focus blend at a
// moment of the animation, the camera's spherical placement, and the keycap's reshaped vertices.

export type Vec3 = [number, number, number];

export interface Keyframe {
  id: string;
  name: string;
  target: Vec3;
  azimuthDeg: number;
  polarDeg: number;
  distance: number;
  timeMs: number;
  dimOpacity: number;
  focusKeys: string[];
  focusOffset: Vec3;
}

export interface KeyframeBundle {
  version: 1;
  generatedAt?: string;
  keyframes: Keyframe[];
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isVec3 = (v: unknown): v is Vec3 => Array.isArray(v) && v.length === 3 && v.every(isNumber);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// Object names and three's identifiers (numbers) both name an object; both compare as text.
function focusKeysOf(raw: Record<string, unknown>): string[] {
  if (Array.isArray(raw.focusKeys)) return raw.focusKeys.filter((k) => typeof k === "string" || isNumber(k)).map(String);
  if (typeof raw.focusKey === "string") return [raw.focusKey];
  return [];
}

// A keyframe with every field it needs, or null when one is missing or of the wrong kind.
export function readKeyframe(raw: unknown): Keyframe | null {
  if (!isRecord(raw)) return null;
  const { id, name, target, azimuthDeg, polarDeg, distance, timeMs, dimOpacity } = raw;
  if (typeof id !== "string" || typeof name !== "string" || !isVec3(target)) return null;
  if (![azimuthDeg, polarDeg, distance, timeMs, dimOpacity].every(isNumber)) return null;
  return {
    id,
    name,
    target: [...target],
    azimuthDeg: azimuthDeg as number,
    polarDeg: polarDeg as number,
    distance: distance as number,
    timeMs: timeMs as number,
    dimOpacity: dimOpacity as number,
    focusKeys: focusKeysOf(raw),
    focusOffset: isVec3(raw.focusOffset) ? [...raw.focusOffset] : [0, 0, 0],
  };
}

// Throws with the text the player shows; invalid keyframes are left out.
export function readKeyframeBundle(value: unknown): KeyframeBundle {
  if (!isRecord(value)) throw new Error("Keyframe bundle is not an object");
  if (value.version !== 1) throw new Error(`Unsupported keyframe bundle version: ${String(value.version)} (expected 1)`);
  if (!Array.isArray(value.keyframes)) throw new Error("Keyframe bundle has no keyframes array");
  const keyframes = value.keyframes.map(readKeyframe).filter((k): k is Keyframe => k !== null);
  if (keyframes.length === 0) throw new Error("Keyframe bundle has no valid keyframes");
  const bundle: KeyframeBundle = { version: 1, keyframes };
  if (typeof value.generatedAt === "string") bundle.generatedAt = value.generatedAt;
  return bundle;
}

// The file's text; a JSON syntax error comes out as the parser's own error.
export function parseKeyframeBundle(text: string): KeyframeBundle {
  return readKeyframeBundle(JSON.parse(text));
}

// Ordered by time; keyframes of the same time keep the file's order.
export function sortedKeyframes(keyframes: readonly Keyframe[]): Keyframe[] {
  return keyframes
    .map((k, i) => [k, i] as const)
    .sort((a, b) => a[0].timeMs - b[0].timeMs || a[1] - b[1])
    .map(([k]) => k);
}

export function durationMs(sorted: readonly Keyframe[]): number {
  return sorted.length === 0 ? 0 : sorted[sorted.length - 1].timeMs - sorted[0].timeMs;
}

// How far t lies from a to b, 0 when the two share a time.
export function blendFraction(aMs: number, bMs: number, tMs: number): number {
  const span = bMs - aMs;
  if (!(span > 0)) return 0;
  return Math.min(1, Math.max(0, (tMs - aMs) / span));
}

const lerp = (a: number, b: number, f: number) => a + (b - a) * f;
const lerp3 = (a: Vec3, b: Vec3, f: number): Vec3 => [lerp(a[0], b[0], f), lerp(a[1], b[1], f), lerp(a[2], b[2], f)];

// The short way round, in [0, 360).
export function blendAzimuth(aDeg: number, bDeg: number, f: number): number {
  const turn = ((((bDeg - aDeg + 540) % 360) + 360) % 360) - 180;
  return (((aDeg + turn * f) % 360) + 360) % 360;
}

export interface Pose {
  from: Keyframe;
  to: Keyframe;
  f: number;
  target: Vec3;
  azimuthDeg: number;
  polarDeg: number;
  distance: number;
}

// The pose at time t over time-sorted keyframes: a keyframe alone outside their span, else the
// last keyframe at or before t blended towards the next one.
export function poseAt(sorted: readonly Keyframe[], tMs: number): Pose | null {
  if (sorted.length === 0) return null;
  let i = 0;
  while (i + 1 < sorted.length && sorted[i + 1].timeMs <= tMs) i++;
  const from = sorted[i];
  const to = i + 1 < sorted.length && tMs >= sorted[0].timeMs ? sorted[i + 1] : from;
  const f = to === from ? 0 : blendFraction(from.timeMs, to.timeMs, tMs);
  return {
    from,
    to,
    f,
    target: lerp3(from.target, to.target, f),
    azimuthDeg: blendAzimuth(from.azimuthDeg, to.azimuthDeg, f),
    polarDeg: lerp(from.polarDeg, to.polarDeg, f),
    distance: lerp(from.distance, to.distance, f),
  };
}

// Where the camera stands for a pose: on the sphere around the target (azimuth about the up axis
// from +z towards +x, polar angle from +y), never at its centre nor on its poles.
export function cameraPosition(pose: Pick<Pose, "target" | "azimuthDeg" | "polarDeg" | "distance">): Vec3 {
  const radius = Math.max(0.001, pose.distance);
  const polar = Math.min(Math.PI - 0.001, Math.max(0.001, (pose.polarDeg * Math.PI) / 180));
  const azimuth = (pose.azimuthDeg * Math.PI) / 180;
  const ring = radius * Math.sin(polar);
  return [pose.target[0] + ring * Math.sin(azimuth), pose.target[1] + radius * Math.cos(polar), pose.target[2] + ring * Math.cos(azimuth)];
}

// Whether an object, known by its own and its ancestors' names and identifiers, is in a
// keyframe's focus: an empty focus list takes in everything.
export function inFocus(keyframe: Keyframe, identities: readonly string[]): boolean {
  return keyframe.focusKeys.length === 0 || keyframe.focusKeys.some((k) => identities.includes(k));
}

export interface FocusLook {
  opacity: number;
  offset: Vec3;
}

export function focusLook(pose: Pick<Pose, "from" | "to" | "f">, identities: readonly string[]): FocusLook {
  const look = (k: Keyframe): FocusLook => (inFocus(k, identities) ? { opacity: 1, offset: k.focusOffset } : { opacity: k.dimOpacity, offset: [0, 0, 0] });
  const a = look(pose.from);
  const b = look(pose.to);
  return { opacity: lerp(a.opacity, b.opacity, pose.f), offset: lerp3(a.offset, b.offset, pose.f) };
}

// Eases a value towards its goal with the given damping rate (per second), frame-rate independent.
export function damp(current: number, goal: number, ratePerSecond: number, dtSeconds: number): number {
  return goal + (current - goal) * Math.exp(-ratePerSecond * dtSeconds);
}

export const keycapShape = {
  width: 1.8,
  height: 1.05,
  depth: 1.8,
  edgeRadius: 0.05,
  taper: 0.28,
  tiltDeg: 8,
  dishFrom: 0.92,
  dishDepth: 0.05,
  dishRadius: 0.55,
} as const;

// A keycap from a box's vertex positions (x, y, z triples): the sides lean in towards the top, the
// top tilts towards the typist (+z lower) and a shallow dish is pressed into its middle. Heights
// are taken relative to the box's own bottom and top.
export function reshapeKeycap(positions: ArrayLike<number>, shape = keycapShape): Float32Array {
  const out = Float32Array.from(positions);
  let bottom = Infinity;
  let top = -Infinity;
  for (let i = 1; i < out.length; i += 3) {
    bottom = Math.min(bottom, out[i]);
    top = Math.max(top, out[i]);
  }
  const span = top - bottom;
  if (!(span > 0)) return out;
  const tilt = Math.tan((shape.tiltDeg * Math.PI) / 180);
  for (let i = 0; i + 2 < out.length; i += 3) {
    const h = (out[i + 1] - bottom) / span;
    const h2 = h * h;
    const shrink = 1 - shape.taper * h2;
    const x = out[i] * shrink;
    const z = out[i + 2] * shrink;
    let y = out[i + 1] - tilt * z * h2;
    if (h > shape.dishFrom) {
      const r = Math.hypot(x, z);
      if (r < shape.dishRadius) y -= shape.dishDepth * 0.5 * (1 + Math.cos((Math.PI * r) / shape.dishRadius));
    }
    out[i] = x;
    out[i + 1] = y;
    out[i + 2] = z;
  }
  return out;
}

// The bytes of a base64 data: address (the form model files embed their buffers in), or null for
// any other address.
export function dataUriBytes(uri: string): Uint8Array | null {
  const match = /^data:[^,]*;base64,(.*)$/is.exec(uri);
  if (!match) return null;
  try {
    const text = atob(match[1].replace(/\s+/g, ""));
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}
