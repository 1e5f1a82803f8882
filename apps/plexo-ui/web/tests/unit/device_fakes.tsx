// A frame the device page tests answer: method handlers by name, every call recorded, follows
// the test can push events into, and answers the test can hold back.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { FollowOptions, FrameDevice, FrameServices } from "../../src/frame/frame_services";
import { appStack, pageStack } from "./app_stack";

export interface Recorded {
  method: string;
  params: Record<string, unknown>;
}

export type Handler = (params: Record<string, unknown>) => unknown;

export class FakeFrame {
  readonly calls: Recorded[] = [];
  readonly shellCalls: Recorded[] = [];
  handlers: Record<string, Handler> = {};
  shellHandlers: Record<string, Handler> = {};
  private followers = new Map<string, Set<(value: unknown) => void>>();
  // The options of each method's latest follow, every unfollow in order, and the methods whose
  // unsubscribe the service does not confirm.
  readonly followOptions = new Map<string, FollowOptions>();
  readonly unfollowed: string[] = [];
  readonly unfollowFails = new Set<string>();
  services: FrameServices;

  constructor(init: Partial<FrameServices> = {}) {
    this.services = {
      status: { kind: "connected", daemonVersion: "0.1.0" },
      epoch: 1,
      devices: [],
      devicesLoaded: true,
      activeDeviceId: null,
      knownKorrin: true,
      appBuildId: "test",
      insideShell: false,
      call: async (method, params = {}) => {
        this.calls.push({ method, params });
        const handler = this.handlers[method];
        if (!handler) throw new Error(`no method ${method}`);
        return handler(params);
      },
      follow: (method, onValue, options = {}) => {
        let set = this.followers.get(method);
        if (!set) this.followers.set(method, (set = new Set()));
        set.add(onValue);
        this.followOptions.set(method, options);
        return () => {
          set.delete(onValue);
          this.unfollowed.push(method);
          if (this.unfollowFails.has(method)) options.onUnsubscribeError?.(new Error("unsubscribe not confirmed"));
        };
      },
      shell: async (command, args = {}) => {
        this.shellCalls.push({ method: command, params: args });
        const handler = this.shellHandlers[command];
        if (!handler) throw new Error(`Command ${command} not found`);
        return handler(args);
      },
      repair: async () => ({ ok: true, message: "", action: null }),
      restart: async () => ({ ok: true, message: "", action: null }),
      setActiveDevice: () => undefined,
      ...init,
    };
  }

  with(change: Partial<FrameServices>): this {
    this.services = { ...this.services, ...change };
    return this;
  }

  push(method: string, value: unknown): void {
    act(() => {
      for (const listener of Array.from(this.followers.get(method) ?? [])) listener(value);
    });
  }

  // The service confirms, or refuses, the latest subscription to a method.
  confirmFollow(method: string): void {
    act(() => this.followOptions.get(method)?.onSubscribed?.());
  }

  refuseFollow(method: string, error: unknown): void {
    act(() => this.followOptions.get(method)?.onError?.(error));
  }

  // Several events in one go, as a burst from the service arrives.
  pushAll(method: string, values: readonly unknown[]): void {
    act(() => {
      for (const value of values) for (const listener of Array.from(this.followers.get(method) ?? [])) listener(value);
    });
  }

  following(method: string): number {
    return this.followers.get(method)?.size ?? 0;
  }

  callsOf(method: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.method === method).map((c) => c.params);
  }
}

// An answer the test releases, or fails, when it chooses.
export function held<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function korrin(id = "korrin:K-1", extra: Partial<FrameDevice> = {}): FrameDevice {
  return { device_id: id, family: "korrin", display_name: "Korrin", transport: "usb", reachability: "connected", ...extra };
}

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  host: HTMLDivElement;
  root: Root;
  render(node: ReactNode): void;
  // Renders the node as a page sees it: inside the frame, the toasts and the router.
  renderInFrame(frame: FakeFrame, node: ReactNode): void;
  unmount(): void;
}

export function mountRoot(): Mounted {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  return {
    host,
    root,
    render: (node) => act(() => root.render(node)),
    renderInFrame: (frame, node) => act(() => root.render(appStack(node, pageStack(frame)))),
    unmount: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}

export const settle = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await act(async () => await Promise.resolve());
};

export function byTestId(host: ParentNode, id: string): HTMLElement {
  const found = host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  if (!found) throw new Error(`no element with test id ${id}`);
  return found;
}

export function buttonNamed(host: ParentNode, name: string | RegExp): HTMLButtonElement {
  const all = Array.from(host.querySelectorAll<HTMLButtonElement>("button"));
  const found = all.find((b) => (typeof name === "string" ? (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name : name.test(b.textContent ?? "")));
  if (!found) throw new Error(`no button ${String(name)} among ${all.map((b) => JSON.stringify(b.textContent)).join(", ")}`);
  return found;
}

// The texts a control's description points at, in order, as a screen reader reads them.
export function descriptionOf(control: Element): string {
  const ids = (control.getAttribute("aria-describedby") ?? "").split(/\s+/).filter((id) => id !== "");
  return ids
    .map((id) => control.ownerDocument.getElementById(id)?.textContent?.trim() ?? "")
    .filter((t) => t !== "")
    .join(" ");
}

// Where a control stands in the application's off pattern: null while it is on, else the reason
// its description gives. A natively disabled control, or one marked off that says no reason, is
// neither on nor properly off (Tab skips the one, the other cannot say why), so it fails outright.
export function offReason(control: Element): string | null {
  const name = control.getAttribute("aria-label") ?? control.textContent?.trim() ?? control.tagName;
  if (control.matches(":disabled")) throw new Error(`${JSON.stringify(name)} is natively disabled, out of the keyboard's reach`);
  if (control.getAttribute("aria-disabled") !== "true") return null;
  const reason = descriptionOf(control);
  if (reason === "") throw new Error(`${JSON.stringify(name)} is off but gives no reason`);
  return reason;
}

export const isOff = (control: Element): boolean => offReason(control) !== null;

export function click(element: Element): void {
  act(() => {
    element.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
}

// Waits until the condition holds, within a generous deadline.
export async function until(what: string, condition: () => boolean, deadlineMs = 10000): Promise<void> {
  const end = Date.now() + deadlineMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await act(async () => await new Promise((resolve) => setTimeout(resolve, 10)));
  }
}

// Types into a controlled input as a user would: the value changes and React hears the input.
export function typeInto(input: HTMLInputElement, text: string): void {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// Sets the hue of the colour field inside `host` through its HSV entry, in degrees.
export function setFieldHue(host: ParentNode, degrees: number): void {
  const field = host.querySelector<HTMLElement>('[data-testid="rich-color"]');
  if (!field) throw new Error("no colour field");
  const mode = buttonNamed(field, "hsv");
  if (mode.getAttribute("aria-checked") !== "true") click(mode);
  typeInto(field.querySelector<HTMLInputElement>('input[aria-label="H°"]')!, String(degrees));
}
