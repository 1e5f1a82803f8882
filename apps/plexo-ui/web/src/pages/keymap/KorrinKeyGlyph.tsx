// One key of the Korrin drawn small: a sprite of every keycap that a page mounts once, and a glyph
// view that shows one key by reference to it, cropped to the key's box.
import { auxById, keyList } from "./key_table";
import { fittedLegendSize } from "../../lib/keymap/legend_fit";
import { auxBoxes, frontMarks, keyBoxes } from "./KorrinDevice";

export const spriteId = "korrin-key-sprite";

// The short forms of the longer navigation legends, for a glyph too small for the whole word.
const shortLegends: Readonly<Record<string, string>> = { Insert: "Ins", Delete: "Del", PageUp: "PgUp", PageDown: "PgDn" };

export function KorrinKeySprite() {
  return (
    <svg width={0} height={0} style={{ position: "absolute", width: 0, height: 0, overflow: "hidden" }} aria-hidden="true" data-testid="korrin-key-sprite">
      <defs>
        <g id={spriteId}>
          {keyList.map((key) => {
            const b = keyBoxes.get(key.id)!;
            // A function key shows the word printed on its front, short enough to read at a glyph's
            // size; every legend is fitted to its own cap, so no neighbour's spills into a crop.
            const legend =
              typeof key.legend === "string"
                ? (shortLegends[key.legend] ?? key.legend)
                : key.legend
                  ? `${key.legend.top} ${key.legend.bottom}`
                  : key.id.startsWith("fn-")
                    ? (frontMarks[key.id] ?? key.name ?? "")
                    : "";
            return (
              <g key={key.id} data-glyph={key.id}>
                <rect x={b.x} y={b.y} width={b.w} height={b.h} rx={10} fill="none" stroke="currentColor" strokeWidth={2} />
                {legend && (
                  <text
                    x={b.x + b.w / 2}
                    y={b.y + Math.min(b.h, 105) / 2}
                    textAnchor="middle"
                    dominantBaseline="central"
                    fontSize={legend.length === 1 ? 40 : fittedLegendSize(legend, 36, b.w - 8)}
                    fontWeight={700}
                    fill="currentColor"
                  >
                    {legend}
                  </text>
                )}
              </g>
            );
          })}
        </g>
      </defs>
    </svg>
  );
}

export function KorrinKeyGlyph({ keyId, size = 40 }: { keyId: string; size?: number }) {
  const b = keyBoxes.get(keyId);
  if (!b) return null;
  const view = [b.x - 10, b.y - 10, b.w + 20, b.h + 20];
  return (
    <svg viewBox={view.join(" ")} height={size} width={(size * view[2]) / view[3]} data-testid={`key-glyph-${keyId}`} aria-hidden="true">
      <use href={`#${spriteId}`} />
    </svg>
  );
}

// An aux control's art in the strong text colour, `size` pixels on its longer side.
export function AuxArt({ auxId, size }: { auxId: string; size: number }) {
  const b = auxBoxes.get(auxId);
  if (!b) return null;
  const long = Math.max(b.w, b.h);
  const round = auxId === "knob";
  return (
    <svg
      viewBox={`${b.x} ${b.y} ${b.w} ${b.h}`}
      width={(size * b.w) / long}
      height={(size * b.h) / long}
      data-testid={`aux-art-${auxId}`}
      aria-label={auxById.get(auxId)?.name}
      style={{ color: "var(--color-strong, currentColor)" }}
    >
      {round ? (
        <circle cx={b.x + b.w / 2} cy={b.y + b.h / 2} r={b.w / 2 - 2} fill="none" stroke="currentColor" strokeWidth={3} />
      ) : (
        <rect x={b.x + 1} y={b.y + 1} width={b.w - 2} height={b.h - 2} rx={10} fill="none" stroke="currentColor" strokeWidth={3} />
      )}
    </svg>
  );
}
