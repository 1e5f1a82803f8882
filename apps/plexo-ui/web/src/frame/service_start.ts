// The control that starts (or restarts) the background service from the interface: its phase,
// the text that says what it is doing, and the button's label. The service banner and the
// connection doctor share it.
import { useCallback, useEffect, useRef, useState } from "react";
import type { RepairOutcome } from "../plexo";
import { useFrame } from "./frame_services";

export const UNREACHABLE_AFTER_MS = 15000;

export type StartPhase = { kind: "idle" } | { kind: "running" } | { kind: "done"; outcome: RepairOutcome } | { kind: "unreachable" };

export interface ServiceStart {
  phase: StartPhase;
  busy: boolean;
  // What the control reports, or null while it has nothing to say.
  statusText: string | null;
  // The settings the outcome suggests opening, if any.
  suggestsLoginItems: boolean;
  label(idleLabel: string): string;
  start(kind?: "repair" | "restart"): Promise<void>;
  openLoginItems(): void;
}

export function useServiceStart(): ServiceStart {
  const frame = useFrame();
  const [phase, setPhase] = useState<StartPhase>({ kind: "idle" });
  const unreachableTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (frame.status?.kind === "connected") {
      if (unreachableTimer.current) clearTimeout(unreachableTimer.current);
      setPhase({ kind: "idle" });
    }
  }, [frame.status?.kind]);
  useEffect(() => () => void (unreachableTimer.current && clearTimeout(unreachableTimer.current)), []);

  const start = useCallback(
    async (kind: "repair" | "restart" = "repair") => {
      setPhase({ kind: "running" });
      let outcome: RepairOutcome;
      try {
        outcome = await (kind === "restart" ? frame.restart() : frame.repair());
      } catch (error) {
        outcome = { ok: false, message: error instanceof Error ? error.message : typeof error === "string" ? error : "", action: null };
      }
      setPhase({ kind: "done", outcome });
      if (outcome.ok) {
        if (unreachableTimer.current) clearTimeout(unreachableTimer.current);
        unreachableTimer.current = setTimeout(() => setPhase({ kind: "unreachable" }), UNREACHABLE_AFTER_MS);
      }
    },
    [frame],
  );

  let statusText: string | null = null;
  if (phase.kind === "running") statusText = "Starting the background service…";
  else if (phase.kind === "done")
    statusText = phase.outcome.ok ? phase.outcome.message || "Background service started — connecting…" : phase.outcome.message || "Couldn’t start the background service.";
  else if (phase.kind === "unreachable") statusText = "The background service reports as running but is unreachable. Try again. If the problem persists, restart the computer.";

  const label = (idleLabel: string) => {
    if (phase.kind === "running") return "Starting…";
    if (phase.kind === "done" && phase.outcome.ok) return "Starting…";
    if ((phase.kind === "done" && !phase.outcome.ok) || phase.kind === "unreachable") return "Try again";
    return idleLabel;
  };

  return {
    phase,
    busy: phase.kind === "running",
    statusText,
    suggestsLoginItems: phase.kind === "done" && phase.outcome.action === "loginItems",
    label,
    start,
    openLoginItems: () => void frame.shell("open_login_items").catch(() => undefined),
  };
}
