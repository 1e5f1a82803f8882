// The debug page's command builder: a typed form over the keyboard's endpoint registry, the
// exchange it sends, and the recipes kept for replay.
import { useEffect, useId, useState } from "react";
import { numberFieldProps } from "../../components/number_field";
import { readNumber, writeNumber } from "../../lib/number_text";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { NO_KORRIN } from "../device/overview_drums";
import { useFrame } from "../../frame/frame_services";
import { developerSchemas, type Answer } from "../../lib/daemon/schemas";
import { errorText, useDebugClient } from "./debug_client";
import {
  currentVariant,
  defaultValue,
  integerRange,
  integerValue,
  jsonFieldValue,
  readRecipes,
  recipesOf,
  RECIPES_KEY,
  typeText,
  variantDefault,
  withRecipe,
  type Recipe,
  type Schema,
  type Variant,
} from "./debug_model";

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
      return (
        <NumberField
          label={label}
          value={previous}
          min={min}
          max={max}
          message={`Enter a number from ${min} to ${max}.`}
          read={(text) => (readNumber(text) === null ? null : integerValue(text, schema.signed, schema.bits, previous))}
          onChange={onChange}
        />
      );
    }
    case "float":
      return <NumberField label={label} value={typeof value === "number" ? value : 0} message="Enter a number." read={readNumber} onChange={onChange} />;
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

// A number typed into the form: while the text is no number the value stays the last that read and
// the field says so; a text that reads shows as the value it gave ("300" in a byte as 255), kept as
// typed while it is that very number ("1." on the way to "1.5").
function NumberField({
  label,
  value,
  min,
  max,
  message,
  read,
  onChange,
}: {
  label?: string;
  value: number;
  min?: number;
  max?: number;
  message: string;
  read: (text: string) => number | null;
  onChange: (v: number) => void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const messageId = useId();
  const unread = draft !== null && read(draft) === null;
  const shown = draft !== null && (unread || readNumber(draft) === value) ? draft : writeNumber(value);
  return (
    <>
      <input
        {...numberFieldProps({
          text: shown,
          onText: (typed) => {
            setDraft(typed);
            const n = read(typed);
            if (n !== null) onChange(n);
          },
          last: value,
          min,
          max,
          read,
          inputMode: "decimal",
        })}
        aria-label={label}
        aria-invalid={unread || undefined}
        aria-describedby={unread ? messageId : undefined}
      />
      {unread && (
        <span className="tone-fail" id={messageId} role="alert">
          {message}
        </span>
      )}
    </>
  );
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

export function CommandBuilder() {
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
      <ReasonButton reason={sending ? WAIT_REASON : !device ? NO_KORRIN : !endpoint ? "Choose an endpoint first." : null} onClick={() => void send(JSON.stringify(request ?? null))}>
        {sending ? "Sending…" : "Send"}
      </ReasonButton>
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
                  <ReasonButton reason={sending ? WAIT_REASON : !device ? NO_KORRIN : null} onClick={() => void send(r.payload_json)}>
                    Replay
                  </ReasonButton>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
