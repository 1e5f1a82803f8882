// Showing the onboarding wizard again, for pages that offer it: the application root's onboarding
// gate provides it while mounted.
let reopenHandler: (() => void) | null = null;

export function provideOnboardingReopen(run: (() => void) | null): void {
  reopenHandler = run;
}

// Shows the onboarding wizard again; false when no application root is mounted.
export function reopenOnboarding(): boolean {
  if (!reopenHandler) return false;
  reopenHandler();
  return true;
}
