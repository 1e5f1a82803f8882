// The payment cards on file and the way to the billing portal that changes them.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useFocusWhenLost } from "../../components/focus_keep";
import { ReasonButton } from "../../components/Note";
import { rovingItems, useRovingFocus } from "../../components/roving";
import { ApiError } from "../../lib/account/errors";
import { cardExpiry, errorCode, expiryText, type PaymentMethod } from "../../lib/account/plus_billing";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { useToasts } from "../../frame/toasts";
import { ActionConfirmation, Section, WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import { webAddress } from "./account_links";
import { Tag } from "./billing_parts";

const PORTAL_RETURN = webAddress("/account/billing");
const DEFAULT_LOCKED = "Your default payment method can't be deleted because you have an active plan.";

export function PaymentSettings({ methods, planActive, reload }: { methods: PaymentMethod[]; planActive: boolean; reload: () => Promise<void> }) {
  const api = useApiClient();
  const toasts = useToasts();
  const { openUrl } = useFrame();
  const [error, setError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [deleting, setDeleting] = useState<PaymentMethod | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  // Where an open menu says why its Delete is off (one menu is open at a time).
  const lockedNote = useId();
  const now = new Date();
  const list = useRef<HTMLUListElement>(null);
  // When the question closes after its card has gone, the focus goes to the options of the card
  // that took its place (or the last one), else to the way to add one.
  const deletedAt = useRef(0);
  useFocusWhenLost(deleting === null, () => {
    if (deleting !== null) return null;
    const options = [...(list.current?.querySelectorAll<HTMLElement>("[data-card-options]") ?? [])];
    return options[Math.min(deletedAt.current, options.length - 1)] ?? document.querySelector<HTMLElement>("[data-add-card]");
  });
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
        <ReasonButton data-add-card="" reason={opening ? WAIT_REASON : null} aria-busy={opening || undefined} onClick={() => void addCard()}>
          {opening ? "Opening billing portal…" : "Add Payment Method"}
        </ReasonButton>
      }
    >
      {error && <Alert tone="error">{error}</Alert>}
      <ul className="payment-cards" ref={list}>
        {methods.map((m, index) => {
          const expiry = cardExpiry(m, now);
          const locked = m.default && planActive;
          return (
            <li key={m.id} className="payment-card" data-testid="payment-card">
              <strong>{m.brand}</strong> <span>•••• {m.last4}</span> <span className={expiry === "valid" ? undefined : "tone-red"}>{expiryText(m)}</span> {m.default && <Tag>Default</Tag>}
              <button
                type="button"
                data-card-options=""
                aria-label={`Payment method options, ${m.brand} •••• ${m.last4}`}
                aria-expanded={menu === m.id}
                onClick={() => setMenu(menu === m.id ? null : m.id)}
              >
                ⋯
              </button>
              {menu === m.id && (
                <PaymentMenu onClose={() => setMenu(null)}>
                  {!m.default && (
                    <button type="button" role="menuitem" onClick={() => void makeDefault(m)}>
                      Set as default
                    </button>
                  )}
                  <ReasonButton
                    role="menuitem"
                    reason={locked ? DEFAULT_LOCKED : null}
                    shownIn={lockedNote}
                    onClick={() => {
                      setMenu(null);
                      deletedAt.current = index;
                      setDeleting(m);
                    }}
                  >
                    Delete Payment Method
                  </ReasonButton>
                  {locked && (
                    <p className="hint" id={lockedNote}>
                      {DEFAULT_LOCKED}
                    </p>
                  )}
                </PaymentMenu>
              )}
              {/* Under the card's line, not between its words and its options. */}
              {expiry === "expired" && (
                <p className="tone-red">
                  Your card is expired. <span>Update your payment information.</span>
                </p>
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

// A card's options menu: it takes the focus on its first item, the arrow keys walk it, and Escape
// closes it with the focus back on the button that opened it.
function PaymentMenu({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  const list = useRef<HTMLDivElement>(null);
  const onKeyDown = useRovingFocus(list, "menuitem");
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (list.current) rovingItems(list.current, "menuitem")[0]?.focus();
    return () => {
      if (opener?.isConnected && document.activeElement === document.body) opener.focus();
    };
  }, []);
  return (
    <div
      role="menu"
      className="payment-menu"
      ref={list}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onClose();
          return;
        }
        onKeyDown(event);
      }}
    >
      {children}
    </div>
  );
}
