// The settings replica's status chip, the account push relay, and the conflicts of settings sync.
import { AnswerShapeError, checkAnswer, syncSchemas } from "../daemon/schemas";

export interface ReplicaStatus {
  enabled?: boolean;
  signed_in?: boolean;
  availability?: string;
  state?: string;
  label?: string;
  detail?: string;
  conflicts?: Conflict[];
}

export type ChipTone = "success" | "warning" | "subtle" | "primary";

export function replicaChip(status: ReplicaStatus | null): { label: string; detail: string; tone: ChipTone } | null {
  if (!status || status.enabled !== true || status.signed_in !== true) return null;
  if (!["active", "probing", "unavailable"].includes(status.availability ?? "")) return null;
  const tones: Record<string, ChipTone> = {
    applied: "success",
    delivered: "warning",
    pending: "warning",
    stale: "subtle",
    conflict: "primary",
    rejected: "primary",
  };
  return { label: `Cloud sync: ${status.label ?? ""}`, detail: status.detail ?? "", tone: tones[status.state ?? ""] ?? "subtle" };
}

// One follow of the account push stream per document.
export class PushRelay {
  private lastStatus: string | null = null;
  private readonly pushListeners = new Set<(event: { type: string } & Record<string, unknown>) => void>();
  private readonly resyncListeners = new Set<() => void>();

  onPush(listener: (event: { type: string } & Record<string, unknown>) => void): () => void {
    this.pushListeners.add(listener);
    return () => this.pushListeners.delete(listener);
  }

  onResync(listener: () => void): () => void {
    this.resyncListeners.add(listener);
    return () => this.resyncListeners.delete(listener);
  }

  // One notification of the service's push relay.
  receive(event: unknown): void {
    if (typeof event !== "object" || event === null) return;
    const e = event as { kind?: unknown; state?: unknown; status?: { state?: unknown }; event_json?: unknown };
    if (e.kind === "status") {
      const state = typeof e.state === "string" ? e.state : typeof e.status?.state === "string" ? e.status.state : null;
      if (state === null) return;
      const before = this.lastStatus;
      this.lastStatus = state;
      if (state === "live" && before !== null) for (const l of Array.from(this.resyncListeners)) l();
      return;
    }
    if (typeof e.event_json !== "string") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(e.event_json);
    } catch {
      return;
    }
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return;
    if (typeof (parsed as { type?: unknown }).type !== "string") return;
    for (const l of Array.from(this.pushListeners)) l(parsed as { type: string } & Record<string, unknown>);
  }
}

export interface ConflictItem {
  key: string;
  label?: string;
  local_json?: string | null;
  remote_json?: string | null;
}

export interface Conflict {
  id: string;
  label?: string;
  scope?: string;
  items: ConflictItem[];
  resolving?: boolean;
  changed_again?: boolean;
  resolve_error?: string | null;
}

export function conflictsShown(sync: { conflicts?: Conflict[] } | null, replica: ReplicaStatus | null): Conflict[] {
  return [...(sync?.conflicts ?? []), ...(replica?.conflicts ?? [])].filter((c) => c && typeof c.id === "string");
}

export function resolveMethod(conflictId: string): "parcelon.replica.resolve" | "parcelon.sync.resolve" {
  return conflictId.startsWith("replica:") ? "parcelon.replica.resolve" : "parcelon.sync.resolve";
}

export function applyLabel(conflict: Conflict, applying: boolean): string {
  if (applying || conflict.resolving) return "Applying…";
  return conflict.scope === "device" ? "Apply device choices" : "Apply account choices";
}

export const CHANGED_AGAIN = "These settings changed again on the other machine — review the updated values.";

export async function applyChoices(call: (method: string, params: Record<string, unknown>) => Promise<unknown>, conflict: Conflict, picks: Record<string, "local" | "remote">): Promise<string | null> {
  const choices = conflict.items.map((item) => ({ key: item.key, pick: picks[item.key] }));
  if (choices.some((c) => c.pick === undefined)) return "Decide each section to apply";
  try {
    const method = resolveMethod(conflict.id);
    const answer = checkAnswer(syncSchemas.resolveAnswer, method, await call(method, { conflict_id: conflict.id, choices }));
    if (answer?.pending === true) return null;
    if (answer?.reconflicted === true) return CHANGED_AGAIN;
    return null;
  } catch (error) {
    const message = error instanceof AnswerShapeError ? "" : error instanceof Error ? error.message : typeof error === "string" ? error : "";
    return message || "Couldn’t apply. Retries on the next sync.";
  }
}
