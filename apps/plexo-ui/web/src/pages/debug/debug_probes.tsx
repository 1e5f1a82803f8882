// The debug page's probe and programming parts: the SWD probes with target identification, the
// firmware verify and ship-state checks, and the destructive burn, all through the gated
// factory client.
import { useCallback, useEffect, useState } from "react";
import { factoryChips } from "../../lib/daemon/clients";
import { factorySchemas, type Answer } from "../../lib/daemon/schemas";
import { useBenchClients } from "../bench/bench_clients";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { openFileDialog } from "../../lib/shell/dialogs";
import { errorText } from "./debug_client";
import { chipVendor, imageFormat, probeMismatchText, type Probe } from "./debug_model";

// ---- SWD probes ----

const hex4 = (n: number) => `0x${n.toString(16).toUpperCase().padStart(4, "0")}`;

function defaultProbe(probes: Probe[], chip: string): Probe | undefined {
  const vendor = chipVendor(chip);
  return probes.find((p) => p.vendorId === vendor) ?? probes[0];
}

function probeLabel(p: Probe): string {
  return p.serialNumber ? `${p.identifier} · …${p.serialNumber.slice(-6)}` : p.identifier;
}

function IdentifyRow({ label, chip, probes }: { label: string; chip: string; probes: Probe[] }) {
  const { factory } = useBenchClients();
  const [chosen, setChosen] = useState<string>("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<string | null>(null);
  const probe = probes.find((p) => p.identifier === chosen) ?? defaultProbe(probes, chip);
  const identify = async () => {
    setBusy(true);
    try {
      const r = await factory.targetIdentify(chip, probe?.serialNumber ?? undefined);
      const cores = r.cores && r.cores.length > 0 ? ` (${r.cores.join(", ")})` : "";
      setOutcome(`✓ ${r.chip} · ${r.coreCount} ${r.coreCount === 1 ? "core" : "cores"}${cores}`);
    } catch (error) {
      setOutcome(errorText(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="debug-row" data-testid={`identify-${chip}`}>
      <strong>{label}</strong> <code>{chip}</code>{" "}
      {probes.length > 1 && (
        <select aria-label={`Probe for ${label}`} value={probe?.identifier ?? ""} onChange={(e) => setChosen(e.target.value)}>
          {probes.map((p) => (
            <option key={p.identifier} value={p.identifier}>
              {probeLabel(p)}
            </option>
          ))}
        </select>
      )}
      <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => void identify()}>
        {busy ? "Attaching…" : "Identify"}
      </ReasonButton>
      {outcome !== null && <span className="debug-outcome">{outcome}</span>}
    </div>
  );
}

export function ProbesSection() {
  const { factory } = useBenchClients();
  const [busy, setBusy] = useState(true);
  const [probes, setProbes] = useState<Probe[]>([]);
  const [error, setError] = useState<string | null>(null);
  const list = useCallback(async () => {
    setBusy(true);
    try {
      const r = await factory.probeList();
      setProbes(r?.probes ?? []);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }, [factory]);
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        await factory.enabled();
      } catch {
        // A shell that cannot answer keeps the gate closed; the listing then shows the refusal.
      }
      if (live) await list();
    })();
    return () => {
      live = false;
    };
  }, [factory, list]);
  return (
    <section className="debug-section" data-testid="debug-probes">
      <header className="bench-header">
        <h2>SWD probes</h2>
        <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => void list()}>
          {busy ? "Scanning…" : "Refresh"}
        </ReasonButton>
      </header>
      {error !== null ? (
        <p role="alert">{error}</p>
      ) : probes.length === 0 ? (
        !busy && <p>No SWD probe detected. Plug in a J-Link / ST-Link / CMSIS-DAP and press Refresh.</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>Probe</th>
              <th>VID</th>
              <th>PID</th>
              <th>Serial</th>
            </tr>
          </thead>
          <tbody>
            {probes.map((p) => (
              <tr key={p.identifier}>
                <td>{p.identifier}</td>
                <td>{hex4(p.vendorId)}</td>
                <td>{hex4(p.productId)}</td>
                <td>{p.serialNumber || "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>Identify targets</h3>
      <p className="debug-note">
        Attach the probe wired to each MCU over SWD and read its core layout — the handshake before a burn. Each MCU is on its own probe; the picker defaults by vendor (nRF → J-Link, STM32 → ST-Link).
      </p>
      {factoryChips.map((c) => (
        <IdentifyRow key={c.chip} label={c.label} chip={c.chip} probes={probes} />
      ))}
    </section>
  );
}

// ---- Programming and wire operations ----

// ---- Burn ----

function BurnSection() {
  const { factory } = useBenchClients();
  const [chip, setChip] = useState<string>(factoryChips[0].chip);
  const [probes, setProbes] = useState<Probe[]>([]);
  const [chosen, setChosen] = useState("");
  const [format, setFormat] = useState<"hex" | "elf">("hex");
  const [image, setImage] = useState<string | null>(null);
  const [allowErase, setAllowErase] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [burning, setBurning] = useState(false);
  const [outcome, setOutcome] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        await factory.enabled();
        const r = await factory.probeList();
        if (live) setProbes(r?.probes ?? []);
      } catch {
        // No probes to offer; the burn itself shows the refusal.
      }
    })();
    return () => {
      live = false;
    };
  }, [factory]);
  const label = factoryChips.find((c) => c.chip === chip)?.label ?? chip;
  const probe = probes.find((p) => p.identifier === chosen) ?? defaultProbe(probes, chip);
  const mismatch = probeMismatchText(probe, label, chip);
  const pick = async () => {
    try {
      const path = await openFileDialog({ filters: [{ name: "Firmware image", extensions: ["hex", "elf"] }] });
      if (path === null) return;
      setImage(path);
      setFormat(imageFormat(path));
    } catch (e) {
      setOutcome(errorText(e));
    }
  };
  const burn = async () => {
    if (image === null) return;
    setConfirming(false);
    setBurning(true);
    setOutcome(null);
    try {
      const r = await factory.burn({ chip, imagePath: image, format, allowErase, probeSerial: probe?.serialNumber ?? undefined });
      setOutcome(`Flashed ${Number(r.bytes).toLocaleString("en-US")} bytes to ${r.chip}.`);
    } catch (e) {
      setOutcome(errorText(e));
    } finally {
      setBurning(false);
    }
  };
  return (
    <div className="debug-burn" data-testid="debug-burn" style={{ border: "1px solid var(--color-error, #da231b)", borderRadius: 8, padding: 12 }}>
      <h3>Burn (destructive)</h3>
      <p className="debug-note">Flashes one MCU over SWD. With mass-erase it irreversibly wipes the running firmware and any provisioned data. Bench / rework only.</p>
      <select aria-label="Chip" value={chip} onChange={(e) => setChip(e.target.value)}>
        {factoryChips.map((c) => (
          <option key={c.chip} value={c.chip}>
            {c.label}
          </option>
        ))}
      </select>{" "}
      {probes.length > 0 && (
        <select aria-label="Burn probe" value={probe?.identifier ?? ""} onChange={(e) => setChosen(e.target.value)}>
          {probes.map((p) => (
            <option key={p.identifier} value={p.identifier}>
              {probeLabel(p)}
            </option>
          ))}
        </select>
      )}{" "}
      <select aria-label="Format" value={format} onChange={(e) => setFormat(e.target.value as "hex" | "elf")}>
        <option value="hex">Intel HEX</option>
        <option value="elf">ELF</option>
      </select>{" "}
      <button type="button" onClick={() => void pick()}>
        {image === null ? "Pick image…" : "Change image…"}
      </button>{" "}
      {image !== null && <code data-testid="burn-image">{image}</code>}
      <p>
        <label>
          <input type="checkbox" checked={allowErase} onChange={(e) => setAllowErase(e.target.checked)} /> Allow mass-erase (unlock a readout-protected target — wipes everything)
        </label>
      </p>
      {mismatch !== null && (
        <p role="alert" data-testid="burn-mismatch">
          {mismatch}
        </p>
      )}
      <ReasonButton reason={burning ? WAIT_REASON : image === null ? "Choose an image first." : null} onClick={() => setConfirming(true)}>
        {burning ? "Burning…" : "Burn…"}
      </ReasonButton>
      {outcome !== null && <p data-testid="burn-outcome">{outcome}</p>}
      {confirming && image !== null && (
        <ConfirmDialog title="Burn (destructive)" confirm="Confirm burn" danger onConfirm={() => void burn()} onCancel={() => setConfirming(false)}>
          <p data-testid="burn-confirm">
            Flash <strong>{label}</strong> from {image} ({format.toUpperCase()}){allowErase ? " with mass-erase" : ""}. Continue?
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}

type VerifyResult = Answer<typeof factorySchemas.verifyAnswer>;

function verifyText(r: VerifyResult): string {
  let s = r.present ? "" : "⚠ not attached over the wire — ";
  s += r.firmwareVersion ? `running v${r.firmwareVersion}` : "version unknown";
  const b = r.buildInfo;
  s += b ? ` · BuildInfo ${b.major}.${b.minor}.${b.patch} ${b.channel} ${b.git_short_hash || "unknown"} ${b.signed ? "signed" : "UNSIGNED"}` : " · BuildInfo unreadable";
  if (r.expected) s += ` · expected ${r.expected.version} ${r.expected.channel} ${r.expected.gitSha.slice(0, 8)} signed`;
  s += r.matches ? " matches expected bundle ✓" : ` MISMATCH: ${(r.mismatches ?? []).join("; ")}`;
  return s;
}

type ShipResult = Answer<typeof factorySchemas.shipStateAnswer>;

export function ProgrammingSection() {
  const { factory } = useBenchClients();
  const [serial, setSerial] = useState("");
  const [version, setVersion] = useState("");
  const [sha, setSha] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [verified, setVerified] = useState<string | null>(null);
  const [shipSerial, setShipSerial] = useState("");
  const [checking, setChecking] = useState(false);
  const [ship, setShip] = useState<ShipResult | string | null>(null);
  const theSerial = serial.trim().toUpperCase();
  const verify = async () => {
    setVerifying(true);
    try {
      setVerified(verifyText(await factory.verify(theSerial, version.trim() || undefined, sha.trim() || undefined)));
    } catch (e) {
      setVerified(errorText(e));
    } finally {
      setVerifying(false);
    }
  };
  const checkShip = async () => {
    setChecking(true);
    try {
      setShip(await factory.shipState(shipSerial.trim().toUpperCase()));
    } catch (e) {
      setShip(errorText(e));
    } finally {
      setChecking(false);
    }
  };
  return (
    <section className="debug-section" data-testid="debug-programming">
      <h2>Programming &amp; wire ops</h2>
      <p className="debug-note">Engineer bench flow (ADR 0015) — verify firmware, set ship state, and burn images over SWD.</p>
      <h3>Verify firmware</h3>
      <input placeholder="Serial (BVYYWWXXXX)" aria-label="Serial (BVYYWWXXXX)" value={serial} onChange={(e) => setSerial(e.target.value)} />
      <input placeholder="Expected version (default: settings)" aria-label="Expected version" value={version} onChange={(e) => setVersion(e.target.value)} />
      <input placeholder="Expected git SHA (default: settings)" aria-label="Expected git SHA" value={sha} onChange={(e) => setSha(e.target.value)} />
      <ReasonButton reason={verifying ? WAIT_REASON : theSerial === "" ? "Enter a serial first." : null} onClick={() => void verify()}>
        {verifying ? "Reading…" : "Verify"}
      </ReasonButton>
      {verified !== null && <p data-testid="verify-outcome">{verified}</p>}
      <h3>Ship state</h3>
      <input placeholder="Serial (BVYYWWXXXX)" aria-label="Ship state serial" value={shipSerial} onChange={(e) => setShipSerial(e.target.value)} />
      <ReasonButton reason={checking ? WAIT_REASON : null} onClick={() => void checkShip()}>
        {checking ? "Checking…" : "Check / set ship state"}
      </ReasonButton>
      {typeof ship === "string" && <p data-testid="ship-outcome">{ship}</p>}
      {ship !== null && typeof ship === "object" && (
        <div data-testid="ship-outcome">
          <p>
            SoC:{" "}
            <span style={{ color: ship.socInWindow ? "var(--color-success-text, green)" : "var(--color-danger-text, red)" }}>{typeof ship.socPercent === "number" ? `${ship.socPercent}%` : "—"}</span>{" "}
            (ship window 30–50%)
          </p>
          {(ship.actions ?? []).map((a, i) => (
            <p key={i}>
              {a.status === "pass" ? "✓" : a.status === "fail" ? "✕" : "–"} {a.name} {a.detail}
            </p>
          ))}
        </div>
      )}
      <BurnSection />
    </section>
  );
}
