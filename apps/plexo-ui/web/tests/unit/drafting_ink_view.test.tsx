// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { InkView } from "../../src/pages/drafting/InkView";
import { EMPTY_INK } from "../../src/pages/drafting/reader_model";
import { mountRoot, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

describe("ink view", () => {
  it("draws a 120000-byte draft's 400 received lines with 60 placeholders and the note for 952 more", () => {
    const line = "x".repeat(85);
    const chunks = [Array.from({ length: 400 }, () => line).join("\n")];
    ui.render(<InkView ink={{ ...EMPTY_INK, chunks, bytesReceived: 34399, bytesTotal: 120000 }} arrived={false} measure={false} />);
    expect(ui.host.querySelectorAll("[data-placeholder-line]").length).toBe(60);
    expect(ui.host.querySelector("[data-placeholder-line]")?.getAttribute("data-placeholder-line")).toBe("399");
    expect(ui.host.querySelector('[data-testid="ink-more"]')?.textContent).toBe(`… and ${(952).toLocaleString()} more lines`);
    expect(ui.host.querySelector('[data-testid="ink-caret"]')).not.toBeNull();
  });

  it("drops the placeholders and the caret once the draft arrived", () => {
    ui.render(<InkView ink={{ ...EMPTY_INK, chunks: ["abc"], bytesReceived: 3, bytesTotal: 120000 }} arrived measure={false} />);
    expect(ui.host.querySelectorAll("[data-placeholder-line]").length).toBe(0);
    expect(ui.host.querySelector('[data-testid="ink-caret"]')).toBeNull();
    expect(ui.host.querySelector('[data-testid="ink-more"]')).toBeNull();
  });

  it("marks the last two chunks as fresh", () => {
    ui.render(<InkView ink={{ ...EMPTY_INK, chunks: ["a", "b", "c"], bytesReceived: 3, bytesTotal: 3 }} arrived={false} measure={false} />);
    expect(Array.from(ui.host.querySelectorAll(".ink-fresh")).map((n) => n.textContent)).toEqual(["b", "c"]);
  });
});
