// The billing address, its form and the address suggestions while it is typed.
import { useEffect, useRef, useState } from "react";
import { fieldErrors } from "../../lib/account/messages";
import { ADDRESS_FIELDS, addressLines, hasAddress, readAddress, type BillingAddress } from "../../lib/account/plus_billing";
import { useApiClient } from "../../lib/account/web_client";
import { useFocusWhenLost } from "../../components/focus_keep";
import { ReasonButton } from "../../components/Note";
import { Section, WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import { COUNTRIES } from "./countries";

const EMPTY_ADDRESS: BillingAddress = { line1: "", line2: "", city: "", state: "", postal_code: "", country: "" };
const FIELD_LABELS: Record<(typeof ADDRESS_FIELDS)[number], string> = {
  line1: "Address",
  line2: "Address line 2",
  city: "City",
  state: "State/Region",
  postal_code: "Zip/Postal Code",
  country: "Country",
};

function newSession(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c?.randomUUID) return c.randomUUID();
  const bytes = new Uint8Array(16);
  c?.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function BillingInformation({ address, reload }: { address: BillingAddress; reload: () => Promise<void> }) {
  const [editing, setEditing] = useState(false);
  // An answer that turns suggestions off holds for the rest of the page's life, across forms.
  const suggestionsOn = useRef(true);
  const known = hasAddress(address);
  const [first, second] = addressLines(address);
  // The form takes the place of the button that opened it, and the button takes the form's when it
  // closes: the focus goes with them.
  const section = useRef<HTMLDivElement>(null);
  useFocusWhenLost(
    editing,
    () => section.current?.querySelector<HTMLElement>(editing ? "input" : "[data-address-edit]"),
    () => section.current,
  );
  return (
    <div ref={section} style={{ display: "contents" }}>
      <Section
        heading="Billing Information"
        action={
          known && !editing ? (
            <button type="button" data-address-edit="" onClick={() => setEditing(true)}>
              Edit
            </button>
          ) : undefined
        }
      >
        {editing ? (
          <AddressForm initial={known ? address : EMPTY_ADDRESS} suggestionsOn={suggestionsOn} onDone={() => setEditing(false)} reload={reload} />
        ) : known ? (
          <address data-testid="billing-address">
            <div>{first}</div>
            <div>{second}</div>
          </address>
        ) : (
          <>
            <p>No billing address on file.</p>
            <button type="button" data-address-edit="" onClick={() => setEditing(true)}>
              Add billing address
            </button>
          </>
        )}
      </Section>
    </div>
  );
}

export const SUGGESTION_DELAY_MS = 300;

function AddressForm({ initial, suggestionsOn: enabled, onDone, reload }: { initial: BillingAddress; suggestionsOn: { current: boolean }; onDone: () => void; reload: () => Promise<void> }) {
  const api = useApiClient();
  const [values, setValues] = useState<BillingAddress>(initial);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [suggestions, setSuggestions] = useState<{ placeId: string; description: string }[]>([]);
  const [highlight, setHighlight] = useState(-1);
  const session = useRef<string | null>(null);
  const asked = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(
    () => () => {
      clearTimeout(timer.current);
      clearTimeout(blurTimer.current);
    },
    [],
  );
  const set = (name: string, value: string) => setValues((v) => ({ ...v, [name]: value }));
  const askSuggestions = (line: string, country: string) => {
    clearTimeout(timer.current);
    const ticket = ++asked.current;
    if (!enabled.current || line.replace(/\s/g, "").length < 3) {
      setSuggestions([]);
      return;
    }
    timer.current = setTimeout(() => {
      session.current ??= newSession();
      api.optional(api.request("GET", "/api/v2/places/autocomplete", { query: { q: line, session: session.current, country: country || undefined } })).then(
        (raw) => {
          if (ticket !== asked.current) return;
          const r = (raw ?? {}) as { enabled?: unknown; suggestions?: unknown };
          if (r.enabled === false) enabled.current = false;
          const list = Array.isArray(r.suggestions) ? r.suggestions : [];
          setSuggestions(
            r.enabled === false
              ? []
              : list.flatMap((s) => {
                  const e = (s ?? {}) as { placeId?: unknown; description?: unknown };
                  return typeof e.placeId === "string" && typeof e.description === "string" ? [{ placeId: e.placeId, description: e.description }] : [];
                }),
          );
          setHighlight(-1);
        },
        () => ticket === asked.current && setSuggestions([]),
      );
    }, SUGGESTION_DELAY_MS);
  };
  const pick = async (s: { placeId: string; description: string }) => {
    ++asked.current;
    clearTimeout(timer.current);
    setSuggestions([]);
    set("line1", s.description);
    const id = session.current;
    session.current = null;
    try {
      const raw = await api.request("GET", "/api/v2/places/details", { query: { id: s.placeId, session: id ?? newSession() } });
      const found = readAddress(raw);
      setValues((v) => ({ ...v, ...Object.fromEntries(ADDRESS_FIELDS.filter((k) => found[k] !== "").map((k) => [k, found[k]])) }));
    } catch {
      // The typed line stays; the user fills in the rest.
    }
  };
  const save = async (event: { preventDefault(): void }) => {
    event.preventDefault();
    if (saving) return;
    setSaving(true);
    setFailed(false);
    setErrors({});
    try {
      await api.request("PUT", "/api/v2/billing/address", { body: Object.fromEntries(ADDRESS_FIELDS.map((k) => [k, values[k]])) });
      onDone();
      await reload();
    } catch (error) {
      const fields = fieldErrors(error) ?? {};
      setErrors(Object.fromEntries(Object.entries(fields).map(([k, v]) => [k, v[0] ?? ""])));
      setFailed(true);
    } finally {
      setSaving(false);
    }
  };
  const input = (name: (typeof ADDRESS_FIELDS)[number], label = FIELD_LABELS[name]) => (
    <label key={name}>
      <span>{label}</span>
      <input name={name} value={values[name]} onChange={(e) => set(name, e.target.value)} aria-invalid={errors[name] ? true : undefined} />
      {errors[name] && <span className="field-error">{errors[name]}</span>}
    </label>
  );
  return (
    <form className="address-form" onSubmit={(e) => void save(e)}>
      <label className="address-line1">
        <span>Address</span>
        <input
          name="line1"
          role="combobox"
          aria-expanded={suggestions.length > 0}
          aria-autocomplete="list"
          autoComplete="off"
          value={values.line1}
          onChange={(e) => {
            set("line1", e.target.value);
            askSuggestions(e.target.value, values.country);
          }}
          onKeyDown={(e) => {
            if (suggestions.length === 0) return;
            if (e.key === "ArrowDown") {
              e.preventDefault();
              setHighlight((h) => Math.min(suggestions.length - 1, h + 1));
            } else if (e.key === "ArrowUp") {
              e.preventDefault();
              setHighlight((h) => Math.max(0, h - 1));
            } else if (e.key === "Enter" && highlight >= 0) {
              e.preventDefault();
              void pick(suggestions[highlight]);
            } else if (e.key === "Escape") {
              e.preventDefault();
              setSuggestions([]);
            }
          }}
          onBlur={() => {
            blurTimer.current = setTimeout(() => setSuggestions([]), 150);
          }}
        />
        {errors.line1 && <span className="field-error">{errors.line1}</span>}
        {suggestions.length > 0 && (
          <ul role="listbox" className="address-suggestions">
            {suggestions.map((s, i) => (
              <li key={s.placeId} role="option" aria-selected={i === highlight} onMouseDown={(e) => e.preventDefault()} onClick={() => void pick(s)}>
                {s.description}
              </li>
            ))}
          </ul>
        )}
      </label>
      {input("line2")}
      {input("city")}
      {input("state", values.country === "CA" ? "Province" : "State/Region")}
      {input("postal_code")}
      <label>
        <span>Country</span>
        <select name="country" value={values.country} onChange={(e) => set("country", e.target.value)}>
          <option value="">Choose a country</option>
          {COUNTRIES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
        {errors.country && <span className="field-error">{errors.country}</span>}
      </label>
      {failed && <Alert tone="error">Something went wrong. Try again later.</Alert>}
      <div className="confirm-actions">
        <ReasonButton reason={saving ? WAIT_REASON : null} onClick={onDone}>
          Cancel
        </ReasonButton>
        <ReasonButton type="submit" reason={saving ? WAIT_REASON : null} aria-busy={saving}>
          Save
        </ReasonButton>
      </div>
    </form>
  );
}
