// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSettingsStore, normalizers, type SettingsSource, type TypingSpeedSettings } from "../../src/lib/daemon/settings";
import { useSettingsSection, type SettingsSectionState } from "../../src/lib/daemon/use_settings";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});
const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
};

// A section source the test answers: reads fail while `down`, patches are recorded, and the
// follow hands values in.
interface Rig {
  down: boolean;
  stored: unknown;
  patches: unknown[];
  reads: number;
  push: (v: TypingSpeedSettings) => void;
  source: SettingsSource<TypingSpeedSettings>;
}

function source(): Rig {
  const s: Rig = {
    down: false,
    stored: { widget: true, menu_bar: false },
    patches: [] as unknown[],
    reads: 0,
    push: (_v: TypingSpeedSettings) => {},
    source: {
      read: async () => {
        s.reads++;
        if (s.down) throw new Error("down");
        return s.stored as TypingSpeedSettings;
      },
      patch: async (p: Partial<TypingSpeedSettings>) => void s.patches.push(p),
      follow: (listener: (v: TypingSpeedSettings) => void) => {
        s.push = listener;
        return () => {};
      },
    },
  };
  return s;
}

function mount(src: ReturnType<typeof source>) {
  const store = createSettingsStore(src.source, { fallback: normalizers.typing_speed(undefined), normalize: normalizers.typing_speed });
  const seen: SettingsSectionState<TypingSpeedSettings>[] = [];
  function Probe() {
    const state = useSettingsSection(store);
    seen.push(state);
    return <p>{`${state.status} ${JSON.stringify(state.value)}`}</p>;
  }
  act(() => root.render(<Probe />));
  return { store, seen, last: () => seen.at(-1)! };
}

describe("useSettingsSection", () => {
  it("loads once mounted, then follows the section", async () => {
    const src = source();
    const { last } = mount(src);
    expect(host.textContent).toBe(`loading {"widget":false,"menu_bar":true}`);
    await settle();
    expect(host.textContent).toBe(`ready {"widget":true,"menu_bar":false}`);
    act(() => src.push({ widget: false, menu_bar: false }));
    expect(host.textContent).toBe(`ready {"widget":false,"menu_bar":false}`);
    expect(src.reads).toBe(1);
    expect(last().status).toBe("ready");
  });

  it("shows the fallback as failed when the read fails, and retry reads again", async () => {
    const src = source();
    src.down = true;
    const { last } = mount(src);
    await settle();
    expect(host.textContent).toBe(`failed {"widget":false,"menu_bar":true}`);
    src.down = false;
    await act(async () => await last().retry());
    await settle();
    expect(host.textContent).toBe(`ready {"widget":true,"menu_bar":false}`);
    expect(src.reads).toBe(2);
  });

  it("applies an update at once and writes only the patched keys", async () => {
    const src = source();
    const { last } = mount(src);
    await settle();
    await act(async () => await last().update({ menu_bar: true }));
    expect(host.textContent).toBe(`ready {"widget":true,"menu_bar":true}`);
    expect(src.patches).toEqual([{ menu_bar: true }]);
  });
});
