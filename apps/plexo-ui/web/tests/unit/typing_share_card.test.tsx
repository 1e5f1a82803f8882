// @vitest-environment jsdom
// The share card's dial is drawn from the dial component's markup, rendered with the page's own
// renderer: it must be the markup the server renderer gives, up to how each writes a style
// attribute and the generated ids, so the card's picture stays the same.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { dialAngle } from "../../src/lib/typing/needle";
import { DashGauge } from "../../src/pages/typing/DashGauge";
import { dialMarkup } from "../../src/pages/typing/share_card";

const colors = { primary: "#da231b", raised: "#ffffff", grey: "#c8c8c8", strong: "#373945" };

// Style attributes as the browser reads them, generated ids by order of appearance.
function normalised(markup: string): string {
  const probe = document.createElement("div");
  const ids = new Map<string, string>();
  return markup
    .replace(/style="([^"]*)"/g, (_, css: string) => {
      probe.setAttribute("style", css.replace(/&quot;/g, '"'));
      return `style="${probe.style.cssText}"`;
    })
    .replace(/_[rR]_[0-9a-zA-Z]+_/g, (id) => {
      if (!ids.has(id)) ids.set(id, `id${ids.size}`);
      return ids.get(id)!;
    });
}

describe("the share card's dial", () => {
  it.each([0, 42, 87, 125, 200])("at %s wpm is the dial component's markup", (average) => {
    const expected = renderToStaticMarkup(createElement(DashGauge, { variant: "chin", angle: dialAngle(average), label: "", colors, withLabels: false }));
    const before = document.body.innerHTML;
    const markup = dialMarkup(average, colors);
    expect(markup.startsWith("<svg")).toBe(true);
    expect(normalised(markup)).toBe(normalised(expected));
    // Rendered outside the document, and gone afterwards.
    expect(document.body.innerHTML).toBe(before);
  });

  it("differs with the average", () => {
    expect(dialMarkup(40, colors)).not.toBe(dialMarkup(160, colors));
  });
});
