// The factory mode page. Only a factory build runs the finished-goods test; every other build
// shows the header, "Exit" and a notice once the shell has answered, and nothing else before.
import type { PageProps } from "../../frame/pages";
import { useRouter } from "../../frame/router";
import { useBenchClients } from "./bench_clients";
import { useBuildGate } from "./use_build_gate";
import "./bench.css";

export const FACTORY_NOTICE_LEAD = "This is not a factory build.";
export const FACTORY_NOTICE_REST =
  "Probe programming, burn, verify and ship tools need an internal build of the application together with a factory build of the service.";

export function FactoryModePage(_props: Partial<PageProps>) {
  const { navigate } = useRouter();
  const { factory } = useBenchClients();
  const on = useBuildGate(factory.enabled);
  return (
    <section className="bench-page" data-testid="factory-page">
      <header className="bench-header">
        <h1>Factory Mode</h1>
        {on !== null && (
          <button type="button" onClick={() => navigate("/overview")}>
            Exit
          </button>
        )}
      </header>
      {on === false && (
        <div className="bench-notice" role="note" data-testid="factory-closed">
          <p>
            <strong>{FACTORY_NOTICE_LEAD}</strong> {FACTORY_NOTICE_REST}
          </p>
        </div>
      )}
    </section>
  );
}

export default FactoryModePage;
