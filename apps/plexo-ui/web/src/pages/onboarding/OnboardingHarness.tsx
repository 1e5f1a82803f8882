// The development routes of the onboarding wizard. This build carries no development fixtures, so
// both routes only say where the harness lives.
import type { PageProps } from "../../frame/page_props";

export const harnessText = "The onboarding harness is available in dev builds only.";

export function OnboardingHarness(_props: Partial<PageProps>) {
  return (
    <section className="device-page" data-testid="onboarding-harness">
      <p>{harnessText}</p>
    </section>
  );
}

export default OnboardingHarness;
