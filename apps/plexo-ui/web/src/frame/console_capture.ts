// Console output and uncaught errors of the page, forwarded to the shell's UI log: redacted,
// bounded in size and rate, and never recursive.
export const RATE_LIMIT = 120;
export const RATE_WINDOW_MS = 60_000;
const PART_LIMIT = 1000;
const BUDGET = 1000;

function typeTag(value: unknown): string {
  return Object.prototype.toString.call(value);
}

// What serialising an object would cost: each key its length plus the length of a text value,
// or 8 for any other value; counting stops once over budget.
function cost(value: object, budget: number): number {
  let used = 0;
  if (Array.isArray(value)) {
    // Indices without collecting a key list first: a huge array stops costing at the budget.
    for (let i = 0; i < value.length; i++) {
      const inner: unknown = value[i];
      used += String(i).length + (typeof inner === "string" ? inner.length : 8);
      if (used > budget) return used;
    }
    return used;
  }
  for (const key in value) {
    if (!Object.prototype.hasOwnProperty.call(value, key)) continue;
    const inner = (value as Record<string, unknown>)[key];
    used += key.length + (typeof inner === "string" ? inner.length : 8);
    if (used > budget) return used;
  }
  return used;
}

export function describeArgument(value: unknown): string {
  let text: string;
  if (typeof value === "string") text = value;
  else if (value instanceof Error) {
    const stack =
      typeof value.stack === "string"
        ? value.stack
            .split("\n")
            .slice(1, 4)
            .map((l) => l.trim())
            .filter(Boolean)
        : [];
    text = stack.length ? `${value.name}: ${value.message} (${stack.join(" | ")})` : `${value.name}: ${value.message}`;
  } else if (value === undefined) text = "undefined";
  else if (value === null || typeof value !== "object") text = String(value);
  else if (cost(value, BUDGET) > BUDGET) text = `${typeTag(value)} (too large to log)`;
  else {
    try {
      const json = JSON.stringify(value);
      text = json === undefined ? typeTag(value) : json;
    } catch {
      text = typeTag(value);
    }
  }
  return text.length > PART_LIMIT ? text.slice(0, PART_LIMIT) + "…" : text;
}

export function redact(message: string): string {
  return message
    .replace(/\b([a-z][a-z0-9+.-]*:\/\/[^\s?#]*)[?#][^\s]*/gi, "$1?<redacted>")
    .replace(/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, "<email>")
    .replace(/(\/(?:Users|home)\/)[^/\s]+/g, "$1<user>")
    .replace(/([A-Za-z]:\\Users\\)[^\\\s]+/g, "$1<user>");
}

export type Forward = (level: "warn" | "error", message: string) => Promise<unknown>;

export class ConsoleCapture {
  private windowStart: number;
  private sent = 0;
  private dropped = 0;
  private blocked = false;
  private forwarding = false;

  constructor(
    private readonly forward: Forward,
    now = Date.now(),
  ) {
    this.windowStart = now;
  }

  capture(level: "warn" | "error", args: unknown[]): void {
    if (this.forwarding) return;
    this.forwarding = true;
    try {
      const now = Date.now();
      if (now - this.windowStart >= RATE_WINDOW_MS) {
        const dropped = this.dropped;
        this.windowStart = now;
        this.sent = 0;
        this.dropped = 0;
        this.blocked = false;
        if (dropped > 0) this.send("warn", `console capture: ${dropped} events dropped in the last minute (rate limit)`);
      }
      if (this.blocked || this.sent >= RATE_LIMIT) {
        this.dropped++;
        return;
      }
      this.send(level, redact(args.map(describeArgument).join(" ")));
    } finally {
      this.forwarding = false;
    }
  }

  private send(level: "warn" | "error", message: string): void {
    this.sent++;
    let pending: Promise<unknown>;
    try {
      pending = this.forward(level, message);
    } catch {
      this.blocked = true;
      return;
    }
    pending.catch(() => {
      this.blocked = true;
    });
  }
}

// Wraps console.warn and console.error and listens to the window's errors.
export function installConsoleCapture(win: Window, forward: Forward, target: Console = console): ConsoleCapture {
  const capture = new ConsoleCapture(forward);
  for (const level of ["warn", "error"] as const) {
    const original = target[level].bind(target);
    target[level] = (...args: unknown[]) => {
      original(...args);
      capture.capture(level, args);
    };
  }
  win.addEventListener("error", (event: ErrorEvent) => {
    const what = event.error !== undefined && event.error !== null ? describeArgument(event.error) : String(event.message);
    const where = event.filename ? ` at ${event.filename}:${event.lineno}:${event.colno}` : "";
    capture.capture("error", [`uncaught: ${what}${where}`]);
  });
  win.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    capture.capture("error", [`unhandled rejection: ${describeArgument(event.reason)}`]);
  });
  return capture;
}
