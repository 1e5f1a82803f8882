// Cloud Services: where the Parcelon copies of the drafts are synced (one service for every folder,
// or one per folder), the connections to those services with their problems and repairs, the
// WebDAV connection dialog and the recent sync activity.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { useAccount } from "../../lib/account/AccountProvider";
import { ApiError, isNamed, type WebRedirectError } from "../../lib/account/errors";
import { messageOf, toastError } from "../../lib/account/messages";
import { PushRelay } from "../../lib/account/sync";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useToasts } from "../../frame/toasts";
import { useVisiblePoll } from "../../frame/visible_poll";
import { useAccountFlags } from "./account_links";
import { useLoader } from "./account_hooks";
import { AccountShell, AccountWebLink, LoaderView, Section } from "./AccountParts";
import { Alert } from "./Alert";
import { readConnections, sameConnections, serviceOf, SettingsWriter, type Connections, type ServiceCode, type SettingsDoc, type WriteResult } from "./cloud_services";
import "./account.css";
import { ActivitySection } from "./cloud_activity";
import { CONNECTIONS_PATH, POLL_MS, PUSH_COALESCE_MS, PUSH_TYPES, SETTINGS_PATH } from "./cloud_sync";
import { ConnectionsSection, WebdavDialog } from "./cloud_connections";
import { SettingsEditors } from "./cloud_settings";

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
