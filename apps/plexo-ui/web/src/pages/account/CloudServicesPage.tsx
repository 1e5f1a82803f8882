// Cloud Services: where the Parcelon copies of the drafts are synced (one service for every folder,
// or one per folder), the connections to those services with their problems and repairs, the
// WebDAV connection dialog and the recent sync activity.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { ModalDialog, useAccount } from "../../lib/account/AccountProvider";
import { ApiError, isNamed, type WebRedirectError } from "../../lib/account/errors";
import { messageOf, toastError } from "../../lib/account/messages";
import { PushRelay } from "../../lib/account/sync";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useToasts } from "../../frame/toasts";
import { useVisiblePoll } from "../../frame/visible_poll";
import { useAccountFlags, WEB_ROUTES } from "./account_links";
import { useLoader } from "./account_hooks";
import { AccountShell, AccountWebLink, ActionConfirmation, LoaderView, Section } from "./AccountParts";
import { Alert } from "./Alert";
import {
  ACTIVITY_FIRST_LIMIT,
  ACTIVITY_MAX_LIMIT,
  CLOUD_SERVICES,
  FORMAT_LABELS,
  activityTime,
  connectionProblem,
  draftLinkText,
  filterServices,
  foldActivity,
  foldTexts,
  groupByDay,
  nextActivityLimit,
  offeredServices,
  readActivity,
  readConnections,
  sameConnections,
  serviceHomePage,
  serviceOf,
  softenActivity,
  SettingsWriter,
  type ActivityEntry,
  type ActivityItem,
  type CloudService,
  type Connections,
  type ServiceCode,
  type SettingsDoc,
  type WriteResult,
  webdavErrorText,
} from "./cloud_services";
import "./account.css";

export const POLL_MS = 15000;
export const PUSH_COALESCE_MS = 400;
const PUSH_TYPES = new Set(["cloud_sync.connection.changed", "cloud_sync.activity.changed"]);

const CONNECTIONS_PATH = "/api/v2/cloud-sync/connections";
const SETTINGS_PATH = "/api/v2/cloud-sync/settings";
const seg = (s: string) => encodeURIComponent(s);

interface Loaded {
  connections: Connections;
  settings: SettingsDoc | null;
}

const asDoc = (v: unknown): SettingsDoc | null => {
  if (v === null || v === undefined) return null;
  if (typeof v !== "object" || Array.isArray(v)) throw new Error("Couldn't load cloud settings.");
  return v as SettingsDoc;
};

export function CloudServicesPage(_props: Partial<PageProps>) {
  const api = useApiClient();
  const load = useCallback(async (): Promise<Loaded> => {
    const [connections, settings] = await Promise.all([api.request("GET", CONNECTIONS_PATH).then(readConnections), api.optional(api.request("GET", SETTINGS_PATH)).then(asDoc)]);
    return { connections, settings };
  }, [api]);
  const loader = useLoader(load, "Couldn’t load your cloud services from Parcelon.");
  return (
    <AccountShell active="cloud" title="Cloud Services">
      <LoaderView state={loader.state} onRetry={() => void loader.reload()} render={(data) => <CloudBody loaded={data} />} />
    </AccountShell>
  );
}

type SettingsState = "loading" | "ready" | "not-found" | { failed: string };

function CloudBody({ loaded }: { loaded: Loaded }) {
  const api = useApiClient();
  const account = useAccount();
  const toasts = useToasts();
  // The frame changes with every device update; its follow stays the same for the connection.
  const { follow } = useFrame();
  const flags = useAccountFlags();
  const plusActive = account.profile?.plus === true;
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [settingsState, setSettingsState] = useState<SettingsState>(loaded.settings ? "ready" : "loading");
  // The writer lives as long as the page's body.
  const [writer] = useState(
    () =>
      new SettingsWriter(loaded.settings, {
        save: (document) => api.request("PUT", SETTINGS_PATH, { body: document }),
        load: () => api.optional(api.request("GET", SETTINGS_PATH)).then(asDoc),
        onChange: rerender,
      }),
  );
  const [connections, setConnections] = useState(loaded.connections);
  const shownConnections = useRef(connections);
  shownConnections.current = connections;
  const [listError, setListError] = useState<string | null>(null);
  const [operation, setOperation] = useState<{ service: ServiceCode; what: string } | null>(null);
  const operationRef = useRef(operation);
  operationRef.current = operation;
  const [webdavOpen, setWebdavOpen] = useState(false);

  const readSettings = useCallback(async () => {
    try {
      const outcome = await writer.read();
      if (outcome === "applied") setSettingsState("ready");
      else if (outcome === "absent") setSettingsState("not-found");
    } catch (error) {
      setSettingsState({ failed: messageOf(error, "Couldn't load cloud settings.") });
    }
  }, [writer]);

  useEffect(() => {
    if (!loaded.settings) void readSettings();
  }, [loaded.settings, readSettings]);

  const refresh = useCallback(async () => {
    setListError(null);
    try {
      const next = readConnections(await api.request("GET", CONNECTIONS_PATH));
      if (!sameConnections(shownConnections.current, next)) setConnections(next);
    } catch (error) {
      setListError(messageOf(error, "Failed to load connections."));
    }
  }, [api]);

  const [activityKey, bumpActivity] = useReducer((n: number) => n + 1, 0);
  const pollRefresh = useCallback(() => {
    if (operationRef.current) return;
    void refresh();
  }, [refresh]);
  useVisiblePoll(pollRefresh, POLL_MS);

  useEffect(() => {
    const relay = new PushRelay();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = relay.onPush((event) => {
      if (!PUSH_TYPES.has(event.type)) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        bumpActivity();
        if (!operationRef.current) void refresh();
      }, PUSH_COALESCE_MS);
    });
    const stop = follow("parcelon.notifications.subscribe", (value) => relay.receive(value));
    return () => {
      off();
      stop();
      if (timer) clearTimeout(timer);
    };
  }, [follow, refresh]);

  const connected = (code: ServiceCode) => connections.connections.some((c) => c.service === code);

  // Connect a service: WebDAV in the dialog here, the others on the web site.
  const connect = useCallback(
    async (code: ServiceCode) => {
      if (code === "webdav") {
        setWebdavOpen(true);
        return;
      }
      const { label } = serviceOf(code);
      setOperation({ service: code, what: "connect" });
      setListError(null);
      try {
        await api.connectCloudService(label);
      } catch (error) {
        if (isNamed(error, "WebRedirectError")) account.showRedirect(error as WebRedirectError);
        else toastError(toasts.show, error, `Couldn't start the ${label} connection.`, { closable: true });
      } finally {
        setOperation(null);
      }
    },
    [api, account, toasts],
  );

  const save = useCallback(
    async (patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult> => {
      const result = await writer.submit(patch);
      if (result.ok) {
        if (receipt && result.latest) toasts.show({ title: "Cloud settings saved.", status: "success", duration: 3000, closable: true });
        if (service && !shownConnections.current.connections.some((c) => c.service === service)) void connect(service);
      } else if (result.error instanceof ApiError && result.error.status === 404) {
        toasts.show({ title: "Cloud settings aren't available right now. Nothing was changed.", status: "error", duration: 6000, closable: true });
      } else toastError(toasts.show, result.error, "Couldn't save settings.", { closable: true });
      return result;
    },
    [writer, toasts, connect],
  );

  const shown = writer.shown();
  const webdavConnected = connected("webdav");
  const mayConnectDirectly = (code: ServiceCode) => (code === "webdav" ? flags.webdav_sync : settingsState === "not-found" || typeof settingsState === "object");

  return (
    <div className="account-page-body cloud-services">
      <Section heading="Cloud Settings">
        <div className="account-section-description">
          <p>Select Simple or Advanced to manage how your drafts are synced to 3rd party cloud services.</p>
          <p>Simple will sync all folders to one cloud service. </p>
          <p>Important Note: changes to sync settings apply to all new drafts and any existing drafts that are modified after the new sync settings are applied.</p>
          <p>
            Writing in Scrivener or Ulysses? See the <AccountWebLink to="/docs/writing-apps">writing app recipes</AccountWebLink> for using Dropbox-synced drafts there.
          </p>
        </div>
        {settingsState === "ready" && shown ? (
          <SettingsEditors
            shown={shown}
            writer={writer}
            plusActive={plusActive}
            webdavFlag={flags.webdav_sync}
            webdavConnected={webdavConnected}
            save={save}
            onReread={async () => {
              try {
                await writer.read();
              } catch (error) {
                toastError(toasts.show, error, "Couldn't re-read cloud settings.", { closable: true });
              }
            }}
          />
        ) : settingsState === "not-found" ? (
          <p>Cloud settings aren't available yet. You can still connect services below.</p>
        ) : typeof settingsState === "object" ? (
          <Alert
            tone="error"
            action={
              <button
                type="button"
                onClick={() => {
                  setSettingsState("loading");
                  void readSettings();
                }}
              >
                Try again
              </button>
            }
          >
            {settingsState.failed}
          </Alert>
        ) : (
          <p aria-busy="true">Loading cloud settings…</p>
        )}
      </Section>
      <ConnectionsSection
        connections={connections}
        listError={listError}
        operation={operation}
        setOperation={setOperation}
        mayConnectDirectly={mayConnectDirectly}
        connect={connect}
        refresh={refresh}
      />
      <ActivitySection connections={connections} reloadKey={activityKey} connect={connect} />
      {webdavOpen && <WebdavDialog onClose={() => setWebdavOpen(false)} onConnected={() => void refresh()} />}
    </div>
  );
}

type Folder = "a" | "b" | "c";
const FOLDERS: Folder[] = ["a", "b", "c"];
type Choice = { service: ServiceCode | null; format: string | null };

function readChoice(v: unknown): Choice | null {
  if (typeof v !== "object" || v === null) return null;
  const c = v as Record<string, unknown>;
  const service = typeof c.service === "string" && CLOUD_SERVICES.some((s) => s.code === c.service) ? (c.service as ServiceCode) : null;
  return { service, format: typeof c.format === "string" ? c.format : null };
}

function SettingsEditors(props: {
  shown: SettingsDoc;
  writer: SettingsWriter;
  plusActive: boolean;
  webdavFlag: boolean;
  webdavConnected: boolean;
  save(patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult>;
  onReread(): Promise<void>;
}) {
  const { shown, writer, save } = props;
  const busy = writer.busy();
  const mode = typeof shown.currently_active === "string" ? shown.currently_active : null;
  return (
    <div className="cloud-settings">
      {mode !== null && (
        <fieldset className="cloud-mode" disabled={busy}>
          <legend>How your drafts sync</legend>
          {(["simple", "advanced"] as const).map((value) => (
            <label key={value}>
              <input type="radio" name="cloud-mode" value={value} checked={mode === value} onChange={() => void save({ currently_active: value }, true)} />
              {value === "simple" ? "Simple" : "Advanced"}
            </label>
          ))}
        </fieldset>
      )}
      {mode === "advanced" ? (
        <AdvancedEditor shown={shown} busy={busy} plusActive={props.plusActive} webdavFlag={props.webdavFlag} webdavConnected={props.webdavConnected} save={save} />
      ) : (
        <SimpleEditor shown={shown} busy={busy} webdavFlag={props.webdavFlag} webdavConnected={props.webdavConnected} save={save} />
      )}
      {writer.unverified && !busy && (
        <Alert
          tone="warning"
          action={
            <button type="button" onClick={() => void props.onReread()}>
              Try again
            </button>
          }
        >
          The latest values couldn't be re-read, so what's shown may be behind.
        </Alert>
      )}
    </div>
  );
}

function FormatSelect({ label, service, format, disabled, onChange }: { label: string; service: CloudService; format: string | null; disabled: boolean; onChange(format: string): void }) {
  return (
    <label className="account-field">
      <span>{label}</span>
      <select value={format && service.formats.includes(format) ? format : (service.defaultFormat ?? "")} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {service.formats.map((f) => (
          <option key={f} value={f}>
            {FORMAT_LABELS[f]}
          </option>
        ))}
      </select>
    </label>
  );
}

function SimpleEditor({
  shown,
  busy,
  webdavFlag,
  webdavConnected,
  save,
}: {
  shown: SettingsDoc;
  busy: boolean;
  webdavFlag: boolean;
  webdavConnected: boolean;
  save(patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult>;
}) {
  const [typed, setTyped] = useState("");
  const chosen = readChoice(shown.simple);
  const current = chosen?.service ? serviceOf(chosen.service) : null;
  const others = filterServices(
    offeredServices(webdavFlag, webdavConnected || current?.code === "webdav").filter((s) => s.code !== current?.code),
    typed,
  );
  const choose = (service: CloudService) => {
    if (current && !window.confirm("Previously selected service will be replaced. Do you want to continue?")) return;
    setTyped("");
    void save({ simple: { service: service.code, format: service.defaultFormat } }, false, service.code);
  };
  return (
    <div className="cloud-simple">
      <h3>Sync all folders to</h3>
      <div className="cloud-chip-input">
        {current && (
          <span className="account-tag cloud-chip">
            {current.label}
            <button type="button" aria-label={`Remove ${current.label}`} disabled={busy} onClick={() => void save({ simple: { service: null, format: null } }, false)}>
              ×
            </button>
          </span>
        )}
        <input
          type="text"
          aria-label="Filter cloud-sync services"
          placeholder="a selected service"
          value={typed}
          disabled={busy}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            if (others[0]) choose(others[0]);
          }}
        />
      </div>
      <div className="cloud-service-choices">
        {others.map((s) => (
          <button key={s.code} type="button" disabled={busy} onClick={() => choose(s)}>
            Sync all folders to {s.label}
          </button>
        ))}
      </div>
      {current && current.formats.length > 0 && (
        <FormatSelect
          label="Sync all drafts as"
          service={current}
          format={chosen?.format ?? null}
          disabled={busy}
          onChange={(format) => void save({ simple: { service: current.code, format } }, false)}
        />
      )}
    </div>
  );
}

function AdvancedEditor(props: {
  shown: SettingsDoc;
  busy: boolean;
  plusActive: boolean;
  webdavFlag: boolean;
  webdavConnected: boolean;
  save(patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult>;
}) {
  const { shown, busy, save } = props;
  const advanced = (typeof shown.advanced === "object" && shown.advanced !== null ? shown.advanced : {}) as Record<string, unknown>;
  const [saving, setSaving] = useState<Folder | null>(null);
  const setFolder = async (folder: Folder, choice: Choice | null, service?: ServiceCode | null) => {
    setSaving(folder);
    try {
      await save({ advanced: { ...advanced, [folder]: choice } }, false, service);
    } finally {
      setSaving(null);
    }
  };
  return (
    <div className="cloud-advanced">
      {FOLDERS.map((folder) => {
        const choice = readChoice(advanced[folder]);
        const service = choice?.service ? serviceOf(choice.service) : null;
        const disabled = !props.plusActive || busy || saving === folder;
        const offered = offeredServices(props.webdavFlag, props.webdavConnected || service?.code === "webdav");
        return (
          <div key={folder} className="cloud-folder" role="group" aria-label={`Folder ${folder.toUpperCase()}`}>
            <h3>Folder {folder.toUpperCase()}</h3>
            <label className="account-field">
              <span>Sync to</span>
              <select
                value={service?.code ?? ""}
                disabled={disabled}
                onChange={(e) => {
                  const picked = e.target.value ? serviceOf(e.target.value) : null;
                  void setFolder(folder, picked ? { service: picked.code, format: picked.defaultFormat } : null, picked?.code ?? null);
                }}
              >
                <option value="">None</option>
                {offered.map((s) => (
                  <option key={s.code} value={s.code}>
                    {s.label}
                  </option>
                ))}
              </select>
            </label>
            {service && service.formats.length > 0 && (
              <FormatSelect label="as" service={service} format={choice?.format ?? null} disabled={disabled} onChange={(format) => void setFolder(folder, { service: service.code, format })} />
            )}
          </div>
        );
      })}
    </div>
  );
}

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

function ConnectionsSection(props: {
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

  const anyBusy = operation !== null;
  return (
    <Section heading="Cloud Connections">
      {props.listError && <Alert tone="error">{props.listError}</Alert>}
      {rows.length === 0 ? (
        <p>You have no services connected.</p>
      ) : (
        <ul className="cloud-rows">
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
                      <button type="button" aria-label={`Reconnect ${service.label}`} disabled={anyBusy} onClick={() => void props.connect(service.code)}>
                        Connect
                      </button>
                      <button type="button" aria-label={`Remove all ${service.label} sync configurations`} disabled={anyBusy} onClick={() => setDialog({ kind: "remove", service })}>
                        Remove All Syncs
                      </button>
                    </div>
                  )}
                  {connection && problem && (
                    <div className="cloud-problem" role="alert">
                      <p>{problem.text}</p>
                      {problem.reconnect && (
                        <button type="button" aria-label={`Reconnect ${service.label}`} disabled={anyBusy} onClick={() => void props.connect(service.code)}>
                          Reconnect
                        </button>
                      )}
                      {problem.removeAll && (
                        <button type="button" aria-label={`Remove all ${service.label} sync configurations`} disabled={anyBusy} onClick={() => setDialog({ kind: "remove", service })}>
                          Remove All Syncs
                        </button>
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
                      <button type="button" aria-label={`Force re-sync ${service.label}`} aria-busy={spinning} disabled={anyBusy} onClick={() => void resync(service)}>
                        {spinning && <span className="button-spinner" aria-hidden="true" />}
                        Force re-sync
                      </button>
                      {(!problem || problem.disconnect) && (
                        <button type="button" disabled={anyBusy} onClick={() => setDialog({ kind: "disconnect", service })}>
                          Disconnect
                        </button>
                      )}
                    </>
                  ) : (
                    !reconnectRequired &&
                    props.mayConnectDirectly(service.code) && (
                      <button type="button" aria-label={`Connect ${service.label}`} disabled={anyBusy} onClick={() => void props.connect(service.code)}>
                        Connect
                      </button>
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

function WebdavDialog({ onClose, onConnected }: { onClose(): void; onConnected(): void }) {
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
          <button type="submit" disabled={!ready || sending} aria-busy={sending}>
            Connect
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}

const DOT_TONES: Record<ActivityItem["status"], string> = { synced: "success", failed: "error", retrying: "warning", info: "subtle" };

function ActivitySection({ connections, reloadKey, connect }: { connections: Connections; reloadKey: number; connect(code: ServiceCode): Promise<void> }) {
  const api = useApiClient();
  const toasts = useToasts();
  const { openUrl } = useFrame();
  const [limit, setLimit] = useState(ACTIVITY_FIRST_LIMIT);
  const [answer, setAnswer] = useState<{ items: ActivityItem[]; asked: number } | null>(null);
  const [reloads, reload] = useReducer((n: number) => n + 1, 0);
  const [running, setRunning] = useState<string | null>(null);
  const runningRef = useRef<string | null>(null);
  const ticket = useRef(0);

  const fetchActivity = useCallback(async () => {
    const mine = ++ticket.current;
    try {
      const raw = await api.request("GET", "/api/v2/cloud-sync/activity", { query: { limit } });
      if (mine === ticket.current) setAnswer({ items: readActivity(raw), asked: limit });
    } catch {
      // The list keeps what it showed.
    }
  }, [api, limit]);

  useEffect(() => {
    void fetchActivity();
  }, [fetchActivity, reloadKey, reloads]);
  useVisiblePoll(fetchActivity, POLL_MS);

  const entries = useMemo(() => (answer ? foldActivity(softenActivity(answer.items, connections.connections)) : []), [answer, connections]);
  if (!answer || answer.items.length === 0) return null;
  const ended = answer.items.length < answer.asked;

  const act = async (item: ActivityItem) => {
    const cta = item.cta;
    if (!cta || runningRef.current) return;
    runningRef.current = item.id;
    setRunning(item.id);
    try {
      if (cta.type === "view" && cta.url) openUrl?.(cta.url);
      else if (cta.type === "free_space") openUrl?.(serviceHomePage(item.service));
      else if (cta.type === "reconnect") await connect(item.service);
      else if (cta.type === "resync") {
        try {
          await api.request("POST", `/api/v2/cloud-sync/${seg(item.service)}/force-resync`);
          toasts.show({ title: `Re-sync queued for ${serviceOf(item.service).label}.`, status: "success", duration: 3000 });
        } catch (error) {
          toastError(toasts.show, error, "Couldn't start the re-sync.", { closable: true });
        }
        reload();
      } else if (cta.type === "sync_doc" && item.docSlug) {
        try {
          await api.request("POST", `/api/v2/documents/${seg(item.docSlug)}/cloud-sync/sync-now`);
          toasts.show({ title: "Sync queued for the draft.", status: "success", duration: 3000 });
        } catch (error) {
          toastError(toasts.show, error, "Couldn't start the sync.", { closable: true });
        }
        reload();
      }
    } finally {
      runningRef.current = null;
      setRunning(null);
    }
  };

  const draftLink = (slug: string, title: string | null) => (
    <AccountWebLink key={slug} to={WEB_ROUTES.draft(slug)} className="cloud-draft-link">
      {draftLinkText({ slug, title })}
    </AccountWebLink>
  );

  const row = (entry: ActivityEntry) => {
    const at = entry.kind === "item" ? entry.item.at : entry.at;
    const status = entry.kind === "item" ? entry.item.status : "synced";
    const time = activityTime(at);
    const id = entry.kind === "item" ? entry.item.id : entry.id;
    return (
      <li key={id} className="cloud-activity-row" data-testid="cloud-activity-row">
        <span className={`cloud-dot tone-${DOT_TONES[status]}`} aria-hidden="true" />
        <div className="cloud-activity-text">
          {entry.kind === "item" ? (
            <>
              <span>{entry.item.message}</span>
              {entry.item.docSlug !== null && <> {draftLink(entry.item.docSlug, entry.item.docTitle)}</>}
            </>
          ) : (
            (() => {
              const t = foldTexts(entry);
              return (
                <>
                  <span>{t.heading}</span>
                  <div className="cloud-fold-links">
                    {t.links.map((d, i) => (
                      <span key={d.slug}>
                        {i > 0 && ", "}
                        {draftLink(d.slug, d.title)}
                      </span>
                    ))}
                    {t.more}
                    {t.syncs}
                  </div>
                </>
              );
            })()
          )}
        </div>
        {time && (
          <time dateTime={new Date(at).toISOString()} title={time.full}>
            {time.text}
          </time>
        )}
        {entry.kind === "item" && entry.item.cta && (
          <button type="button" aria-busy={running === entry.item.id} onClick={() => void act(entry.item)}>
            {running === entry.item.id && <span className="button-spinner" aria-hidden="true" />}
            {entry.item.cta.label}
          </button>
        )}
      </li>
    );
  };

  return (
    <Section heading="Recent Activity">
      {groupByDay(entries).map((group, i) => (
        <div key={i} className="cloud-activity-day">
          <h3>{group.heading}</h3>
          <ul className="cloud-activity">{group.entries.map(row)}</ul>
        </div>
      ))}
      {!ended && limit < ACTIVITY_MAX_LIMIT && (
        <button type="button" onClick={() => setLimit((l) => nextActivityLimit(l))}>
          Show older activity
        </button>
      )}
    </Section>
  );
}
