// The rules of the Scrivanta Plus page: reading the billing documents, the plan's state, card and
// amount texts, the prompt-by-text display state, the phone number's normal form and the texts of
// the error codes the page shows.
import { ApiError } from "./errors";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export type Period = "monthly" | "yearly";

export interface Subscription {
  status: string;
  period: Period;
  period_end_date: string | null;
  cancel_at_period_end: boolean;
  pending_change: { period: Period; starts_at: string | null } | null;
  trial: { ends_at: string } | null;
  plan_name: string;
  declined_at: string | null;
  next_retry_at: string | null;
}

const period = (v: unknown): Period => (v === "yearly" || v === "year" || v === "annual" ? "yearly" : "monthly");

export function readSubscription(raw: unknown): Subscription | null {
  const r = obj(raw);
  if (typeof r.status !== "string") return null;
  const pending = obj(r.pending_change);
  const trialEnds = text(obj(r.trial).ends_at);
  return {
    status: r.status,
    period: period(r.period),
    period_end_date: text(r.period_end_date),
    cancel_at_period_end: r.cancel_at_period_end === true,
    pending_change: typeof pending.period === "string" ? { period: period(pending.period), starts_at: text(pending.starts_at) } : null,
    trial: trialEnds ? { ends_at: trialEnds } : null,
    plan_name: text(obj(r.plan).name) ?? "Scrivanta Plus",
    declined_at: text(r.declined_at),
    next_retry_at: text(r.next_retry_at),
  };
}

export type PlanState = "none" | "cancelling" | "past_due" | "trial" | "billing";

// Which "Current Plan" card the subscription shows. A plan set to cancel shows that first, even
// while past due or in a trial.
export function planState(sub: Subscription | null): PlanState {
  if (sub === null) return "none";
  if (sub.cancel_at_period_end) return "cancelling";
  if (sub.status === "past_due") return "past_due";
  if (sub.status === "trialing" || sub.trial !== null) return "trial";
  return "billing";
}

// Whole days left, rounded up, never below zero.
export function daysRemaining(endsAt: string, now: number): number {
  const at = Date.parse(endsAt);
  if (!Number.isFinite(at)) return 0;
  return Math.max(0, Math.ceil((at - now) / 86400000));
}

export interface PaymentMethod {
  id: string;
  default: boolean;
  brand: string;
  last4: string;
  exp_month: number | null;
  exp_year: number | null;
}

const BRANDS: Record<string, string> = {
  amex: "American Express",
  diners: "Diners Club",
  discover: "Discover",
  eftpos_au: "Eftpos Australia",
  jcb: "JCB",
  mastercard: "Mastercard",
  unionpay: "UnionPay",
  visa: "Visa",
};

export const brandName = (brand: unknown): string => (typeof brand === "string" && Object.hasOwn(BRANDS, brand) ? BRANDS[brand] : "Unknown");

export function readPaymentMethods(raw: unknown): PaymentMethod[] {
  const listed = obj(raw).payment_methods;
  const list: unknown[] = Array.isArray(raw) ? raw : Array.isArray(listed) ? listed : [];
  return list.flatMap((entry) => {
    const m = obj(entry);
    const id = text(m.id);
    if (id === null) return [];
    const card = obj(m.card);
    return [{ id, default: m.default === true, brand: brandName(card.brand), last4: text(card.last4) ?? "", exp_month: num(card.exp_month), exp_year: num(card.exp_year) }];
  });
}

export const cardText = (m: Pick<PaymentMethod, "brand" | "last4">): string => `${m.brand} ${m.last4}`;

export type Expiry = "valid" | "expiring" | "expired";

// A card is expiring in its last valid month and expired after it.
export function cardExpiry(m: Pick<PaymentMethod, "exp_month" | "exp_year">, now: Date): Expiry {
  if (m.exp_month === null || m.exp_year === null) return "valid";
  const y = now.getUTCFullYear();
  const mo = now.getUTCMonth() + 1;
  if (m.exp_year < y || (m.exp_year === y && m.exp_month < mo)) return "expired";
  if (m.exp_year === y && m.exp_month === mo) return "expiring";
  return "valid";
}

export const expiryText = (m: Pick<PaymentMethod, "exp_month" | "exp_year">): string => `Expires ${String(m.exp_month ?? 0).padStart(2, "0")}/${String(m.exp_year ?? 0).padStart(4, "0")}`;

export interface BillingAddress {
  line1: string;
  line2: string;
  city: string;
  state: string;
  postal_code: string;
  country: string;
  [key: string]: unknown;
}

export const ADDRESS_FIELDS = ["line1", "line2", "city", "state", "postal_code", "country"] as const;

export function readAddress(raw: unknown): BillingAddress {
  const r = obj(raw);
  const inner = obj(r.address);
  const from = Object.keys(inner).length > 0 ? inner : r;
  return Object.fromEntries(ADDRESS_FIELDS.map((k) => [k, typeof from[k] === "string" ? from[k] : ""])) as BillingAddress;
}

export const hasAddress = (a: BillingAddress): boolean => ADDRESS_FIELDS.some((k) => a[k].trim() !== "");

export function addressLines(a: BillingAddress): [string, string] {
  const first = [a.line1, a.line2].filter((s) => s.trim() !== "").join("; ");
  const cityLine = [a.city, [a.state, a.postal_code].filter((s) => s.trim() !== "").join(" ")].filter((s) => s.trim() !== "").join(", ");
  return [first, cityLine];
}

export interface Transaction {
  id: string;
  created: string;
  title: string;
  card: string;
  status: string;
  amount: string;
  receipt_url: string | null;
}

export interface TransactionsPage {
  transactions: Transaction[];
  page: number;
  page_size: number;
  total: number;
}

export function amountText(cents: number, currency: string): string {
  const amount = cents / 100;
  try {
    return new Intl.NumberFormat("en-US", { style: "currency", currency, minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(amount);
  } catch {
    return `${amount.toFixed(2)} ${currency.toUpperCase()}`;
  }
}

export function readTransactions(raw: unknown): TransactionsPage {
  const r = obj(raw);
  const list = Array.isArray(r.transactions) ? r.transactions : [];
  const transactions = list.flatMap((entry, i) => {
    const t = obj(entry);
    const plan = text(t.plan_name);
    const title = plan ? `${plan}${t.period === "year" ? " (Annually)" : " (Monthly)"}` : (text(t.description) ?? "");
    return [
      {
        id: text(t.id) ?? `row-${i}`,
        created: text(t.created) ?? "",
        title,
        card: text(t.card) ?? "",
        status: text(t.status) ?? "succeeded",
        amount: amountText(num(t.amount_cents) ?? 0, text(t.currency) ?? "usd"),
        receipt_url: text(t.receipt_url),
      },
    ];
  });
  return { transactions, page: num(r.page) ?? 1, page_size: num(r.page_size) || 20, total: num(r.total) ?? transactions.length };
}

export const FIRST_TRANSACTION_YEAR = 2023;

export function transactionYears(now: Date): number[] {
  const years: number[] = [];
  for (let y = now.getUTCFullYear(); y >= FIRST_TRANSACTION_YEAR; y--) years.push(y);
  return years;
}

export const capitalised = (s: string): string => (s === "" ? s : s[0].toUpperCase() + s.slice(1));

export interface PromptSettings {
  plus: boolean;
  state: "on" | "off" | "paused";
  phone: { verified: boolean; e164_masked: string } | null;
  sms_available: boolean;
  trial_available: boolean;
  paused_since: string | null;
  next_send_at: string | null;
}

export function readPromptSettings(raw: unknown): PromptSettings {
  const r = obj(raw);
  const phone = obj(r.phone);
  return {
    plus: r.plus === true,
    state: r.state === "on" || r.state === "paused" ? r.state : "off",
    phone: Object.keys(phone).length > 0 ? { verified: phone.verified === true, e164_masked: text(phone.e164_masked) ?? "" } : null,
    sms_available: r.sms_available !== false,
    trial_available: r.trial_available === true,
    paused_since: text(r.paused_since),
    next_send_at: text(r.next_send_at),
  };
}

export type PromptDisplay = "paused" | "not_plus" | "set_up" | "on" | "off";

export function promptDisplayState(s: PromptSettings): PromptDisplay {
  if (s.state === "paused") return "paused";
  if (!s.plus) return "not_plus";
  if (!s.phone?.verified) return "set_up";
  return s.state;
}

export const PHONE_FORMAT_TEXT = "Enter a mobile number with its country code, like +1 555 123 4567.";

// The number as the service takes it (E.164), or null when it cannot be one.
export function normalisePhone(typed: string): string | null {
  const trimmed = typed.trim();
  const digits = trimmed.replace(/\D/g, "");
  let out: string;
  if (trimmed.startsWith("+")) out = `+${digits}`;
  else if (digits.length === 10) out = `+1${digits}`;
  else if (digits.length === 11 && digits.startsWith("1")) out = `+${digits}`;
  else out = digits;
  return /^\+[1-9]\d{6,14}$/.test(out) ? out : null;
}

// A North American number reads "+1 (555) 123-4567"; any other stays as it is.
export function phoneDisplay(e164: string): string {
  const m = /^\+1(\d{3})(\d{3})(\d{4})$/.exec(e164);
  return m ? `+1 (${m[1]}) ${m[2]}-${m[3]}` : e164;
}

export const CODE_FORMAT_TEXT = "Enter the 6-digit code from the text.";
export const codeDigits = (typed: string): string => typed.replace(/\D/g, "").slice(0, 6);

// The error code of a cloud answer: the body's `code` or `error`, or its first `errors` entry's.
export function errorCode(error: unknown): string | null {
  if (!(error instanceof ApiError)) return null;
  const body = obj(error.body);
  const first = Array.isArray(body.errors) ? obj(body.errors[0]) : {};
  return text(body.code) ?? text(body.error) ?? text(first.code);
}

export const PROMPT_ERRORS: Record<string, string> = {
  plus_required: "Quillday by text needs Scrivanta Plus.",
  phone_required: "Verify a mobile number first.",
  phone_not_verified: "Verify a mobile number first.",
  sms_unavailable: "Texts can't be sent right now, so we can't send a code. Try again in a few minutes.",
  invalid_phone: "That doesn't look like a mobile number. Include the country code, like +1 555 123 4567.",
  wrong_code: "That code isn't right. Check the text and try again.",
  code_expired: "That code has expired. Send a new one.",
  no_pending_verification: "Send a code first.",
  locked_out: "Too many wrong codes. Send a new one.",
  rate_limited: "Too many codes requested. Wait a few minutes, then try again.",
};

export const PROMPT_FALLBACKS = {
  save: "Couldn't save. Try again.",
  send: "Couldn't send a code. Try again.",
  verify: "Couldn't verify the code. Try again.",
  resend: "Couldn't send a new code. Try again.",
} as const;

export function promptErrorText(error: unknown, step: keyof typeof PROMPT_FALLBACKS): string {
  const code = errorCode(error);
  return (code !== null && Object.hasOwn(PROMPT_ERRORS, code) ? PROMPT_ERRORS[code] : undefined) ?? PROMPT_FALLBACKS[step];
}

const UTC_LONG: Intl.DateTimeFormatOptions = { month: "long", day: "numeric", year: "numeric", timeZone: "UTC" };

export function longDate(iso: string | null): string {
  const at = iso === null ? Number.NaN : Date.parse(iso);
  return Number.isFinite(at) ? new Intl.DateTimeFormat("en-US", UTC_LONG).format(at) : (iso ?? "");
}

// The next text's time in New York, where the prompt is sent at noon.
export function nextTextTime(iso: string): string {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return iso;
  const zone = "America/New_York";
  const day = new Intl.DateTimeFormat("en-US", { weekday: "long", month: "long", day: "numeric", year: "numeric", timeZone: zone }).format(at);
  const time = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", timeZone: zone, timeZoneName: "short" }).format(at);
  return `${day} at ${time}`;
}
