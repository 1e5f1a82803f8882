// The keyboard animator's work on the scene: reading a chosen model file, and putting the camera
// and the model's parts where a pose says.
import { Line, Mesh, TextureLoader, Vector3, type Material, type Object3D, type PerspectiveCamera } from "three";
import { GLTFLoader, type GLTFParser } from "three/examples/jsm/loaders/GLTFLoader.js";
import { cameraPosition, dataUriBytes, focusLook, type Pose } from "./keyframes";

// A chosen file has no folder around it, and the web view's policy lets a page fetch neither
// data: nor blob: addresses: buffers embedded as data: addresses are decoded here, any other
// address is refused, and images load through image elements, which the policy allows.
function localResources(parser: GLTFParser) {
  const withLoaders = parser as unknown as { fileLoader: unknown; textureLoader: unknown; options: { manager: never } };
  withLoaders.textureLoader = new TextureLoader(withLoaders.options.manager);
  withLoaders.fileLoader = {
    load(url: string, onLoad: (data: ArrayBuffer) => void, _progress: unknown, onError: (e: unknown) => void) {
      const bytes = dataUriBytes(url);
      if (bytes) onLoad(bytes.buffer as ArrayBuffer);
      else onError(new Error(`the model refers to an outside file: ${url}`));
    },
  };
  return { name: "plexo_local_resources" };
}

export async function loadModel(bytes: ArrayBuffer): Promise<Object3D> {
  const loader = new GLTFLoader().register(localResources);
  const gltf = await loader.parseAsync(bytes, "");
  // Each part gets materials of its own, so dimming one never dims another that shared them.
  gltf.scene.traverse((o) => {
    const part = o as Partial<Mesh>;
    if (!(o instanceof Mesh || o instanceof Line) || !part.material) return;
    part.material = Array.isArray(part.material) ? part.material.map((m: Material) => m.clone()) : part.material.clone();
  });
  return gltf.scene;
}

// The names and identifiers an object is known by, its own first, then its ancestors'.
export function identitiesOf(object: Object3D): string[] {
  const out: string[] = [];
  for (let o: Object3D | null = object; o; o = o.parent) {
    if (o.name) out.push(o.name);
    out.push(o.uuid, String(o.id));
  }
  return out;
}

function materialsOf(o: Object3D): Material[] {
  const m = (o as Partial<Mesh>).material;
  return Array.isArray(m) ? m : m ? [m] : [];
}

// Keeps each part's base position, taken the first time the player touches the part.
export class FocusPlayer {
  private readonly bases = new Map<Object3D, Vector3>();

  constructor(readonly model: Object3D) {}

  private parts(): Object3D[] {
    const out: Object3D[] = [];
    this.model.traverse((o) => {
      if (o instanceof Mesh || o instanceof Line) out.push(o);
    });
    return out;
  }

  private base(o: Object3D): Vector3 {
    let base = this.bases.get(o);
    if (!base) this.bases.set(o, (base = o.position.clone()));
    return base;
  }

  private look(o: Object3D, opacity: number, offset: readonly number[]): void {
    o.position.copy(this.base(o)).add(new Vector3(offset[0], offset[1], offset[2]));
    for (const material of materialsOf(o)) {
      material.opacity = opacity;
      // Switching blending rebuilds the material's program; only a change of mode asks for it.
      if (material.transparent !== opacity < 1) material.needsUpdate = true;
      material.transparent = opacity < 1;
      material.depthWrite = opacity >= 1;
    }
  }

  pose(pose: Pose, camera: PerspectiveCamera, target?: Vector3): void {
    const [x, y, z] = cameraPosition(pose);
    camera.position.set(x, y, z);
    camera.lookAt(pose.target[0], pose.target[1], pose.target[2]);
    target?.set(pose.target[0], pose.target[1], pose.target[2]);
    for (const part of this.parts()) {
      const look = focusLook(pose, identitiesOf(part));
      this.look(part, look.opacity, look.offset);
    }
  }

  // Every part back where it was and fully opaque.
  reset(): void {
    for (const part of this.parts()) this.look(part, 1, [0, 0, 0]);
  }
}
