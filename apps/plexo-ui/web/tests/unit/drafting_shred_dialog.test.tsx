// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ShredConfirmDialog } from "../../src/pages/drafting/ShredConfirmDialog";
import { buttonNamed, click, isOff, mountRoot, offReason, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

const type = (value: string) => {
  const el = ui.host.querySelector<HTMLInputElement>('input[aria-label="Confirmation word"]')!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
};
const targets = [
  { slug: "a", title: "Alpha", sync_state: "unsynced" as const, last_synced_at: "" },
  { slug: "b", title: "", sync_state: "synced" as const, last_synced_at: "2026-01-01T00:00:00Z" },
];

describe("shred confirmation dialog", () => {
  it("turns the confirm button on once 'shred' is typed, in any case", () => {
    const onConfirm = vi.fn();
    ui.render(<ShredConfirmDialog targets={targets} running={false} onConfirm={onConfirm} onClose={() => {}} />);
    expect(ui.host.textContent).toContain("Shred 2 drafts?");
    expect(ui.host.querySelector('[data-testid="shred-never-synced"]')?.textContent).toBe("1 of these drafts has never synced — there is no cloud copy.");
    expect(ui.host.textContent).toContain("Type SHRED in the box above to confirm.");
    const confirm = buttonNamed(ui.host, "Shred 2 drafts");
    expect(offReason(confirm)).toBe("Type SHRED first.");
    type("shre");
    expect(offReason(confirm)).toBe("Type SHRED first.");
    type(" Shred");
    expect(ui.host.querySelector("input")!.value).toBe(" Shre");
    expect(offReason(confirm)).toBe("Type SHRED first.");
    click(confirm);
    expect(onConfirm).not.toHaveBeenCalled();
    type("ShReD");
    expect(isOff(confirm)).toBe(false);
    click(confirm);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(ui.host.querySelector("input")!.maxLength).toBe(5);
  });

  it("refuses to close while shredding", () => {
    const onClose = vi.fn();
    ui.render(<ShredConfirmDialog targets={targets.slice(0, 1)} running onConfirm={() => {}} onClose={onClose} />);
    const input = ui.host.querySelector<HTMLInputElement>('input[aria-label="Confirmation word"]')!;
    expect([buttonNamed(ui.host, "Shredding…"), buttonNamed(ui.host, "Cancel"), input].map(offReason)).toEqual(Array(3).fill("Wait for the request to finish."));
    click(buttonNamed(ui.host, "Cancel"));
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(onClose).not.toHaveBeenCalled();
    ui.render(<ShredConfirmDialog targets={targets.slice(0, 1)} running={false} onConfirm={() => {}} onClose={onClose} />);
    expect(ui.host.textContent).toContain("“Alpha” will be destroyed on the device");
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
