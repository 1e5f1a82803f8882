// The problem report card: the note and reply address, what travels with a report, the preview,
// copying, and sending to the maker's support service.
import { useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { useOptionalAccount } from "../../lib/account/AccountProvider";
import {
  canSend,
  mergeEntries,
  REPORT_PATH,
  REPORT_RECENT_LINES,
  REPORT_WARNING_LINES,
  reportText,
  SEND_FAILED,
  sendBlockedReason,
  sendOutcome,
  sentText,
  submissionBody,
  type ReportDevice,
  type ReportSnapshot,
} from "./problem_report";
import { useReportService } from "../../frame/report_service";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { ProgressLabel } from "../../components/progress";

// The version this front-end announces to the service.
export const APP_VERSION = "1.0.1";
// Why Send is off while a report goes out.
const REPORT_SENDING = "The report is being sent. Wait until it has gone.";

const TRAVELS: [string, string][] = [
  ["App + service versions", "Plexo app version, background-service version, update channel."],
  ["Operating system", "The host operating system (macOS, Windows or Linux). No user name or machine name."],
  ["Connected device summary", "For each connected Scrivanta device: model, display name, serial number, firmware version, connection type, battery level."],
  [
    "Last 24 h of logs",
    "Every warning and error from Plexo’s background service, and the most recent activity of the app and the service. Tokens, macro contents, and keymap contents are scrubbed before the logs are ever written. Your computer account name is replaced with “<user>” in file paths.",
  ],
  [
    "Recent failed service requests",
    "Up to the last 20 requests from this window the background service refused or didn’t answer in time: when, the request’s name, its error code, and its trace id, so support can find it in the logs. Never what was sent or returned.",
  ],
];

interface Snap {
  snapshot: ReportSnapshot;
  text: string;
}

function useSnapshot(): () => Promise<Snap> {
  const frame = useFrame();
  return async () => {
    const [service, app, os] = await Promise.allSettled([
      frame.call("diagnostics.logs.tail", { max_age_hours: 24, min_level: "warn", max_lines: REPORT_WARNING_LINES, recent_lines: REPORT_RECENT_LINES }),
      frame.shell("ui_logs_tail", {}),
      frame.shell("host_os", {}),
    ]);
    const answer = service.status === "fulfilled" ? ((service.value ?? {}) as { entries?: unknown; tail_truncated?: unknown; recent_truncated?: unknown }) : null;
    const connected = frame.status?.kind === "connected" ? frame.status : null;
    const devices = frame.devices.filter((d) => d.reachability === "connected") as unknown as ReportDevice[];
    const snapshot: ReportSnapshot = {
      appVersion: APP_VERSION,
      daemonVersion: connected?.daemonVersion ?? null,
      channel: connected?.channel ?? null,
      hostOs: os.status === "fulfilled" && typeof os.value === "string" && os.value !== "" ? os.value : null,
      devices,
      entries: mergeEntries(answer?.entries, app.status === "fulfilled" ? app.value : []),
      logsTruncated: answer?.recent_truncated === true,
      warningsTruncated: answer?.tail_truncated === true,
      failedCalls: [],
      generatedAt: Date.now(),
    };
    return { snapshot, text: reportText(snapshot) };
  };
}

export function ReportCard() {
  const frame = useFrame();
  const account = useOptionalAccount();
  const service = useReportService();
  const takeSnapshot = useSnapshot();
  const [description, setDescription] = useState("");
  const [email, setEmail] = useState("");
  const typedEmail = useRef(false);
  const [preview, setPreview] = useState<Snap | null>(null);
  const [assembling, setAssembling] = useState<"preview" | "copy" | null>(null);
  const [copied, setCopied] = useState<{ text: string; fading: boolean } | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<{ ticket: number; email: string } | null>(null);

  const accountEmail = account?.profile?.email;
  useEffect(() => {
    if (accountEmail && !typedEmail.current) {
      typedEmail.current = true;
      setEmail(accountEmail);
    }
  }, [accountEmail]);
  // The notice's timers start with each copied text; its fading does not restart them.
  const copiedText = copied?.text;
  useEffect(() => {
    if (copiedText === undefined) return;
    const fade = setTimeout(() => setCopied((c) => c && { ...c, fading: true }), 3600);
    const gone = setTimeout(() => setCopied(null), 4000);
    return () => {
      clearTimeout(fade);
      clearTimeout(gone);
    };
  }, [copiedText]);

  const onPreview = async () => {
    if (preview) return setPreview(null);
    setAssembling("preview");
    try {
      setPreview(await takeSnapshot());
    } finally {
      setAssembling(null);
    }
  };
  const onCopy = async () => {
    setAssembling("copy");
    try {
      const snap = preview ?? (await takeSnapshot());
      const write = frame.writeClipboard ?? ((t: string) => navigator.clipboard.writeText(t));
      await write(snap.text);
      setCopied({ text: "Copied to clipboard", fading: false });
    } catch {
      setCopied({ text: "Couldn’t access the clipboard", fading: false });
    } finally {
      setAssembling(null);
    }
  };
  const onSend = async () => {
    setSending(true);
    setError(null);
    try {
      const [snap, installId] = await Promise.all([preview ? Promise.resolve(preview) : takeSnapshot(), frame.shell("get_install_id", {}).catch(() => null)]);
      const body = submissionBody({ description, email }, snap.snapshot, typeof installId === "string" ? installId : null, snap.text);
      const answer = await service.post(`${service.base}${REPORT_PATH}`, JSON.stringify(body));
      const outcome = sendOutcome(answer.status, answer.text);
      if (outcome.ok) setSent({ ticket: outcome.ticket, email: email.trim() });
      else setError(outcome.message);
    } catch {
      setError(SEND_FAILED);
    } finally {
      setSending(false);
    }
  };

  return (
    <section className="card report-card" data-testid="report-card">
      <h2>Report a problem</h2>
      {sent ? (
        <div data-testid="report-sent">
          <p>{sentText(sent.ticket)}</p>
          <p>Support replies to {sent.email}, usually within one business day.</p>
        </div>
      ) : (
        <>
          <p className="card-note">Describe the problem. The note is sent with a diagnostic report to Scrivanta support, which replies to your email.</p>
          <label className="field">
            WHAT HAPPENED?
            <textarea rows={6} value={description} onChange={(e) => setDescription(e.target.value)} />
            <span className="field-hint">Include the expected behavior and the actual behavior.</span>
          </label>
          <label className="field">
            REPLY EMAIL
            <input
              type="email"
              value={email}
              onChange={(e) => {
                typedEmail.current = true;
                setEmail(e.target.value);
              }}
            />
            <span className="field-hint">Support replies to this address.</span>
          </label>
          <h3>WHAT TRAVELS WITH YOUR REPORT</h3>
          <dl className="report-travels">
            {TRAVELS.map(([name, what]) => (
              <div key={name}>
                <dt>{name}</dt>
                <dd>{what}</dd>
              </div>
            ))}
          </dl>
          <p>
            <strong>Never included:</strong> anything you’ve typed, your macros, keymaps, or account tokens. Review the full report before sending.
          </p>
          <div className="report-actions">
            <ReasonButton onClick={onPreview} reason={assembling !== null ? WAIT_REASON : null}>
              <ProgressLabel busy={assembling === "preview"} words="Assembling…">
                {preview ? "Hide preview" : "Preview report"}
              </ProgressLabel>
            </ReasonButton>
            <ReasonButton onClick={onCopy} reason={assembling !== null ? WAIT_REASON : null}>
              <ProgressLabel busy={assembling === "copy"} words="Assembling…">
                Copy to clipboard
              </ProgressLabel>
            </ReasonButton>
            {/* While a report is sent it is off, saying why: a second press would send it twice. */}
            <ReasonButton
              reason={sending ? REPORT_SENDING : sendBlockedReason({ description, email })}
              aria-busy={sending || undefined}
              onClick={() => canSend({ description, email }, sending) && void onSend()}
            >
              <ProgressLabel busy={sending} words="Sending…">
                Send to support
              </ProgressLabel>
            </ReasonButton>
            {copied && (
              <span className="pill" data-testid="copy-pill" style={{ opacity: copied.fading ? 0 : 1, transition: "opacity 400ms" }}>
                {copied.text}
              </span>
            )}
          </div>
          {error && (
            <p className="card-error" role="alert">
              {error}
            </p>
          )}
          {preview && (
            <div data-testid="report-preview">
              <p className="card-note">
                The report is assembled on this computer and sent only when you copy it or send it to Scrivanta support. Nothing is uploaded automatically. It excludes typed content, macros, keymaps,
                and account tokens. It includes device serial numbers so support can look up the unit. Review it before sending.
              </p>
              <pre style={{ maxHeight: 320, overflow: "auto" }}>{preview.text}</pre>
            </div>
          )}
        </>
      )}
      <p className="card-footer">Nothing is uploaded automatically. Preview report shows the exact text before it goes anywhere.</p>
    </section>
  );
}
