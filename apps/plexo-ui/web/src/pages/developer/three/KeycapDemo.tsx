// A single keycap whose legend, press and active state follow the controls beside it.
import { useEffect, useRef, useState } from "react";
import { PerspectiveCamera } from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { useRovingGroup } from "../../../components/roving";
import { addKeycapLights, Keycap } from "./keycap";
import { useView, type View } from "./view";
import { ViewUnavailable } from "./ViewUnavailable";

export const quickLegends = ["`", "1", "2", "3"];

function keycapCamera(): PerspectiveCamera {
  const camera = new PerspectiveCamera(30, 16 / 10, 0.1, 100);
  camera.position.set(2.6, 2.4, 3.2);
  camera.lookAt(0, 0, 0);
  return camera;
}

// The keycap and its orbit controls in a view, for as long as the view lives.
function useKeycapScene(view: View | null): Keycap | null {
  const [cap, setCap] = useState<Keycap | null>(null);
  useEffect(() => {
    if (!view) return;
    addKeycapLights(view.scene);
    const keycap = new Keycap("`", () => view.invalidate());
    view.scene.add(keycap.group);
    const stop = view.onFrame((dt) => keycap.step(dt));
    const controls = new OrbitControls(view.camera, view.renderer.domElement);
    controls.enableZoom = false;
    controls.enablePan = false;
    controls.minPolarAngle = Math.PI / 6;
    controls.maxPolarAngle = Math.PI / 2.2;
    controls.addEventListener("change", () => view.invalidate());
    controls.update();
    setCap(keycap);
    return () => {
      controls.dispose();
      stop();
      setCap(null);
    };
  }, [view]);
  return cap;
}

export function KeycapDemo() {
  const host = useRef<HTMLDivElement>(null);
  const { view, unavailable } = useView(host, keycapCamera);
  const cap = useKeycapScene(view);
  const [legend, setLegend] = useState("`");
  const quick = useRovingGroup<HTMLSpanElement>("radio");
  const [pressed, setPressed] = useState(false);
  const [active, setActive] = useState(true);
  useEffect(() => cap?.setLegend(legend), [cap, legend]);
  useEffect(() => cap?.setPressed(pressed), [cap, pressed]);
  useEffect(() => {
    cap?.setActive(active);
    view?.invalidate();
  }, [cap, active, view]);
  return (
    <section className="developer-demo" data-testid="keycap-demo" aria-labelledby="keycap-demo-title">
      <p className="eyebrow">Spike · single keycap</p>
      <h2 id="keycap-demo-title">3D Keycap (controls demo)</h2>
      <p className="subtle">Beveled mesh + SDF text legend (Cousine, served locally) + edge outlines. Drag to orbit. State → render is reactive end-to-end.</p>
      <div ref={host} data-testid="keycap-view" style={{ aspectRatio: "16 / 10", width: "100%", position: "relative", cursor: "grab" }}>
        {unavailable && <ViewUnavailable />}
      </div>
      <div className="developer-demo-controls">
        <label>
          Legend <input type="text" value={legend} maxLength={4} onChange={(e) => setLegend(e.target.value.slice(0, 4))} />
        </label>
        <button type="button" aria-pressed={pressed} onClick={() => setPressed((p) => !p)}>
          {pressed ? "Release" : "Press"}
        </button>
        <button type="button" aria-pressed={active} onClick={() => setActive((a) => !a)}>
          {active ? "Active" : "Inactive"}
        </button>
        {/* Laid out as the row's own buttons: the group only gathers them for the keyboard. */}
        <span role="radiogroup" aria-label="Quick legends" style={{ display: "contents" }} {...quick}>
          {quickLegends.map((l) => (
            <button key={l} type="button" role="radio" aria-checked={legend === l} onClick={() => setLegend(l)}>
              {l}
            </button>
          ))}
        </span>
      </div>
    </section>
  );
}
