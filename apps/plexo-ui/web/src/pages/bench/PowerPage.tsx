// The bench power page. Only a bench-power build measures anything; every other build shows the
// title, the way back and a notice, and sends no power method at all.
import { useCallback, useEffect, useState } from "react";
import type { PageProps } from "../../frame/page_props";
import { useRovingGroup } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import { useRouter } from "../../frame/router";
import { useBenchClients } from "./bench_clients";
import { useBuildGate } from "./use_build_gate";
import { pickDut, type DutDevice } from "./power_model";
import { DutPicker, PowerMonitor } from "./PowerMonitor";
import { PowerResults } from "./PowerResults";
import "./bench.css";

export const POWER_NOTICE_LEAD = "This is not a Bench Power build.";
export const POWER_NOTICE_REST =
  "An internal build of the application together with a bench-power build of the service enables the Joulescope power lab — live charts, labeled captures, and per-condition battery-life.";

export function PowerPage(_props: Partial<PageProps>) {
  const { navigate, intent } = useRouter();
  const { power } = useBenchClients();
  const on = useBuildGate(power.enabled);
  return (
    <section className="bench-page" data-testid="power-page">
      <header className="bench-header">
        <h1>Bench Power Test</h1>
        <button type="button" onClick={() => navigate("/overview")} {...intent("/overview")}>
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
      {on === true && <PowerLab />}
    </section>
  );
}

// The body of a bench-power build: the device under test, then the two tabs. The monitor stays
// mounted behind the results so its buffers and a running capture survive a look at the results.
function PowerLab() {
  const { devices } = useFrame();
  const [tab, setTab] = useState<"monitor" | "results">("monitor");
  const [chosen, setChosen] = useState<string | null>(null);
  const [resultsEpoch, setResultsEpoch] = useState(0);
  const list: DutDevice[] = devices;
  const dut = pickDut(list, chosen);
  useEffect(() => {
    if (dut && dut.device_id !== chosen) setChosen(dut.device_id);
  }, [dut, chosen]);
  const captured = useCallback(() => setResultsEpoch((n) => n + 1), []);
  const tabs = useRovingGroup<HTMLElement>("tab");
  return (
    <>
      <DutPicker devices={list} dut={dut} onChoose={setChosen} />
      <nav className="power-tabs" role="tablist" {...tabs}>
        {(["monitor", "results"] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
            {t === "monitor" ? "Monitor" : "Results"}
          </button>
        ))}
      </nav>
      <div hidden={tab !== "monitor"}>
        <PowerMonitor dut={dut} onCaptured={captured} />
      </div>
      {tab === "results" && <PowerResults epoch={resultsEpoch} />}
    </>
  );
}

export default PowerPage;
