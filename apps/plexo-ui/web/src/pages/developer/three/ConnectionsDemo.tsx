// The keyboard's four host transports as a row of keycaps with a card each; a keycap or its card
// selects the slot for editing.
import { useEffect, useRef, useState } from "react";
import { PerspectiveCamera, Raycaster, Vector2 } from "three";
import { addKeycapLights, Keycap } from "./keycap";
import { useView, type View } from "./view";
import { ViewUnavailable } from "./ViewUnavailable";

export interface DemoSlot {
  slot: string;
  legend: string;
  host: string;
  system: string;
  status: string;
  detail: string;
}

export const demoSlots: DemoSlot[] = [
  { slot: "USB", legend: "`", host: "MacBook Pro 16″", system: "macOS", status: "Active", detail: "just now" },
  { slot: "BLE 1", legend: "1", host: "Studio iMac", system: "macOS", status: "Connected", detail: "3m ago" },
  { slot: "BLE 2", legend: "2", host: "Windows Desktop", system: "Windows", status: "Paired · idle", detail: "4d ago" },
  { slot: "BLE 3", legend: "3", host: "Not paired", system: "none", status: "Empty slot", detail: "Empty slot" },
];

const slotX = [-3, -1, 1, 3];

function rowCamera(): PerspectiveCamera {
  const camera = new PerspectiveCamera(35, 21 / 9, 0.1, 100);
  camera.position.set(0, 3, 6);
  camera.lookAt(0, 0, 0);
  return camera;
}

// The slot whose keycap lies under a point of the canvas (in pixels from its top left), if any.
export function slotAt(view: View, caps: readonly Keycap[], x: number, y: number): number | null {
  const canvas = view.renderer.domElement;
  const rect = canvas.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0) return null;
  const ray = new Raycaster();
  ray.setFromCamera(new Vector2((x / rect.width) * 2 - 1, 1 - (y / rect.height) * 2), view.camera);
  const hit = ray.intersectObjects(
    caps.map((c) => c.body),
    false,
  )[0];
  const index = hit ? caps.findIndex((c) => c.body === hit.object) : -1;
  return index >= 0 ? index : null;
}

function useRowScene(view: View | null, select: (index: number) => void): Keycap[] {
  const [caps, setCaps] = useState<Keycap[]>([]);
  const selectRef = useRef(select);
  selectRef.current = select;
  useEffect(() => {
    if (!view) return;
    addKeycapLights(view.scene);
    const row = demoSlots.map((s, i) => {
      const cap = new Keycap(s.legend, () => view.invalidate());
      cap.group.position.x = slotX[i];
      cap.setActive(s.status === "Active");
      view.scene.add(cap.group);
      return cap;
    });
    const stop = view.onFrame((dt) => row.reduce((moving, cap) => cap.step(dt) || moving, false));
    const canvas = view.renderer.domElement;
    const onClick = (e: MouseEvent) => {
      const index = slotAt(view, row, e.offsetX, e.offsetY);
      if (index !== null) selectRef.current(index);
    };
    canvas.addEventListener("click", onClick);
    setCaps(row);
    return () => {
      canvas.removeEventListener("click", onClick);
      stop();
      setCaps([]);
    };
  }, [view]);
  return caps;
}

export function ConnectionsDemo() {
  const host = useRef<HTMLDivElement>(null);
  const { view, unavailable } = useView(host, rowCamera);
  const [selected, setSelected] = useState(1);
  const caps = useRowScene(view, setSelected);
  useEffect(() => caps.forEach((cap, i) => cap.setSelected(i === selected)), [caps, selected]);
  return (
    <section className="developer-demo" data-testid="connections-demo" aria-labelledby="connections-demo-title">
      <p className="eyebrow">Korrin · Connections (spike)</p>
      <h2 id="connections-demo-title">Four host transports</h2>
      <p className="subtle">Switch on the keyboard with Function + the matching key. Click a keycap in the 3D view to select it for edit.</p>
      <div ref={host} data-testid="connections-view" style={{ aspectRatio: "21 / 9", width: "100%", position: "relative", cursor: "pointer" }}>
        {unavailable && <ViewUnavailable />}
      </div>
      <ul className="developer-slot-cards" aria-label="Host slots">
        {demoSlots.map((s, i) => (
          <li key={s.slot}>
            <button type="button" aria-pressed={i === selected} data-testid={`slot-card-${i}`} onClick={() => setSelected(i)}>
              <strong>{i === selected ? `${s.slot} · editing` : s.slot}</strong>
              <span>{s.host}</span>
              <span>{s.system}</span>
              <span className="chip" data-status={s.status} style={s.status === "Active" ? { color: "#e0312b" } : s.status === "Empty slot" ? { borderStyle: "dashed" } : undefined}>
                {s.status}
              </span>
              <span>{s.detail}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
