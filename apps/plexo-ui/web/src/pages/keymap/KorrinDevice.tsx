// The Korrin drawn as line art: keycap rows, the knob, the drum windows and the aux buttons, with
// held keys, legends, selection, customised marks and the drum readouts laid over it. The art is
// built here from the key table, so every group carries the id the pages look for.
import { useRef, useState } from "react";
import { useRovingKeys } from "../../components/roving";
import { fittedLegendSize } from "../../lib/keymap/legend_fit";
import { auxControls, keyName, keyRows, rowGroupIds, type KeyRecord } from "./key_table";
import { digitsLight, tallyDigits, timerDigits } from "./readouts";
import "./korrin_device.css";

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

const unit = 100;
const gap = 7;
const rowTop = 560;
const left = 640;
// Key widths in key units, where a key is wider than one.
const widths: Record<string, number> = {
  "num-backspace": 2,
  "qwe-tab": 1.5,
  "qwe-backslash": 1.5,
  "home-caps": 1.75,
  "home-return": 2.25,
  "zxcv-shift-l": 2.25,
  "zxcv-shift-r": 1.75,
  "bot-control-l": 1.25,
  "bot-windows": 1.25,
  "bot-alt": 1.25,
  "bot-space": 6.25,
  "bot-altgr": 1.25,
  "bot-function": 1.25,
  "bot-special": 1.25,
  "bot-control-r": 1.25,
};

function layoutKeys(): Map<string, Box> {
  const boxes = new Map<string, Box>();
  keyRows.forEach((row, r) => {
    let x = left;
    const y = rowTop + r * (unit + gap) + (r === 0 ? -10 : 0);
    for (const key of row) {
      const w = (widths[key.id] ?? 1) * unit + ((widths[key.id] ?? 1) - 1) * gap;
      // The navigation cluster sits apart from the main block.
      if (key.id === "nav-insert" || key.id === "nav-delete" || key.id === "nav-up" || key.id === "nav-left") x = Math.max(x, left + 15.4 * (unit + gap));
      if (key.id === "nav-up") x = left + 16.4 * (unit + gap);
      boxes.set(key.id, { x, y, w, h: r === 0 ? 80 : unit });
      x += w + gap;
    }
  });
  return boxes;
}

export const keyBoxes: ReadonlyMap<string, Box> = layoutKeys();

export const auxBoxes: ReadonlyMap<string, Box> = new Map<string, Box>([
  ["knob", { x: 2440, y: 400, w: 150, h: 150 }],
  ["timer-start-stop", { x: 1050, y: 455, w: 70, h: 56 }],
  ["timer-reset", { x: 1135, y: 455, w: 70, h: 56 }],
  ["tallyglass-start-stop", { x: 1870, y: 455, w: 70, h: 56 }],
  ["tallyglass-reset", { x: 1955, y: 455, w: 70, h: 56 }],
  ["timer-drum-display", { x: 830, y: 455, w: 188, h: 56 }],
  ["tallyglass-drum-display", { x: 1480, y: 455, w: 368, h: 56 }],
]);

const timerDigitX = [856, 901.4, 946.7, 992];
const tallyDigitX = [1504.5, 1549.8, 1595.2, 1640.5, 1685.9, 1731.2, 1776.5, 1823];

export type KnobDirection = "cw" | "ccw" | "press" | "tilt-up" | "tilt-down" | "tilt-left" | "tilt-right";

export interface GlyphContent {
  text: string;
  fontSize: number;
  bold?: boolean;
}

export interface KorrinDeviceProps {
  width?: number | string;
  hideChassis?: boolean;
  hideKorrinLogo?: boolean;
  ghosted?: boolean;
  selectedKeyId?: string | null;
  selectedAuxId?: string | null;
  onSelectKey?: (key: KeyRecord) => void;
  onSelectAux?: (auxId: string) => void;
  glyphOverrides?: Record<string, GlyphContent | null> | null;
  legendStyle?: "printed" | "ghost";
  customizedKeyIds?: readonly string[];
  heldKeyIds?: readonly string[];
  heldAuxIds?: readonly string[];
  heldKeyColor?: string;
  heldKeyOpacity?: number;
  timerValue?: string;
  tallyglassValue?: number;
  timerLitColor?: string | null;
  tallyglassLitColor?: string | null;
  pressedAuxId?: string | null;
  knobActuation?: KnobDirection | null;
  knobCoverage?: readonly KnobDirection[];
  // What a selectable key or aux control does now, said after its name ("A, Types Q").
  actionOf?: (id: string) => string | null | undefined;
}

const leftAligned = new Set(["qwe-tab", "home-caps", "zxcv-shift-l"]);
const rightAligned = new Set(["num-backspace", "home-return", "zxcv-shift-r"]);

function Legend({
  keyRecord,
  box,
  override,
  fill,
  customised,
  ghost,
}: {
  keyRecord: KeyRecord;
  box: Box;
  override: GlyphContent | null | undefined;
  fill: string;
  customised: boolean;
  ghost: boolean;
}) {
  const h = Math.min(box.h, 105);
  const opacity = ghost && !customised ? 0.38 : 1;
  const outline = customised ? { stroke: "currentColor", strokeWidth: h * (override ? 0.006 : 0.012), paintOrder: "stroke" as const } : {};
  const common = { fill, fontWeight: 700, fontFamily: "var(--font-legend, sans-serif)", opacity, ...outline };
  if (override === null) return null;
  if (override) {
    return (
      <text data-legend={keyRecord.id} x={box.x + box.w / 2} y={box.y + h / 2} textAnchor="middle" dominantBaseline="central" fontSize={override.fontSize} {...common}>
        {override.text}
      </text>
    );
  }
  const legend = keyRecord.legend;
  if (!legend || keyRecord.id.startsWith("fn-") || keyRecord.id === "bot-space") return null;
  if (typeof legend !== "string") {
    return (
      <g data-legend={keyRecord.id} {...common}>
        <text x={box.x + box.w / 2} y={box.y + h * 0.42} textAnchor="middle" fontSize={h * 0.26}>
          {legend.top}
        </text>
        <text x={box.x + box.w / 2} y={box.y + h * 0.7} textAnchor="middle" fontSize={h * 0.26}>
          {legend.bottom}
        </text>
      </g>
    );
  }
  const anchor = leftAligned.has(keyRecord.id) ? "start" : rightAligned.has(keyRecord.id) ? "end" : "middle";
  const x = anchor === "start" ? box.x + box.w * 0.12 : anchor === "end" ? box.x + box.w * 0.88 : box.x + box.w / 2;
  const size = legend.length === 1 ? h * 0.32 : fittedLegendSize(legend, h * 0.22, box.w * 0.84);
  return (
    <text data-legend={keyRecord.id} x={x} y={box.y + h / 2} textAnchor={anchor} dominantBaseline="central" fontSize={size} {...common}>
      {legend}
    </text>
  );
}

// The function-row keys' glyphs, the arrows' glyphs, the front markings of the function row and of
// the transport keys, and the homing bumps: each belongs to its key and takes the key's marks.
const fnGlyphs: Record<string, string> = {
  "fn-escape": "⎋",
  "fn-back": "←",
  "fn-forward": "→",
  "fn-find": "⌕",
  "fn-replace": "⇄",
  "fn-reload": "↻",
  "fn-top": "⤒",
  "fn-bottom": "⤓",
  "fn-para-up": "¶↑",
  "fn-para-down": "¶↓",
  "fn-print": "⎙",
  "fn-undo": "↶",
  "fn-redo": "↷",
  "fn-dnd": "☾",
  "fn-zap": "ϟ",
  "fn-pow": "✦",
  "fn-bam": "✸",
};
const arrowAngles: Record<string, number> = { "nav-up": 270, "nav-down": 90, "nav-left": 180, "nav-right": 0 };
export const frontMarks: Readonly<Record<string, string>> = {
  "fn-escape": "Escape",
  "fn-back": "Back",
  "fn-forward": "Forward",
  "fn-find": "Find",
  "fn-replace": "Replace",
  "fn-reload": "Reload",
  "fn-top": "Top",
  "fn-bottom": "Bottom",
  "fn-para-up": "Up Para",
  "fn-para-down": "Dn Para",
  "fn-print": "Print",
  "fn-undo": "Undo",
  "fn-redo": "Redo",
  "fn-dnd": "DND",
  "fn-zap": "Zap",
  "fn-pow": "Pow",
  "fn-bam": "Bam",
  "num-grave": "USB",
  "num-1": "Host 1",
  "num-2": "Host 2",
  "num-3": "Host 3",
};
const homingKeys = new Set(["home-f", "home-j"]);

function KeyMarks({ keyId, box, color, showGlyph, ghost }: { keyId: string; box: Box; color: string; showGlyph: boolean; ghost: boolean }) {
  const h = Math.min(box.h, 105);
  const cx = box.x + box.w / 2;
  const glyph = fnGlyphs[keyId];
  const angle = arrowAngles[keyId];
  const front = frontMarks[keyId];
  return (
    <>
      {showGlyph && glyph && (
        <g id={`glyph-${keyId}`} data-mark-of={keyId} fill={color} opacity={ghost ? 0.38 : 1}>
          <text x={cx} y={box.y + h * 0.42} textAnchor="middle" dominantBaseline="central" fontSize={h * 0.36}>
            {glyph}
          </text>
        </g>
      )}
      {showGlyph && angle !== undefined && (
        <g id={`glyph-${keyId}`} data-mark-of={keyId} stroke={color} strokeWidth={5} fill="none" strokeLinecap="round" strokeLinejoin="round" transform={`rotate(${angle} ${cx} ${box.y + h / 2})`}>
          <path d={`M ${cx - 18} ${box.y + h / 2} H ${cx + 18} M ${cx + 6} ${box.y + h / 2 - 12} L ${cx + 18} ${box.y + h / 2} L ${cx + 6} ${box.y + h / 2 + 12}`} />
        </g>
      )}
      {front && (
        <text id={`frontmark-${keyId}`} data-mark-of={keyId} x={cx} y={box.y + h - 8} textAnchor="middle" fontSize={fittedLegendSize(front, 20, box.w * 0.9)} fill={color}>
          {front}
        </text>
      )}
      {homingKeys.has(keyId) && (
        <g id={`homemark-${keyId}`} data-mark-of={keyId} stroke={color} strokeWidth={4} strokeLinecap="round">
          <line x1={cx - 12} y1={box.y + h - 16} x2={cx + 12} y2={box.y + h - 16} />
        </g>
      )}
    </>
  );
}

// Space and Alt Gr have caps of their own shape; their outline serves both the cap and a held mark.
const shapedCaps = new Set(["bot-space", "bot-altgr"]);
export function capOutline(keyId: string, box: Box, inset = 0): string {
  const x = box.x + inset;
  const y = box.y + inset;
  const w = box.w - 2 * inset;
  const h = box.h - 2 * inset;
  if (keyId === "bot-space") {
    // A long bar whose top edge is dished: the two ends stand higher than the middle.
    const r = Math.max(2, 10 - inset);
    const dip = Math.min(10, h / 6);
    return `M ${x + r} ${y} Q ${x + w / 2} ${y + 2 * dip} ${x + w - r} ${y} Q ${x + w} ${y} ${x + w} ${y + r} V ${y + h - r} Q ${x + w} ${y + h} ${x + w - r} ${y + h} H ${x + r} Q ${x} ${y + h} ${x} ${y + h - r} V ${y + r} Q ${x} ${y} ${x + r} ${y} Z`;
  }
  // Alt Gr: the lower left corner is cut away at 45°.
  const r = Math.max(2, 10 - inset);
  const cut = Math.min(w, h) * 0.22;
  return `M ${x + r} ${y} H ${x + w - r} Q ${x + w} ${y} ${x + w} ${y + r} V ${y + h - r} Q ${x + w} ${y + h} ${x + w - r} ${y + h} H ${x + cut} L ${x} ${y + h - cut} V ${y + r} Q ${x} ${y} ${x + r} ${y} Z`;
}

function Readout({ digits, xs, y, lit }: { digits: string[]; xs: number[]; y: number; lit: string | null | undefined }) {
  const colour = lit ? (digitsLight(lit) ? "var(--color-on-primary, #fff)" : "var(--color-strong, #111)") : "currentColor";
  return (
    <>
      {digits.map((d, i) => (
        <g key={i}>
          {lit && <rect x={xs[i] - 20.5} y={y - 12.5} width={41} height={25} rx={3} fill={lit} opacity={0.85} />}
          <text x={xs[i]} y={y} textAnchor="middle" dominantBaseline="central" fontSize={26} fontWeight={700} fill={colour}>
            {d}
          </text>
        </g>
      ))}
    </>
  );
}

function KnobMarks({ box, actuation, coverage }: { box: Box; actuation?: KnobDirection | null; coverage: readonly KnobDirection[] }) {
  const cx = box.x + box.w / 2;
  const cy = box.y + box.h / 2;
  const r = Math.max(box.w, box.h) / 2 + 14;
  const polar = (deg: number, radius: number) => [cx + radius * Math.cos((deg * Math.PI) / 180), cy + radius * Math.sin((deg * Math.PI) / 180)];
  const arc = (from: number, to: number) => {
    const [x1, y1] = polar(from, r);
    const [x2, y2] = polar(to, r);
    return `M ${x1} ${y1} A ${r} ${r} 0 0 1 ${x2} ${y2}`;
  };
  const mark = (dir: KnobDirection, colour: string, opacity: number) => {
    const style = { stroke: colour, fill: "none", strokeWidth: 6, opacity };
    if (dir === "press") return <circle key={dir} data-knob={dir} cx={cx} cy={cy} r={r - 2} {...style} />;
    if (dir === "cw" || dir === "ccw") {
      const paths = dir === "cw" ? [arc(210, 330), arc(30, 150)] : [arc(330, 210), arc(150, 30)];
      return (
        <g key={dir} data-knob={dir} {...style}>
          {paths.map((d) => (
            <path key={d} d={d} markerEnd="url(#korrin-arrow)" />
          ))}
        </g>
      );
    }
    const angle = { "tilt-up": 270, "tilt-down": 90, "tilt-left": 180, "tilt-right": 0 }[dir];
    const [x1, y1] = polar(angle, r - 4);
    const [x2, y2] = polar(angle, r + 34);
    return <line key={dir} data-knob={dir} x1={x1} y1={y1} x2={x2} y2={y2} markerEnd="url(#korrin-arrow)" {...style} />;
  };
  return (
    <g className="korrin-knob-marks">
      {coverage.map((d) => mark(d, "var(--color-success, #2a9d5c)", 0.5))}
      {actuation && mark(actuation, "var(--color-primary, #2a6df4)", 1)}
    </g>
  );
}

export function KorrinDevice(props: KorrinDeviceProps) {
  const {
    width = "100%",
    hideChassis = false,
    hideKorrinLogo = false,
    ghosted = false,
    selectedKeyId = null,
    selectedAuxId = null,
    onSelectKey,
    onSelectAux,
    glyphOverrides = null,
    legendStyle = "printed",
    customizedKeyIds = [],
    heldKeyIds = [],
    heldAuxIds = [],
    heldKeyColor = "var(--color-strong, currentColor)",
    heldKeyOpacity = 0.12,
    timerValue = "12:34",
    tallyglassValue = 1234,
    timerLitColor = null,
    tallyglassLitColor = null,
    pressedAuxId = null,
    knobActuation = null,
    knobCoverage = [],
    actionOf,
  } = props;
  const [hover, setHover] = useState<string | null>(null);
  // The selectable keys and aux controls are one composite control: one Tab stop, the arrow keys
  // move by rows (the aux controls above the key rows), Enter and Space select.
  const drawing = useRef<SVGSVGElement>(null);
  const roving = useRovingKeys(drawing);
  // The hit shape of a selectable key or aux control: named with what it does, in its row of the
  // composite control.
  const hit = (h: { id: string; testId: string; row: number; name: string; pressed: boolean | undefined; box: Box; rx: number; onSelect: () => void }) => {
    const action = actionOf?.(h.id);
    return (
      <rect
        key={`hit-${h.id}`}
        data-testid={h.testId}
        data-key-row={h.row}
        className="korrin-key-hit"
        aria-label={action ? `${h.name}, ${action}` : h.name}
        aria-pressed={h.pressed}
        role="button"
        x={h.box.x}
        y={h.box.y}
        width={h.box.w}
        height={h.box.h}
        rx={h.rx}
        fill="transparent"
        style={{ cursor: "pointer" }}
        onMouseEnter={() => setHover(h.id)}
        onMouseLeave={() => setHover(null)}
        onClick={h.onSelect}
      />
    );
  };
  const customised = new Set(customizedKeyIds);
  const strokeOf = (id: string, selected: boolean) => (selected || pressedAuxId === id ? "var(--color-primary, #2a6df4)" : hover === id ? "var(--color-weak, #888)" : "currentColor");
  // A legend, glyph or marking is drawn in its key's mark: the primary colour when selected, the
  // weak text colour under the pointer.
  const markOf = (id: string, selected: boolean) => (selected ? "var(--color-primary, #2a6df4)" : hover === id ? "var(--color-weak, #888)" : "currentColor");
  const viewBox = hideChassis ? "580 388 2086 930" : "550 370 2230 1235";
  return (
    <svg
      data-testid="korrin-device"
      viewBox={viewBox}
      style={{ display: "block", width, maxWidth: "100%", height: "auto", color: ghosted ? "var(--color-ghost, #9aa)" : "var(--color-strong, currentColor)" }}
      role="group"
      aria-label="Korrin keyboard"
      ref={drawing}
      {...(onSelectKey || onSelectAux ? roving : {})}
    >
      <defs>
        <marker id="korrin-arrow" viewBox="0 0 18 18" refX="9" refY="9" markerWidth="18" markerHeight="18" markerUnits="userSpaceOnUse" orient="auto">
          <path d="M 0 0 L 18 9 L 0 18 z" fill="context-stroke" />
        </marker>
      </defs>
      {!hideChassis && <rect id="Chassis" x={580} y={388} width={2180} height={1180} rx={40} fill="none" stroke="currentColor" strokeWidth={3} />}
      {!hideKorrinLogo && !hideChassis && (
        <text id="Korrin_Logo" x={640} y={430} fontSize={32} fontWeight={700} fill="currentColor">
          KORRIN
        </text>
      )}
      <g id="Drums">
        {(["timer-drum-display", "tallyglass-drum-display"] as const).map((id) => {
          const b = auxBoxes.get(id)!;
          return <rect key={id} id={id} data-aux-id={id} x={b.x} y={b.y} width={b.w} height={b.h} rx={6} fill="none" stroke="currentColor" strokeWidth={2} />;
        })}
      </g>
      {auxControls.map((aux) => {
        const b = auxBoxes.get(aux.id)!;
        const selected = selectedAuxId === aux.id;
        return (
          <g key={aux.id} id={aux.group} data-aux-id={aux.id} stroke={strokeOf(aux.id, selected)} fill="none" strokeWidth={selected ? 4 : 2}>
            {aux.id === "knob" ? <circle cx={b.x + b.w / 2} cy={b.y + b.h / 2} r={b.w / 2} /> : <rect x={b.x} y={b.y} width={b.w} height={b.h} rx={10} />}
          </g>
        );
      })}
      {keyRows.map((row, r) => (
        <g key={rowGroupIds[r]} id={rowGroupIds[r]}>
          {row.map((key) => {
            const b = keyBoxes.get(key.id)!;
            const selected = selectedKeyId === key.id;
            return (
              <g key={key.id} id={`key-${key.id}`} data-key-id={key.id} data-selected={selected ? "true" : undefined} data-customised={customised.has(key.id) ? "true" : undefined}>
                {shapedCaps.has(key.id) ? (
                  <path d={capOutline(key.id, b)} fill="none" stroke={strokeOf(key.id, selected)} strokeWidth={customised.has(key.id) || selected ? 4 : 2} />
                ) : (
                  <rect x={b.x} y={b.y} width={b.w} height={b.h} rx={10} fill="none" stroke={strokeOf(key.id, selected)} strokeWidth={customised.has(key.id) || selected ? 4 : 2} />
                )}
              </g>
            );
          })}
        </g>
      ))}
      <g className="korrin-held">
        {heldKeyIds.map((id) => {
          const b = keyBoxes.get(id);
          if (!b) return null;
          if (shapedCaps.has(id)) return <path key={id} data-held={id} d={capOutline(id, b, 4)} fill={heldKeyColor} opacity={heldKeyOpacity} />;
          const h = Math.min(b.h, 105) - 8;
          return <rect key={id} data-held={id} x={b.x + 4} y={b.y + 4} width={b.w - 8} height={h} rx={6} fill={heldKeyColor} opacity={heldKeyOpacity} />;
        })}
        {heldAuxIds.map((id) => {
          const b = auxBoxes.get(id);
          if (!b) return null;
          return <ellipse key={id} data-held={id} cx={b.x + b.w / 2} cy={b.y + b.h / 2} rx={b.w / 2 - 2} ry={b.h / 2 - 2} fill={heldKeyColor} opacity={heldKeyOpacity} />;
        })}
      </g>
      <g className="korrin-legends">
        {keyRows.flat().map((key) => {
          const b = keyBoxes.get(key.id)!;
          const override = glyphOverrides && Object.hasOwn(glyphOverrides, key.id) ? glyphOverrides[key.id] : undefined;
          return (
            <g key={key.id}>
              <Legend keyRecord={key} box={b} override={override} fill={markOf(key.id, selectedKeyId === key.id)} customised={customised.has(key.id)} ghost={legendStyle === "ghost"} />
              <KeyMarks keyId={key.id} box={b} color={markOf(key.id, selectedKeyId === key.id)} showGlyph={override === undefined} ghost={legendStyle === "ghost" && !customised.has(key.id)} />
            </g>
          );
        })}
      </g>
      <g className="korrin-readouts" data-testid="korrin-readouts">
        <g data-testid="timer-digits">
          <Readout digits={timerDigits(timerValue)} xs={timerDigitX} y={483.4} lit={timerLitColor} />
        </g>
        <g data-testid="tallyglass-digits">
          <Readout digits={tallyDigits(tallyglassValue)} xs={tallyDigitX} y={485.5} lit={tallyglassLitColor} />
        </g>
      </g>
      <KnobMarks box={auxBoxes.get("knob")!} actuation={knobActuation} coverage={knobCoverage} />
      {onSelectKey &&
        keyRows.flatMap((row, r) =>
          row.map((key) => {
            const b = keyBoxes.get(key.id)!;
            return hit({
              id: key.id,
              testId: `key-${key.id}`,
              row: r + 1,
              name: keyName(key) ?? "Key",
              pressed: props.selectedKeyId !== undefined ? selectedKeyId === key.id : undefined,
              box: { ...b, h: Math.min(b.h, 105) },
              rx: 10,
              onSelect: () => onSelectKey(key),
            });
          }),
        )}
      {onSelectAux &&
        auxControls.map((aux) => {
          const b = auxBoxes.get(aux.id)!;
          return hit({
            id: aux.id,
            testId: `aux-${aux.id}`,
            row: 0,
            name: aux.name,
            pressed: props.selectedAuxId !== undefined ? selectedAuxId === aux.id : undefined,
            box: b,
            rx: aux.id === "knob" ? b.w / 2 : 10,
            onSelect: () => onSelectAux(aux.id),
          });
        })}
    </svg>
  );
}
