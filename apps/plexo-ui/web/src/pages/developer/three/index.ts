// The developer console's 3D views; the console loads this module lazily, so the rendering
// library reaches only that route.
export { KeycapDemo } from "./KeycapDemo";
export { ConnectionsDemo } from "./ConnectionsDemo";
export { KeyboardAnimator } from "./KeyboardAnimator";
