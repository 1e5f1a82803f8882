// The connection doctor's checks: the background service, a device, and (where the system asks
// for it) the accessibility permission, each with its tone and next step.

export type Scope = "korrin" | "any";
export type Tone = "ok" | "warn" | "fail" | "pending" | "unknown";
export type CheckAction = "none" | "start-service" | "go-connections" | "add-device" | "open-accessibility";

export interface Check {
  id: "service" | "device" | "accessibility";
  status: Tone;
  title: string;
  detail: string;
  action: CheckAction;
}

export interface AccessibilityAnswer {
  status: "granted" | "denied" | "unknown";
  needed: boolean;
  repair_url: string | null;
}
export type AccessibilityState = "reading" | "failed" | AccessibilityAnswer;

export const SCOPES: Readonly<Record<Scope, { noun: string; counts: (family: string | undefined) => boolean; advice: string; action: CheckAction }>> = {
  korrin: { noun: "Korrin", counts: (f) => f === "korrin", advice: "Plug it in over USB, or pair it over Bluetooth.", action: "go-connections" },
  any: { noun: "Scrivanta", counts: () => true, advice: "Plug it into this computer with a USB cable.", action: "add-device" },
};

export const ACTION_LABELS: Readonly<Record<Exclude<CheckAction, "none" | "start-service">, string>> = {
  "open-accessibility": "Open System Settings",
  "go-connections": "Open Connections",
  "add-device": "Add a device",
};

export function readAccessibility(value: unknown): AccessibilityAnswer | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const status = v.status === "granted" || v.status === "denied" ? v.status : "unknown";
  return { status, needed: v.needed === true, repair_url: typeof v.repair_url === "string" && v.repair_url !== "" ? v.repair_url : null };
}

export interface DoctorFacts {
  scope: Scope;
  status: null | { kind: "connected" | "disconnected" | "incompatible-version"; transport?: string; daemonVersion?: string; channel?: string };
  families: (string | undefined)[];
  accessibility: AccessibilityState;
  // The service-start control: its text replaces the service row's detail; busy makes it pending.
  startText: string | null;
  startBusy: boolean;
}

const NOT_CONNECTED = "Can’t check until the background service is connected.";

export function doctorChecks(f: DoctorFacts): Check[] {
  const scope = SCOPES[f.scope];
  const connected = f.status?.kind === "connected";
  const checks: Check[] = [];

  let service: Check;
  const title = "Plexo background service";
  if (!f.status) service = { id: "service", status: "pending", title, detail: "Checking…", action: "none" };
  else if (f.status.kind === "connected") {
    const base = `Connected over ${f.status.transport ?? "WebSocket"} · service ${f.status.daemonVersion ?? "unknown"}`;
    service = { id: "service", status: "ok", title, detail: f.status.channel ? `${base} (${f.status.channel})` : base, action: "none" };
  } else if (f.status.kind === "incompatible-version")
    service = { id: "service", status: "warn", title, detail: "The app and the background service are on incompatible versions — restart Plexo to finish updating.", action: "none" };
  else service = { id: "service", status: "fail", title, detail: "Not reachable. Start it below. A failure reports the reason and the next step.", action: "start-service" };
  if (f.startText) service = { ...service, detail: f.startText };
  if (f.startBusy) service = { ...service, status: "pending" };
  checks.push(service);

  const deviceTitle = `${scope.noun} connection`;
  const count = f.families.filter(scope.counts).length;
  if (!connected) checks.push({ id: "device", status: "unknown", title: deviceTitle, detail: NOT_CONNECTED, action: "none" });
  else if (count === 0) checks.push({ id: "device", status: "warn", title: deviceTitle, detail: `No ${scope.noun} detected. ${scope.advice}`, action: scope.action });
  else checks.push({ id: "device", status: "ok", title: deviceTitle, detail: count === 1 ? `A ${scope.noun} is connected.` : `${count} ${scope.noun}s are connected.`, action: "none" });

  const a = f.accessibility;
  const aTitle = "Accessibility permission";
  if (typeof a === "object") {
    if (a.needed) {
      if (!connected) checks.push({ id: "accessibility", status: "unknown", title: aTitle, detail: NOT_CONNECTED, action: "none" });
      else if (a.status === "granted") checks.push({ id: "accessibility", status: "ok", title: aTitle, detail: "Granted. Writer actions and per-app keymaps are available.", action: "none" });
      else if (a.status === "denied")
        checks.push({
          id: "accessibility",
          status: "fail",
          title: aTitle,
          detail: "Off. Writer actions and per-app keymaps require this permission in System Settings.",
          action: "open-accessibility",
        });
      else checks.push({ id: "accessibility", status: "unknown", title: aTitle, detail: "Not required on this operating system.", action: "none" });
    }
  } else if (connected) {
    if (a === "reading") checks.push({ id: "accessibility", status: "pending", title: aTitle, detail: "Checking…", action: "none" });
    else checks.push({ id: "accessibility", status: "warn", title: aTitle, detail: "Couldn’t check the permission. Re-run checks to try again.", action: "none" });
  }
  return checks;
}

export function doctorSummary(checks: Check[]): { tone: Tone; text: string } {
  const fails = checks.filter((c) => c.status === "fail").length;
  if (fails > 0) return { tone: "fail", text: `${fails} ${fails === 1 ? "issue" : "issues"} to fix` };
  const warns = checks.filter((c) => c.status === "warn").length;
  if (warns > 0) return { tone: "warn", text: `${warns} ${warns === 1 ? "thing" : "things"} to look at` };
  if (checks.some((c) => c.status === "pending")) return { tone: "pending", text: "Running checks…" };
  return { tone: "ok", text: "All clear" };
}
