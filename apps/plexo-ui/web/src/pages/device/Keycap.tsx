// A keycap drawn as a line outline chosen by row and width (in key units), with its legend on top.
import { fittedLegendSize } from "../../lib/keymap/legend_fit";
import "./device.css";

// The outline of a cap: the base and the dished top, whose offset follows the row's sculpt.
function outline(width: number, row: number, extra = ""): string {
  const w = 100 * width;
  const lean = [0, 6, 4, 2, 0][row] ?? 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} 100" preserveAspectRatio="none"><rect x="2" y="2" width="${w - 4}" height="96" rx="10" fill="none" stroke="currentColor" stroke-width="2.5"/><rect x="12" y="${6 + lean}" width="${w - 24}" height="${74 - lean}" rx="8" fill="none" stroke="currentColor" stroke-width="1.5"/>${extra}</svg>`;
}

// The outlines the module holds, as picture text.
export const KEYCAP_OUTLINES: Readonly<Record<string, string>> = {
  "1-1": outline(1, 1),
  "1-1.25": outline(1.25, 1),
  "1-2.25": outline(2.25, 1),
  "1-2.75": outline(2.75, 1),
  "1-6.5": outline(6.5, 1),
  "2-1": outline(1, 2),
  "2-1.75": outline(1.75, 2),
  "2-2.25": outline(2.25, 2),
  "3-1": outline(1, 3),
  "3-1.5": outline(1.5, 3),
  "4-1": outline(1, 4),
  "4-2": outline(2, 4),
  focus: outline(1, 2, `<circle cx="50" cy="44" r="14" fill="none" stroke="currentColor" stroke-width="1.5"/>`),
  altgr: outline(1.25, 4, `<path d="M20 88h85" stroke="currentColor" stroke-width="1.5"/>`),
  homing: outline(1, 3, `<path d="M38 70h24" stroke="currentColor" stroke-width="3" stroke-linecap="round"/>`),
};

export function keycapOutline(row: number, width: number, special?: string): string {
  if (special && KEYCAP_OUTLINES[special]) return KEYCAP_OUTLINES[special];
  return KEYCAP_OUTLINES[`${row}-${width}`] ?? KEYCAP_OUTLINES[`${row}-1`] ?? KEYCAP_OUTLINES["2-1"];
}

export interface KeycapProps {
  // The cap's height in pixels; its width follows the width in key units.
  size: number;
  row: number;
  width?: number;
  special?: string;
  legend: string[] | string;
  subtle?: boolean;
  // Set where the words beside the cap name what it stands for: its characters are then left out
  // of what a screen reader reads.
  decorative?: boolean;
}

export function Keycap({ size, row, width = 1, special, legend, subtle = false, decorative = false }: KeycapProps) {
  // The outline cuts the text colour out of a fill, so the cap is drawn in the words' ink in
  // either theme (a picture of its own would draw currentColor as black).
  const outlineImage = `url("data:image/svg+xml;utf8,${encodeURIComponent(keycapOutline(row, width, special))}")`;
  const capWidth = size * width;
  const push = row === 1 || row === 2 ? 0.03 : 0.06;
  const lines = Array.isArray(legend) ? legend : [legend];
  const style = { paddingTop: size * push, gap: size * 0.07 };
  let content;
  if (lines.length === 2) {
    content = lines.map((l, i) => (
      <span key={i} style={{ fontSize: size * 0.22 }}>
        {l}
      </span>
    ));
  } else if (lines[0].length === 1) {
    content = <span style={{ fontSize: size * 0.26 }}>{lines[0].toUpperCase()}</span>;
  } else {
    const text = lines.join("\n");
    content = <span style={{ fontSize: fittedLegendSize(text, size * 0.22, capWidth * 0.76), maxWidth: capWidth * 0.84, whiteSpace: "pre-line" }}>{text}</span>;
  }
  return (
    <span className="keycap" style={{ width: capWidth, height: size }} aria-hidden={decorative || undefined}>
      <span className="keycap-outline" aria-hidden="true" style={{ WebkitMaskImage: outlineImage, maskImage: outlineImage }} />
      <span className={subtle ? "keycap-legend subtle" : "keycap-legend"} style={style}>
        {content}
      </span>
    </span>
  );
}
