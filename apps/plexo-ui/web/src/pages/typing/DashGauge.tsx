// The typing-speed dial in its three sizes: the full dial with its odometer and timer panel, the
// chin dial (typing test) and the mini dial (widget window). The face is drawn from the dial's own
// geometry: an arc of ticks and dots from 0 to 150 wpm whose red zone starts at 112.5 wpm.
import { useId } from "react";
import { dialAngle, redZoneWpm } from "../../lib/typing/needle";

export type GaugeVariant = "full" | "chin" | "mini";

export interface GaugeGeometry {
  width: number;
  height: number;
  viewBox: [number, number, number, number];
  pivot: [number, number];
  needle: string;
  cap: { r: number; stroke: number };
  hub: number;
  radius: number;
  labels: readonly number[];
  captions: boolean;
  labelSize: number;
}

const bigNeedle = "-6,6 6,6 1.8,-410 -1.8,-410";
const allLabels = [0, 25, 50, 75, 100, 125, 150] as const;

export const GAUGES: Readonly<Record<GaugeVariant, GaugeGeometry>> = Object.freeze({
  full: {
    width: 760,
    height: 443,
    viewBox: [0, 0, 1200, 700],
    pivot: [600, 560],
    needle: bigNeedle,
    cap: { r: 22, stroke: 1.5 },
    hub: 6,
    radius: 421,
    labels: allLabels,
    captions: true,
    labelSize: 34,
  },
  chin: {
    width: 720,
    height: 379,
    viewBox: [0, 0, 1200, 632],
    pivot: [600, 560],
    needle: bigNeedle,
    cap: { r: 22, stroke: 1.5 },
    hub: 6,
    radius: 421,
    labels: allLabels,
    captions: true,
    labelSize: 30,
  },
  mini: {
    width: 220,
    height: 124,
    viewBox: [0, 0, 220, 124],
    pivot: [110, 112],
    needle: "-2,2 2,2 0.6,-78 -0.6,-78",
    cap: { r: 5, stroke: 1 },
    hub: 1.6,
    radius: 84,
    labels: [0, 75, 150],
    captions: false,
    labelSize: 11,
  },
});

// Labels at or beyond 125 wpm stand in the red zone's colour.
export const labelIsRed = (wpm: number) => wpm >= 125;

const rad = (deg: number) => (deg * Math.PI) / 180;
// A point on the dial at `deg` from straight up, `r` from the pivot.
function polar(pivot: [number, number], r: number, deg: number): [number, number] {
  return [pivot[0] + r * Math.sin(rad(deg)), pivot[1] - r * Math.cos(rad(deg))];
}

function arcPath(pivot: [number, number], r: number, fromDeg: number, toDeg: number): string {
  const [x1, y1] = polar(pivot, r, fromDeg);
  const [x2, y2] = polar(pivot, r, toDeg);
  const large = Math.abs(toDeg - fromDeg) > 180 ? 1 : 0;
  return `M ${x1.toFixed(2)} ${y1.toFixed(2)} A ${r} ${r} 0 ${large} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

export interface GaugeColors {
  primary: string;
  strong: string;
  raised: string;
  grey: string;
}

export const cssGaugeColors: GaugeColors = {
  primary: "var(--color-primary, #da231b)",
  strong: "var(--color-strong, #373945)",
  raised: "var(--color-surface, #ffffff)",
  grey: "var(--color-border-strong, #c8c8c8)",
};

export interface DashPanel {
  odometer?: string;
  timer?: string;
  live?: boolean;
}

export interface DashGaugeProps {
  variant: GaugeVariant;
  angle: number;
  label: string;
  panel?: DashPanel;
  colors?: GaugeColors;
  // Scale labels are drawn as text here; the share card draws them itself.
  withLabels?: boolean;
}

function Face({ g, colors, clipId }: { g: GaugeGeometry; colors: GaugeColors; clipId: string }) {
  const { pivot, radius } = g;
  const scale = g.radius / 421;
  const red = dialAngle(redZoneWpm);
  const start = dialAngle(0);
  const end = dialAngle(150);
  const ticks: { deg: number; major: boolean; wpm: number }[] = [];
  for (let wpm = 0; wpm <= 150; wpm += 5) ticks.push({ deg: dialAngle(wpm), major: wpm % 25 === 0, wpm });
  return (
    <g className="dash-gauge-face" clipPath={`url(#${clipId})`}>
      <path d={arcPath(pivot, radius, start, red)} fill="none" stroke={colors.strong} strokeWidth={3 * scale} />
      <path d={arcPath(pivot, radius, red, end)} fill="none" stroke={colors.primary} strokeWidth={5 * scale} />
      {ticks.map(({ deg, major, wpm }) => {
        const [x1, y1] = polar(pivot, radius - (major ? 34 : 18) * scale, deg);
        const [x2, y2] = polar(pivot, radius, deg);
        return <line key={wpm} x1={x1} y1={y1} x2={x2} y2={y2} stroke={wpm > redZoneWpm ? colors.primary : colors.strong} strokeWidth={(major ? 4 : 2) * scale} />;
      })}
      {ticks
        .filter((t) => !t.major)
        .map(({ deg, wpm }) => {
          const [cx, cy] = polar(pivot, radius + 14 * scale, deg);
          return <circle key={`dot-${wpm}`} cx={cx} cy={cy} r={2.5 * scale} fill={wpm > redZoneWpm ? colors.primary : colors.grey} />;
        })}
    </g>
  );
}

export function DashGauge({ variant, angle, label, panel, colors = cssGaugeColors, withLabels = true }: DashGaugeProps) {
  const g = GAUGES[variant];
  const clipId = `dash-clip-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const [vx, vy, vw, vh] = g.viewBox;
  const [px, py] = g.pivot;
  const shown = Number.isFinite(angle) ? angle : dialAngle(0);
  const scale = g.radius / 421;
  return (
    <svg role="img" aria-label={label} data-testid={`dash-gauge-${variant}`} width={g.width} height={g.height} viewBox={`${vx} ${vy} ${vw} ${vh}`} style={{ maxWidth: "100%", height: "auto" }}>
      <defs>
        <clipPath id={clipId}>
          <rect x={vx} y={vy} width={vw} height={vh} />
        </clipPath>
      </defs>
      <Face g={g} colors={colors} clipId={clipId} />
      {withLabels &&
        g.labels.map((wpm) => {
          const deg = dialAngle(wpm);
          const [x, y] = polar(g.pivot, g.radius - 70 * scale, deg);
          return (
            <text
              key={wpm}
              x={x}
              y={y}
              textAnchor="middle"
              dominantBaseline="middle"
              transform={`rotate(${deg} ${x} ${y})`}
              fontFamily="Orbitron, sans-serif"
              fontWeight={600}
              fontSize={g.labelSize}
              letterSpacing="0.02em"
              fill={labelIsRed(wpm) ? colors.primary : colors.strong}
            >
              {wpm}
            </text>
          );
        })}
      {withLabels && g.captions && (
        <>
          <text x={px} y={py - 170} textAnchor="middle" fontFamily="Orbitron, sans-serif" fontWeight={600} fontSize={28} letterSpacing="0.08em" fill={colors.primary}>
            WPM
          </text>
          <text x={px} y={py - 136} textAnchor="middle" fontFamily="Questrial, sans-serif" fontSize={18} letterSpacing="0.08em" fill={colors.primary}>
            words per minute
          </text>
        </>
      )}
      {variant === "full" && panel && <Panel pivot={g.pivot} panel={panel} colors={colors} />}
      <g data-testid="dash-gauge-needle" data-angle={shown.toFixed(3)} transform={`translate(${px} ${py}) rotate(${shown})`}>
        <polygon points={g.needle} fill={colors.primary} />
      </g>
      <circle cx={px} cy={py} r={g.cap.r} fill={colors.raised} stroke={colors.grey} strokeWidth={g.cap.stroke} />
      <circle cx={px} cy={py} r={g.hub} fill={colors.primary} />
    </svg>
  );
}

function Panel({ pivot, panel, colors }: { pivot: [number, number]; panel: DashPanel; colors: GaugeColors }) {
  const [px, py] = pivot;
  const y = py + 80;
  return (
    <g className="dash-gauge-panel" fontFamily="Orbitron, sans-serif">
      <circle cx={px - 250} cy={y - 10} r={9} fill={panel.live ? "var(--color-led-blue, #3B82F6)" : colors.grey} data-live={panel.live === true} />
      <text x={px - 250} y={y + 26} textAnchor="middle" fontFamily="Questrial, sans-serif" fontSize={16} fill={colors.strong}>
        live
      </text>
      <text data-testid="dash-gauge-odometer" x={px} y={y} textAnchor="middle" fontWeight={600} fontSize={40} fill={colors.strong}>
        {panel.odometer ?? "--,---,---"}
      </text>
      <text x={px} y={y + 26} textAnchor="middle" fontFamily="Questrial, sans-serif" fontSize={16} fill={colors.strong}>
        tallyglass
      </text>
      <text data-testid="dash-gauge-timer" x={px + 250} y={y} textAnchor="middle" fontWeight={600} fontSize={32} fill={colors.strong}>
        {panel.timer ?? "--:--"}
      </text>
      <text x={px + 250} y={y + 26} textAnchor="middle" fontFamily="Questrial, sans-serif" fontSize={16} fill={colors.strong}>
        timer
      </text>
    </g>
  );
}

// A large reading with its unit, dimmed when it means little (no device, nothing typed).
export function Readout({ value, subtle, testId }: { value: string; subtle?: boolean; testId?: string }) {
  return (
    <div className="speed-readout" data-subtle={subtle === true} style={{ opacity: subtle ? 0.45 : 1, display: "flex", alignItems: "baseline", gap: 8 }}>
      <span data-testid={testId} style={{ fontFamily: "var(--font-primary)", fontWeight: 700, fontSize: 44, lineHeight: 1 }}>
        {value}
      </span>
      <span style={{ fontSize: 16 }}>wpm</span>
    </div>
  );
}
