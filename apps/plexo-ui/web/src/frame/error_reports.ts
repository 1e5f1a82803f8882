// Reports of the page's errors for the shell's crash events: the error's kind, message and a
// stack read into frames, deduplicated and bounded per document.
export type Mechanism = "onerror" | "unhandledrejection" | "errorboundary";

export interface Frame {
  function: string | null;
  file?: string | null;
  line?: number | null;
  column?: number | null;
}

export interface ErrorReport {
  kind: string;
  message: string;
  mechanism: Mechanism;
  frames: Frame[];
}

const MAX_FRAMES = 64;
const MAX_REPORTS = 25;

function lastSegment(file: string): string | null {
  const bare = file.split(/[?#]/)[0] ?? "";
  const segment = bare.split("/").pop() ?? "";
  return segment === "" ? null : segment;
}

function number(text: string | undefined): number | null {
  return text !== undefined && /^\d+$/.test(text) ? Number(text) : null;
}

const V8_CALL = /^at\s+(.*?)\s+\((.*):(\d+):(\d+)\)$/;
const V8_BARE = /^at\s+(.*):(\d+):(\d+)$/;
const GECKO = /^(.*?)@(.*):(\d+):(\d+)$/;
const NATIVE = [/^at\s+(.*?)\s+\(native\)$/, /^at\s+<anonymous>$/, /^(.*?)@\[native code\]$/];

export function parseStack(stack: string | undefined, heading?: string): Frame[] {
  if (!stack) return [];
  const lines = stack.split("\n").map((l) => l.trim());
  if (heading !== undefined && lines[0] === heading) lines.shift();
  const frames: Frame[] = [];
  for (const line of lines) {
    if (frames.length >= MAX_FRAMES) break;
    let m = V8_CALL.exec(line);
    if (m) {
      frames.push({ function: m[1] || null, file: lastSegment(m[2]), line: number(m[3]), column: number(m[4]) });
      continue;
    }
    m = V8_BARE.exec(line);
    if (m) {
      frames.push({ function: null, file: lastSegment(m[1]), line: number(m[2]), column: number(m[3]) });
      continue;
    }
    m = GECKO.exec(line);
    if (m && (m[1] !== "" || /^[a-z][a-z0-9+.-]*:/i.test(m[2]))) {
      frames.push({ function: m[1] || null, file: lastSegment(m[2]), line: number(m[3]), column: number(m[4]) });
      continue;
    }
    if (frames.length > 0) {
      for (const native of NATIVE) {
        const n = native.exec(line);
        if (n) {
          frames.push({ function: n[1] ?? null });
          break;
        }
      }
    }
  }
  return frames;
}

export function buildReport(error: unknown, mechanism: Mechanism): ErrorReport {
  if (error instanceof Error || (typeof error === "object" && error !== null && "message" in error && "stack" in error)) {
    const e = error as Error;
    const kind = e.name || "Error";
    return { kind, message: String(e.message), mechanism, frames: parseStack(e.stack, `${kind}: ${e.message}`) };
  }
  return { kind: "NonErrorThrown", message: error === null ? "null" : typeof error, mechanism, frames: [] };
}

export class ErrorReporter {
  private readonly seen = new Set<string>();

  constructor(private readonly send: (report: ErrorReport) => Promise<unknown>) {}

  report(error: unknown, mechanism: Mechanism): boolean {
    const report = buildReport(error, mechanism);
    const first = report.frames[0];
    const key = JSON.stringify([report.kind, report.message, first?.file ?? null, first?.line ?? null, first?.column ?? null]);
    if (this.seen.has(key) || this.seen.size >= MAX_REPORTS) return false;
    this.seen.add(key);
    this.send(report).catch(() => undefined);
    return true;
  }
}

export function installErrorReporter(win: Window, send: (report: ErrorReport) => Promise<unknown>): ErrorReporter {
  const reporter = new ErrorReporter(send);
  win.addEventListener("error", (event: ErrorEvent) => {
    if (event.error !== undefined && event.error !== null) reporter.report(event.error, "onerror");
  });
  win.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => reporter.report(event.reason, "unhandledrejection"));
  return reporter;
}
