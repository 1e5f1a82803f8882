// Quillday by text: the weekly writing prompt by text message, its phone number and consent.
import { useId, useRef, useState, type ReactNode } from "react";
import { useFocusWhenLost } from "../../components/focus_keep";
import { ReasonButton, useOffControl } from "../../components/Note";
import {
  CODE_FORMAT_TEXT,
  codeDigits,
  longDate,
  nextTextTime,
  normalisePhone,
  PHONE_FORMAT_TEXT,
  phoneDisplay,
  promptDisplayState,
  promptErrorText,
  type PromptSettings,
} from "../../lib/account/plus_billing";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { Section, WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import { OUTSIDE_LINKS, WEB_ROUTES, webAddress } from "./account_links";
import { Tag } from "./billing_parts";

const PROMPT_LOAD_FAILED = "Quillday by text couldn't be loaded just now. Refresh the page to try again.";

export type Prompt = { kind: "absent" } | { kind: "failed" } | { kind: "loaded"; settings: PromptSettings };

const CONSENT_TEXT =
  "By turning on Quillday by text, you agree to receive recurring automated marketing text messages (writing prompts) from Kestrovia at the number above. Consent is not a condition of purchase. Msg & data rates may apply. 1 msg/week. Reply HELP for help, STOP to cancel.";

type PhoneStep = { kind: "none" } | { kind: "number" } | { kind: "code"; phone: string };

export function QuilldayByText({ prompt, reload }: { prompt: Exclude<Prompt, { kind: "absent" }>; reload: () => Promise<void> }) {
  return (
    <Section heading="Quillday by text" description="The Friday writing prompt, texted to you at noon ET. Included with Scrivanta Plus.">
      {prompt.kind === "failed" ? <Alert tone="error">{PROMPT_LOAD_FAILED}</Alert> : <PromptBody settings={prompt.settings} reload={reload} />}
    </Section>
  );
}

const SMS_UNAVAILABLE = "Texts can't be set up right now. Try again in a few minutes.";

function PromptBody({ settings, reload }: { settings: PromptSettings; reload: () => Promise<void> }) {
  const api = useApiClient();
  const { openUrl } = useFrame();
  const display = promptDisplayState(settings);
  const [step, setStep] = useState<PhoneStep>({ kind: "none" });
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The switch stays in the keyboard's reach while a change is sent, off with its reason.
  const switchOff = useOffControl<HTMLInputElement>(busy ? WAIT_REASON : null);
  const [typed, setTyped] = useState("");
  const [code, setCode] = useState("");
  const smsNote = useId();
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
  const box = useRef<HTMLDivElement>(null);
  const shown = display === "not_plus" ? "not_plus" : step.kind === "code" ? "code" : step.kind === "number" || display === "set_up" ? "set_up" : display;
  // A step's form takes the place of the button that opened it: its field takes the focus.
  useFocusWhenLost(
    shown,
    () => box.current?.querySelector<HTMLElement>("input:not([type=checkbox]), button"),
    () => box.current,
  );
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
        {!settings.sms_available && (
          <p className="hint" id={smsNote}>
            {SMS_UNAVAILABLE}
          </p>
        )}
        <ReasonButton type="submit" reason={busy ? WAIT_REASON : !settings.sms_available ? SMS_UNAVAILABLE : null} shownIn={settings.sms_available ? undefined : smsNote} aria-busy={busy || undefined}>
          Send code
        </ReasonButton>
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
        <ReasonButton type="submit" reason={busy ? WAIT_REASON : null} aria-busy={busy || undefined}>
          Verify and turn on
        </ReasonButton>
        <ReasonButton className="link" reason={busy ? WAIT_REASON : null} onClick={() => void resend(step.phone)}>
          Resend code
        </ReasonButton>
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
          <input type="checkbox" role="switch" checked={settings.state === "paused"} {...switchOff.props} onChange={() => !switchOff.off && void setEnabled(false)} aria-label="Quillday by text" />
        </label>
        {switchOff.tip}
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
          <input type="checkbox" role="switch" checked={on} {...switchOff.props} onChange={() => !switchOff.off && void setEnabled(!on)} aria-label="Quillday by text" />
        </label>
        {switchOff.tip}
        <p>{on ? "Reply STOP to any text to turn this off." : "Switch on to get the prompt every Friday at 12:00 PM ET."}</p>
        {changeNumber}
      </>
    );
  }
  return (
    <div className="prompt-by-text" data-state={shown} ref={box}>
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
