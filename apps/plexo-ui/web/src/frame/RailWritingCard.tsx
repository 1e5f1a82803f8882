// The rail's writing card: today's words, the streak and today's minutes from the account.
import { grouped, timeZone } from "../lib/account/stats";
import { refreshNote, useStatsGet, useStatsRefresh, useTodayAndStreak } from "./writing_stats";
import { RouteLink } from "./router";

export function RailWritingCard() {
  const get = useStatsGet();
  const zone = timeZone();
  const { key } = useStatsRefresh();
  const result = useTodayAndStreak(get, zone, key);
  return (
    <>
      <h3>WRITING</h3>
      {result.kind === "loading" && <p className="dim">Loading…</p>}
      {result.kind === "error" && <p className="dim">{result.message}</p>}
      {result.kind === "ready" && (
        <dl className="rail-writing" data-testid="rail-writing">
          <div>
            <dt>words today</dt>
            <dd>{grouped(result.data.today.words)}</dd>
          </div>
          <div>
            <dt>day streak</dt>
            <dd>{grouped(result.data.streak.currentDays)}</dd>
          </div>
          <div>
            <dt>min today</dt>
            <dd>{grouped(result.data.today.minutesWriting)}</dd>
          </div>
        </dl>
      )}
      {result.kind === "ready" && result.refreshFailed && <p className="dim">{refreshNote(result.asOf, zone)}</p>}
      <RouteLink to="/account/stats">All writing stats →</RouteLink>
    </>
  );
}
