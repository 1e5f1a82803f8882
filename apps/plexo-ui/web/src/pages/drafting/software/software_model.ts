// The software card's pure rules: Debian version order, sizes in megabytes, the reason texts, the
// line for a running update's event, and the card's one line from what it knows of the device.

export type Tone = "ok" | "attention" | "problem" | "progress" | "loading" | "idle";
export type ActionId = "retry" | "ask-again" | "how" | "check" | "update" | "resume";

export interface CardAction {
  id: ActionId;
  label: string;
}

export interface CardLine {
  tone: Tone;
  text: string;
  action?: CardAction;
  fraction?: number;
  cancellable: boolean;
}

export interface OfflineEvent {
  device_id?: string;
  phase?: string;
  bytes_done?: number;
  bytes_total?: number;
  device_state?: string;
  reason?: string | null;
  from_version?: string | null;
  to_version?: string | null;
  needed_bytes?: number | null;
}

export interface OfflineStatus {
  supported?: boolean;
  unsupported_reason?: string | null;
  gate_reason?: string | null;
  running?: boolean;
  resumable?: boolean;
  cancellable?: boolean;
  device_state?: string | null;
  device_reason?: string | null;
  from_version?: string | null;
  to_version?: string | null;
  server_verdict?: { reason?: string | null; replaces_stop?: boolean } | null;
  last_result?: { result?: string; version?: string | null } | null;
  active?: OfflineEvent | null;
}

export interface OfflineCheck {
  upgrade_available?: boolean;
  from_version?: string | null;
  to_version?: string | null;
  reason?: string | null;
}

export const TERMINAL_PHASES: ReadonlySet<string> = new Set(["done", "up_to_date", "failed", "cancelled", "ready_on_device"]);
export const BUSY_DEVICE_STATES: ReadonlySet<string> = new Set(["receiving", "need_archives", "verifying", "awaiting_confirm", "staged", "installing"]);

export const isTerminal = (event: OfflineEvent | null | undefined): boolean => !!event && TERMINAL_PHASES.has(event.phase ?? "");
export const isBusyState = (state: string | null | undefined): boolean => !!state && BUSY_DEVICE_STATES.has(state);

export const ACTION_LABELS: Readonly<Record<ActionId, string>> = {
  retry: "Try again",
  "ask-again": "Ask again",
  how: "How",
  check: "Check again",
  update: "Update from this computer",
  resume: "Resume",
};

const action = (id: ActionId, label = ACTION_LABELS[id]): CardAction => ({ id, label });

// ---- Versions ----

// A character's place in the ordering of non-digit runs: "~" before the end of the run, the end
// before letters, letters before everything else.
function order(c: string | undefined): number {
  if (c === undefined || (c >= "0" && c <= "9")) return 0;
  if (c === "~") return -1;
  if (/[A-Za-z]/.test(c)) return c.charCodeAt(0);
  return c.charCodeAt(0) + 256;
}

const isDigit = (c: string | undefined): boolean => c !== undefined && c >= "0" && c <= "9";

// Debian's comparison of one upstream part or revision.
function compareFragment(a: string, b: string): number {
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    while ((i < a.length && !isDigit(a[i])) || (j < b.length && !isDigit(b[j]))) {
      const d = order(a[i]) - order(b[j]);
      if (d !== 0) return d;
      i++;
      j++;
    }
    while (a[i] === "0") i++;
    while (b[j] === "0") j++;
    let firstDiff = 0;
    while (isDigit(a[i]) && isDigit(b[j])) {
      if (firstDiff === 0) firstDiff = a.charCodeAt(i) - b.charCodeAt(j);
      i++;
      j++;
    }
    if (isDigit(a[i])) return 1;
    if (isDigit(b[j])) return -1;
    if (firstDiff !== 0) return firstDiff;
  }
  return 0;
}

function split(version: string): { epoch: number; upstream: string; revision: string } {
  let rest = version;
  let epoch = 0;
  const colon = rest.indexOf(":");
  if (colon >= 0 && /^\d+$/.test(rest.slice(0, colon))) {
    epoch = Number(rest.slice(0, colon));
    rest = rest.slice(colon + 1);
  }
  const dash = rest.lastIndexOf("-");
  return dash >= 0 ? { epoch, upstream: rest.slice(0, dash), revision: rest.slice(dash + 1) } : { epoch, upstream: rest, revision: "" };
}

// Negative, zero or positive as `a` sorts before, with or after `b`.
export function compareVersions(a: string, b: string): number {
  const x = split(a);
  const y = split(b);
  if (x.epoch !== y.epoch) return x.epoch - y.epoch;
  return compareFragment(x.upstream, y.upstream) || compareFragment(x.revision, y.revision);
}

// Only versions that both begin with a digit are ever called newer.
export function isNewer(a: string | null | undefined, b: string | null | undefined): boolean {
  if (typeof a !== "string" || typeof b !== "string" || !isDigit(a[0]) || !isDigit(b[0])) return false;
  return compareVersions(a, b) > 0;
}

// ---- Sizes ----

export function megabytes(bytes: number): string {
  return `${Math.max(1, Math.round(bytes / 1_000_000))} MB`;
}

// ---- Reason texts ----

export interface ReasonContext {
  to?: string | null;
  from?: string | null;
  neededBytes?: number | null;
}

type Row = { tone: Tone; text: (l: string, c: ReasonContext) => string; action?: ActionId };

const DAMAGED: Row = { tone: "problem", text: () => "The update got damaged on the way. Try again.", action: "retry" };
const REFUSED: Row = { tone: "problem", text: (l) => `This update can’t be installed on this ${l}.` };
const NOBODY: Row = { tone: "attention", text: (l) => `Nobody confirmed on the ${l}.`, action: "ask-again" };
const WENT_WRONG: Row = { tone: "problem", text: (l) => `Something went wrong updating your ${l}. Try again.`, action: "retry" };
const target = (c: ReasonContext) => c.to || "the update";

const REASONS: Readonly<Record<string, Row | null>> = {
  cancelled: null,
  expired: null,
  staging: null,
  locked: { tone: "attention", text: (l) => `Unlock your ${l} to update it.` },
  not_authorized: { tone: "attention", text: (l) => `Sign in to Plexo with the account on your ${l} (or pair it) to update it.` },
  policy_disabled: { tone: "idle", text: (l) => `Your organization manages updates for this ${l}.` },
  network_update_ready: { tone: "attention", text: (l) => `Your ${l} already downloaded an update — install it on the ${l}.` },
  busy_network_update: { tone: "attention", text: (l) => `Your ${l} is downloading an update over Wi-Fi. Try again when it’s done.`, action: "retry" },
  busy: { tone: "attention", text: (l) => `Another computer is updating this ${l}. Try again in a little while.`, action: "retry" },
  no_space: {
    tone: "problem",
    text: (l, c) => (typeof c.neededBytes === "number" && c.neededBytes > 0 ? `Your ${l} needs ${megabytes(c.neededBytes)} free for this update.` : `Your ${l} needs more free space for this update.`),
    action: "retry",
  },
  digest_mismatch: DAMAGED,
  bad_bundle: DAMAGED,
  archive_mismatch: DAMAGED,
  download_damaged: DAMAGED,
  signature_invalid: REFUSED,
  snapshot_unbound: REFUSED,
  wrong_product: REFUSED,
  not_newer: REFUSED,
  plan_refused: REFUSED,
  user_declined: { tone: "attention", text: (l) => `Plug your ${l} into power, then ask again.`, action: "ask-again" },
  confirm_timed_out: NOBODY,
  confirm_unavailable: NOBODY,
  power_required: { tone: "attention", text: (l) => `Plug your ${l} into power to install.`, action: "ask-again" },
  install_failed: {
    tone: "problem",
    text: (l, c) => `The ${l} couldn’t finish installing ${target(c)}.` + (c.from ? ` It’s still on ${c.from}.` : ""),
    action: "retry",
  },
  rolled_back: {
    tone: "problem",
    text: (l, c) => `The update to ${target(c)} didn’t take. Your ${l} couldn’t start with it and went back to its previous system.`,
  },
  server_unavailable: {
    tone: "problem",
    text: () => "Couldn’t reach the update server. Check this computer’s internet connection and try again.",
    action: "retry",
  },
  server_busy: { tone: "attention", text: () => "The update server is busy. Try again in a few minutes.", action: "retry" },
  offers_disabled: { tone: "idle", text: (l) => `Updating from a computer isn’t available yet. Your ${l} updates itself over Wi-Fi.` },
  server_refused: {
    tone: "problem",
    text: () => "This update isn’t available to install from a computer yet. Try again later, or update over Wi-Fi.",
    action: "retry",
  },
  not_configured: { tone: "idle", text: (l) => `Plexo can’t update this ${l} from here. Update it over Wi-Fi.` },
  network_update_required: { tone: "idle", text: (l) => `This ${l} needs one update over Wi-Fi before it can update from your computer.`, action: "how" },
  device_disconnected: {
    tone: "attention",
    text: (l) => `Your ${l} was unplugged. Plug it back in and try again — it picks up where it left off.`,
    action: "retry",
  },
  attest_unavailable: { tone: "problem", text: (l) => `Your ${l} couldn’t vouch for the download. Try again, or update over Wi-Fi.`, action: "retry" },
  bad_request: WENT_WRONG,
  unsupported_kind: WENT_WRONG,
  stale_transfer: WENT_WRONG,
  incomplete: WENT_WRONG,
  internal: WENT_WRONG,
  unknown_device_reason: WENT_WRONG,
  host_internal: WENT_WRONG,
};

// The line a reason code reads as, or null for a reason with no text (and for an unknown one).
export function reasonLine(reason: string | null | undefined, label: string, context: ReasonContext = {}): CardLine | null {
  if (!reason || !Object.prototype.hasOwnProperty.call(REASONS, reason)) return null;
  const row = REASONS[reason];
  if (!row) return null;
  const line: CardLine = { tone: row.tone, text: row.text(label, context), cancellable: false };
  if (row.action) line.action = action(row.action);
  return line;
}

// ---- The event line ----

export const installingText = (l: string) => `Installing. Your ${l} will restart — keep it plugged in. This takes a few minutes.`;
export const gettingReadyText = (l: string) => `Your ${l} is getting the update ready…`;
export const confirmText = (l: string, to: string | null | undefined) => `Confirm on your ${l}: it’s asking to install ${to || "the update"}.`;
export const howToText = (l: string) =>
  `Connect your ${l} to Wi-Fi, then open Settings → Firmware Update on the ${l}. After that one update, it can update from this computer whenever Wi-Fi isn’t around.`;

function fraction(event: OfflineEvent): number {
  const total = typeof event.bytes_total === "number" ? event.bytes_total : 0;
  const done = typeof event.bytes_done === "number" ? event.bytes_done : 0;
  if (!(total > 0)) return 0;
  return Math.min(1, Math.max(0, done / total));
}

export function eventLine(event: OfflineEvent, l: string): CardLine {
  switch (event.reason) {
    case "locked":
      return { tone: "attention", text: `Unlock your ${l} to carry on.`, cancellable: true };
    case "not_authorized":
      return { tone: "attention", text: `Sign in to Plexo with the account on your ${l} (or pair it) to carry on.`, cancellable: true };
    case "device_disconnected":
      return { tone: "attention", text: `Plug your ${l} back in — the update picks up where it left off.`, cancellable: true };
    case "server_busy":
      return { tone: "progress", text: "The update server is busy. Trying again shortly…", cancellable: true };
  }
  switch (event.phase) {
    case "preparing":
      return { tone: "progress", text: `Checking what your ${l} needs…`, cancellable: true };
    case "downloading": {
      const total = typeof event.bytes_total === "number" ? event.bytes_total : 0;
      const text = total > 0 ? `Downloading the update (${megabytes(total)})…` : "Downloading the update…";
      return { tone: "progress", text, fraction: fraction(event), cancellable: true };
    }
    case "sending": {
      const f = fraction(event);
      return { tone: "progress", text: `Sending to your ${l}… ${Math.floor(f * 100)}% — keep it plugged in.`, fraction: f, cancellable: true };
    }
    case "verifying":
      return { tone: "progress", text: `Your ${l} is checking the update…`, cancellable: true };
    case "awaiting_confirmation":
      return { tone: "attention", text: confirmText(l, event.to_version), cancellable: false };
    case "staging":
      return { tone: "progress", text: gettingReadyText(l), cancellable: false };
    case "waiting_for_device":
      return { tone: "progress", text: `Waiting to hear back from your ${l}…`, cancellable: false };
    case "installing":
      return { tone: "progress", text: installingText(l), cancellable: false };
    default:
      return { tone: "progress", text: `Checking what your ${l} needs…`, cancellable: false };
  }
}

// ---- The card's line ----

export interface CardFacts {
  label: string;
  status: OfflineStatus | null;
  statusFailed: boolean;
  event: OfflineEvent | null;
  // The current event arrived after the start of the last status read.
  eventAfterStatus: boolean;
  check: OfflineCheck | null;
  checkFailed: boolean;
  checkRunning: boolean;
}

const readyText = (l: string, to: string | null | undefined) => `Your ${l} has ${to || "an update"} ready. Install it from Settings → Firmware Update whenever you like.`;

const CONFIRM_STOPS = new Set(["confirm_timed_out", "confirm_unavailable", "power_required", "user_declined"]);

function terminalLine(f: CardFacts, status: OfflineStatus, event: OfflineEvent): CardLine | null {
  const l = f.label;
  if (!f.eventAfterStatus && isBusyState(status.device_state)) return null;
  switch (event.phase) {
    case "done": {
      if (f.check?.upgrade_available && isNewer(f.check.to_version, event.to_version)) return null;
      const version = event.to_version || status.from_version || "the new version";
      const last = status.last_result;
      const agrees =
        !isBusyState(status.device_state) &&
        !(status.from_version && status.to_version && status.from_version !== status.to_version) &&
        !(last && last.result !== "succeeded" && last.version === version);
      if (f.eventAfterStatus || agrees) return { tone: "ok", text: `Updated to ${version}.`, cancellable: false };
      return null;
    }
    case "ready_on_device":
      return f.eventAfterStatus ? { tone: "ok", text: readyText(l, event.to_version), cancellable: false } : null;
    case "failed": {
      if (!isNewer(event.to_version, status.from_version)) return null;
      if (!f.eventAfterStatus && status.server_verdict?.replaces_stop) return null;
      return reasonLine(event.reason, l, { to: event.to_version, from: status.from_version, neededBytes: event.needed_bytes });
    }
    default:
      return null;
  }
}

// The first rule that applies.
export function cardLine(f: CardFacts): CardLine {
  const l = f.label;
  const { status, event, check } = f;
  if (event && !isTerminal(event)) return eventLine(event, l);
  if (f.statusFailed) return { tone: "problem", text: `Couldn’t ask your ${l} about updates.`, action: action("retry", "Retry"), cancellable: false };
  if (!status) return { tone: "loading", text: `Checking your ${l}…`, cancellable: false };
  if (event && status.running && !f.eventAfterStatus) return eventLine(event, l);
  if (event && isTerminal(event)) {
    const line = terminalLine(f, status, event);
    if (line) return line;
  }
  if (status.supported !== true) {
    if (status.unsupported_reason === "needs_wifi_update") return reasonLine("network_update_required", l)!;
    if (status.unsupported_reason === "needs_usb") return { tone: "idle", text: `Connect your ${l} to this computer with its USB cable to update it.`, cancellable: false };
    return { tone: "idle", text: "This device doesn’t update from Plexo.", cancellable: false };
  }
  const gate = reasonLine(status.gate_reason, l, { to: status.to_version, from: status.from_version });
  if (gate) return gate;
  const state = status.device_state;
  if (state === "staged" && status.device_reason === "user_declined") {
    if (check?.upgrade_available && isNewer(check.to_version, status.to_version))
      return {
        tone: "attention",
        text: `Update available: ${check.to_version}. It replaces ${status.to_version || "the update"}, which is waiting on your ${l}.`,
        action: action("update"),
        cancellable: false,
      };
    return { tone: "ok", text: readyText(l, status.to_version), cancellable: false };
  }
  if (state === "staged" || state === "installing") return { tone: "progress", text: installingText(l), cancellable: false };
  if (state === "awaiting_confirm")
    return status.device_reason === "staging"
      ? { tone: "progress", text: gettingReadyText(l), cancellable: false }
      : { tone: "attention", text: confirmText(l, status.to_version), cancellable: false };
  if (status.resumable)
    return {
      tone: "attention",
      text: state === "verifying" ? `Your ${l} is checking an update sent from a computer. Resume to see it through.` : `An update to your ${l} stopped partway. Resume picks it up where it left off.`,
      action: action("resume"),
      cancellable: status.cancellable === true,
    };
  if (status.cancellable) {
    const verdict = reasonLine(status.server_verdict?.reason, l, { to: status.to_version, from: status.from_version });
    return {
      tone: verdict?.tone ?? "attention",
      text: verdict?.text ?? `An update to your ${l} stopped partway.`,
      action: action("check"),
      cancellable: true,
    };
  }
  if (state === "failed" && status.device_reason && CONFIRM_STOPS.has(status.device_reason)) {
    const line = reasonLine(status.device_reason, l, { to: status.to_version, from: status.from_version });
    if (line) return line;
  }
  const last = status.last_result;
  if (last?.result === "failed" && (!status.from_version || isNewer(last.version, status.from_version))) return reasonLine("install_failed", l, { to: last.version, from: status.from_version })!;
  if (last?.result === "rolled_back" && !isNewer(status.from_version, last.version)) return reasonLine("rolled_back", l, { to: last.version, from: status.from_version })!;
  if (f.checkFailed && !f.checkRunning) return { tone: "problem", text: `Couldn’t check for updates for your ${l}.`, action: action("check"), cancellable: false };
  if (f.checkRunning || !check) return { tone: "loading", text: `Checking for updates for your ${l}…`, cancellable: false };
  const offered = reasonLine(check.reason, l, { to: check.to_version, from: check.from_version ?? status.from_version });
  if (offered) return offered.action?.id === "retry" ? { ...offered, action: action("check") } : offered;
  if (check.upgrade_available && check.to_version)
    return {
      tone: "attention",
      text: `Update available: ${check.to_version}. Install it from this computer — your ${l} doesn’t need Wi-Fi.`,
      action: action("update"),
      cancellable: false,
    };
  const installed = status.from_version || check.from_version;
  return { tone: "ok", text: installed ? `Your ${l} is up to date (${installed}).` : `Your ${l} is up to date.`, action: action("check"), cancellable: false };
}

// Whether a check is due for this status.
export function checkDue(status: OfflineStatus | null): boolean {
  if (!status || status.supported !== true || status.gate_reason || status.running) return false;
  const state = status.device_state;
  if (state === "idle" || state === "failed") return true;
  if (state === "staged" && status.device_reason === "user_declined") return true;
  return status.cancellable === true && status.resumable !== true;
}

// Whether the card follows a running update closely.
export function isBusy(status: OfflineStatus | null, event: OfflineEvent | null): boolean {
  return (!!event && !isTerminal(event)) || status?.running === true || isBusyState(status?.device_state);
}

// The toast a cancel's answer gives, or null when it says nothing (a cancel that took).
export function cancelToast(answer: { cancelled?: unknown; reason?: unknown } | null, l: string): string | null {
  const reason = typeof answer?.reason === "string" ? answer.reason : null;
  if (answer?.cancelled === true) return reason === "device_disconnected" ? `Stopped on this computer. Plug your ${l} back in to cancel what it already received.` : null;
  switch (reason) {
    case "busy":
      return `Your ${l} is already getting the update ready, so it can’t be cancelled now.`;
    case "locked":
      return `Unlock your ${l} to cancel the update.`;
    case "not_authorized":
      return `Sign in to Plexo with the account on your ${l} (or pair it) to cancel the update.`;
    default:
      return `Your ${l} didn’t cancel the update.`;
  }
}
