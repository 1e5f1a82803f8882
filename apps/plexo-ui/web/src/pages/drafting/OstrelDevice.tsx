// The Ostrel drawing: its own key layout with clickable caps and per-key custom legends, and its
// screen showing either the writing or the word count and session time.

import { useRef, useState, type CSSProperties } from "react";
import { useRovingKeys } from "../../components/roving";
import { sessionTimeText } from "./legends";
import { layoutOstrelScreen } from "./ostrel_screen";
import type { FontSize } from "../device/screen_layout";

export type OstrelLegend = string | { top: string; bottom: string };

export interface OstrelKey {
  id: string;
  legend: OstrelLegend;
  name?: string;
  wide?: boolean;
  width: number;
}

type KeyDef = readonly [id: string, legend: OstrelLegend, width?: number, name?: string];
const pair = (top: string, bottom: string) => ({ top, bottom });
const letters = (prefix: string, chars: string): KeyDef[] => Array.from(chars, (ch) => [`${prefix}-${ch}`, ch.toUpperCase()] as const);

const ROWS: readonly (readonly KeyDef[])[] = [
  [
    ["num-grave", pair("~", "`")],
    ...Array.from("1234567890", (d, i) => [`num-${d}`, pair("!@#$%^&*()"[i], d)] as const),
    ["num-minus", pair("_", "-")],
    ["num-equal", pair("+", "=")],
    ["num-backspace", "backspace", 1.6, "Backspace"],
  ],
  [["qwe-tab", "tab", 1.6, "Tab"], ...letters("qwe", "qwertyuiop"), ["qwe-lbrace", pair("{", "[")], ["qwe-rbrace", pair("}", "]")], ["qwe-backslash", pair("|", "\\")]],
  [["home-caps", "caps lock", 1.8, "Caps Lock"], ...letters("home", "asdfghjkl"), ["home-semi", pair(":", ";")], ["home-quote", pair("“", "‘")], ["home-return", "return", 1.8, "Return"]],
  [
    ["zxcv-shift-l", "shift", 2.3, "Shift (Left)"],
    ...letters("zxcv", "zxcvbnm"),
    ["zxcv-comma", pair("<", ",")],
    ["zxcv-period", pair(">", ".")],
    ["zxcv-slash", pair("?", "/")],
    ["zxcv-shift-r", "shift", 2.3, "Shift (Right)"],
  ],
  [
    ["bot-new-l", "new", 1.3, "New (Left)"],
    ["bot-pgup", "pg up", 1.25, "Page Up"],
    ["bot-pgdn", "pg dn", 1.25, "Page Down"],
    ["bot-space", "space", 5.7, "Space"],
    ["bot-altgr", "alt gr", 1.25, "Alt Gr"],
    ["bot-send", "send", 1.25, "Send"],
    ["bot-special", "special", 1.25, "Special"],
    ["bot-new-r", "new", 1.3, "New (Right)"],
  ],
];

export const OSTREL_LAYOUT: readonly (readonly OstrelKey[])[] = ROWS.map((row) =>
  row.map(([id, legend, width = 1, name]) => ({ id, legend, width, ...(name === undefined ? {} : { name }), ...(width > 1 ? { wide: true } : {}) })),
);

export const OSTREL_KEYS: ReadonlyMap<string, OstrelKey> = new Map(OSTREL_LAYOUT.flat().map((k) => [k.id, k]));

export const OSTREL_VIEW_BOX = "127.75 305.22 340.12 231.18";
export const OSTREL_SCREEN_BOX = { x: 218.5, y: 322.8, width: 158.6, height: 24.8 } as const;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

const UNIT = 21.6;
const PITCH = 22.4;
const CAP_HEIGHT = 20.4;
const ORIGIN = { x: 140.5, y: 410 };

// Our art's cap boxes, row by row.
export const OSTREL_CAP_BOXES: ReadonlyMap<string, Box> = new Map(
  OSTREL_LAYOUT.flatMap((row, r) => {
    let x = ORIGIN.x;
    return row.map((key) => {
      const box = { x: x + 1, y: ORIGIN.y + r * PITCH, width: key.width * UNIT - 2, height: CAP_HEIGHT };
      x += key.width * UNIT;
      return [key.id, box] as const;
    });
  }),
);

const LEGEND_CAP = 18.8;
const CLICK_CAP = 19.2;

// The size of a custom legend on a cap: a single character large, longer texts as big as fit.
export function customLegendSize(text: string, cap: Box): number {
  const h = Math.min(cap.height, LEGEND_CAP);
  const n = Array.from(text).length;
  if (n <= 1) return 0.36 * h;
  return Math.min(0.24 * h, (0.86 * cap.width) / (n * 0.62));
}

export interface OstrelDeviceProps {
  width?: number | string;
  style?: CSSProperties;
  ghosted?: boolean;
  onKeyClick?: (keyId: string) => void;
  // What a selectable key does now, where the page knows it: the key is named with it.
  actionOf?: (keyId: string) => string | null | undefined;
  highlightKeys?: ReadonlySet<string>;
  legends?: Readonly<Record<string, string>>;
  screen?: { wordCount: number; sessionSeconds: number };
  writing?: { text: string; size: FontSize } | null;
}

function BuiltInLegend({ legend, box }: { legend: OstrelLegend; box: Box }) {
  const cx = box.x + box.width / 2;
  const cy = box.y + Math.min(box.height, LEGEND_CAP) / 2;
  if (typeof legend !== "string") {
    return (
      <>
        <text x={cx} y={cy - 3.4} fontSize={5.6} textAnchor="middle" dominantBaseline="middle">
          {legend.top}
        </text>
        <text x={cx} y={cy + 3.8} fontSize={5.6} textAnchor="middle" dominantBaseline="middle">
          {legend.bottom}
        </text>
      </>
    );
  }
  const word = Array.from(legend).length > 1;
  return (
    <text x={word ? box.x + 3 : cx} y={word ? box.y + box.height - 4 : cy} fontSize={word ? 4.4 : 7.2} textAnchor={word ? "start" : "middle"} dominantBaseline="middle">
      {legend}
    </text>
  );
}

function StatusScreen({ wordCount, sessionSeconds }: { wordCount: number; sessionSeconds: number }) {
  const s = OSTREL_SCREEN_BOX;
  const baseline = s.y + 0.58 * s.height;
  const count = Number.isFinite(wordCount) && wordCount > 0 ? Math.floor(wordCount) : 0;
  return (
    <g data-layer="status" fill="currentColor" stroke="none">
      <text x={s.x + 5} y={baseline}>
        <tspan data-status="words" fontSize={9.5} fontWeight={700}>
          {count.toLocaleString()}
        </tspan>
        <tspan dx={2} fontSize={4.6}>
          words
        </tspan>
      </text>
      <text data-status="time" x={s.x + s.width - 5} y={baseline} fontSize={7} textAnchor="end">
        {sessionTimeText(sessionSeconds)}
      </text>
    </g>
  );
}

function WritingScreen({ writing }: { writing: { text: string; size: FontSize } }) {
  const s = OSTREL_SCREEN_BOX;
  const layout = layoutOstrelScreen(writing.text, writing.size, s.width);
  return (
    <g data-layer="writing" transform={`translate(${s.x} ${s.y}) scale(${layout.scale})`} fill="currentColor" stroke="none">
      {layout.rows.map((row, i) => (
        <text key={i} x={row.x} y={row.baseline} fontSize={layout.fontSize} fontFamily="var(--font-primary, monospace)" xmlSpace="preserve">
          {Array.from(row.text).map((ch, c) => (
            <tspan key={c} x={row.x + c * layout.cellWidth}>
              {ch}
            </tspan>
          ))}
        </text>
      ))}
      <rect data-caret="true" x={layout.caret.x} y={layout.caret.y} width={layout.caret.width} height={layout.caret.height} />
    </g>
  );
}

export default function OstrelDevice({ width = "100%", style, ghosted = false, onKeyClick, actionOf, highlightKeys, legends, screen, writing }: OstrelDeviceProps) {
  const [hover, setHover] = useState<string | null>(null);
  const clickable = onKeyClick !== undefined && !ghosted;
  // The clickable caps are one composite control: one Tab stop, the arrow keys move by rows.
  const drawing = useRef<SVGSVGElement>(null);
  const roving = useRovingKeys(drawing);
  const keys = OSTREL_LAYOUT.flat();
  const rowOf = new Map(OSTREL_LAYOUT.flatMap((row, r) => row.map((k) => [k.id, r] as const)));
  const classes = (base: string, id: string, overridden = false) =>
    [base, highlightKeys?.has(id) ? "ostrel-highlight" : "", clickable && hover === id ? "ostrel-hover" : "", overridden ? "ostrel-legend-overridden" : ""].filter(Boolean).join(" ");
  const s = OSTREL_SCREEN_BOX;
  return (
    <svg
      className="ostrel-device"
      data-testid="ostrel-drawing"
      data-ghosted={ghosted ? "true" : "false"}
      viewBox={OSTREL_VIEW_BOX}
      xmlns="http://www.w3.org/2000/svg"
      style={{ display: "block", width, height: "auto", color: ghosted ? "var(--color-ghost, #9aa)" : "var(--color-strong, currentColor)", ...style }}
      fill="none"
      stroke="currentColor"
      ref={drawing}
      {...(clickable ? roving : {})}
    >
      <style>{`.ostrel-device * { vector-effect: non-scaling-stroke; stroke-width: 1px; transition: color 0.12s, fill 0.12s, stroke 0.12s; }
.ostrel-device .ostrel-legend { fill: currentColor; stroke: none; font-family: var(--font-legend, sans-serif); font-weight: 700; }
.ostrel-device .ostrel-highlight { color: var(--color-primary, #2a6df4); }
.ostrel-device .ostrel-hover { color: var(--color-weak, #888); }
.ostrel-device .ostrel-legend-overridden { display: none; }
.ostrel-device .ostrel-key-hit:focus-visible { outline: none; stroke: var(--color-focus); stroke-width: 3px; vector-effect: non-scaling-stroke; }`}</style>
      <g id="ostrel-body">
        <path d="M136 312 H460 Q466 312 466 318 V528 Q466 534 460 534 H136 Q130 534 130 528 V318 Q130 312 136 312 Z" />
        <rect x={s.x - 4} y={s.y - 4} width={s.width + 8} height={s.height + 8} rx={3} />
        <rect x={s.x} y={s.y} width={s.width} height={s.height} rx={1} opacity={0.4} />
        <path d="M140 400 H456" opacity={0.4} />
      </g>
      {keys.map((key) => {
        const box = OSTREL_CAP_BOXES.get(key.id)!;
        return (
          <g key={key.id} id={`key-${key.id}`} className={classes("ostrel-cap", key.id)} data-key-id={key.id} data-box={`${box.x} ${box.y} ${box.width} ${box.height}`}>
            <rect x={box.x} y={box.y} width={box.width} height={box.height} rx={2.5} />
          </g>
        );
      })}
      {keys.map((key) => {
        const box = OSTREL_CAP_BOXES.get(key.id)!;
        const custom = legends?.[key.id];
        const overridden = custom !== undefined && custom !== "";
        return (
          <g key={key.id} id={`legend-${key.id}`} className={classes("ostrel-legend", key.id, overridden)} data-legend-for={key.id}>
            <BuiltInLegend legend={key.legend} box={box} />
          </g>
        );
      })}
      {keys.map((key) => {
        const custom = legends?.[key.id];
        if (custom === undefined || custom === "") return null;
        const box = OSTREL_CAP_BOXES.get(key.id)!;
        const highlighted = highlightKeys?.has(key.id) ?? false;
        return (
          <text
            key={key.id}
            className="ostrel-custom-legend"
            data-custom-legend-for={key.id}
            x={box.x + box.width / 2}
            y={box.y + Math.min(box.height, LEGEND_CAP) / 2}
            fontSize={customLegendSize(custom, box)}
            fontWeight={700}
            textAnchor="middle"
            dominantBaseline="middle"
            stroke="none"
            fill={highlighted ? "var(--color-primary, #2a6df4)" : "currentColor"}
          >
            {custom}
          </text>
        );
      })}
      {!ghosted && (writing ? <WritingScreen writing={writing} /> : screen ? <StatusScreen wordCount={screen.wordCount} sessionSeconds={screen.sessionSeconds} /> : null)}
      {clickable &&
        keys.map((key) => {
          const box = OSTREL_CAP_BOXES.get(key.id)!;
          const name = key.name ?? (typeof key.legend === "string" ? key.legend : key.legend.bottom);
          const action = actionOf?.(key.id);
          return (
            <rect
              key={key.id}
              data-click-key={key.id}
              data-key-row={rowOf.get(key.id)}
              className="ostrel-key-hit"
              role="button"
              aria-label={action ? `${name}, ${action}` : name}
              x={box.x}
              y={box.y}
              width={box.width}
              height={Math.min(box.height, CLICK_CAP)}
              rx={2.5}
              fill="transparent"
              stroke="none"
              style={{ cursor: "pointer" }}
              onMouseEnter={() => setHover(key.id)}
              onMouseLeave={() => setHover((h) => (h === key.id ? null : h))}
              onClick={() => onKeyClick(key.id)}
            />
          );
        })}
    </svg>
  );
}
