// Inside the desktop shell, the page's console warnings, errors and crashes reach the shell's
// UI log and crash reports.
import type { Json } from "../plexo";
import { installConsoleCapture } from "./console_capture";
import { installErrorReporter, type ErrorReporter } from "./error_reports";

let reporter: ErrorReporter | null = null;

// The entry installs this before its first render, so it reads the bridge object itself: the shell
// wrappers live in the shared module, which the entry must not wait for.
export function installShellCapture(): void {
  const bridge = typeof window !== "undefined" ? window.__PLEXO__ : undefined;
  if (!bridge || reporter) return;
  installConsoleCapture(window, (level, message) => bridge.invoke("ui_console_log", { level, message }));
  reporter = installErrorReporter(window, (report) => bridge.invoke("report_ui_error", { report: report as unknown as Json }));
}

export function reportBoundaryError(error: unknown): void {
  reporter?.report(error, "errorboundary");
}
