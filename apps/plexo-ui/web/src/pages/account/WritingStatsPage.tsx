// The writing statistics page: today's words and minutes, the streak, and the history chart by
// day, week or month, from the account's counts across every device.
import { useState } from "react";
import { useRovingGroup } from "../../components/roving";
import { useAccount } from "../../lib/account/AccountProvider";
import { useRouter } from "../../frame/router";
import type { PageProps } from "../../frame/page_props";
import { dateForm, grouped, timeZone, todayIn, type Grain } from "../../lib/account/stats";
import { AccountShell, Section } from "./AccountParts";
import { StatsChart } from "./StatsChart";
import { refreshNote, useHistory, useStatsGet, useStatsRefresh, useTodayAndStreak, type LoadResult } from "../../frame/writing_stats";
import "./account.css";

const SPAN: Record<Grain, string> = { day: "last 30 days", week: "last 12 weeks", month: "last 12 months" };

function Failed({ message, onRetry }: { message: string; onRetry(): void }) {
  return (
    <div className="account-alert tone-error" role="alert">
      <div>{message}</div>
      <button type="button" onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}

function Note<T>({ result, zone }: { result: LoadResult<T>; zone: string }) {
  if (result.kind !== "ready" || !result.refreshFailed) return null;
  return <p className="stats-note">{refreshNote(result.asOf, zone)}</p>;
}

export function WritingStatsPage(_props: Partial<PageProps>) {
  const account = useAccount();
  const { navigate, intent } = useRouter();
  return (
    <AccountShell active="stats" title="Writing Stats" description="Words and time from your Parcelon account, across all Scrivanta devices.">
      {account.status === "signed-in" ? (
        <StatsBody />
      ) : (
        <div className="stats-signed-out">
          <p>Sign in to Parcelon to see today’s words, your writing streak, and your history across every Scrivanta.</p>
          <button type="button" onClick={() => navigate("/signin")} {...intent("/signin")}>
            Sign in
          </button>
        </div>
      )}
    </AccountShell>
  );
}

function StatsBody() {
  const get = useStatsGet();
  const zone = timeZone();
  const today = todayIn(zone);
  const { key, bump } = useStatsRefresh();
  const [grain, setGrain] = useState<Grain>("day");
  const grains = useRovingGroup("radio");
  const tiles = useTodayAndStreak(get, zone, key);
  const history = useHistory(get, zone, grain, key);
  const todayText = dateForm(today);

  return (
    <div className="account-page-body">
      <Section heading="TODAY & STREAK" action={<span className="stats-date">{todayText}</span>}>
        {tiles.kind === "loading" && <div className="account-loading" style={{ height: 56 }} data-testid="stats-tiles-skeleton" />}
        {tiles.kind === "error" && <Failed message={tiles.message} onRetry={bump} />}
        {tiles.kind === "ready" && (
          <div className="stats-tiles" data-testid="stats-tiles">
            <div className="stats-tile" title={`Words written on ${dateForm(tiles.data.today.date || today)} (${zone}), from your Parcelon account`}>
              <strong>{grouped(tiles.data.today.words)}</strong> <span>words today</span>
            </div>
            <div className="stats-tile" title={`Minutes spent writing on ${dateForm(tiles.data.today.date || today)} (${zone})`}>
              <strong>{grouped(tiles.data.today.minutesWriting)}</strong> <span>min writing</span>
            </div>
            <div className="stats-tile" title={`Consecutive days with writing, as of ${todayText} (${zone})`}>
              <strong>{grouped(tiles.data.streak.currentDays)}</strong> <span>day streak</span>{" "}
              <span className="dim">
                {`(best: ${grouped(tiles.data.streak.longestDays)}${tiles.data.streak.brokenAt ? ` · last broken ${dateForm(tiles.data.streak.brokenAt)}` : " · never broken"})`}
              </span>
            </div>
          </div>
        )}
        <Note result={tiles} zone={zone} />
      </Section>
      <Section
        heading="WRITING HISTORY"
        action={
          <div role="radiogroup" aria-label="Chart grain" className="stats-grain" {...grains}>
            {(["day", "week", "month"] as const).map((g) => (
              <button key={g} type="button" role="radio" aria-checked={grain === g} className={grain === g ? "active" : undefined} onClick={() => setGrain(g)}>
                {g[0].toUpperCase() + g.slice(1)}
              </button>
            ))}
          </div>
        }
      >
        {history.kind === "loading" && <div className="account-loading" style={{ height: 200 }} data-testid="stats-range-skeleton" />}
        {history.kind === "error" && <Failed message={history.message} onRetry={bump} />}
        {history.kind === "ready" && <StatsChart buckets={history.data} grain={grain} />}
        <Note result={history} zone={zone} />
        <p className="stats-caption">
          {`Words per ${grain} · ${SPAN[grain]} · days bucketed in ${zone} · from your Parcelon account (all Scrivanta devices)${grain === "day" ? "" : " · summed from daily counts"}`}
        </p>
      </Section>
    </div>
  );
}

export default WritingStatsPage;
