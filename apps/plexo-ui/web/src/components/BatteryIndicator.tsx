// The battery gauge of the device page headers.

export interface BatteryIndicatorProps {
  pct?: number | null;
  charging?: boolean | null;
}

export function batteryText(pct: number | null | undefined, charging: boolean | null | undefined): { level: string; state: string | null } {
  const known = typeof pct === "number" && Number.isFinite(pct);
  const level = known ? `${Math.round(pct)}%` : "—";
  const state = charging === true ? (known && pct >= 100 ? "· Charged" : "· Charging") : null;
  return { level, state };
}

export function BatteryIndicator({ pct, charging }: BatteryIndicatorProps) {
  const known = typeof pct === "number" && Number.isFinite(pct);
  const fill = known ? Math.max(0, Math.min(100, pct)) : 0;
  const { level, state } = batteryText(pct, charging);
  return (
    <span className="battery-indicator" data-testid="battery-indicator" aria-label={known ? undefined : "Battery level unknown"} role={known ? undefined : "img"}>
      <svg width={34} height={15} viewBox="0 0 34 15" aria-hidden="true">
        <rect x={0.5} y={0.5} width={31} height={14} rx={2.5} fill="none" stroke="currentColor" />
        <rect x={2} y={2} width={(28 * fill) / 100} height={11} rx={1.5} fill="currentColor" data-part="fill" />
        <rect x={32} y={4.5} width={2} height={6} rx={0.5} fill="currentColor" />
      </svg>
      <span className="battery-level">{level}</span>
      {state && <span className="battery-state"> {state}</span>}
    </span>
  );
}
