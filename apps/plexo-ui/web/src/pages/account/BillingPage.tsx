// Scrivanta Plus: the plan and its state with the manage dialog, payment cards, the billing
// address with suggestions, the transactions of a year and the weekly prompt by text message.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ModalDialog } from "../../lib/account/AccountProvider";
import { ApiError } from "../../lib/account/errors";
import { fieldErrors } from "../../lib/account/messages";
import {
  ADDRESS_FIELDS,
  addressLines,
  capitalised,
  cardExpiry,
  cardText,
  CODE_FORMAT_TEXT,
  codeDigits,
  daysRemaining,
  errorCode,
  expiryText,
  hasAddress,
  longDate,
  nextTextTime,
  normalisePhone,
  PHONE_FORMAT_TEXT,
  phoneDisplay,
  planState,
  promptDisplayState,
  promptErrorText,
  readAddress,
  readPaymentMethods,
  readPromptSettings,
  readSubscription,
  readTransactions,
  transactionYears,
  type BillingAddress,
  type PaymentMethod,
  type PromptSettings,
  type Subscription,
  type TransactionsPage,
} from "../../lib/account/plus_billing";
import { useApiClient, type WebApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useToasts } from "../../frame/toasts";
import { useLoader } from "./account_hooks";
import { AccountShell, ActionConfirmation, LoaderView, Section } from "./AccountParts";
import { Alert } from "./Alert";
import { COUNTRIES } from "./countries";
import { OUTSIDE_LINKS, WEB_ROUTES, webAddress } from "./account_links";
import "./account.css";

const LOAD_FAILED = "Couldn’t load your Scrivanta Plus details from Parcelon.";
const PROMPT_LOAD_FAILED = "Quillday by text couldn't be loaded just now. Refresh the page to try again.";
const PORTAL_RETURN = webAddress("/account/billing");

type Prompt = { kind: "absent" } | { kind: "failed" } | { kind: "loaded"; settings: PromptSettings };

interface PlusData {
  subscription: Subscription | null;
  transactions: TransactionsPage;
  address: BillingAddress;
  methods: PaymentMethod[];
  prompt: Prompt;
}

const utcYear = () => new Date().getUTCFullYear();
const notFound = (error: unknown) => error instanceof ApiError && error.status === 404;

async function loadPlus(api: WebApiClient): Promise<PlusData> {
  const promptRead = api.request("GET", "/api/v2/account/quillday-sms").then(
    (raw): Prompt => ({ kind: "loaded", settings: readPromptSettings(raw) }),
    (error): Prompt => (notFound(error) ? { kind: "absent" } : { kind: "failed" }),
  );
  const [subscription, transactions, address, methods, prompt] = await Promise.all([
    api.optional(api.request("GET", "/api/v2/billing/subscription")).then(readSubscription),
    api.request("GET", "/api/v2/billing/transactions", { query: { page: 1, page_size: 20, year: utcYear() } }).then(readTransactions),
    api.request("GET", "/api/v2/billing/address").then(readAddress),
    api.request("GET", "/api/v2/billing/payment-methods").then(readPaymentMethods),
    promptRead,
  ]);
  return { subscription, transactions, address, methods, prompt };
}

export function BillingPage(_props: Partial<PageProps>) {
  const api = useApiClient();
  const load = useCallback(() => loadPlus(api), [api]);
  const loader = useLoader(load, LOAD_FAILED);
  return (
    <AccountShell active="plus" title="Scrivanta Plus">
      <LoaderView state={loader.state} onRetry={() => void loader.reload()} render={(data) => <PlusBody data={data} reload={loader.reload} />} />
    </AccountShell>
  );
}

function PlusBody({ data, reload }: { data: PlusData; reload: () => Promise<void> }) {
  const sub = data.subscription;
  const planActive = sub !== null && ["active", "trialing", "past_due"].includes(sub.status) && !sub.cancel_at_period_end;
  return (
    <div className="account-page-body plus-page">
      <PlanNotice sub={sub} reload={reload} />
      <CurrentPlan sub={sub} methods={data.methods} reload={reload} />
      <PaymentSettings methods={data.methods} planActive={planActive} reload={reload} />
      <BillingInformation address={data.address} reload={reload} />
      <Transactions first={data.transactions} />
      {data.prompt.kind !== "absent" && <QuilldayByText prompt={data.prompt} reload={reload} />}
    </div>
  );
}

const periodWord = (p: Subscription["period"]) => (p === "yearly" ? "annually" : "monthly");

function PlanNotice({ sub, reload }: { sub: Subscription | null; reload: () => Promise<void> }) {
  const api = useApiClient();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  if (sub === null) return null;
  const act = async (run: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setFailed(false);
    try {
      await run();
      await reload();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  let message: string | null = null;
  let button: ReactNode = null;
  if (sub.cancel_at_period_end) {
    message =
      sub.status === "past_due"
        ? "Your Scrivanta Plus plan is set to cancel. Your last payment didn't go through; Plus stays on while Parcelon retries it."
        : `Your Scrivanta Plus plan is set to cancel${sub.period_end_date ? ` on ${longDate(sub.period_end_date)}` : ""}. You'll keep access until then.`;
    button = (
      <button type="button" disabled={busy} onClick={() => void act(() => api.request("POST", "/api/v2/billing/subscription/resume"))}>
        Keep my plan
      </button>
    );
  } else if (sub.pending_change && sub.pending_change.period !== sub.period) {
    const to = sub.pending_change.period === "yearly" ? "annual" : "monthly";
    message = `Your billing switches to ${to}${sub.pending_change.starts_at ? ` on ${longDate(sub.pending_change.starts_at)}` : ""}.`;
    button = (
      <button type="button" disabled={busy} onClick={() => void act(() => api.request("POST", "/api/v2/billing/subscription/change-period", { body: { period: sub.period } }))}>
        Keep {sub.period === "yearly" ? "annual" : "monthly"} billing
      </button>
    );
  } else if (sub.pending_change) {
    message = `Your billing period changes${sub.pending_change.starts_at ? ` on ${longDate(sub.pending_change.starts_at)}` : ""}.`;
  }
  if (message === null) return null;
  return (
    <Alert tone="warning" action={button}>
      {message}
      {failed && <p className="tone-red">Something went wrong. Try again.</p>}
    </Alert>
  );
}

function PlanCard({ title, tag, action, children }: { title: string; tag?: ReactNode; action?: ReactNode; children: ReactNode }) {
  return (
    <article className="plan-card" data-testid="plan-card">
      <header>
        <h3>{title}</h3>
        {tag}
        {action}
      </header>
      <div className="plan-card-body">{children}</div>
    </article>
  );
}

const Tag = ({ children, tone }: { children: ReactNode; tone?: string }) => <span className={`account-tag${tone ? ` tone-${tone}` : ""}`}>{children}</span>;

function CurrentPlan({ sub, methods, reload }: { sub: Subscription | null; methods: PaymentMethod[]; reload: () => Promise<void> }) {
  const { openUrl } = useFrame();
  const api = useApiClient();
  const [managing, setManaging] = useState(false);
  const [renewing, setRenewing] = useState(false);
  const state = planState(sub);
  const card = methods.find((m) => m.default) ?? methods[0];
  const cardLine = card ? cardText(card) : "";
  const update = (
    <button type="button" onClick={() => setManaging(true)}>
      Update Plan
    </button>
  );
  let cards: ReactNode;
  if (sub === null || state === "none") {
    cards = (
      <>
        <PlanCard title="Scrivanta Standard" tag={<Tag>Active</Tag>}>
          <p>All the essential Scrivanta and Parcelon features to get in writing flow.</p>
        </PlanCard>
        <PlanCard
          title="Scrivanta Plus"
          action={
            <button type="button" onClick={() => openUrl?.(webAddress(WEB_ROUTES.billingUpgrade))}>
              Learn More
            </button>
          }
        >
          <p>Subscribe to unlock additional features and configuration options.</p>
        </PlanCard>
      </>
    );
  } else if (state === "cancelling") {
    const renew = async () => {
      if (renewing) return;
      setRenewing(true);
      try {
        await api.request("POST", "/api/v2/billing/subscription/resume");
        await reload();
      } catch {
        // The notice above keeps its own button; the card stays as it was.
      } finally {
        setRenewing(false);
      }
    };
    cards = (
      <PlanCard
        title={sub.plan_name}
        tag={<Tag tone="red">Canceled</Tag>}
        action={
          <button type="button" disabled={renewing} onClick={() => void renew()}>
            Renew Plan
          </button>
        }
      >
        <p>Upgrade to have more freedom in managing and sharing your documents.</p>
        <p>{sub.status === "past_due" ? "Your last payment didn't go through." : `Your service is paid until ${longDate(sub.period_end_date)}.`}</p>
      </PlanCard>
    );
  } else if (state === "past_due") {
    cards = (
      <PlanCard title={sub.plan_name} tag={<Tag tone="red">Past due</Tag>} action={update}>
        <p>
          Billing {periodWord(sub.period)} on your default card {cardLine}
        </p>
        {sub.declined_at && <p>Your last payment was declined on {longDate(sub.declined_at)}.</p>}
        {sub.next_retry_at && <p>Next retry: {longDate(sub.next_retry_at)}.</p>}
        <p>
          <button type="button" className="link" onClick={() => openUrl?.(webAddress(WEB_ROUTES.billingPayment))}>
            Update your payment method
          </button>{" "}
          to keep it on.
        </p>
      </PlanCard>
    );
  } else if (state === "trial") {
    const ends = sub.trial?.ends_at ?? sub.period_end_date ?? "";
    const days = daysRemaining(ends, Date.now());
    cards = (
      <PlanCard title={sub.plan_name} tag={<Tag>Trial</Tag>} action={update}>
        <p>
          Your Scrivanta Plus Free Trial will end on {longDate(ends)}. When the trial is over, your payment account on file will automatically be charged. Cancel at any time before the trial ends to
          avoid charges.
        </p>
        <p className={days < 2 ? "tone-red" : undefined} data-testid="trial-days">
          {days === 1 ? "1 day remaining" : `${days} days remaining`}
        </p>
      </PlanCard>
    );
  } else {
    cards = (
      <PlanCard title={sub.plan_name} tag={<Tag>Active</Tag>} action={update}>
        <p>
          Billing {periodWord(sub.period)} on your default card {cardLine}
        </p>
        <p>Next payment date: {longDate(sub.period_end_date)}</p>
      </PlanCard>
    );
  }
  return (
    <Section heading="Current Plan">
      <div className="plan-cards">{cards}</div>
      {managing && sub !== null && <ManagePlan sub={sub} onClose={() => setManaging(false)} reload={reload} />}
    </Section>
  );
}

type ManageStep = "choose" | "switch" | "cancel" | "ended" | "failed";

function ManagePlan({ sub, onClose, reload }: { sub: Subscription; onClose: () => void; reload: () => Promise<void> }) {
  const api = useApiClient();
  const [step, setStep] = useState<ManageStep>("choose");
  const [busy, setBusy] = useState(false);
  const trial = planState(sub) === "trial";
  const other = sub.period === "yearly" ? "monthly" : "yearly";
  const close = () => {
    if (!busy) onClose();
  };
  const run = async (request: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    try {
      await request();
      setBusy(false);
      onClose();
      await reload();
    } catch (error) {
      setBusy(false);
      setStep(errorCode(error) === "subscription_ended" ? "ended" : "failed");
    }
  };
  const cancel = () => run(() => api.request("POST", "/api/v2/billing/subscription/cancel", { body: {} }));
  const switchPeriod = () => run(() => api.request("POST", "/api/v2/billing/subscription/change-period", { body: { period: other } }));
  let body: ReactNode;
  if (step === "ended")
    body = (
      <>
        <h2>Plan already ended</h2>
        <p>Your Scrivanta Plus plan has already ended. You can subscribe again from Current Plan.</p>
        <div className="confirm-actions">
          <button
            type="button"
            onClick={() => {
              onClose();
              void reload();
            }}
          >
            Close
          </button>
        </div>
      </>
    );
  else if (step === "failed")
    body = (
      <>
        <h2>Manage Plan</h2>
        <Alert tone="error">Something went wrong. Try again.</Alert>
        <div className="confirm-actions">
          <button type="button" onClick={() => setStep("choose")}>
            Go Back
          </button>
        </div>
      </>
    );
  else if (step === "cancel")
    body = (
      <>
        <h2>Are you sure?</h2>
        <p>
          You are about to cancel your {sub.plan_name} plan.{" "}
          {sub.period_end_date && `Your service is paid until ${longDate(sub.period_end_date)}, and you'll lose access to Scrivanta Plus on ${longDate(sub.period_end_date)}.`}
        </p>
        <div className="confirm-actions">
          <button type="button" disabled={busy} onClick={() => setStep("choose")}>
            Go Back
          </button>
          <button type="button" className="danger" disabled={busy} aria-busy={busy} onClick={() => void cancel()}>
            Cancel Subscription
          </button>
        </div>
      </>
    );
  else if (step === "switch")
    body = (
      <>
        <h2>Switch to {other === "yearly" ? "Annual" : "Monthly"}</h2>
        <p>
          {other === "yearly"
            ? "You'll be billed annually from your next billing date. By choosing an annual subscription you save 16% on the subscription fee."
            : "You'll be billed monthly from your next billing date."}
        </p>
        <div className="confirm-actions">
          <button type="button" disabled={busy} onClick={() => setStep("choose")}>
            Go Back
          </button>
          <button type="button" disabled={busy} aria-busy={busy} onClick={() => void switchPeriod()}>
            Switch to {other === "yearly" ? "Annual" : "Monthly"}
          </button>
        </div>
      </>
    );
  else
    body = (
      <>
        <h2>Manage Plan</h2>
        {trial ? (
          <section>
            <h3>Downgrade to Scrivanta Standard</h3>
            <p>Click below to automatically downgrade to Scrivanta Standard at the end of your trial. You will lose all Scrivanta Plus features and benefits when your trial ends.</p>
            <button type="button" className="danger" onClick={() => setStep("cancel")}>
              Cancel Subscription
            </button>
          </section>
        ) : (
          <>
            <section>
              <h3>Change Payment Plan</h3>
              <p>{sub.status === "past_due" ? `You are billed ${periodWord(sub.period)}.` : `You are currently paying ${periodWord(sub.period)}.`}</p>
              <button type="button" onClick={() => setStep("switch")}>
                Switch to {other === "yearly" ? "Annual" : "Monthly"}
              </button>
            </section>
            <section>
              <h3>Cancel Subscription</h3>
              <p>Downgrade to Scrivanta Standard at the end of your current billing period.</p>
              <button type="button" className="danger" onClick={() => setStep("cancel")}>
                Cancel Subscription
              </button>
            </section>
          </>
        )}
        <div className="confirm-actions">
          <button type="button" onClick={close}>
            Close
          </button>
        </div>
      </>
    );
  return (
    <ModalDialog label="Manage Plan" onEscape={step === "ended" ? undefined : close} onOutside={step === "ended" ? undefined : close}>
      {body}
    </ModalDialog>
  );
}

function PaymentSettings({ methods, planActive, reload }: { methods: PaymentMethod[]; planActive: boolean; reload: () => Promise<void> }) {
  const api = useApiClient();
  const toasts = useToasts();
  const { openUrl } = useFrame();
  const [error, setError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [deleting, setDeleting] = useState<PaymentMethod | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const now = new Date();
  // After a change the list is read from the payment provider, not the account's copy.
  const refresh = async () => {
    try {
      await api.request("GET", "/api/v2/billing/payment-methods", { query: { from_stripe: true } });
      await reload();
    } catch {
      setError("Failed to refresh.");
    }
  };
  const makeDefault = async (m: PaymentMethod) => {
    setMenu(null);
    try {
      await api.request("POST", `/api/v2/billing/payment-methods/${encodeURIComponent(m.id)}/default`);
      toasts.show({ title: "Default payment method updated.", status: "success", duration: 3000, closable: true });
      await refresh();
    } catch {
      toasts.show({ title: "Failed to update default.", status: "error", duration: 6000, closable: true });
    }
  };
  const remove = async (m: PaymentMethod) => {
    try {
      await api.request("DELETE", `/api/v2/billing/payment-methods/${encodeURIComponent(m.id)}`);
    } catch (e) {
      const activeCard = e instanceof ApiError && errorCode(e) === "customer_has_active_subscription";
      toasts.show({ title: activeCard ? "Can't delete the default card while a subscription is active." : "Failed to delete card.", status: "error", duration: 6000, closable: true });
      throw e;
    }
    toasts.show({ title: "Payment method removed.", status: "success", duration: 3000, closable: true });
    await refresh();
  };
  const addCard = async () => {
    if (opening) return;
    setOpening(true);
    setError(null);
    try {
      const answer = await api.request<{ url?: unknown }>("POST", "/api/v2/billing/portal-session", { body: { return_url: PORTAL_RETURN } });
      if (typeof answer?.url !== "string" || answer.url === "") throw new Error("no portal address");
      openUrl?.(answer.url);
    } catch {
      setError("Couldn't open the billing portal. Try again in a moment.");
    } finally {
      setOpening(false);
    }
  };
  return (
    <Section
      heading="Payment Settings"
      action={
        <button type="button" disabled={opening} onClick={() => void addCard()}>
          {opening ? "Opening billing portal…" : "Add Payment Method"}
        </button>
      }
    >
      {error && <Alert tone="error">{error}</Alert>}
      <ul className="payment-cards">
        {methods.map((m) => {
          const expiry = cardExpiry(m, now);
          const locked = m.default && planActive;
          return (
            <li key={m.id} className="payment-card" data-testid="payment-card">
              <strong>{m.brand}</strong> <span>•••• {m.last4}</span> <span className={expiry === "valid" ? undefined : "tone-red"}>{expiryText(m)}</span> {m.default && <Tag>Default</Tag>}
              {expiry === "expired" && (
                <p className="tone-red">
                  Your card is expired. <span>Update your payment information.</span>
                </p>
              )}
              <button type="button" aria-label="Payment method options" aria-expanded={menu === m.id} onClick={() => setMenu(menu === m.id ? null : m.id)}>
                ⋯
              </button>
              {menu === m.id && (
                <div role="menu">
                  {!m.default && (
                    <button type="button" role="menuitem" onClick={() => void makeDefault(m)}>
                      Set as default
                    </button>
                  )}
                  <button
                    type="button"
                    role="menuitem"
                    disabled={locked}
                    title={locked ? "Your default payment method can't be deleted because you have an active plan." : undefined}
                    onClick={() => {
                      setMenu(null);
                      setDeleting(m);
                    }}
                  >
                    Delete Payment Method
                  </button>
                  {locked && <p className="hint">Your default payment method can't be deleted because you have an active plan.</p>}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <ActionConfirmation
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title="Are you sure you want to delete this card?"
        description="The card will be removed from your account and you won't be able to use this payment method."
        confirmLabel="Delete"
        confirmColor="error"
        onConfirm={() => (deleting ? remove(deleting) : undefined)}
      />
    </Section>
  );
}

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

function BillingInformation({ address, reload }: { address: BillingAddress; reload: () => Promise<void> }) {
  const [editing, setEditing] = useState(false);
  // An answer that turns suggestions off holds for the rest of the page's life, across forms.
  const suggestionsOn = useRef(true);
  const known = hasAddress(address);
  const [first, second] = addressLines(address);
  return (
    <Section
      heading="Billing Information"
      action={
        known && !editing ? (
          <button type="button" onClick={() => setEditing(true)}>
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
          <button type="button" onClick={() => setEditing(true)}>
            Add billing address
          </button>
        </>
      )}
    </Section>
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
        <button type="button" disabled={saving} onClick={onDone}>
          Cancel
        </button>
        <button type="submit" disabled={saving} aria-busy={saving}>
          Save
        </button>
      </div>
    </form>
  );
}

function Transactions({ first }: { first: TransactionsPage }) {
  const api = useApiClient();
  const years = transactionYears(new Date());
  const [year, setYear] = useState(utcYear());
  const [page, setPage] = useState(1);
  const [shown, setShown] = useState<TransactionsPage | null>(first);
  const [failed, setFailed] = useState(false);
  const ticket = useRef(0);
  useEffect(() => {
    if (year === utcYear() && page === 1) {
      setShown(first);
      setFailed(false);
      return;
    }
    const mine = ++ticket.current;
    api.request("GET", "/api/v2/billing/transactions", { query: { page, page_size: 20, year } }).then(
      (raw) => {
        if (mine !== ticket.current) return;
        setShown(readTransactions(raw));
        setFailed(false);
      },
      () => mine === ticket.current && setFailed(true),
    );
  }, [api, year, page, first]);
  const pages = shown ? Math.ceil(shown.total / shown.page_size) : 1;
  return (
    <Section
      heading="Transactions"
      action={
        <select
          aria-label="Year"
          value={year}
          onChange={(e) => {
            setYear(Number(e.target.value));
            setPage(1);
          }}
        >
          {years.map((y) => (
            <option key={y} value={y}>
              {y}
            </option>
          ))}
        </select>
      }
    >
      {failed ? (
        <Alert tone="error">Failed to load history.</Alert>
      ) : shown && shown.transactions.length === 0 ? (
        <p>No transactions in {year}</p>
      ) : (
        <ul className="transactions">
          {shown?.transactions.map((t) => (
            <li key={t.id} data-testid="transaction">
              <span>{longDate(t.created)}</span> <span>{t.title}</span> <span>{t.card}</span>{" "}
              {t.status !== "succeeded" && <span className={t.status === "failed" ? "tone-red" : undefined}>{capitalised(t.status)}</span>} <span>{t.amount}</span>{" "}
              {t.receipt_url && <ReceiptLink url={t.receipt_url} />}
            </li>
          ))}
        </ul>
      )}
      {!failed && pages > 1 && (
        <nav aria-label="Transaction pages">
          {Array.from({ length: pages }, (_, i) => (
            <button key={i} type="button" aria-current={page === i + 1 ? "page" : undefined} onClick={() => setPage(i + 1)}>
              {i + 1}
            </button>
          ))}
        </nav>
      )}
    </Section>
  );
}

function ReceiptLink({ url }: { url: string }) {
  const { openUrl } = useFrame();
  return (
    <a
      href={url}
      target="_blank"
      rel="noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openUrl?.(url);
      }}
    >
      Receipt
    </a>
  );
}

const CONSENT_TEXT =
  "By turning on Quillday by text, you agree to receive recurring automated marketing text messages (writing prompts) from Kestrovia at the number above. Consent is not a condition of purchase. Msg & data rates may apply. 1 msg/week. Reply HELP for help, STOP to cancel.";

type PhoneStep = { kind: "none" } | { kind: "number" } | { kind: "code"; phone: string };

function QuilldayByText({ prompt, reload }: { prompt: Exclude<Prompt, { kind: "absent" }>; reload: () => Promise<void> }) {
  return (
    <Section heading="Quillday by text" description="The Friday writing prompt, texted to you at noon ET. Included with Scrivanta Plus.">
      {prompt.kind === "failed" ? <Alert tone="error">{PROMPT_LOAD_FAILED}</Alert> : <PromptBody settings={prompt.settings} reload={reload} />}
    </Section>
  );
}

function PromptBody({ settings, reload }: { settings: PromptSettings; reload: () => Promise<void> }) {
  const api = useApiClient();
  const { openUrl } = useFrame();
  const display = promptDisplayState(settings);
  const [step, setStep] = useState<PhoneStep>({ kind: "none" });
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [typed, setTyped] = useState("");
  const [code, setCode] = useState("");
  const attempt = async (what: Parameters<typeof promptErrorText>[1], run: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await run();
    } catch (e) {
      setError(promptErrorText(e, what));
    } finally {
      setBusy(false);
    }
  };
  const setEnabled = (enabled: boolean) =>
    attempt("save", async () => {
      await api.request("PUT", "/api/v2/account/quillday-sms", { body: { enabled, source: "web" } });
      await reload();
    });
  const sendCode = () => {
    const phone = normalisePhone(typed);
    if (phone === null) {
      setError(PHONE_FORMAT_TEXT);
      return;
    }
    void attempt("send", async () => {
      await api.request("POST", "/api/v2/account/notifications/phone", { body: { phone_e164: phone } });
      setCode("");
      setStep({ kind: "code", phone });
    });
  };
  const resend = (phone: string) =>
    attempt("resend", async () => {
      await api.request("POST", "/api/v2/account/notifications/phone", { body: { phone_e164: phone } });
      setNotice("We sent a new code.");
    });
  const verify = () => {
    if (code.length !== 6) {
      setError(CODE_FORMAT_TEXT);
      return;
    }
    void attempt("verify", async () => {
      await api.request("POST", "/api/v2/account/notifications/phone/verify", { body: { code } });
      setStep({ kind: "none" });
      try {
        await api.request("PUT", "/api/v2/account/quillday-sms", { body: { enabled: true, source: "web" } });
      } catch (e) {
        // The number is verified; the settings as they now are tell what is on.
        setError(promptErrorText(e, "save"));
      }
      await reload();
    });
  };
  const changeNumber = (
    <button
      type="button"
      className="link"
      onClick={() => {
        setError(null);
        setNotice(null);
        setTyped("");
        setStep({ kind: "number" });
      }}
    >
      Change number
    </button>
  );
  const shown = display === "not_plus" ? "not_plus" : step.kind === "code" ? "code" : step.kind === "number" || display === "set_up" ? "set_up" : display;
  let body: ReactNode;
  if (shown === "not_plus") {
    const route = `${WEB_ROUTES.accountUpgrade}${settings.trial_available ? "?trial=true&from=quillday" : "?from=quillday"}`;
    body = (
      <>
        <p>Get the Quillday prompt by text every Friday, included with Scrivanta Plus.</p>
        <button type="button" onClick={() => openUrl?.(webAddress(route))}>
          {settings.trial_available ? "Start 14 Day Free Trial" : "Get Scrivanta Plus"}
        </button>
      </>
    );
  } else if (shown === "set_up") {
    body = (
      <form
        onSubmit={(e) => {
          e.preventDefault();
          sendCode();
        }}
      >
        <p>Add the mobile number you want the prompt sent to.</p>
        <label>
          <span>Mobile number</span>
          <input type="tel" name="phone" placeholder="+1 (555) 123-4567" value={typed} onChange={(e) => setTyped(e.target.value)} />
        </label>
        <p className="hint">Include your country code. We'll text a code.</p>
        {!settings.sms_available && <p className="hint">Texts can't be set up right now. Try again in a few minutes.</p>}
        <button type="submit" disabled={busy || !settings.sms_available}>
          Send code
        </button>
      </form>
    );
  } else if (shown === "code" && step.kind === "code") {
    body = (
      <form
        onSubmit={(e) => {
          e.preventDefault();
          verify();
        }}
      >
        <p>Enter the 6-digit code we sent to {phoneDisplay(step.phone)}.</p>
        <label>
          <span>Verification code</span>
          <input name="code" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(e) => setCode(codeDigits(e.target.value))} />
        </label>
        <button type="submit" disabled={busy}>
          Verify and turn on
        </button>
        <button type="button" className="link" disabled={busy} onClick={() => void resend(step.phone)}>
          Resend code
        </button>
        {changeNumber}
      </form>
    );
  } else if (shown === "paused") {
    body = (
      <>
        <p>
          <span>{settings.phone?.e164_masked}</span> <Tag tone="amber">Paused</Tag>
        </p>
        <p>Paused because your Scrivanta Plus ended{settings.paused_since ? ` on ${longDate(settings.paused_since)}` : ""}.</p>
        <label className="switch">
          <input type="checkbox" role="switch" checked={settings.state === "paused"} disabled={busy} onChange={() => void setEnabled(false)} aria-label="Quillday by text" />
        </label>
        <p>Renew Scrivanta Plus to pick texts back up. Your number and setting are saved, or switch this off to opt out.</p>
        <button type="button" onClick={() => openUrl?.(webAddress(WEB_ROUTES.billingUpgrade))}>
          Renew Scrivanta Plus
        </button>
      </>
    );
  } else {
    const on = shown === "on";
    body = (
      <>
        <p data-testid="prompt-phone">{settings.phone?.e164_masked}</p>
        {on ? (
          <>
            <p>Texts every Friday at 12:00 PM ET.</p>
            {settings.next_send_at && <p>Next text: {nextTextTime(settings.next_send_at)}</p>}
          </>
        ) : (
          <p>Texts are off.</p>
        )}
        <label className="switch">
          <input type="checkbox" role="switch" checked={on} disabled={busy} onChange={() => void setEnabled(!on)} aria-label="Quillday by text" />
        </label>
        <p>{on ? "Reply STOP to any text to turn this off." : "Switch on to get the prompt every Friday at 12:00 PM ET."}</p>
        {changeNumber}
      </>
    );
  }
  return (
    <div className="prompt-by-text" data-state={shown}>
      {body}
      {error && <Alert tone="error">{error}</Alert>}
      {notice && <Alert tone="success">{notice}</Alert>}
      {(shown === "set_up" || shown === "code" || shown === "on" || shown === "off") && (
        <p className="hint consent">
          {CONSENT_TEXT}{" "}
          <a href={OUTSIDE_LINKS.terms} onClick={(e) => (e.preventDefault(), openUrl?.(OUTSIDE_LINKS.terms))}>
            Terms
          </a>{" "}
          <a href={OUTSIDE_LINKS.privacy} onClick={(e) => (e.preventDefault(), openUrl?.(OUTSIDE_LINKS.privacy))}>
            Privacy
          </a>
        </p>
      )}
    </div>
  );
}

export default BillingPage;
