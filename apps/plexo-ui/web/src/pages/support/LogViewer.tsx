// The live log viewer: the service's and the application's recent lines merged, polled while the
// window is visible, filtered by level, source and text.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useRovingFocus } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import { filterEntries, LEVELS, localClock, mergeEntries, VIEWER_SERVICE_LINES, type Level, type LogEntry, type ViewerFilter } from "./problem_report";

const POLL_MS = 5000;
const VISIBLE_AGAIN_MS = 250;

type Feed = { state: "loading" } | { state: "live" | "app-only"; entries: LogEntry[]; truncated: boolean };

function useLogFeed(): Feed {
  const { call, shell } = useFrame();
  const [feed, setFeed] = useState<Feed>({ state: "loading" });
  const poll = useCallback(async () => {
    const [service, app] = await Promise.allSettled([call("diagnostics.logs.tail", { max_lines: VIEWER_SERVICE_LINES }), shell("ui_logs_tail", { maxLines: VIEWER_SERVICE_LINES })]);
    const answer = service.status === "fulfilled" ? ((service.value ?? {}) as { entries?: unknown; tail_truncated?: unknown }) : null;
    const appLines = app.status === "fulfilled" ? app.value : [];
    setFeed({ state: answer ? "live" : "app-only", entries: mergeEntries(answer?.entries, appLines), truncated: answer?.tail_truncated === true });
  }, [call, shell]);
  useEffect(() => {
    let live = true;
    let interval: ReturnType<typeof setInterval> | undefined;
    let soon: ReturnType<typeof setTimeout> | undefined;
    const run = () => {
      if (live && document.visibilityState !== "hidden") void poll();
    };
    const start = () => {
      clearInterval(interval);
      interval = setInterval(run, POLL_MS);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") return;
      clearTimeout(soon);
      soon = setTimeout(() => {
        run();
        start();
      }, VISIBLE_AGAIN_MS);
    };
    run();
    start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      live = false;
      clearInterval(interval);
      clearTimeout(soon);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [poll]);
  return feed;
}

const LEVEL_TONE: Record<Level, string> = { trace: "subtle", debug: "subtle", info: "weak", warn: "warn", error: "fail" };

export function LogViewer() {
  const feed = useLogFeed();
  const [filter, setFilter] = useState<ViewerFilter>({ minLevel: "trace", source: "all", search: "" });
  const [open, setOpen] = useState<number | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const onLinesKey = useRovingFocus(list, "line");
  const entries = feed.state === "loading" ? [] : feed.entries;
  const shown = filterEntries(entries, filter);
  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  const pill = feed.state === "loading" ? ["pending", "Loading"] : feed.state === "live" ? ["ok", "Live"] : ["warn", "App only"];
  return (
    <section className="card log-viewer" data-testid="log-viewer">
      <header className="card-header">
        <h2>Log viewer</h2>
        <span className={`pill pill-${pill[0]}`} data-testid="log-pill">
          {pill[1]}
        </span>
      </header>
      <p className="card-note">Recent activity from Plexo and its background service. Tokens, macro contents, and keymap contents are scrubbed before anything is written.</p>
      {feed.state === "app-only" && <p className="card-warning">The background service isn’t reachable. Showing app logs only.</p>}
      {feed.state !== "loading" && feed.truncated && <p className="card-note">Showing the newest 500 service-log lines. Older entries are on disk.</p>}
      <div className="log-filters">
        <label>
          LEVEL
          <select value={filter.minLevel} onChange={(e) => setFilter({ ...filter, minLevel: e.target.value as Level })}>
            {LEVELS.map((l) => (
              <option key={l} value={l}>
                {l}+
              </option>
            ))}
          </select>
        </label>
        <label>
          SOURCE
          <select value={filter.source} onChange={(e) => setFilter({ ...filter, source: e.target.value as ViewerFilter["source"] })}>
            <option value="all">all</option>
            <option value="service">service</option>
            <option value="app">app</option>
          </select>
        </label>
        <input type="search" placeholder="Search…" value={filter.search} onChange={(e) => setFilter({ ...filter, search: e.target.value })} />
        <span data-testid="log-counts">
          {shown.length} / {entries.length}
        </span>
      </div>
      {/* One Tab stop for the lines, however many there are; the arrow keys move among them. */}
      <div
        className="log-list"
        role="group"
        aria-label="Log lines"
        ref={list}
        onKeyDown={onLinesKey}
        style={{ maxHeight: 420, overflowY: "auto" }}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
        }}
      >
        {feed.state === "loading" ? (
          <p>Loading logs…</p>
        ) : shown.length === 0 ? (
          <p>No log entries match the current filter.</p>
        ) : (
          shown.map((e, i) => (
            <div key={i} className="log-row" data-source={e.source} data-level={e.level}>
              <button type="button" className="log-line" aria-expanded={open === i} onClick={() => setOpen(open === i ? null : i)}>
                <span>{open === i ? "▾" : "▸"}</span> <span className="log-time">{localClock(e.timestampMs)}</span> <span className="log-source">{e.source}</span>{" "}
                <span className={`log-level tone-${LEVEL_TONE[e.level]}`}>{e.level.toUpperCase()}</span>{" "}
                <span className="log-target" style={{ maxWidth: 220, overflow: "hidden", textOverflow: "ellipsis", display: "inline-block", whiteSpace: "nowrap", verticalAlign: "bottom" }}>
                  {e.target}
                </span>{" "}
                <span className="log-message">{e.message}</span>
              </button>
              {open === i && <pre className="log-raw">{e.raw}</pre>}
            </div>
          ))
        )}
      </div>
    </section>
  );
}
