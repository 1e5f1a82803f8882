// The recent sync activity of the cloud services: what was synced, failed or is being retried,
// newest first.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { toastError } from "../../lib/account/messages";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { useToasts } from "../../frame/toasts";
import { useVisiblePoll } from "../../frame/visible_poll";
import { useRovingGroup } from "../../components/roving";
import { WEB_ROUTES } from "./account_links";
import { AccountWebLink, Section } from "./AccountParts";
import {
  ACTIVITY_FIRST_LIMIT,
  ACTIVITY_MAX_LIMIT,
  activityTime,
  draftLinkText,
  foldActivity,
  foldTexts,
  groupByDay,
  nextActivityLimit,
  readActivity,
  serviceHomePage,
  serviceOf,
  softenActivity,
  type ActivityEntry,
  type ActivityItem,
  type Connections,
  type ServiceCode,
} from "./cloud_services";
import "./account.css";
import { POLL_MS, seg } from "./cloud_sync";

const DOT_TONES: Record<ActivityItem["status"], string> = { synced: "success", failed: "error", retrying: "warning", info: "subtle" };

export function ActivitySection({ connections, reloadKey, connect }: { connections: Connections; reloadKey: number; connect(code: ServiceCode): Promise<void> }) {
  const api = useApiClient();
  const toasts = useToasts();
  const { openUrl } = useFrame();
  const [limit, setLimit] = useState(ACTIVITY_FIRST_LIMIT);
  const [answer, setAnswer] = useState<{ items: ActivityItem[]; asked: number } | null>(null);
  const [reloads, reload] = useReducer((n: number) => n + 1, 0);
  const [running, setRunning] = useState<string | null>(null);
  // The whole list is one Tab stop: the arrow keys move along an entry's links and actions and
  // between entries.
  const rows = useRovingGroup("grid");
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
      <div role="group" aria-label="Recent Activity" {...rows}>
        {groupByDay(entries).map((group, i) => (
          <div key={i} className="cloud-activity-day">
            <h3>{group.heading}</h3>
            <ul className="cloud-activity">{group.entries.map(row)}</ul>
          </div>
        ))}
      </div>
      {!ended && limit < ACTIVITY_MAX_LIMIT && (
        <button type="button" onClick={() => setLimit((l) => nextActivityLimit(l))}>
          Show older activity
        </button>
      )}
    </Section>
  );
}
