// @vitest-environment jsdom
// The shared focus behaviour of dialogs and composite controls: a modal takes the focus, keeps
// Tab inside, makes the page around it inert, closes on Escape and gives the focus back; nested
// dialogs hand Escape to the innermost; a tab list or radio group has one Tab stop and the arrow
// keys move (and choose) within it; a menu moves with the arrows without choosing.
import { act, useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InlineDialog, ModalBox } from "../../src/components/modal";
import { useRovingFocus, type RovingKind } from "../../src/components/roving";
import { buttonNamed, click, mountRoot, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
  });
// The focus goes back once the closing event is over.
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const focused = () => (document.activeElement as HTMLElement | null)?.textContent?.trim() ?? null;

function Page({ onClose, inline = false, popover = false }: { onClose?: () => void; inline?: boolean; popover?: boolean }) {
  const [open, setOpen] = useState(false);
  const [inner, setInner] = useState(false);
  const close = () => (onClose?.(), setOpen(false));
  const Box = inline ? InlineDialog : ModalBox;
  const Inner = popover ? InlineDialog : ModalBox;
  return (
    <>
      <main>
        <button type="button" onClick={() => setOpen(true)}>
          Open
        </button>
        <button type="button">Elsewhere</button>
      </main>
      {open && (
        <Box label="Question" onClose={close}>
          <button type="button" onClick={() => setInner(true)}>
            First
          </button>
          <button type="button" disabled>
            Off
          </button>
          <button type="button" onClick={close}>
            Last
          </button>
          {inner && (
            <Inner label="Inner" onClose={() => setInner(false)}>
              <button type="button">Inner only</button>
            </Inner>
          )}
        </Box>
      )}
    </>
  );
}

describe("a modal dialog", () => {
  it("takes the focus, keeps Tab inside, leaves the page inert and gives everything back on Escape", async () => {
    const onClose = vi.fn();
    ui.render(<Page onClose={onClose} />);
    const opener = buttonNamed(ui.host, "Open");
    opener.focus();
    click(opener);
    expect(focused()).toBe("First");
    expect(ui.host.querySelector("main")!.hasAttribute("inert")).toBe(true);
    expect(ui.host.querySelector('[role="dialog"]')!.closest("[inert]")).toBeNull();
    // Round the enabled controls, both ways.
    press("Tab");
    expect(focused()).toBe("Last");
    press("Tab");
    expect(focused()).toBe("First");
    press("Tab", { shiftKey: true });
    expect(focused()).toBe("Last");
    // Focus lost to the body (a click on the backdrop) still comes back inside on Tab.
    act(() => (document.activeElement as HTMLElement).blur());
    press("Tab");
    expect(focused()).toBe("First");
    press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(ui.host.querySelector('[role="dialog"]')).toBeNull();
    expect(ui.host.querySelector("[inert]")).toBeNull();
    await settle();
    expect(document.activeElement).toBe(opener);
  });

  it("gives Escape to the innermost of two, and the focus back step by step", async () => {
    ui.render(<Page />);
    buttonNamed(ui.host, "Open").focus();
    click(buttonNamed(ui.host, "Open"));
    const first = buttonNamed(ui.host, "First");
    click(first);
    expect(focused()).toBe("Inner only");
    expect(first.closest("[inert]")).not.toBeNull();
    press("Tab");
    expect(focused()).toBe("Inner only");
    press("Escape");
    expect(ui.host.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    await settle();
    expect(document.activeElement).toBe(first);
    expect(first.closest("[inert]")).toBeNull();
    expect(ui.host.querySelector("main")!.hasAttribute("inert")).toBe(true);
    press("Escape");
    expect(ui.host.querySelectorAll('[role="dialog"]')).toHaveLength(0);
    await settle();
    expect(focused()).toBe("Open");
  });

  it("with a popover open inside it and the focus elsewhere in it: Tab stays in the modal, Escape closes the popover, then the modal", async () => {
    const onClose = vi.fn();
    ui.render(<Page popover onClose={onClose} />);
    buttonNamed(ui.host, "Open").focus();
    click(buttonNamed(ui.host, "Open"));
    click(buttonNamed(ui.host, "First"));
    expect(focused()).toBe("Inner only");
    // The popover leaves the modal usable: no second trap, nothing of the modal inert.
    expect(buttonNamed(ui.host, "First").closest("[inert]")).toBeNull();
    // Round the modal's controls, the popover's among them, both ways.
    buttonNamed(ui.host, "Last").focus();
    press("Tab");
    expect(focused()).toBe("Inner only");
    press("Tab");
    expect(focused()).toBe("First");
    press("Tab", { shiftKey: true });
    expect(focused()).toBe("Inner only");
    buttonNamed(ui.host, "Last").focus();
    press("Escape");
    expect(ui.host.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    expect(onClose).not.toHaveBeenCalled();
    press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(ui.host.querySelectorAll('[role="dialog"]')).toHaveLength(0);
    await settle();
    expect(focused()).toBe("Open");
  });

  it("beside the page: Escape from inside closes it, nothing else is trapped or inert", async () => {
    const onClose = vi.fn();
    ui.render(<Page inline onClose={onClose} />);
    buttonNamed(ui.host, "Open").focus();
    click(buttonNamed(ui.host, "Open"));
    expect(focused()).toBe("First");
    expect(ui.host.querySelector("[inert]")).toBeNull();
    // Escape pressed elsewhere on the page is not the dialog's.
    buttonNamed(ui.host, "Elsewhere").focus();
    press("Escape");
    expect(onClose).not.toHaveBeenCalled();
    buttonNamed(ui.host, "Last").focus();
    press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    await settle();
    expect(focused()).toBe("Open");
  });
});

function Group({ kind, onChoose }: { kind: RovingKind; onChoose: (name: string) => void }) {
  const [chosen, setChosen] = useState("Two");
  const ref = useRef<HTMLDivElement>(null);
  const onKeyDown = useRovingFocus(ref, kind);
  const role = kind === "tab" ? "tablist" : kind === "radio" ? "radiogroup" : "menu";
  const state = kind === "tab" ? "aria-selected" : "aria-checked";
  return (
    <div role={role} ref={ref} onKeyDown={onKeyDown}>
      {["One", "Two", "Three", "Four"].map((name) => (
        <button key={name} type="button" role={kind} disabled={name === "Three"} {...(kind === "menuitem" ? {} : { [state]: name === chosen })} onClick={() => (setChosen(name), onChoose(name))}>
          {name}
        </button>
      ))}
    </div>
  );
}

describe("roving focus", () => {
  it.each([
    ["tab", "aria-selected"],
    ["radio", "aria-checked"],
  ] as const)("a %s group has one Tab stop on its chosen item, and the arrows choose as they move", (kind, state) => {
    const onChoose = vi.fn();
    ui.render(<Group kind={kind} onChoose={onChoose} />);
    const stops = () => Array.from(ui.host.querySelectorAll<HTMLButtonElement>("button")).map((b) => b.tabIndex);
    expect(stops()).toEqual([-1, 0, -1, -1]);
    buttonNamed(ui.host, "Two").focus();
    // The disabled item is skipped.
    press("ArrowRight");
    expect(focused()).toBe("Four");
    expect(buttonNamed(ui.host, "Four").getAttribute(state)).toBe("true");
    expect(stops()).toEqual([-1, -1, -1, 0]);
    press("ArrowRight");
    expect(focused()).toBe("One");
    press("End");
    press("ArrowLeft");
    expect(focused()).toBe("Two");
    press("Home");
    expect(focused()).toBe("One");
    expect(onChoose.mock.calls.map((c) => c[0])).toEqual(["Four", "One", "Four", "Two", "One"]);
  });

  it("a menu moves up and down without choosing, and Enter is left to the item", () => {
    const onChoose = vi.fn();
    ui.render(<Group kind="menuitem" onChoose={onChoose} />);
    buttonNamed(ui.host, "One").focus();
    press("ArrowDown");
    expect(focused()).toBe("Two");
    press("ArrowRight");
    expect(focused()).toBe("Two");
    press("ArrowDown");
    expect(focused()).toBe("Four");
    press("ArrowDown");
    expect(focused()).toBe("One");
    press("ArrowUp");
    expect(focused()).toBe("Four");
    expect(onChoose).not.toHaveBeenCalled();
  });
});
