// One 3D view of the console: a canvas in a host element, a renderer, a scene and a camera,
// drawn on demand (a change asks for one frame; a frame callback that is still easing asks for the
// next). The renderer comes from a factory in context, so the views run without WebGL too.
import { createContext, useContext, useEffect, useState, type RefObject } from "react";
import { BufferGeometry, Material, Mesh, PerspectiveCamera, Scene, Texture, WebGLRenderer, type Camera, type Object3D } from "three";

export interface ViewRenderer {
  readonly domElement: HTMLCanvasElement;
  setPixelRatio(ratio: number): void;
  setSize(width: number, height: number, updateStyle?: boolean): void;
  render(scene: Object3D, camera: Camera): void;
  dispose(): void;
}

// Null when the canvas cannot give a 3D context.
export type RendererFactory = (canvas: HTMLCanvasElement) => ViewRenderer | null;

export const webglRenderer: RendererFactory = (canvas) => {
  try {
    // Transparent over the page; the drawing buffer is kept so a drawn frame can be read back.
    return new WebGLRenderer({ canvas, antialias: true, alpha: true, preserveDrawingBuffer: true });
  } catch {
    return null;
  }
};

export const RendererContext = createContext<RendererFactory>(webglRenderer);

type FrameStep = (dtSeconds: number) => boolean;

export class View {
  readonly scene = new Scene();
  private readonly steps = new Set<FrameStep>();
  private pending = 0;
  private lastFrame = 0;
  private disposed = false;

  constructor(
    readonly renderer: ViewRenderer,
    readonly camera: PerspectiveCamera,
  ) {}

  invalidate(): void {
    if (this.pending || this.disposed) return;
    this.pending = requestAnimationFrame((now) => this.frame(now));
  }

  // A step runs on every frame and says whether it needs another one.
  onFrame(step: FrameStep): () => void {
    this.steps.add(step);
    this.invalidate();
    return () => this.steps.delete(step);
  }

  resize(width: number, height: number): void {
    if (width <= 0 || height <= 0) return;
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.renderer.setSize(width, height, false);
    this.invalidate();
  }

  private frame(now: number): void {
    this.pending = 0;
    const dt = this.lastFrame ? Math.min(0.1, (now - this.lastFrame) / 1000) : 1 / 60;
    let more = false;
    for (const step of [...this.steps]) more = step(dt) || more;
    this.renderer.render(this.scene, this.camera);
    this.lastFrame = more ? now : 0;
    if (more) this.invalidate();
  }

  dispose(): void {
    this.disposed = true;
    if (this.pending) cancelAnimationFrame(this.pending);
    this.steps.clear();
    disposeObject(this.scene);
    this.renderer.dispose();
  }
}

// Frees what an object and its descendants hold on the graphics card.
export function disposeObject(root: Object3D): void {
  const materials = new Set<Material>();
  root.traverse((o) => {
    const mesh = o as Partial<Mesh>;
    if (mesh.geometry instanceof BufferGeometry) mesh.geometry.dispose();
    const m = mesh.material;
    for (const material of Array.isArray(m) ? m : m ? [m] : []) materials.add(material);
  });
  for (const material of materials) {
    for (const value of Object.values(material)) if (value instanceof Texture) value.dispose();
    material.dispose();
  }
}

const fallbackSize = { width: 640, height: 400 };

// Makes the view inside the host element once it is mounted and keeps its size with the host's;
// `unavailable` is true when no renderer could be made.
export function useView(host: RefObject<HTMLElement | null>, makeCamera: () => PerspectiveCamera): { view: View | null; unavailable: boolean } {
  const factory = useContext(RendererContext);
  const [state, setState] = useState<{ view: View | null; unavailable: boolean }>({ view: null, unavailable: false });
  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const canvas = document.createElement("canvas");
    canvas.style.display = "block";
    canvas.style.width = "100%";
    canvas.style.height = "100%";
    const renderer = factory(canvas);
    if (!renderer) {
      setState({ view: null, unavailable: true });
      return;
    }
    element.appendChild(renderer.domElement);
    renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    const view = new View(renderer, makeCamera());
    const fit = () => view.resize(element.clientWidth || fallbackSize.width, element.clientHeight || fallbackSize.height);
    fit();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    observer?.observe(element);
    setState({ view, unavailable: false });
    return () => {
      observer?.disconnect();
      view.dispose();
      renderer.domElement.remove();
      setState({ view: null, unavailable: false });
    };
    // The camera is made once per view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [factory, host]);
  return state;
}
