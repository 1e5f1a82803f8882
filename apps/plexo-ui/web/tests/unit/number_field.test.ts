// What a number field tells (a spin button with its range and value) and how its keys step it.
import { describe, expect, it } from "vitest";
import { numberFieldProps, stepped } from "../../src/components/number_field";

describe("a number field's steps", () => {
  // [from, times, range, to]
  it.each<[number, number, { min?: number; max?: number; step?: number }, number]>([
    [5, 1, { min: 0, max: 10 }, 6],
    [5, -1, { min: 0, max: 10 }, 4],
    [10, 1, { min: 0, max: 10 }, 10],
    [0, -1, { min: 0, max: 10 }, 0],
    [5, 10, { min: 0, max: 10 }, 10],
    [250, 1, { min: 0, max: 60000, step: 10 }, 260],
    [255, 1, { min: 0, max: 60000, step: 10 }, 260],
    [255, -1, { min: 0, max: 60000, step: 10 }, 250],
    [70000, -1, { min: 0, max: 60000, step: 10 }, 60000],
    [59995, 1, { min: 0, max: 60000, step: 10 }, 60000],
    [3.7, 1, { step: 0.1 }, 3.8],
    [3.75, 1, { step: 0.1 }, 3.8],
    [3.7, -10, { step: 0.1 }, 2.7],
    [120, 1, { min: 1, max: 120 }, 120],
    [-3, 1, {}, -2],
    [2.5, 1, { min: 0 }, 3],
    [2.5, -1, { min: 0 }, 2],
  ])("from %d, %d steps within %j is %d", (from, times, range, to) => {
    expect(stepped(from, times, range)).toBe(to);
  });

  // [text, last good value, range, key, the text it steps to (null: the key leaves it)]
  it.each<[string, number | null, { min?: number; max?: number; step?: number }, string, string | null]>([
    ["", null, { min: 1, max: 999 }, "ArrowUp", "1"],
    ["", null, { min: 1, max: 999 }, "ArrowDown", "1"],
    ["", null, { min: 1, max: 999 }, "PageUp", "1"],
    ["", null, { min: 0, max: 60000, step: 10 }, "ArrowUp", "0"],
    ["", null, {}, "ArrowUp", "0"],
    ["", null, { max: -5 }, "ArrowUp", "-5"],
    ["", 20, { min: 1, max: 120 }, "ArrowUp", "21"],
    ["20m", 20, { min: 1, max: 120 }, "ArrowDown", "19"],
    ["7", null, { min: 1, max: 120 }, "PageUp", "17"],
    // Home and End are the caret's, in a field with a range or without.
    ["7", null, { min: 1, max: 120 }, "End", null],
    ["7", null, { min: 1, max: 120 }, "Home", null],
    ["30", 30, { min: 1, max: 120 }, "Home", null],
    ["250", 250, { min: 0, max: 60000, step: 10 }, "End", null],
    ["7", null, {}, "Home", null],
  ])("%j (last %s) within %j after %s is %j", (text, last, range, key, to) => {
    let written: string | null = null;
    const props = numberFieldProps({ text, onText: (t) => (written = t), last, ...range });
    let prevented = false;
    props.onKeyDown({
      key,
      altKey: false,
      ctrlKey: false,
      metaKey: false,
      shiftKey: false,
      currentTarget: { readOnly: false },
      preventDefault: () => (prevented = true),
    } as unknown as Parameters<typeof props.onKeyDown>[0]);
    expect({ written, prevented }).toEqual({ written: to, prevented: to !== null });
  });

  // [text, last good value, what the field tells]
  it.each<[string, number | null, Record<string, unknown>]>([
    ["25", 20, { "aria-valuenow": 25, "aria-valuetext": undefined }],
    ["20m", 20, { "aria-valuenow": 20, "aria-valuetext": "20m" }],
    ["", 20, { "aria-valuenow": 20, "aria-valuetext": undefined }],
    ["500", 20, { "aria-valuenow": 120, "aria-valuetext": "500" }],
    ["1O", null, { "aria-valuenow": undefined, "aria-valuetext": "1O" }],
  ])("typed %j with %s last tells %j", (text, last, told) => {
    const props = numberFieldProps({ text, onText: () => {}, last, min: 1, max: 120 });
    expect({ role: props.role, min: props["aria-valuemin"], max: props["aria-valuemax"], now: props["aria-valuenow"], text: props["aria-valuetext"] }).toEqual({
      role: "spinbutton",
      min: 1,
      max: 120,
      now: told["aria-valuenow"],
      text: told["aria-valuetext"],
    });
  });
});
