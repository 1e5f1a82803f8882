// The bench power page. Only a bench-power build measures anything; every other build shows the
// title, the way back and a notice, and sends no power method at all.
import type { PageProps } from "../../frame/pages";
import { useRouter } from "../../frame/router";
import { useBenchClients } from "./bench_clients";
import { useBuildGate } from "./use_build_gate";
import "./bench.css";

export const POWER_NOTICE_LEAD = "This is not a Bench Power build.";
export const POWER_NOTICE_REST =
  "An internal build of the application together with a bench-power build of the service enables the Joulescope power lab — live charts, labeled captures, and per-condition battery-life.";

export function PowerPage(_props: Partial<PageProps>) {
  const { navigate } = useRouter();
  const { power } = useBenchClients();
  const on = useBuildGate(power.enabled);
  return (
    <section className="bench-page" data-testid="power-page">
      <header className="bench-header">
        <h1>Bench Power Test</h1>
        <button type="button" onClick={() => navigate("/overview")}>
          Back
        </button>
      </header>
      {on === false && (
        <div className="bench-notice" role="note" data-testid="power-closed">
          <p>
            <strong>{POWER_NOTICE_LEAD}</strong> {POWER_NOTICE_REST}
          </p>
        </div>
      )}
    </section>
  );
}

export default PowerPage;
