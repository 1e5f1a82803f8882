// Scrivanta Plus: the plan and its state with the manage dialog, payment cards, the billing
// address with suggestions, the transactions of a year and the weekly prompt by text message.
import { useCallback } from "react";
import { ApiError } from "../../lib/account/errors";
import {
  readAddress,
  readPaymentMethods,
  readPromptSettings,
  readSubscription,
  readTransactions,
  type BillingAddress,
  type PaymentMethod,
  type Subscription,
  type TransactionsPage,
} from "../../lib/account/plus_billing";
import { useApiClient, type WebApiClient } from "../../lib/account/web_client";
import type { PageProps } from "../../frame/page_props";
import { useLoader } from "./account_hooks";
import { AccountShell, LoaderView } from "./AccountParts";
import "./account.css";
import { utcYear } from "./billing_parts";
import { PlanNotice, CurrentPlan } from "./billing_plan";
import { PaymentSettings } from "./billing_payment";
import { BillingInformation } from "./billing_address";
import { Transactions } from "./billing_transactions";
import { QuilldayByText, type Prompt } from "./billing_text";

const LOAD_FAILED = "Couldn’t load your Scrivanta Plus details from Parcelon.";

interface PlusData {
  subscription: Subscription | null;
  transactions: TransactionsPage;
  address: BillingAddress;
  methods: PaymentMethod[];
  prompt: Prompt;
}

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

export default BillingPage;
