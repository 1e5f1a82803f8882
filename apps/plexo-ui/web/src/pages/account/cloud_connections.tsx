// The cloud services' connections: each service with its state and last sync, the ways to
// connect, disconnect or resync one, and the WebDAV connection dialog.
import { useRef, useState } from "react";
import { ModalDialog } from "../../lib/account/AccountProvider";
import { toastError } from "../../lib/account/messages";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { useFocusWhenLost } from "../../components/focus_keep";
import { ReasonButton } from "../../components/Note";
import { useToasts } from "../../frame/toasts";
import { ActionConfirmation, Section, WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import { CLOUD_SERVICES, connectionProblem, serviceHomePage, type CloudService, type Connections, type ServiceCode, webdavErrorText } from "./cloud_services";
import "./account.css";
import { seg } from "./cloud_sync";

function ServiceIcon({ service }: { service: CloudService }) {
  return (
    <span className={`cloud-icon cloud-icon-${service.code}`} aria-hidden="true">
      {service.label.slice(0, 1)}
    </span>
  );
}

const LAST_SYNC_STYLE: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" };

function lastSyncText(value: string | null | undefined): string {
  const at = new Date(value ?? "");
  if (!value || Number.isNaN(at.getTime())) return "Not synced";
  return new Intl.DateTimeFormat(undefined, LAST_SYNC_STYLE).format(at);
}

export function ConnectionsSection(props: {
  connections: Connections;
  listError: string | null;
  operation: { service: ServiceCode; what: string } | null;
  setOperation(op: { service: ServiceCode; what: string } | null): void;
  mayConnectDirectly(code: ServiceCode): boolean;
  connect(code: ServiceCode): Promise<void>;
  refresh(): Promise<void>;
}) {
  const api = useApiClient();
  const toasts = useToasts();
  const { openUrl } = useFrame();
  const { connections, operation, setOperation } = props;
  const [dialog, setDialog] = useState<{ kind: "disconnect" | "remove"; service: CloudService } | null>(null);
  const resyncing = useRef(false);

  const rows = CLOUD_SERVICES.filter((s) => connections.connections.some((c) => c.service === s.code) || connections.reconnect_required.includes(s.code) || props.mayConnectDirectly(s.code));

  // Disconnect and remove-all: the dialog stays open when they fail, so they throw after the toast.
  const serviceOperation = async (service: CloudService, what: "disconnect" | "remove") => {
    setOperation({ service: service.code, what });
    try {
      if (what === "disconnect") await api.request("POST", `/api/v2/cloud-sync/${seg(service.code)}/disconnect`);
      else await api.request("DELETE", `/api/v2/cloud-sync/${seg(service.code)}/syncs`);
    } catch (error) {
      toastError(toasts.show, error, what === "disconnect" ? "Couldn't disconnect the service." : `Couldn't remove the ${service.label} sync configurations.`, { closable: true });
      throw error;
    } finally {
      setOperation(null);
    }
    await props.refresh();
  };

  const resync = async (service: CloudService) => {
    if (resyncing.current) return;
    resyncing.current = true;
    setOperation({ service: service.code, what: "resync" });
    try {
      await api.request("POST", `/api/v2/cloud-sync/${seg(service.code)}/force-resync`);
      toasts.show({ title: `Re-sync queued for ${service.label}.`, status: "success", duration: 3000 });
    } catch (error) {
      toastError(toasts.show, error, "Couldn't start the re-sync.", { closable: true });
    } finally {
      resyncing.current = false;
      setOperation(null);
    }
  };

  // While any service operation runs the actions are off: in reach with the reason, the focused
  // one keeping the focus.
  const offReason = operation !== null ? WAIT_REASON : null;
  // When the question closes the dialog gives the focus back to the button that asked it (a
  // cancel, or an answer that left the button in place). Only where that button went (the row
  // changed or went) does the focus go to the row's first action, or to the first action of the
  // section.
  const list = useRef<HTMLUListElement>(null);
  const asked = useRef<ServiceCode | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  const ask = (next: { kind: "disconnect" | "remove"; service: CloudService }) => {
    opener.current = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    setDialog(next);
  };
  if (dialog) asked.current = dialog.service.code;
  useFocusWhenLost(dialog === null, () => {
    if (dialog !== null || !list.current || opener.current?.isConnected) return null;
    const row = asked.current ? list.current.querySelector(`[data-service="${CSS.escape(asked.current)}"]`) : null;
    return row?.querySelector<HTMLElement>("button") ?? list.current.querySelector<HTMLElement>("button");
  });
  return (
    <Section heading="Cloud Connections">
      {props.listError && <Alert tone="error">{props.listError}</Alert>}
      {rows.length === 0 ? (
        <p>You have no services connected.</p>
      ) : (
        <ul className="cloud-rows" ref={list}>
          {rows.map((service) => {
            const connection = connections.connections.find((c) => c.service === service.code);
            const reconnectRequired = connections.reconnect_required.includes(service.code);
            const problem = connection ? connectionProblem(connection) : null;
            const spinning = operation?.service === service.code && operation.what === "resync";
            return (
              <li key={service.code} className="cloud-row" data-service={service.code}>
                <ServiceIcon service={service} />
                <div className="cloud-row-body">
                  <h3>{service.label}</h3>
                  {connection?.connected_as && <p>Connected as: {connection.connected_as}</p>}
                  {!connection && service.code === "webdav" && <p>Sync drafts to your own Nextcloud, ownCloud, or any WebDAV server.</p>}
                  <p>Last synced date: {lastSyncText(connection?.sync_details?.last_sync_at)}</p>
                  {!connection && reconnectRequired && (
                    <div className="cloud-problem" role="alert">
                      <p>Reconnect required. Syncing to {service.label} is paused.</p>
                      {/* The name begins with the words shown, so that saying them presses it. */}
                      <ReasonButton aria-label={`Connect ${service.label} again`} reason={offReason} onClick={() => void props.connect(service.code)}>
                        Connect
                      </ReasonButton>
                      <ReasonButton aria-label={`Remove All Syncs for ${service.label}`} reason={offReason} onClick={() => ask({ kind: "remove", service })}>
                        Remove All Syncs
                      </ReasonButton>
                    </div>
                  )}
                  {connection && problem && (
                    <div className="cloud-problem" role="alert">
                      <p>{problem.text}</p>
                      {problem.reconnect && (
                        <ReasonButton aria-label={`Reconnect ${service.label}`} reason={offReason} onClick={() => void props.connect(service.code)}>
                          Reconnect
                        </ReasonButton>
                      )}
                      {problem.removeAll && (
                        <ReasonButton aria-label={`Remove All Syncs for ${service.label}`} reason={offReason} onClick={() => ask({ kind: "remove", service })}>
                          Remove All Syncs
                        </ReasonButton>
                      )}
                      {problem.link && (
                        <button type="button" onClick={() => openUrl?.(serviceHomePage(service.code))}>
                          {problem.link}
                        </button>
                      )}
                    </div>
                  )}
                </div>
                <div className="cloud-row-actions">
                  {connection ? (
                    <>
                      <ReasonButton aria-label={`Force re-sync ${service.label}`} aria-busy={spinning} reason={offReason} onClick={() => void resync(service)}>
                        {spinning && <span className="button-spinner" aria-hidden="true" />}
                        Force re-sync
                      </ReasonButton>
                      {(!problem || problem.disconnect) && (
                        // Named for its service, beginning with the words shown.
                        <ReasonButton aria-label={`Disconnect ${service.label}`} reason={offReason} onClick={() => ask({ kind: "disconnect", service })}>
                          Disconnect
                        </ReasonButton>
                      )}
                    </>
                  ) : (
                    !reconnectRequired &&
                    props.mayConnectDirectly(service.code) && (
                      <ReasonButton aria-label={`Connect ${service.label}`} reason={offReason} onClick={() => void props.connect(service.code)}>
                        Connect
                      </ReasonButton>
                    )
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {dialog && (
        <ActionConfirmation
          open
          onOpenChange={(open) => !open && setDialog(null)}
          title={dialog.kind === "disconnect" ? `Disconnect ${dialog.service.label}` : `Remove ${dialog.service.label} Syncing`}
          description={
            dialog.kind === "disconnect" ? (
              <p>Are you sure you want to disconnect {dialog.service.label}?</p>
            ) : (
              <>
                <p>Are you sure you want to delete all syncing configurations to {dialog.service.label}?</p>
                <br />
                <p>
                  This will remove any draft settings or folder settings that are set to sync to {dialog.service.label}. Only broken sync settings will be removed, drafts will remain on Parcelon and{" "}
                  {dialog.service.label}.
                </p>
              </>
            )
          }
          confirmLabel={dialog.kind === "disconnect" ? "Disconnect" : "Confirm"}
          confirmColor="error"
          onConfirm={() => serviceOperation(dialog.service, dialog.kind)}
        />
      )}
    </Section>
  );
}

// Why Connect is off until the form holds what the server needs.
const WEBDAV_INCOMPLETE = "Enter an https:// server URL, a username and an app password first.";

export function WebdavDialog({ onClose, onConnected }: { onClose(): void; onConnected(): void }) {
  const api = useApiClient();
  const toasts = useToasts();
  const [url, setUrl] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const ready = url.trim().startsWith("https://") && username.trim() !== "" && password !== "";
  const submit = async () => {
    if (!ready || sending) return;
    setSending(true);
    setError(null);
    try {
      const answer = await api.request<{ connected_as?: unknown }>("POST", "/api/v2/cloud-sync/webdav/connect", { body: { base_url: url.trim(), username: username.trim(), password } });
      const as = typeof answer?.connected_as === "string" ? answer.connected_as : username.trim();
      toasts.show({ title: `WebDAV connected as ${as}.`, status: "success", duration: 3000 });
      setPassword("");
      onClose();
      onConnected();
    } catch (failure) {
      setError(webdavErrorText(failure));
    } finally {
      setSending(false);
    }
  };
  return (
    <ModalDialog label="Connect WebDAV" onEscape={onClose} onOutside={onClose} initialFocus='input[type="url"]'>
      <div className="dialog-head">
        <h2>Connect WebDAV</h2>
        <button type="button" aria-label="Close WebDAV dialog" onClick={onClose}>
          ×
        </button>
      </div>
      <p>Sync drafts to your own Nextcloud, ownCloud, or any WebDAV server. Parcelon uploads into the folder the URL points at.</p>
      <form
        className="account-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="account-field">
          <span>Server URL</span>
          <input type="url" value={url} placeholder="https://cloud.example.com/remote.php/dav/files/you/Scrivanta" onChange={(e) => setUrl(e.target.value)} />
          <small>https:// only. For Nextcloud, copy the WebDAV URL from Settings → Files.</small>
        </label>
        <label className="account-field">
          <span>Username</span>
          <input type="text" autoComplete="off" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="account-field">
          <span>App password</span>
          <input type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} />
          <small>Use a dedicated app password (Nextcloud: Settings → Security), not your account password.</small>
        </label>
        {error && <Alert tone="error">{error}</Alert>}
        <div className="confirm-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <ReasonButton type="submit" reason={sending ? WAIT_REASON : ready ? null : WEBDAV_INCOMPLETE} aria-busy={sending}>
            Connect
          </ReasonButton>
        </div>
      </form>
    </ModalDialog>
  );
}
