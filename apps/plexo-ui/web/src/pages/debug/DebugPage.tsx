// The firmware bench page: SWD probes and target identification, the programming operations, a
// typed command builder over the keyboard's endpoint registry with replayable recipes, and the
// live frame stream. Probes and programming go through the gated factory client; the builder and
// the stream need the service's developer mode and show its refusal otherwise.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import type { PageProps } from "../../frame/page_props";
import { useFrame } from "../../frame/frame_services";
import { useRouter } from "../../frame/router";
import { createDebugClient, factoryChips, type DebugClient } from "../../lib/daemon/clients";
import { developerSchemas, factorySchemas, type Answer } from "../../lib/daemon/schemas";
import { useBenchClients } from "../bench/bench_clients";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { shell } from "../../lib/shell/commands";
import { openFileDialog, saveFileDialog } from "../../lib/shell/dialogs";
import {
  chipVendor,
  currentVariant,
  defaultValue,
  exportFileName,
  frameCountText,
  frameMatches,
  framesNdjson,
  frameTime,
  imageFormat,
  integerRange,
  integerValue,
  jsonFieldValue,
  NO_FILTER,
  probeMismatchText,
  readRecipes,
  recipesOf,
  RECIPES_KEY,
  typeText,
  variantDefault,
  withFrame,
  withRecipe,
  type Frame,
  type FrameFilter,
  type Probe,
  type Recipe,
  type Schema,
  type Variant,
} from "./debug_model";
import "../bench/bench.css";

const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error));

const DebugClientContext = createContext<DebugClient | null>(null);
export function DebugClientProvider({ client, children }: { client: DebugClient; children: ReactNode }) {
  return <DebugClientContext.Provider value={client}>{children}</DebugClientContext.Provider>;
}
function useDebugClient(): DebugClient {
  const own = useContext(DebugClientContext);
  const frame = useFrame();
  return useMemo(() => own ?? createDebugClient(frame.call, frame.follow), [own, frame.call, frame.follow]);
}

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
      <button type="button" disabled={busy} onClick={() => void identify()}>
        {busy ? "Attaching…" : "Identify"}
      </button>
      {outcome !== null && <span className="debug-outcome">{outcome}</span>}
    </div>
  );
}

function ProbesSection() {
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
        <button type="button" disabled={busy} onClick={() => void list()}>
          {busy ? "Scanning…" : "Refresh"}
        </button>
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
      <button type="button" disabled={image === null || burning} onClick={() => setConfirming(true)}>
        {burning ? "Burning…" : "Burn…"}
      </button>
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

function ProgrammingSection() {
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
      <button type="button" disabled={verifying || theSerial === ""} onClick={() => void verify()}>
        {verifying ? "Reading…" : "Verify"}
      </button>
      {verified !== null && <p data-testid="verify-outcome">{verified}</p>}
      <h3>Ship state</h3>
      <input placeholder="Serial (BVYYWWXXXX)" aria-label="Ship state serial" value={shipSerial} onChange={(e) => setShipSerial(e.target.value)} />
      <button type="button" disabled={checking} onClick={() => void checkShip()}>
        {checking ? "Checking…" : "Check / set ship state"}
      </button>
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

// ---- Command builder ----

type Endpoint = Answer<typeof developerSchemas.endpoint>;
const endpointKey = (e: Pick<Endpoint, "mcu" | "name">) => `${e.mcu}/${e.name}`;

function ValueField({ schema, value, onChange, label }: { schema: Schema; value: unknown; onChange: (v: unknown) => void; label?: string }) {
  switch (schema.kind) {
    case "unit":
      return <span>No parameters.</span>;
    case "bool":
      return <input type="checkbox" aria-label={label} checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
    case "integer": {
      const { min, max } = integerRange(schema.signed, schema.bits);
      const previous = typeof value === "number" ? value : 0;
      return <input type="number" step={1} min={min} max={max} aria-label={label} value={previous} onChange={(e) => onChange(integerValue(e.target.value, schema.signed, schema.bits, previous))} />;
    }
    case "float":
      return (
        <input
          type="number"
          step="any"
          aria-label={label}
          value={typeof value === "number" ? value : 0}
          onChange={(e) => {
            const n = Number(e.target.value);
            if (e.target.value.trim() !== "" && Number.isFinite(n)) onChange(n);
          }}
        />
      );
    case "char":
      return <input type="text" maxLength={1} aria-label={label} value={String(value ?? "")} onChange={(e) => onChange(e.target.value.slice(0, 1))} />;
    case "str":
    case "bytes":
      return <input type="text" aria-label={label} value={String(value ?? "")} onChange={(e) => onChange(e.target.value)} />;
    case "option": {
      const set = value !== null && value !== undefined;
      return (
        <span>
          <label>
            <input type="checkbox" checked={set} onChange={(e) => onChange(e.target.checked ? defaultValue(schema.inner) : null)} /> set
          </label>{" "}
          {set && <ValueField schema={schema.inner} value={value} onChange={onChange} label={label} />}
        </span>
      );
    }
    case "seq": {
      const items: unknown[] = Array.isArray(value) ? value : [];
      return (
        <div className="debug-list">
          {items.map((item, i) => (
            <div key={i}>
              <ValueField schema={schema.inner} value={item} onChange={(v) => onChange(items.map((x, j) => (j === i ? v : x)))} />
              <button type="button" onClick={() => onChange(items.filter((_, j) => j !== i))}>
                Remove
              </button>
            </div>
          ))}
          <button type="button" onClick={() => onChange([...items, defaultValue(schema.inner)])}>
            Add item
          </button>
        </div>
      );
    }
    case "tuple":
    case "array": {
      const schemas = schema.kind === "tuple" ? schema.items : Array.from({ length: schema.len }, () => schema.inner);
      const items: unknown[] = Array.isArray(value) ? value : (defaultValue(schema) as unknown[]);
      return (
        <div className="debug-list">
          {schemas.map((s, i) => (
            <ValueField key={i} schema={s} value={items[i]} onChange={(v) => onChange(schemas.map((_, j) => (j === i ? v : items[j])))} />
          ))}
        </div>
      );
    }
    case "map":
    case "ref":
      return <JsonField value={value} onChange={onChange} label={label} />;
    case "struct":
      return <FieldsForm fields={schema.fields} value={value} onChange={onChange} />;
    case "enum":
      return <EnumField variants={schema.variants} value={value} onChange={onChange} label={label} />;
  }
  return null;
}

function JsonField({ value, onChange, label }: { value: unknown; onChange: (v: unknown) => void; label?: string }) {
  const [text, setText] = useState(() => JSON.stringify(value ?? null));
  return (
    <textarea
      aria-label={label}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(jsonFieldValue(e.target.value, value));
      }}
    />
  );
}

function FieldsForm({ fields, value, onChange }: { fields: { name: string; schema: Schema }[]; value: unknown; onChange: (v: unknown) => void }) {
  if (fields.length === 0) return <span>No parameters.</span>;
  const record = value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  return (
    <div className="debug-fields">
      {fields.map((f) => (
        <div key={f.name} className="debug-field">
          <label>
            {f.name} ({typeText(f.schema)})
          </label>{" "}
          <ValueField schema={f.schema} label={f.name} value={record[f.name]} onChange={(v) => onChange({ ...record, [f.name]: v })} />
        </div>
      ))}
    </div>
  );
}

function EnumField({ variants, value, onChange, label }: { variants: Variant[]; value: unknown; onChange: (v: unknown) => void; label?: string }) {
  const variant = currentVariant({ variants }, value);
  if (!variant) return null;
  const inner = typeof value === "object" && value !== null ? (value as Record<string, unknown>)[variant.name] : undefined;
  const wrap = (v: unknown) => onChange({ [variant.name]: v });
  const p = variant.payload;
  return (
    <span>
      <select aria-label={label ?? "variant"} value={variant.name} onChange={(e) => onChange(variantDefault(variants.find((v) => v.name === e.target.value)!))}>
        {variants.map((v) => (
          <option key={v.name} value={v.name}>
            {v.name}
          </option>
        ))}
      </select>{" "}
      {p.kind === "newtype" && <ValueField schema={p.inner} value={inner} onChange={wrap} />}
      {p.kind === "tuple" && <ValueField schema={{ kind: "tuple", items: p.items }} value={inner} onChange={wrap} />}
      {p.kind === "struct" && <FieldsForm fields={p.fields} value={inner} onChange={wrap} />}
    </span>
  );
}

function JsonTree({ value, name }: { value: unknown; name?: string }) {
  if (value !== null && typeof value === "object") {
    const entries = Array.isArray(value) ? value.map((v: unknown, i) => [String(i), v] as const) : Object.entries(value as Record<string, unknown>);
    return (
      <details open>
        <summary>{name ?? (Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`)}</summary>
        <div style={{ paddingLeft: 16 }}>
          {entries.map(([k, v]) => (
            <JsonTree key={k} name={k} value={v} />
          ))}
        </div>
      </details>
    );
  }
  return (
    <div>
      {name !== undefined && `${name}: `}
      <code>{JSON.stringify(value)}</code>
    </div>
  );
}

type Outcome = Answer<typeof developerSchemas.invokeAnswer>;

function storedRecipes(): Recipe[] {
  try {
    return readRecipes(window.localStorage);
  } catch {
    return [];
  }
}

function CommandBuilder() {
  const client = useDebugClient();
  const frame = useFrame();
  const korrins = frame.devices.filter((d) => d.family === "korrin");
  const [endpoints, setEndpoints] = useState<Endpoint[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [key, setKey] = useState("");
  const [request, setRequest] = useState<unknown>({});
  const [formEpoch, setFormEpoch] = useState(0);
  const [deviceId, setDeviceId] = useState("");
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [recipes, setRecipes] = useState<Recipe[]>(storedRecipes);
  const endpoint = endpoints.find((e) => endpointKey(e) === key);
  const device = korrins.find((d) => d.device_id === deviceId) ?? korrins[0];

  useEffect(() => {
    let live = true;
    client.listEndpoints().then(
      (r) => {
        if (!live) return;
        const list = r.endpoints;
        setEndpoints(list);
        if (list[0]) {
          setKey(endpointKey(list[0]));
          setRequest(defaultValue(list[0].request_schema));
        }
      },
      (e) => live && setListError(`endpoint list: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, [client]);

  const choose = (next: string) => {
    const e = endpoints.find((x) => endpointKey(x) === next);
    setKey(next);
    setRequest(e ? defaultValue(e.request_schema) : {});
    setFormEpoch((n) => n + 1);
    setOutcome(null);
    setError(null);
  };

  const send = async (payloadJson: string) => {
    if (!endpoint || !device) return;
    setSending(true);
    setError(null);
    try {
      const r = await client.invokeEndpoint(device.device_id, endpoint.mcu, endpoint.name, payloadJson);
      setOutcome(r);
      const next = withRecipe(storedRecipes(), { mcu: endpoint.mcu, endpoint: endpoint.name, payload_json: payloadJson, saved_at_ms: Date.now() });
      try {
        window.localStorage.setItem(RECIPES_KEY, JSON.stringify(next));
      } catch {
        // Storage that refuses the write keeps this run's list only.
      }
      setRecipes(next);
    } catch (e) {
      setOutcome(null);
      setError(errorText(e));
    } finally {
      setSending(false);
    }
  };

  let parsed: { ok: boolean; value?: unknown } = { ok: false };
  if (outcome) {
    try {
      parsed = { ok: true, value: JSON.parse(outcome.response_json) };
    } catch {
      parsed = { ok: false };
    }
  }
  const shown = endpoint ? recipesOf(recipes, endpoint.mcu, endpoint.name) : [];

  return (
    <section className="debug-section" data-testid="debug-builder">
      <h2>Command builder</h2>
      <p className="debug-note">
        The forms come from the keyboard firmware’s wire-protocol definitions: every endpoint the service was built against is listed automatically, and requests are validated against the typed schema
        before any byte reaches the device.
      </p>
      {listError !== null && <p role="alert">{listError}</p>}
      <label>
        Device{" "}
        <select aria-label="Device" value={device?.device_id ?? ""} onChange={(e) => setDeviceId(e.target.value)}>
          {korrins.length === 0 ? (
            <option value="">no Korrin connected</option>
          ) : (
            korrins.map((d) => (
              <option key={d.device_id} value={d.device_id}>
                {d.display_name ?? d.device_id} ({d.device_id})
              </option>
            ))
          )}
        </select>
      </label>{" "}
      <label>
        Endpoint{" "}
        <select aria-label="Endpoint" value={key} onChange={(e) => choose(e.target.value)}>
          {endpoints.map((e) => (
            <option key={endpointKey(e)} value={endpointKey(e)}>
              {e.mcu} · {e.name} (id {e.id})
            </option>
          ))}
        </select>
      </label>
      {endpoint && (
        <div className="debug-form" key={`${key}#${formEpoch}`}>
          <p>
            Request <code>{typeText(endpoint.request_schema)}</code>
          </p>
          <ValueField schema={endpoint.request_schema} value={request} onChange={setRequest} />
        </div>
      )}
      <button type="button" disabled={sending || !device || !endpoint} onClick={() => void send(JSON.stringify(request ?? null))}>
        {sending ? "Sending…" : "Send"}
      </button>
      {error !== null && <p role="alert">{error}</p>}
      {outcome && (
        <div data-testid="debug-outcome">
          <h3>Response</h3>
          <p>{outcome.duration_ms} ms round trip</p>
          {parsed.ok ? <JsonTree value={parsed.value} /> : <pre>{outcome.response_json}</pre>}
          <details>
            <summary>wire frames (hex)</summary>
            <pre>
              {`→ ${outcome.request_hex}`}
              {"\n"}
              {`← ${outcome.response_hex}`}
            </pre>
          </details>
        </div>
      )}
      {endpoint && (
        <div data-testid="debug-recipes">
          <h3>Recipes — {endpoint.name}</h3>
          {shown.length === 0 ? (
            <p>Successful invocations are saved here as replayable recipes (last 5 per endpoint, this machine only).</p>
          ) : (
            <ul>
              {shown.map((r) => (
                <li key={`${r.saved_at_ms}:${r.payload_json}`} data-testid="debug-recipe">
                  <code>{r.payload_json}</code>{" "}
                  <button
                    type="button"
                    onClick={() => {
                      try {
                        setRequest(JSON.parse(r.payload_json));
                        setFormEpoch((n) => n + 1);
                      } catch {
                        // A stored payload that is not JSON leaves the form as it is.
                      }
                    }}
                  >
                    Load
                  </button>{" "}
                  <button type="button" disabled={sending || !device} onClick={() => void send(r.payload_json)}>
                    Replay
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}

// ---- Frame stream ----

function isFrame(value: unknown): value is Frame {
  if (value === null || typeof value !== "object") return false;
  const f = value as Record<string, unknown>;
  return typeof f.timestamp_ms === "number" && (f.direction === "out" || f.direction === "in") && typeof f.address === "string";
}

const payloadText = (payload: unknown): string => {
  if (typeof payload === "string") {
    try {
      return JSON.stringify(JSON.parse(payload), null, 2);
    } catch {
      return payload;
    }
  }
  return JSON.stringify(payload, null, 2);
};

function FrameRow({ frame, onTrace }: { frame: Frame; onTrace: (trace: string) => void }) {
  const f = useFrame();
  const [copied, setCopied] = useState(false);
  const trace = typeof frame.trace === "string" && frame.trace !== "" ? frame.trace : null;
  return (
    <li data-testid="debug-frame">
      <code>{frameTime(frame.timestamp_ms)}</code> {frame.direction === "out" ? "→" : "←"} <strong>{frame.address}</strong> {frame.endpoint}{" "}
      {trace ? (
        <button type="button" onClick={() => onTrace(trace)}>
          {trace.slice(0, 8)}
        </button>
      ) : (
        <span title="The request that caused this frame isn’t known">—</span>
      )}
      <details>
        <summary>payload</summary>
        <pre>{payloadText(frame.payload_json)}</pre>
        <p>hex: {frame.hex}</p>
        {trace && (
          <p>
            trace: {trace}{" "}
            {f.writeClipboard && (
              <button
                type="button"
                onClick={() =>
                  void f.writeClipboard!(trace).then(
                    () => setCopied(true),
                    () => setCopied(false),
                  )
                }
              >
                {copied ? "Copied" : "Copy trace id"}
              </button>
            )}
          </p>
        )}
      </details>
    </li>
  );
}

export function FrameStream() {
  const client = useDebugClient();
  const [frames, setFrames] = useState<Frame[]>([]);
  const [paused, setPaused] = useState(false);
  const [filter, setFilter] = useState<FrameFilter>(NO_FILTER);
  const [error, setError] = useState<string | null>(null);
  const pausedRef = useMemo(() => ({ current: false }), []);
  pausedRef.current = paused;
  useEffect(
    () =>
      client.subscribeFrames(
        (value) => {
          if (pausedRef.current || !isFrame(value)) return;
          setFrames((list) => withFrame(list, value));
        },
        (e) => setError(errorText(e)),
      ),
    [client, pausedRef],
  );
  const visible = frames.filter((f) => frameMatches(f, filter));
  const set = (patch: Partial<FrameFilter>) => setFilter((f) => ({ ...f, ...patch }));
  const [exportError, setExportError] = useState<string | null>(null);
  const exportVisible = async () => {
    // What is visible when the button is pressed is what gets written.
    const body = framesNdjson(visible);
    setExportError(null);
    let path: string | null;
    try {
      path = await saveFileDialog({ defaultPath: exportFileName(new Date()), filters: [{ name: "NDJSON", extensions: ["ndjson"] }] });
    } catch (e) {
      setExportError(`save dialog: ${errorText(e)}`);
      return;
    }
    if (path === null) return;
    try {
      await shell.writeDebugFramesNdjson(path, body);
    } catch (e) {
      setExportError(`write failed: ${errorText(e)}`);
    }
  };
  return (
    <section className="debug-section" data-testid="debug-frames">
      <h2>Debug — live frame stream</h2>
      <p className="debug-note">
        Local-only developer view. Frame payloads can include keymap and macro content; they stay on this machine and are never sent anywhere (they are not part of crash reports or telemetry). Export
        saves to a file you pick.
      </p>
      {error !== null && <p role="alert">{error}</p>}
      <div className="debug-toolbar">
        <button type="button" onClick={() => setPaused((p) => !p)}>
          {paused ? "Resume" : "Pause"}
        </button>{" "}
        <button type="button" onClick={() => setFrames([])}>
          Clear
        </button>{" "}
        <button type="button" disabled={visible.length === 0} onClick={() => void exportVisible()}>
          Export visible as .ndjson
        </button>{" "}
        <span data-testid="debug-frame-count">{frameCountText(visible.length, frames.length)}</span>
      </div>
      {exportError !== null && (
        <p role="alert" data-testid="debug-export-error">
          {exportError}
        </p>
      )}
      <div className="debug-filters">
        <label>
          Direction{" "}
          <select value={filter.direction} onChange={(e) => set({ direction: e.target.value as FrameFilter["direction"] })}>
            <option value="">any</option>
            <option value="out">out (host → device)</option>
            <option value="in">in (device → host)</option>
          </select>
        </label>{" "}
        <label>
          Address{" "}
          <select value={filter.address} onChange={(e) => set({ address: e.target.value as FrameFilter["address"] })}>
            <option value="">any</option>
            {["host", "primary", "motor", "passthrough"].map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </label>{" "}
        <label>
          Endpoint contains: <input value={filter.endpoint_contains} onChange={(e) => set({ endpoint_contains: e.target.value })} />
        </label>{" "}
        <label>
          Trace: <input placeholder="id, prefix or traceparent" value={filter.trace} onChange={(e) => set({ trace: e.target.value })} />
        </label>{" "}
        {filter.trace !== "" && (
          <button type="button" onClick={() => set({ trace: "" })}>
            Show all traces
          </button>
        )}
      </div>
      {visible.length === 0 ? (
        <p>{frames.length > 0 ? "No frames match the current filter." : "Frames appear here when the device exchanges traffic with the service (for example through debug.passthrough)."}</p>
      ) : (
        <ul className="debug-frames">
          {visible.map((f, i) => (
            <FrameRow key={`${f.timestamp_ms}:${f.tap_order ?? ""}:${i}`} frame={f} onTrace={(trace) => set({ trace })} />
          ))}
        </ul>
      )}
    </section>
  );
}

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
