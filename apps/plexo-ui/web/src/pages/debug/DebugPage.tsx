// The firmware bench page: SWD probes and target identification, the programming operations, a
// typed command builder over the keyboard's endpoint registry with replayable recipes, and the
// live frame stream. Probes and programming go through the gated factory client; the builder and
// the stream need the service's developer mode and show its refusal otherwise.
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { CommandBuilder } from "./debug_builder";
import { FrameStream } from "./debug_frames";
import { ProbesSection, ProgrammingSection } from "./debug_probes";
import "../bench/bench.css";

export { DebugClientProvider } from "./debug_client";
export { FrameStream } from "./debug_frames";

export function DebugPage(_props: Partial<PageProps>) {
  const { navigate, intent } = useRouter();
  return (
    <section className="bench-page" data-testid="debug-page">
      <header className="bench-header">
        <h1>Debug</h1>
        <button type="button" onClick={() => navigate("/overview")} {...intent("/overview")}>
          Back
        </button>
      </header>
      <ProbesSection />
      <ProgrammingSection />
      <CommandBuilder />
      <FrameStream />
    </section>
  );
}

export default DebugPage;
