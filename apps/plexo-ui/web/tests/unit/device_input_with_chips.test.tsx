// @vitest-environment jsdom
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InputWithChips, filterChipItems } from "../../src/components/InputWithChips";
import { buttonNamed, click, mountRoot, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

interface RigProps {
  initial: string[];
  locked?: string[];
  keepEditingOnCommit?: boolean;
  keepPlaceholder?: boolean;
  reason?: string;
  onCommit?: (text: string) => void;
}

function Rig({ initial, locked = [], onCommit = () => {}, ...rest }: RigProps) {
  const [values, setValues] = useState(initial);
  const [filter, setFilter] = useState("");
  return (
    <InputWithChips
      values={values}
      getId={(v) => v}
      getLabel={(v) => v.toUpperCase()}
      canRemove={(v) => !locked.includes(v)}
      wrapBlockedRemove={(v, blocked) => <span data-testid={`locked-${v}`}>{blocked}</span>}
      onRemove={(v) => setValues((all) => all.filter((x) => x !== v))}
      filterValue={filter}
      onFilterChange={setFilter}
      onCommit={() => {
        onCommit(filter);
        setValues((all) => [...all, filter]);
      }}
      placeholder="add one"
      {...rest}
    />
  );
}

const root = () => ui.host.querySelector<HTMLElement>("[data-parcelon-input-with-chips]")!;
const field = () => ui.host.querySelector<HTMLInputElement>("[data-parcelon-input-with-chips-input]");
const chips = () => Array.from(ui.host.querySelectorAll(".chip-label"), (c) => c.textContent);
const placeholder = () => ui.host.querySelector("[data-parcelon-input-with-chips-placeholder]")?.textContent ?? null;
const type = (value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field()!, value);
    field()!.dispatchEvent(new Event("input", { bubbles: true }));
  });
const press = (key: string) => act(() => void field()!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
const startEditing = () => click(ui.host.querySelector("[data-parcelon-input-with-chips-workarea] button")!);

describe("InputWithChips", () => {
  it("shows the placeholder only without chips unless asked to keep it", () => {
    ui.render(<Rig initial={[]} />);
    expect(placeholder()).toBe("add one");
    ui.unmount();
    ui = mountRoot();
    ui.render(<Rig initial={["a"]} />);
    expect(placeholder()).toBeNull();
    ui.unmount();
    ui = mountRoot();
    ui.render(<Rig initial={["a"]} keepPlaceholder />);
    expect(placeholder()).toBe("add one");
    ui.unmount();
    ui = mountRoot();
    ui.render(<Rig initial={["a"]} keepPlaceholder reason="Wait for the request to finish." />);
    expect(placeholder()).toBeNull();
    startEditing();
    expect(field()).toBeNull();
    expect(root().dataset.disabled).toBe("true");
  });

  it("commits on Enter and ends or keeps editing as asked, a blank Enter only ending", () => {
    const commits = vi.fn();
    ui.render(<Rig initial={[]} onCommit={commits} />);
    startEditing();
    expect(root().dataset.editing).toBe("true");
    press("Enter");
    expect(commits).not.toHaveBeenCalled();
    expect(field()).toBeNull();
    startEditing();
    type("de");
    press("Enter");
    expect(commits).toHaveBeenCalledWith("de");
    expect(chips()).toEqual(["DE"]);
    expect(field()).toBeNull();
    ui.unmount();
    ui = mountRoot();
    ui.render(<Rig initial={[]} keepEditingOnCommit />);
    startEditing();
    type("fr");
    press("Enter");
    expect(chips()).toEqual(["FR"]);
    expect(field()?.value).toBe("");
  });

  it("ends editing and empties the filter on Escape or a release outside", () => {
    ui.render(<Rig initial={[]} />);
    startEditing();
    type("x");
    press("Escape");
    expect(field()).toBeNull();
    startEditing();
    expect(field()!.value).toBe("");
    type("y");
    act(() => void field()!.dispatchEvent(new PointerEvent("pointerup", { bubbles: true })));
    expect(field()).not.toBeNull();
    act(() => void document.body.dispatchEvent(new PointerEvent("pointerup", { bubbles: true })));
    expect(field()).toBeNull();
  });

  it("removes the last chip with Backspace on an empty filter, unless it is locked", () => {
    ui.render(<Rig initial={["a", "b"]} locked={["a"]} />);
    startEditing();
    type("z");
    press("Backspace");
    expect(chips()).toEqual(["A", "B"]);
    type("");
    press("Backspace");
    expect(chips()).toEqual(["A"]);
    press("Backspace");
    expect(chips()).toEqual(["A"]);
    expect(ui.host.querySelector('[data-testid="locked-a"]')).not.toBeNull();
    expect(() => buttonNamed(ui.host, "Remove A")).toThrow();
  });

  it("removes a chip by its close button", () => {
    ui.render(<Rig initial={["a", "b"]} />);
    click(buttonNamed(ui.host, "Remove A"));
    expect(chips()).toEqual(["B"]);
  });

  it("keeps an off field's closes and work area in the keyboard's reach, its reason their description, and takes no press or focus", () => {
    const reason = "Wait for the request to finish.";
    ui.render(<Rig initial={["a", "b"]} reason={reason} />);
    const workarea = ui.host.querySelector<HTMLButtonElement>("[data-parcelon-input-with-chips-workarea] button")!;
    const controls = [buttonNamed(ui.host, "Remove A"), buttonNamed(ui.host, "Remove B"), workarea];
    expect(controls.map((c) => [c.disabled, c.getAttribute("aria-disabled"), document.getElementById(c.getAttribute("aria-describedby") ?? "")?.textContent])).toEqual(
      controls.map(() => [false, "true", reason]),
    );
    click(controls[0]);
    act(() => workarea.focus());
    click(workarea);
    expect(chips()).toEqual(["A", "B"]);
    expect(field()).toBeNull();
  });

  it.each<[string, string[]]>([
    ["", ["German", "French (Swiss)", "Swiss German"]],
    ["  ", ["German", "French (Swiss)", "Swiss German"]],
    [" swiss ", ["French (Swiss)", "Swiss German"]],
    ["GERM", ["German", "Swiss German"]],
    ["dutch", []],
  ])("filters %j", (query, expected) => {
    expect(filterChipItems(["German", "French (Swiss)", "Swiss German"], query, (s) => s)).toEqual(expected);
  });
});
