// Our line art of the Sarnetor and the Wendal, carrying the markers the renderer reads: the
// screen and status boxes, one shape per key cap in keyboard-table order with its face box and
// outline, the Sarnetor's two selectors with their levers, and the Wendal's six buttons.

import { DRAFTING_KEYBOARD } from "./Section";

const f = (n: number) => Number(n.toFixed(3));
const rectPath = (x: number, y: number, w: number, h: number, r: number) =>
  `M${f(x + r)} ${f(y)} H${f(x + w - r)} Q${f(x + w)} ${f(y)} ${f(x + w)} ${f(y + r)} V${f(y + h - r)} Q${f(x + w)} ${f(y + h)} ${f(x + w - r)} ${f(y + h)} H${f(x + r)} Q${f(x)} ${f(y + h)} ${f(x)} ${f(y + h - r)} V${f(y + r)} Q${f(x)} ${f(y)} ${f(x + r)} ${f(y)} Z`;

interface Layout {
  originX: number;
  originY: number;
  unit: number;
}

function capShapes(layout: Layout, draw: (x: number, y: number, w: number, h: number) => string): string {
  const { originX, originY, unit } = layout;
  return DRAFTING_KEYBOARD.map((row, r) => {
    let x = originX;
    return row
      .map((key) => {
        const w = key.width * unit;
        const shape = draw(x, originY + r * unit, w, unit);
        x += w;
        return shape;
      })
      .join("");
  }).join("");
}

export function sarnetorMaster(): string {
  const layout = { originX: 7.9, originY: 122, unit: 20 };
  const caps = capShapes(layout, (x, y, w, h) => {
    const outline = rectPath(x + 1, y + 1, w - 2, h - 2, 2.5);
    return `<g class="cap" data-box="${f(x + 2.5)} ${f(y + 2)} ${f(w - 5)} ${f(h - 5)}" data-outline="${outline}"><path d="${outline}"/><path class="detail" d="${rectPath(x + 2.5, y + 2, w - 5, h - 5, 1.5)}"/></g>`;
  });
  const selector = (x: number, name: string) =>
    `<g class="selector" data-selector="${x} 50 26 8" data-pivot="${x + 13} 54"><rect x="${x}" y="50" width="26" height="8" rx="4"/><path data-lever="${name}" d="M${x + 11.5} 54 L${x + 12.3} 38 H${x + 13.7} L${x + 14.5} 54 Z"/></g>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-15.787 3.5 339.555 240.174">
<path class="body" d="${rectPath(-12, 8, 332, 231, 14)}"/>
<path class="detail" d="${rectPath(-6, 114, 320, 118, 8)}"/>
<rect class="screen" data-screen="93.291 20.676 121.4 65.379" x="93.291" y="20.676" width="121.4" height="65.379" rx="2"/>
<rect class="detail" x="89.291" y="16.676" width="129.4" height="96" rx="5"/>
<rect class="status" data-status="94.681 89.271 118.61 19.111" x="94.681" y="89.271" width="118.61" height="19.111" rx="1.5"/>
${selector(28, "folder")}${selector(254, "wifi")}
${caps}
</svg>`;
}

export function wendalMaster(): string {
  const layout = { originX: 0, originY: 0, unit: 18.8 };
  const startX = 23.5;
  const startY = 112;
  const caps = capShapes(layout, (x, y, w, h) => {
    const ex = startX + x;
    const ey = startY + y * 0.97;
    const outline = rectPath(ex + 0.8, ey + 0.8, w - 1.6, h * 0.97 - 1.6, 3);
    return `<g class="cap" data-face="1 0 0 0.97 ${f(ex + 1.8)} ${f(ey + 1.6)} ${f(w - 3.6)} ${f(h - 4)}" data-outline="${outline}"><path d="${outline}"/><path class="detail" d="M${f(ex + 3)} ${f(ey + h * 0.97 - 2.2)} H${f(ex + w - 3)}"/></g>`;
  });
  const button = (x: number, y: number) => `<ellipse class="button" data-button="${x - 5} ${y - 4} 10 8" cx="${x}" cy="${y}" rx="5" ry="4"/>`;
  const buttons = [30, 52, 74].map((y) => button(60, y)).join("") + [30, 52, 74].map((y) => button(262, y)).join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="3.518 0.332 312.933 221.343">
<path class="body" d="${rectPath(6, 3, 308, 216, 18)}"/>
<path class="detail" d="${rectPath(16, 106, 288, 104, 10)}"/>
<rect class="screen" data-screen="100.407 16.281 119.254 69.15" x="100.407" y="16.281" width="119.254" height="69.15" rx="3"/>
<rect class="status" data-status="101.229 88.105 117.375 15.463" x="101.229" y="88.105" width="117.375" height="15.463" rx="2"/>
${buttons}
${caps}
</svg>`;
}
