// One sculpted keycap: the reshaped rounded body, its outline, the legend on its tilted top and,
// when selected, a thin ring under it. Pressed or active it sinks, eased frame by frame.
import {
  AmbientLight,
  CanvasTexture,
  Color,
  DirectionalLight,
  DoubleSide,
  EdgesGeometry,
  Group,
  LineBasicMaterial,
  LineSegments,
  Mesh,
  MeshBasicMaterial,
  MeshStandardMaterial,
  PlaneGeometry,
  RingGeometry,
  SRGBColorSpace,
  type Scene,
} from "three";
import { RoundedBoxGeometry } from "three/examples/jsm/geometries/RoundedBoxGeometry.js";
import { damp, keycapShape, reshapeKeycap } from "./keyframes";

export const keycapColours = {
  active: { body: "#1d1f26", outline: "#e0312b", legend: "#ffffff" },
  inactive: { body: "#f4f3ef", outline: "#24262d", legend: "#24262d" },
} as const;

const sinkDepth = 0.12;
const sinkRate = 18;

// The bold monospaced face the front-end ships, loaded once for every legend.
const legendFamily = "Cousine Legend";
let legendFont: Promise<boolean> | null = null;
function loadLegendFont(): Promise<boolean> {
  if (!legendFont) {
    legendFont =
      typeof FontFace === "undefined" || typeof document === "undefined" || !document.fonts
        ? Promise.resolve(false)
        : new FontFace(legendFamily, "url(/fonts/Cousine-Bold.woff2)", { weight: "700" })
            .load()
            .then((face) => {
              document.fonts.add(face);
              return true;
            })
            .catch(() => false);
  }
  return legendFont;
}

export function addKeycapLights(scene: Scene): void {
  scene.add(new AmbientLight(0xffffff, 0.55));
  const key = new DirectionalLight(0xffffff, 0.45);
  key.position.set(3, 5, 4);
  const fill = new DirectionalLight(0xffffff, 0.2);
  fill.position.set(-4, 2, -3);
  scene.add(key, fill);
}

export class Keycap {
  readonly group = new Group();
  readonly body: Mesh<RoundedBoxGeometry, MeshStandardMaterial>;
  readonly outline: LineSegments<EdgesGeometry, LineBasicMaterial>;
  readonly legendPlane: Mesh<PlaneGeometry, MeshBasicMaterial>;
  readonly ring: Mesh<RingGeometry, MeshBasicMaterial>;
  private readonly cap = new Group();
  private readonly canvas: HTMLCanvasElement;
  private readonly texture: CanvasTexture;
  private legendText = "";
  private active = false;
  private pressed = false;
  private sink = 0;

  constructor(
    legend: string,
    private readonly changed: () => void = () => {},
  ) {
    const s = keycapShape;
    const geometry = new RoundedBoxGeometry(s.width, s.height, s.depth, 4, s.edgeRadius);
    const position = geometry.getAttribute("position");
    position.array.set(reshapeKeycap(position.array));
    position.needsUpdate = true;
    geometry.computeVertexNormals();
    geometry.computeBoundingBox();
    geometry.computeBoundingSphere();
    this.body = new Mesh(geometry, new MeshStandardMaterial({ roughness: 0.55, metalness: 0.05 }));
    this.outline = new LineSegments(new EdgesGeometry(geometry, 20), new LineBasicMaterial());

    this.canvas = document.createElement("canvas");
    this.canvas.width = this.canvas.height = 256;
    this.texture = new CanvasTexture(this.canvas);
    this.texture.colorSpace = SRGBColorSpace;
    this.legendPlane = new Mesh(new PlaneGeometry(0.62, 0.62), new MeshBasicMaterial({ map: this.texture, transparent: true, depthWrite: false }));
    // On the top, tilted with it, just above the dish's rim so the dish never hides it.
    this.legendPlane.rotation.x = -Math.PI / 2 + (s.tiltDeg * Math.PI) / 180;
    this.legendPlane.position.y = s.height / 2 + 0.004;

    this.ring = new Mesh(new RingGeometry(1.3, 1.36, 64), new MeshBasicMaterial({ color: "#e0312b", side: DoubleSide }));
    this.ring.rotation.x = -Math.PI / 2;
    this.ring.position.y = -s.height / 2 - 0.01;
    this.ring.visible = false;

    this.cap.add(this.body, this.outline, this.legendPlane);
    this.group.add(this.cap, this.ring);
    this.setLegend(legend);
    this.paint();
    void loadLegendFont().then((loaded) => {
      if (loaded) this.drawLegend();
    });
  }

  get legend(): string {
    return this.legendText;
  }
  get isActive(): boolean {
    return this.active;
  }
  get sunk(): number {
    return this.sink;
  }

  setLegend(text: string): void {
    if (text === this.legendText) return;
    this.legendText = text;
    this.drawLegend();
  }

  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    this.paint();
  }

  setPressed(pressed: boolean): void {
    this.pressed = pressed;
    this.changed();
  }

  setSelected(selected: boolean): void {
    this.ring.visible = selected;
    this.changed();
  }

  // Eases the sink; true while the cap is still moving.
  step(dtSeconds: number): boolean {
    const goal = this.pressed || this.active ? sinkDepth : 0;
    this.sink = Math.abs(this.sink - goal) < 1e-4 ? goal : damp(this.sink, goal, sinkRate, dtSeconds);
    this.cap.position.y = -this.sink;
    return this.sink !== goal;
  }

  private paint(): void {
    const colours = this.active ? keycapColours.active : keycapColours.inactive;
    this.body.material.color = new Color(colours.body);
    this.outline.material.color = new Color(colours.outline);
    this.drawLegend();
  }

  private drawLegend(): void {
    const g = this.canvas.getContext("2d");
    if (g) {
      const size = this.canvas.width;
      g.clearRect(0, 0, size, size);
      g.fillStyle = this.active ? keycapColours.active.legend : keycapColours.inactive.legend;
      g.textAlign = "center";
      g.textBaseline = "middle";
      const px = this.legendText.length > 2 ? 84 : 150;
      g.font = `700 ${px}px "${legendFamily}", monospace`;
      g.fillText(this.legendText, size / 2, size / 2 + px * 0.05);
    }
    this.texture.needsUpdate = true;
    this.changed();
  }
}
