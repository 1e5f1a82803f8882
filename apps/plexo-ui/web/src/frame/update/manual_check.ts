// The frame's manual update check, for pages that offer "Check for Updates…": the application
// root provides it while mounted.
let runner: (() => void) | null = null;

export function provideManualCheck(run: (() => void) | null): void {
  runner = run;
}

// Starts the check; false when no root provides one.
export function startManualCheck(): boolean {
  if (!runner) return false;
  runner();
  return true;
}
