// The Scrivanta Plus plan: the notice of a plan that needs attention, the current plan's card
// and the dialog that switches or cancels it.
import { useState, type ReactNode } from "react";
import { ModalDialog } from "../../lib/account/AccountProvider";
import { cardText, daysRemaining, errorCode, longDate, planState, type PaymentMethod, type Subscription } from "../../lib/account/plus_billing";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { Section } from "./AccountParts";
import { Alert } from "./Alert";
import { WEB_ROUTES, webAddress } from "./account_links";
import { Tag } from "./billing_parts";
import { ReasonButton, WAIT_REASON } from "../../components/Note";

const periodWord = (p: Subscription["period"]) => (p === "yearly" ? "annually" : "monthly");

export function PlanNotice({ sub, reload }: { sub: Subscription | null; reload: () => Promise<void> }) {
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
      <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => void act(() => api.request("POST", "/api/v2/billing/subscription/resume"))}>
        Keep my plan
      </ReasonButton>
    );
  } else if (sub.pending_change && sub.pending_change.period !== sub.period) {
    const to = sub.pending_change.period === "yearly" ? "annual" : "monthly";
    message = `Your billing switches to ${to}${sub.pending_change.starts_at ? ` on ${longDate(sub.pending_change.starts_at)}` : ""}.`;
    button = (
      <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => void act(() => api.request("POST", "/api/v2/billing/subscription/change-period", { body: { period: sub.period } }))}>
        Keep {sub.period === "yearly" ? "annual" : "monthly"} billing
      </ReasonButton>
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

export function CurrentPlan({ sub, methods, reload }: { sub: Subscription | null; methods: PaymentMethod[]; reload: () => Promise<void> }) {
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
          <ReasonButton reason={renewing ? WAIT_REASON : null} onClick={() => void renew()}>
            Renew Plan
          </ReasonButton>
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
          <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => setStep("choose")}>
            Go Back
          </ReasonButton>
          <ReasonButton className="danger" reason={busy ? WAIT_REASON : null} aria-busy={busy} onClick={() => void cancel()}>
            Cancel Subscription
          </ReasonButton>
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
          <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => setStep("choose")}>
            Go Back
          </ReasonButton>
          <ReasonButton reason={busy ? WAIT_REASON : null} aria-busy={busy} onClick={() => void switchPeriod()}>
            Switch to {other === "yearly" ? "Annual" : "Monthly"}
          </ReasonButton>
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
