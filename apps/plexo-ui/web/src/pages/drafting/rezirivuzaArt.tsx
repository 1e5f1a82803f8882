// The Sarnetor and Wendal drawings: one renderer over a master line drawing whose marker
// attributes say where the screen, the status strip, the key caps, the selectors and the buttons
// are. The markers are read once per model and removed from the drawn art.

import { useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useRovingKeys } from "../../components/roving";
import { keyLabel } from "./custom_keymaps";
import { DRAFTING_KEYS, SELECTOR_GROUPS, SELECTOR_POSITIONS, keyIdOfCode, type PanelPositions } from "./Section";
import { arrowPath, arrowRotation, legendFor, leverAngle, selectorLabelX, sessionTimeText, type CapBox, type Legend, type LegendMetrics } from "./legends";
import { layoutScreenText, PAGE_WIDTH, type FontSize } from "../device/screen_layout";

export type RezirivuzaModel = "sarnetor" | "wendal";

export interface CapArt {
  keycode: number;
  box: CapBox;
  // The Wendal's caps are drawn in their own frame: box is then the face in that frame.
  transform?: string;
  outline: string;
}

export interface SelectorArt {
  box: CapBox;
  pivot: { x: number; y: number };
  lever: string;
}

export interface RezirivuzaArt {
  model: RezirivuzaModel;
  master: string;
  parts: readonly string[];
  viewBox: string;
  strip: CapBox;
  screen: CapBox;
  caps: readonly CapArt[];
  legends: LegendMetrics;
  selectors: readonly SelectorArt[];
  buttons: readonly CapBox[];
}

const num = (s: string | null) =>
  (s ?? "")
    .trim()
    .split(/[\s,]+/)
    .filter(Boolean)
    .map(Number);
const boxOf = (s: string | null): CapBox => {
  const [x = 0, y = 0, width = 0, height = 0] = num(s);
  return { x, y, width, height };
};

export const LEGEND_METRICS: Readonly<Record<RezirivuzaModel, LegendMetrics>> = {
  sarnetor: { centerY: 8.9, insetX: 5, stackOffsetY: 3.1, letterSize: 5.4, stackedSize: 4.5, wordSize: 3.6, arrow: { centerY: 16.9, length: 1.7 } },
  wendal: { centerY: 6, insetX: 1.6, stackOffsetY: 2.4, letterSize: 4.6, stackedSize: 3.8, wordSize: 3.1, arrow: { centerY: 9.6, length: 2.6 } },
};

const MARKERS = ["data-status", "data-screen", "data-box", "data-outline", "data-face", "data-button", "data-selector", "data-pivot"];

// Reads a model's master drawing: its markers give the boxes, then come off the drawn art. The
// caps are matched to the keyboard table in order; spare cap shapes in the art are left unused.
export function rezirivuzaArt(model: RezirivuzaModel, masterSvg: string, parts: readonly string[] = []): RezirivuzaArt {
  const doc = new DOMParser().parseFromString(masterSvg, "image/svg+xml");
  const root = doc.documentElement;
  const first = (attr: string) => root.querySelector(`[${attr}]`)?.getAttribute(attr) ?? null;
  const capNodes = Array.from(root.querySelectorAll(model === "wendal" ? "[data-face][data-outline]" : "[data-box][data-outline]"));
  const caps: CapArt[] = DRAFTING_KEYS.slice(0, capNodes.length).map((key, i) => {
    const node = capNodes[i];
    const outline = node.getAttribute("data-outline") ?? "";
    if (model === "wendal") {
      const [a = 1, b = 0, c = 0, d = 1, e = 0, f = 0, width = 0, height = 0] = num(node.getAttribute("data-face"));
      return { keycode: key.keycode, box: { x: 0, y: 0, width, height }, transform: `matrix(${a} ${b} ${c} ${d} ${e} ${f})`, outline };
    }
    return { keycode: key.keycode, box: boxOf(node.getAttribute("data-box")), outline };
  });
  const selectors = Array.from(root.querySelectorAll("[data-selector]")).map((node) => {
    const [px = 0, py = 0] = num(node.getAttribute("data-pivot"));
    return { box: boxOf(node.getAttribute("data-selector")), pivot: { x: px, y: py }, lever: node.querySelector("[data-lever]")?.getAttribute("d") ?? "" };
  });
  const buttons = Array.from(root.querySelectorAll("[data-button]")).map((node) => boxOf(node.getAttribute("data-button")));
  const viewBox = root.getAttribute("viewBox") ?? "0 0 100 100";
  const strip = boxOf(first("data-status"));
  const screen = boxOf(first("data-screen"));
  // The levers are drawn by the panel printing, which turns them.
  root.querySelectorAll("[data-lever]").forEach((n) => n.remove());
  for (const attr of MARKERS) root.querySelectorAll(`[${attr}]`).forEach((n) => n.removeAttribute(attr));
  return { model, master: root.innerHTML, parts, viewBox, strip, screen, caps, legends: LEGEND_METRICS[model], selectors, buttons };
}

// The highest point of a lever's outline (its tip when upright), so that the switch's name stands
// above the lever instead of under it: the outline's move-to and line-to points count.
function leverTop(d: string): number {
  const ys = [...d.matchAll(/[ML]\s*(-?[\d.]+)[\s,]+(-?[\d.]+)/g)].map((m) => Number(m[2]));
  return ys.length > 0 ? Math.min(...ys) : Infinity;
}

export interface RezirivuzaWriting {
  text: string;
  size: FontSize;
}

export interface RezirivuzaDrawingProps {
  art: RezirivuzaArt;
  ghosted?: boolean;
  style?: CSSProperties;
  heldKeys?: readonly number[];
  screen?: { wordCount: number; sessionSeconds: number };
  onRemapKey?: (keycode: number) => void;
  panel?: PanelPositions;
  writing?: RezirivuzaWriting | null;
}

function LegendShape({ legend }: { legend: Legend }) {
  const text = { fontWeight: 700, fontFamily: "var(--font-legend, sans-serif)", fill: "currentColor", stroke: "none" } as const;
  if (legend.kind === "word") {
    return (
      <text {...text} x={legend.x} y={legend.y} fontSize={legend.size} textAnchor={legend.align} dominantBaseline="middle">
        {legend.text}
      </text>
    );
  }
  if (legend.kind === "stacked") {
    return (
      <g data-legend="stacked">
        <text {...text} x={legend.x} y={legend.topY} fontSize={legend.size} textAnchor="middle" dominantBaseline="middle">
          {legend.top}
        </text>
        <text {...text} x={legend.x} y={legend.bottomY} fontSize={legend.size} textAnchor="middle" dominantBaseline="middle">
          {legend.bottom}
        </text>
      </g>
    );
  }
  return (
    <g>
      <text {...text} x={legend.x} y={legend.y} fontSize={legend.size} textAnchor="middle" dominantBaseline="middle">
        {legend.text}
      </text>
      {legend.arrow && (
        <path
          data-arrow={legend.arrow.direction}
          d={arrowPath(legend.arrow.length)}
          transform={`translate(${legend.arrow.x} ${legend.arrow.y}) rotate(${arrowRotation(legend.arrow.direction)})`}
          fill="currentColor"
          stroke="none"
        />
      )}
    </g>
  );
}

function Legends({ art }: { art: RezirivuzaArt }) {
  const byCode = new Map(DRAFTING_KEYS.map((k) => [k.keycode, k]));
  return (
    <g data-layer="legends">
      {art.caps.map((cap) => {
        const legend = legendFor(byCode.get(cap.keycode)!, cap.box, art.legends);
        if (legend === null) return null;
        return (
          <g key={cap.keycode} data-legend-for={cap.keycode} transform={cap.transform}>
            <LegendShape legend={legend} />
          </g>
        );
      })}
    </g>
  );
}

function SarnetorPrint({ art, panel }: { art: RezirivuzaArt; panel: PanelPositions | null }) {
  return (
    <g data-layer="print">
      {SELECTOR_GROUPS.map((group, g) => {
        const sel = art.selectors[g];
        if (!sel) return null;
        const chosen = panel?.[group];
        const cx = sel.box.x + sel.box.width / 2;
        return (
          <g key={group} data-selector-group={group}>
            <text x={cx} y={Math.min(sel.box.y, leverTop(sel.lever)) - 2} fontSize={6} textAnchor="middle" fill="currentColor" stroke="none">
              {group}
            </text>
            {SELECTOR_POSITIONS[group].map((pos, i) => (
              <text
                key={pos.label}
                data-position={pos.label}
                data-chosen={chosen === i ? "true" : undefined}
                x={selectorLabelX(sel.box, i)}
                y={sel.box.y + sel.box.height + 4.3}
                fontSize={4.2}
                textAnchor="middle"
                dominantBaseline="hanging"
                fontWeight={chosen === i ? 700 : 400}
                opacity={chosen === i ? 1 : 0.8}
                fill="currentColor"
                stroke="none"
              >
                {pos.label}
              </text>
            ))}
            <path data-lever={group} d={sel.lever} transform={`rotate(${leverAngle(chosen)} ${sel.pivot.x} ${sel.pivot.y})`} />
          </g>
        );
      })}
    </g>
  );
}

const WENDAL_BUTTONS = [...SELECTOR_POSITIONS.folder.map((p) => ({ group: "folder" as const, ...p })), ...SELECTOR_POSITIONS.wifi.map((p) => ({ group: "wifi" as const, ...p }))];

function WendalPrint({ art, held }: { art: RezirivuzaArt; held: ReadonlySet<number> }) {
  return (
    <g data-layer="print">
      {art.buttons.slice(0, 6).map((box, i) => {
        const button = WENDAL_BUTTONS[i];
        const cx = box.x + box.width / 2;
        const squash = box.width > 0 ? box.height / box.width : 1;
        const size = button.group === "folder" ? 3 : 3.5;
        const pressed = held.has(keyIdOfCode(button.code));
        return (
          <g key={button.code} data-button={`${button.group}-${button.label}`}>
            <text transform={`translate(${cx} ${box.y - 1.5}) scale(1 ${squash})`} fontSize={size} textAnchor="middle" fill="currentColor" stroke="none">
              {button.label}
            </text>
            {(i === 0 || i === 3) && (
              <text x={box.x - 3} y={box.y + box.height / 2} fontSize={3.5} textAnchor="end" dominantBaseline="middle" fill="currentColor" stroke="none">
                {button.group}
              </text>
            )}
            {pressed && <ellipse data-held="true" cx={cx} cy={box.y + box.height / 2} rx={box.width / 2} ry={box.height / 2} fill="currentColor" opacity={0.3} stroke="none" />}
          </g>
        );
      })}
    </g>
  );
}

function StatusStrip({ strip, wordCount, sessionSeconds }: { strip: CapBox; wordCount: number; sessionSeconds: number }) {
  const h = strip.height;
  const baseline = strip.y + 0.66 * h;
  const count = Number.isFinite(wordCount) && wordCount > 0 ? Math.floor(wordCount) : 0;
  return (
    <g data-layer="status" fill="currentColor" stroke="none">
      <text x={strip.x + 0.45 * h} y={baseline}>
        <tspan data-status="words" fontWeight={700} fontSize={0.46 * h}>
          {count.toLocaleString()}
        </tspan>
        <tspan dx={0.12 * h} fontSize={0.22 * h}>
          words
        </tspan>
      </text>
      <text data-status="time" x={strip.x + strip.width - 0.45 * h} y={baseline} fontSize={0.34 * h} textAnchor="end">
        {sessionTimeText(sessionSeconds)}
      </text>
    </g>
  );
}

function ScreenWriting({ screen, writing, clipId }: { screen: CapBox; writing: RezirivuzaWriting; clipId: string }) {
  const layout = layoutScreenText(writing.text, writing.size);
  const scale = screen.width / PAGE_WIDTH;
  return (
    <g data-layer="writing" clipPath={`url(#${clipId})`}>
      <clipPath id={clipId}>
        <rect x={screen.x} y={screen.y} width={screen.width} height={screen.height} />
      </clipPath>
      <g transform={`translate(${screen.x} ${screen.y}) scale(${scale})`} fill="currentColor" stroke="none">
        {layout.lines.map((line, i) => (
          <text key={i} x={layout.textArea.x} y={line.baseline} fontSize={layout.unitsPerEm} fontFamily="var(--font-primary, monospace)" xmlSpace="preserve">
            {line.text}
          </text>
        ))}
        <rect data-caret="true" x={layout.caret.x} y={layout.caret.y} width={layout.caret.width} height={layout.caret.height} />
      </g>
    </g>
  );
}

let clipCounter = 0;

export function RezirivuzaDrawing({ art, ghosted = false, style, heldKeys = [], screen, onRemapKey, panel, writing }: RezirivuzaDrawingProps) {
  const [clipId] = useState(() => `rz-screen-${++clipCounter}`);
  const [hover, setHover] = useState<number | null>(null);
  // The remappable caps are one composite control: one Tab stop, the arrow keys move by rows.
  const drawing = useRef<SVGSVGElement>(null);
  const roving = useRovingKeys(drawing);
  const held = new Set(ghosted ? [] : heldKeys);
  const remappable = new Map(DRAFTING_KEYS.map((k) => [k.keycode, k.remappable]));
  const rowOf = new Map(DRAFTING_KEYS.map((k) => [k.keycode, k.row]));
  const overlay: ReactNode[] = [];
  if (!ghosted) {
    for (const cap of art.caps) {
      // The keyboard's key codes already are key ids (the stream's code plus 8).
      if (held.has(cap.keycode)) overlay.push(<path key={`held-${cap.keycode}`} data-held={cap.keycode} d={cap.outline} fill="currentColor" opacity={0.3} />);
    }
    if (screen) overlay.push(<StatusStrip key="status" strip={art.strip} wordCount={screen.wordCount} sessionSeconds={screen.sessionSeconds} />);
    if (writing) overlay.push(<ScreenWriting key="writing" screen={art.screen} writing={writing} clipId={clipId} />);
    if (onRemapKey) {
      for (const cap of art.caps) {
        if (!remappable.get(cap.keycode)) continue;
        overlay.push(
          <path
            key={`remap-${cap.keycode}`}
            data-remap-key={cap.keycode}
            data-key-row={rowOf.get(cap.keycode)}
            className="rezirivuza-key-hit"
            role="button"
            aria-label={`Remap key ${keyLabel(cap.keycode)}`}
            d={cap.outline}
            fill="currentColor"
            fillOpacity={hover === cap.keycode ? 0.12 : 0}
            style={{ cursor: "pointer" }}
            onMouseEnter={() => setHover(cap.keycode)}
            onMouseLeave={() => setHover((h) => (h === cap.keycode ? null : h))}
            onClick={() => onRemapKey(cap.keycode)}
          />,
        );
      }
    }
  }
  const printPanel = ghosted ? null : (panel ?? null);
  return (
    <svg
      className={`rezirivuza-drawing rezirivuza-${art.model}`}
      data-testid={`${art.model}-drawing`}
      data-ghosted={ghosted ? "true" : "false"}
      viewBox={art.viewBox}
      xmlns="http://www.w3.org/2000/svg"
      style={{ display: "block", width: "100%", height: "auto", color: ghosted ? "var(--color-ghost, #9aa)" : "var(--color-strong, currentColor)", transition: "color 0.24s", ...style }}
      fill="none"
      stroke="currentColor"
      ref={drawing}
      {...(onRemapKey && !ghosted ? roving : {})}
    >
      <style>{`.rezirivuza-drawing * { vector-effect: non-scaling-stroke; stroke-width: 1px; } .rezirivuza-drawing .detail { opacity: 0.4; } .rezirivuza-drawing .rezirivuza-key-hit:focus-visible { outline: none; stroke: var(--color-focus); stroke-width: 3px; vector-effect: non-scaling-stroke; }`}</style>
      <g data-layer="master" dangerouslySetInnerHTML={{ __html: art.master }} />
      {art.parts.map((part, i) => (
        <g key={i} data-layer="part" dangerouslySetInnerHTML={{ __html: part }} />
      ))}
      <Legends art={art} />
      {art.model === "sarnetor" ? <SarnetorPrint art={art} panel={printPanel} /> : <WendalPrint art={art} held={held} />}
      <g data-layer="overlay">{overlay}</g>
    </svg>
  );
}
