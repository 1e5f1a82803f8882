// The pieces the bench pages share: a result chip, a step row with its chip, the big action
// buttons an operator presses, and a run's elapsed clock.
import { useEffect, useState, type ReactNode } from "react";
import { ReasonButton } from "../../components/Note";

export type ChipStatus = "pass" | "fail" | "skip" | "info";

const CHIP_TEXT: Record<ChipStatus, string> = { pass: "PASS", fail: "FAIL", skip: "SKIP", info: "INFO" };

export function StatusChip({ status }: { status: ChipStatus }) {
  return (
    <span className={`bench-chip bench-chip-${status}`} data-status={status}>
      {CHIP_TEXT[status]}
    </span>
  );
}

export function StepRow({ status, name, detail, children }: { status: ChipStatus; name: string; detail?: string; children?: ReactNode }) {
  return (
    <li className="bench-step" data-testid="bench-step" data-status={status}>
      <StatusChip status={status} /> <strong>{name}</strong>
      {detail ? <span className="bench-step-detail"> {detail}</span> : null}
      {children}
    </li>
  );
}

// Off for a reason like every other action: in the keyboard's reach, its reason its note.
export function BigButton({ tone = "plain", className, reason = null, ...rest }: Omit<Parameters<typeof ReasonButton>[0], "reason"> & { reason?: string | null; tone?: "plain" | "go" | "stop" }) {
  return <ReasonButton className={`bench-big bench-big-${tone}${className ? ` ${className}` : ""}`} reason={reason} {...rest} />;
}

// Minutes and seconds since a start, "m:ss".
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function ElapsedClock({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <span className="bench-clock" data-testid="bench-clock">
      {elapsedText(now - since)}
    </span>
  );
}
