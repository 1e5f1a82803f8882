// The shared pieces of the troubleshooting pages: the test screen, status pills, section cards
// and the device gate.
import type { ReactNode } from "react";
import { useRouter } from "../frame/router";
import type { Tone } from "./tone";

export function Pill({ tone, children }: { tone: Tone; children: ReactNode }) {
  return (
    <span className={`pill tone-${tone}`} data-tone={tone}>
      <span className={tone === "pending" ? "status-dot pulsing" : "status-dot"} style={{ background: "currentColor" }} aria-hidden="true" />
      {children}
    </span>
  );
}

export function SectionCard({ label, title, pill, children, testId, main = false }: { label: string; title?: string; pill?: ReactNode; children?: ReactNode; testId?: string; main?: boolean }) {
  return (
    <section className={main ? "section-card main" : "section-card"} data-testid={testId}>
      <header className="section-card-head">
        <span className="eyebrow">{label.toUpperCase()}</span>
        {pill}
      </header>
      {title && <h3>{title}</h3>}
      {children}
    </section>
  );
}

export function TestScreen({ title, description, children }: { title: string; description: string; children: ReactNode }) {
  const { navigate, intent } = useRouter();
  return (
    <div className="device-page test-screen">
      <button type="button" className="back-link" onClick={() => navigate("/troubleshooting")} {...intent("/troubleshooting")}>
        ← Back to Troubleshooting
      </button>
      <h1>{title}</h1>
      <p className="page-subtitle">{description}</p>
      {children}
    </div>
  );
}

export function DeviceGate({ connected, note, reason, children }: { connected: boolean; note: string; reason: string; children: ReactNode }) {
  if (!connected)
    return (
      <section className="empty-state" data-testid="device-gate">
        <h2>Connect your Korrin to run this test</h2>
        <p>{reason}</p>
      </section>
    );
  return (
    <>
      <p className="hint">{note}</p>
      {children}
    </>
  );
}
