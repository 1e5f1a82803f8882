// Plays a workshop-exported camera and focus animation over a chosen glTF model.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { PerspectiveCamera, type Object3D } from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { addKeycapLights } from "./keycap";
import { FocusPlayer, loadModel } from "./animator";
import { durationMs, parseKeyframeBundle, poseAt, sortedKeyframes, type Keyframe } from "./keyframes";
import { disposeObject, useView, type View } from "./view";
import { ViewUnavailable } from "./ViewUnavailable";
import { ReasonButton } from "../../../components/Note";

function animatorCamera(): PerspectiveCamera {
  const camera = new PerspectiveCamera(38, 16 / 9, 0.01, 100000);
  camera.position.set(3.5, 2.5, 3.5);
  camera.lookAt(0, 0, 0);
  return camera;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface Loaded<T> {
  name: string;
  value: T;
}

// The model in the view: a replaced model leaves the scene and frees what it held.
function useModelInView(view: View | null, model: Object3D | null): FocusPlayer | null {
  const player = useMemo(() => (model ? new FocusPlayer(model) : null), [model]);
  useEffect(() => {
    if (!view || !model) return;
    view.scene.add(model);
    view.invalidate();
    return () => {
      view.scene.remove(model);
      disposeObject(model);
      view.invalidate();
    };
  }, [view, model]);
  return player;
}

function useOrbit(view: View | null, enabled: boolean): OrbitControls | null {
  const [controls, setControls] = useState<OrbitControls | null>(null);
  useEffect(() => {
    if (!view) return;
    const c = new OrbitControls(view.camera, view.renderer.domElement);
    c.addEventListener("change", () => view.invalidate());
    setControls(c);
    return () => {
      c.dispose();
      setControls(null);
    };
  }, [view]);
  useEffect(() => {
    if (controls) controls.enabled = enabled;
  }, [controls, enabled]);
  return controls;
}

// A button that opens a file chooser; the same file can be chosen again.
function FileChoice(props: { accept: string; testId: string; onFile: (file: File) => void; children: ReactNode }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button type="button" onClick={() => input.current?.click()}>
        {props.children}
      </button>
      <input
        ref={input}
        type="file"
        accept={props.accept}
        hidden
        data-testid={props.testId}
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (file) props.onFile(file);
        }}
      />
    </>
  );
}

export function KeyboardAnimator() {
  const host = useRef<HTMLDivElement>(null);
  const { view, unavailable } = useView(host, animatorCamera);
  const [model, setModel] = useState<Loaded<Object3D> | null>(null);
  const [keyframes, setKeyframes] = useState<Loaded<Keyframe[]> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loop, setLoop] = useState(false);
  const [interactive, setInteractive] = useState(true);
  // The number of the running play, 0 while none runs: Play during a play starts it over.
  const [playing, setPlaying] = useState(0);
  const player = useModelInView(view, model?.value ?? null);
  const controls = useOrbit(view, interactive);
  const sorted = keyframes?.value ?? null;
  const loopRef = useRef(loop);
  loopRef.current = loop;

  useEffect(() => {
    if (view) addKeycapLights(view.scene);
  }, [view]);

  // A model or keyframes loaded: the first keyframe's pose, or without keyframes every part back
  // in place. A play that ends leaves its last pose standing.
  useEffect(() => {
    if (!view || !player) return;
    const pose = sorted ? poseAt(sorted, sorted[0].timeMs) : null;
    if (pose) {
      player.pose(pose, view.camera, controls?.target);
      controls?.update();
    } else player.reset();
    view.invalidate();
  }, [view, player, sorted, controls]);

  useEffect(() => {
    if (!view || !player || !sorted || !playing) return;
    const first = sorted[0].timeMs;
    const end = first + durationMs(sorted);
    let started = performance.now();
    return view.onFrame(() => {
      let t = first + (performance.now() - started);
      const done = t >= end;
      if (done) t = end;
      const pose = poseAt(sorted, t);
      if (pose) player.pose(pose, view.camera, controls?.target);
      if (!done) return true;
      if (loopRef.current) {
        started = performance.now();
        return true;
      }
      queueMicrotask(() => setPlaying(0));
      return false;
    });
  }, [view, player, sorted, playing, controls]);

  const pickModel = useCallback(async (file: File) => {
    try {
      const loaded = await loadModel(await file.arrayBuffer());
      setPlaying(0);
      setModel({ name: file.name, value: loaded });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const pickKeyframes = useCallback(async (file: File) => {
    try {
      const bundle = parseKeyframeBundle(await file.text());
      setPlaying(0);
      setKeyframes({ name: file.name, value: sortedKeyframes(bundle.keyframes) });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const seconds = sorted ? ` (${(durationMs(sorted) / 1000).toFixed(2)}s)` : "";
  return (
    <section className="developer-demo" data-testid="keyboard-animator" aria-labelledby="keyboard-animator-title">
      <h2 id="keyboard-animator-title">Keyboard Animator (spike)</h2>
      <p className="subtle">Loads a glTF + a workshop-exported keyframe JSON and plays back the camera + focus + offset animation. Validates the workshop → Plexo pipeline end-to-end.</p>
      <div className="developer-demo-controls">
        <FileChoice accept=".glb,.gltf,model/gltf-binary,model/gltf+json" testId="animator-model-file" onFile={pickModel}>
          {model ? `Model · ${model.name}` : "Load .glb / .gltf…"}
        </FileChoice>
        <FileChoice accept=".json,application/json" testId="animator-keyframes-file" onFile={pickKeyframes}>
          {keyframes ? `Keyframes · ${keyframes.name} · ${keyframes.value.length} keyframes` : "Load keyframes JSON…"}
        </FileChoice>
        <ReasonButton reason={!model ? "Load a glTF first." : !sorted ? "Load a keyframe JSON first." : null} onClick={() => setPlaying((n) => n + 1)}>
          {`▶ Play${seconds}`}
        </ReasonButton>
        <label>
          <input type="checkbox" checked={loop} onChange={(e) => setLoop(e.target.checked)} /> Loop
        </label>
        <label title="Allow mouse drag to override camera between plays">
          <input type="checkbox" checked={interactive} onChange={(e) => setInteractive(e.target.checked)} /> Interactive
        </label>
      </div>
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
      {!model && (
        <p role="status" className="subtle">
          Load a glTF first. Use the workshop’s focus-set + offset machinery to author a keyframe JSON, then load both here to see the same animation play back outside the workshop.
        </p>
      )}
      <div ref={host} data-testid="animator-view" style={{ height: 480, width: "100%", position: "relative" }}>
        {unavailable && <ViewUnavailable />}
      </div>
    </section>
  );
}
