// The typing test's views: the length selector, the passage with the word being typed, the
// figures while typing, the scorecard and pace chart of a finished test, and its post button.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ReasonButton, useNote, WAIT_REASON } from "../../components/Note";
import { useRovingFocus } from "../../components/roving";
import { redZoneWpm } from "../../lib/typing/needle";
import * as T from "../../lib/typing/test_engine";
import { bestNote, durationLabel, postingTexts, testDurations, wordsNote, type PastBest } from "../../lib/typing/test_texts";
import "../device/device.css";
import { accuracyNote, clockText, paceChart, paceLabel, peakNote, scrolledFirstLine } from "./typing_test_rules";
import { ProgressLabel } from "../../components/progress";

// The passage box: its line height, and how many lines it shows while the test runs.
export const LINE_HEIGHT_PX = 36;
export const VISIBLE_LINES = 5;

export type PostState = { kind: "idle" } | { kind: "posting" } | { kind: "posted"; link: string | null } | { kind: "failed"; message: string };

export function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <div className="eyebrow">{label}</div>
      <div>{value}</div>
    </div>
  );
}

const LOCKED_LENGTH = "Change the length before you start";
// Why a posted result's button is off.
const POSTED_REASON = "This result is on your profile already.";

export function LengthSelector({ current, locked, onPick, refocus }: { current: number; locked: boolean; onPick(s: number): void; refocus(): void }) {
  const group = useRef<HTMLDivElement>(null);
  const onKeyDown = useRovingFocus(group, "radio");
  // While a test runs the other lengths are off, still reached with the arrow keys; why is the
  // note of the group, the description of each of them and of the chosen length, shown while the
  // focus is in the group or the pointer anywhere on it.
  const { props: note, tip } = useNote(locked ? LOCKED_LENGTH : null, { anchor: group });
  return (
    <>
      <div
        role="radiogroup"
        aria-label="Test length"
        data-testid="typing-test-duration"
        ref={group}
        onFocus={note.onFocus}
        onBlur={note.onBlur}
        onMouseEnter={note.onMouseEnter}
        onMouseLeave={note.onMouseLeave}
        onKeyDown={(event) => (note.onKeyDown(event), onKeyDown(event))}
        // A click gives the focus back to the typing field, but not a key's press on a length that
        // is off: the focus stays there, where its reason is read.
        onClick={(event) => (event.detail === 0 && (event.target as Element).closest('[aria-disabled="true"]') ? undefined : refocus())}
        style={{ display: "flex", gap: 8 }}
      >
        {testDurations.map((s) => (
          <button
            key={s}
            type="button"
            role="radio"
            aria-checked={s === current}
            data-testid={`typing-test-duration-${s}`}
            aria-disabled={locked && s !== current ? true : undefined}
            aria-describedby={note["aria-describedby"]}
            onClick={() => !locked && onPick(s)}
          >
            {durationLabel(s)}
          </button>
        ))}
      </div>
      {tip}
    </>
  );
}

// One word of the passage as typed so far.
function CurrentWord({ expected, typed }: { expected: string; typed: string }) {
  const want = Array.from(expected);
  const have = Array.from(typed);
  return (
    <span className="typing-word current" style={{ whiteSpace: "nowrap" }}>
      {have.map((c, i) => {
        const ok = i < want.length && T.charsMatch(c, want[i]);
        return (
          <span key={i} style={{ color: ok ? "var(--color-strong, inherit)" : "var(--color-primary-text)" }}>
            {ok ? want[i] : c}
          </span>
        );
      })}
      <span data-testid="typing-test-caret" style={{ display: "inline-block", width: 2, height: 24, verticalAlign: "middle", background: "var(--color-primary, #da231b)" }} />
      <span style={{ color: "var(--color-subtle)" }}>{want.slice(have.length).join("")}</span>
    </span>
  );
}

export function PassageBox({ test, onClick }: { test: T.TestState; onClick(): void }) {
  const finished = test.phase === "finished";
  const box = useRef<HTMLDivElement | null>(null);
  const [first, setFirst] = useState(0);
  const end = finished ? T.visibleWordEnd(test) : test.words.length;
  const words = test.words.slice(0, end);
  const at = test.committed.length;
  // Where the caret sits is known only once the passage is laid out, so every change of the test
  // measures it again.
  useEffect(() => {
    if (finished) return setFirst(0);
    const caret = box.current?.querySelector<HTMLElement>('[data-testid="typing-test-caret"]');
    const inner = box.current?.firstElementChild as HTMLElement | null;
    if (!caret || !inner) return;
    const line = Math.floor((caret.offsetTop - inner.offsetTop) / LINE_HEIGHT_PX);
    setFirst((f) => scrolledFirstLine(line, f));
  }, [finished, test]);
  const nodes: ReactNode[] = words.map((w, i) => {
    if (i < at) {
      const c = test.committed[i];
      return (
        <span key={i} style={{ color: c.missed ? "var(--color-primary-text)" : "var(--color-strong, inherit)" }} data-missed={c.missed}>
          {w}
        </span>
      );
    }
    if (i === at && !finished) return <CurrentWord key={i} expected={w} typed={test.current} />;
    return (
      <span key={i} style={{ color: "var(--color-subtle)" }}>
        {w}
      </span>
    );
  });
  return (
    <div
      ref={box}
      data-testid="typing-test-passage"
      onClick={onClick}
      style={{ width: 760, maxWidth: "100%", fontSize: 20, lineHeight: `${LINE_HEIGHT_PX}px`, overflow: "hidden", height: finished ? undefined : LINE_HEIGHT_PX * VISIBLE_LINES, position: "relative" }}
    >
      <div style={{ display: "flex", flexWrap: "wrap", columnGap: finished ? 10 : 12, transform: `translateY(${-first * LINE_HEIGHT_PX}px)`, transition: "transform 160ms" }}>{nodes}</div>
    </div>
  );
}

export function Scorecard({ summary, rounded, best, firstPassageWords }: { summary: T.Summary; rounded: T.RoundedSummary; best: PastBest | "unread"; firstPassageWords: number }) {
  const note = best === "unread" ? null : bestNote(rounded.average, best);
  const red = rounded.peak !== null && (summary.peak?.wpm ?? 0) >= redZoneWpm;
  return (
    <div data-testid="typing-test-scorecard" style={{ display: "grid", gridTemplateColumns: "repeat(4, 1fr)", gap: 16 }}>
      <Cell label="AVERAGE" value={`${rounded.average} wpm`} note={note?.text ?? ""} noteRed={note?.best === true} />
      <Cell label="PEAK" value={rounded.peak !== null ? String(rounded.peak) : "—"} valueRed={red} note={peakNote(summary.peak)} />
      <Cell label="ACCURACY" value={rounded.accuracyPct !== null ? `${rounded.accuracyPct}%` : "—"} note={accuracyNote(rounded.misses, rounded.corrections)} />
      <Cell label="WORDS" value={String(rounded.words)} note={wordsNote(rounded.words, firstPassageWords)} />
    </div>
  );
}

function Cell({ label, value, note, valueRed, noteRed }: { label: string; value: string; note: string; valueRed?: boolean; noteRed?: boolean }) {
  const red = "var(--color-primary, #da231b)";
  return (
    <div data-cell={label}>
      <div className="eyebrow">{label}</div>
      <div style={{ fontSize: 28, fontWeight: 700, color: valueRed ? red : undefined }}>{value}</div>
      <div className="feature-card-note" style={{ color: noteRed ? red : undefined }}>
        {note}
      </div>
    </div>
  );
}

export function PaceChart({ marks, durationMs, average, peak }: { marks: readonly T.PaceMark[]; durationMs: number; average: number; peak: T.Peak | null }) {
  const chart = paceChart(marks, durationMs, average, peak);
  const [hover, setHover] = useState<number | null>(null);
  const height = 14 + 96 + 18;
  const points = chart.samples.map((v, i) => `${chart.x(i).toFixed(2)},${chart.y(v).toFixed(2)}`);
  const base = chart.y(0);
  const area = `M 0,${base} L ${points.join(" L ")} L ${chart.x(chart.samples.length - 1)},${base} Z`;
  const onMove = (e: React.PointerEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const x = ((e.clientX - box.left) / (box.width || 760)) * 760;
    const n = chart.samples.length;
    setHover(Math.max(0, Math.min(n - 1, Math.round((x / 696) * (n - 1)))));
  };
  return (
    <div data-testid="typing-test-pace">
      <div style={{ display: "flex", justifyContent: "space-between" }}>
        <span className="eyebrow">PACE · ROLLING 10 S</span>
        <span data-testid="typing-test-pace-readout">{hover !== null ? `${clockText(hover * 1000)} · ${Math.round(chart.samples[hover])} wpm` : `${average} wpm average`}</span>
      </div>
      <svg
        width={760}
        height={height}
        viewBox={`0 0 760 ${height}`}
        role="img"
        aria-label={paceLabel(average, peak)}
        onPointerMove={onMove}
        onPointerLeave={() => setHover(null)}
        style={{ maxWidth: "100%" }}
      >
        {chart.grid.map((g) => (
          <g key={g.value}>
            <line x1={0} x2={696} y1={g.y} y2={g.y} stroke="var(--color-border, #ddd)" strokeDasharray="2 4" />
            {g.labelled && (
              <text x={704} y={g.y + 4} fontSize={11} fill="currentColor">
                {g.value}
              </text>
            )}
          </g>
        ))}
        <line x1={0} x2={696} y1={base} y2={base} stroke="currentColor" strokeOpacity={0.4} />
        <path d={area} fill="currentColor" fillOpacity={0.08} />
        <polyline points={points.join(" ")} fill="none" stroke="currentColor" strokeWidth={2} strokeLinejoin="round" strokeLinecap="round" />
        <line x1={0} x2={696} y1={chart.averageY} y2={chart.averageY} stroke="var(--color-primary, #da231b)" strokeDasharray="4 3" />
        <text x={704} y={chart.averageY + 4} fontSize={11} fill="var(--color-primary, #da231b)">
          avg {average}
        </text>
        {chart.peak && (
          <g data-testid="typing-test-pace-peak">
            <circle cx={chart.peak.x} cy={chart.peak.y} r={4} fill="var(--color-primary, #da231b)" />
            <text x={chart.peak.x} y={chart.peak.y - 8} fontSize={11} textAnchor="middle" fill="currentColor">
              {chart.peak.value}
            </text>
          </g>
        )}
        {hover !== null && <line data-testid="typing-test-pace-crosshair" x1={chart.x(hover)} x2={chart.x(hover)} y1={14} y2={base} stroke="currentColor" strokeOpacity={0.5} />}
        {chart.xLabels.map((l, i) => (
          <text key={i} x={[0, 348, 696][i]} y={height - 4} fontSize={11} textAnchor={(["start", "middle", "end"] as const)[i]} fill="currentColor">
            {l}
          </text>
        ))}
      </svg>
    </div>
  );
}

export function PostButton({ advertised, signedIn, post, onPost, openUrl }: { advertised: boolean; signedIn: boolean; post: PostState; onPost(): void; openUrl?: (u: string) => void }) {
  if (post.kind === "posted")
    return (
      <>
        <ReasonButton data-testid="typing-test-save" reason={POSTED_REASON}>
          Posted
        </ReasonButton>
        {post.link && (
          <a href={post.link} data-testid="typing-test-view-profile" onClick={(e) => (e.preventDefault(), openUrl?.(post.link!))}>
            View profile
          </a>
        )}
      </>
    );
  const tip = !advertised ? postingTexts.unavailable : !signedIn ? postingTexts.signedOut : null;
  // Posting takes no second press: the button is off while it runs, and says why.
  const posting = post.kind === "posting";
  return (
    <ReasonButton data-testid="typing-test-save" reason={tip ?? (posting ? WAIT_REASON : null)} aria-busy={posting || undefined} onClick={() => !posting && onPost()}>
      <ProgressLabel busy={post.kind === "posting"} words="Posting…">
        Post to profile
      </ProgressLabel>
    </ReasonButton>
  );
}
