// The typing test page: a timed test typed into a hidden field that keeps the focus, a live needle,
// the scorecard and pace chart once finished, the comparison with the best earlier result, the
// chime, sharing a rendered card and posting the result to the Parcelon profile.
import { useCallback, useContext, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useToasts } from "../../frame/toasts";
import { useAccount } from "../../lib/account/AccountProvider";
import type { SettingsStore, TypingTestSettings } from "../../lib/daemon/settings";
import { sectionStore, useSettingsSection } from "../../lib/daemon/use_settings";
import { hasShell, shellCommand, shellOperation } from "../../lib/shell/commands";
import { shareCard, shareLabels, shareNeedsDesktop, type ShareResult } from "../../lib/shell/share";
import { daemonPressStreams } from "../../lib/typing/press_streams";
import { countsKeyPress, hasCapability, type PressStreams, type TypingDevice } from "../../lib/typing/rate";
import * as T from "../../lib/typing/test_engine";
import { pickPassage, playChime, recordResult, rememberPassage } from "../../lib/typing/test_results";
import {
  finishedSubline,
  historyFailureText,
  pausedHint,
  postingTexts,
  readDurationS,
  readyHint,
  readySubline,
  remainingText,
  runningHint,
  runningSubline,
  shareSentence,
  type PastBest,
} from "../../lib/typing/test_texts";
import { useNeedle } from "../../lib/typing/use_live_dial";
import "../device/device.css";
import { DashGauge } from "./DashGauge";
import { renderCardPng, type CardFigures } from "./share_card";
import { useActiveKorrin } from "../../lib/typing/use_active_korrin";
import { answerCache, capabilitiesKey, capabilitiesTtlMs, postedBody, postErrorText, postingAdvertised, readCapabilities, readPostAnswer, shareOs, typedOn, type Verdict } from "./typing_test_rules";
import { LengthSelector, PaceChart, PassageBox, PostButton, Scorecard, Stat, type PostState } from "./typing_test_views";
import { ReasonButton, WAIT_REASON } from "../../components/Note";

// The maker's public web address, printed on the card and in the share sentence.
export const MAKER_WEB_ADDRESS = "scrivanta.example";

export const CLOCK_MS = 100;
export const SHARE_LABEL_MS = 2500;
export const POSTED_TOAST_MS = 8000;

export interface ShareFacilities {
  os: "windows" | "macos" | "other";
  renderCard(figures: CardFigures): Promise<Uint8Array>;
  writeImage(stem: string, pngBase64: string, destination: "cache" | "downloads"): Promise<string>;
  shareFile(path: string, options: { mimeType: string; title: string; position?: { x: number; y: number; edge: "top" } }): Promise<"shown" | "shared">;
  revealInDir(path: string): Promise<void>;
  copyText(text: string): Promise<void>;
}

export interface ProfilePosting {
  capabilities(): Promise<unknown>;
  post(body: unknown): Promise<unknown>;
}

export interface TypingTestPageProps extends Partial<PageProps> {
  device?: TypingDevice | null;
  settings?: SettingsStore<TypingTestSettings>;
  share?: ShareFacilities;
  pressFeed?: PressStreams;
  signedIn?: boolean;
  posting?: ProfilePosting | null;
  now?: () => number;
  random?: () => number;
  chime?: () => void;
}

const desktopOnly = () => Promise.reject(new Error(shareNeedsDesktop));

function defaultShare(copy: ((text: string) => Promise<void>) | undefined): ShareFacilities {
  const inside = hasShell();
  return {
    os: shareOs(navigator.userAgent, inside),
    renderCard: renderCardPng,
    writeImage: inside ? (stem, pngBase64, destination) => shellCommand<string>("write_share_image", { stem, pngBase64, destination }) : desktopOnly,
    shareFile: inside
      ? async (path, options) => {
          if (/Windows/i.test(navigator.userAgent)) {
            await shellCommand("show_share_sheet", { path, title: options.title });
            return "shown";
          }
          await shellOperation("sharesheet:share_file", { file: path, mimeType: options.mimeType, title: options.title, position: options.position ?? null });
          return "shared";
        }
      : desktopOnly,
    revealInDir: inside ? (path) => shellOperation<void>("opener:reveal_item_in_dir", { path }) : desktopOnly,
    copyText: copy ?? ((text) => navigator.clipboard.writeText(text)),
  };
}

function useOptionalAccount(): boolean {
  try {
    return useAccount().status === "signed-in";
  } catch {
    return false;
  }
}

export function TypingTestPage(props: TypingTestPageProps) {
  const frame = useFrame();
  const toasts = useToasts();
  const layer = useContext(AccountLayerContext);
  const activeKorrin = useActiveKorrin();
  const device = props.device === undefined ? activeKorrin : props.device;
  const store = props.settings ?? sectionStore("typing_test");
  const settings = useSettingsSection(store);
  const accountSignedIn = useOptionalAccount();
  const signedIn = props.signedIn ?? accountSignedIn;
  const nowFn = props.now ?? Date.now;
  const random = props.random ?? Math.random;
  const share = useMemo(() => props.share ?? defaultShare(frame.writeClipboard), [props.share, frame.writeClipboard]);
  const posting = useMemo<ProfilePosting | null>(
    () => (props.posting !== undefined ? props.posting : layer ? { capabilities: () => layer.client.getSystemCapabilitiesRaw(), post: (body) => layer.client.postTypingTest(body) } : null),
    [props.posting, layer],
  );
  const onKorrin = device !== null;

  // ---- Test state ----
  const recent = useRef<string[]>([]);
  const [test, setTestState] = useState<T.TestState>(() => {
    const first = pickPassage([], random);
    recent.current = rememberPassage([], first.id);
    return T.createTest(readDurationS(settings.value.duration_s) * 1000, first);
  });
  const testRef = useRef(test);
  const setTest = useCallback((next: T.TestState) => {
    testRef.current = next;
    setTestState(next);
  }, []);
  const [now, setNow] = useState(nowFn);
  const [pulse, setPulse] = useState(0);
  const [snap, setSnap] = useState(0);
  const [best, setBest] = useState<PastBest | "unread">("unread");
  const counts = useRef({ keystrokes: 0, presses: 0 });
  const [verdict, setVerdict] = useState<Verdict>("unknown");
  const [result, setResult] = useState<T.StoredResult | null>(null);
  const resultRef = useRef<T.StoredResult | null>(null);
  const [post, setPost] = useState<PostState>({ kind: "idle" });
  const [advertised, setAdvertised] = useState(false);
  const [shareLabel, setShareLabel] = useState<string | null>(null);
  const [sharing, setSharing] = useState(false);
  const field = useRef<HTMLTextAreaElement | null>(null);
  const shareButton = useRef<HTMLButtonElement | null>(null);

  const focusField = useCallback(() => field.current?.focus({ preventScroll: true }), []);
  useEffect(() => focusField(), [focusField]);

  const askCapabilities = useCallback(() => {
    if (!posting) return setAdvertised(false);
    answerCache
      .get(capabilitiesKey, capabilitiesTtlMs, () => posting.capabilities())
      .then(
        (answer) => setAdvertised(postingAdvertised(readCapabilities(answer))),
        () => setAdvertised(false),
      );
  }, [posting]);
  useEffect(() => askCapabilities(), [askCapabilities]);

  // Settings that arrive with another length change a test nobody has started.
  const storedDuration = settings.status === "ready" ? readDurationS(settings.value.duration_s) : null;
  useEffect(() => {
    const t = testRef.current;
    if (storedDuration !== null && t.phase === "ready" && t.durationMs !== storedDuration * 1000) setTest({ ...t, durationMs: storedDuration * 1000 });
  }, [storedDuration, setTest]);

  const restart = useCallback(
    (seconds: number) => {
      const passage = pickPassage(recent.current, random);
      recent.current = rememberPassage(recent.current, passage.id);
      setTest(T.createTest(readDurationS(seconds) * 1000, passage));
      setBest("unread");
      setVerdict("unknown");
      counts.current = { keystrokes: 0, presses: 0 };
      resultRef.current = null;
      setResult(null);
      setPost({ kind: "idle" });
      setSnap((s) => s + 1);
      setNow(nowFn());
      focusField();
    },
    [random, setTest, nowFn, focusField],
  );
  const restartStored = () => restart(settings.status === "ready" ? readDurationS(settings.value.duration_s) : Math.round(testRef.current.durationMs / 1000));

  const finish = useCallback(
    (state: T.TestState, at: number) => {
      const summary = T.summarize(state, at);
      const rounded = T.roundSummary(summary);
      // Without a peak the stored peak is 0, as the posted body reads it.
      const stored: T.StoredResult = { ...T.storedResult(rounded, at), peak_wpm: rounded.peak ?? 0 };
      const { keystrokes, presses } = counts.current;
      setVerdict(typedOn(keystrokes, presses));
      setPost({ kind: "idle" });
      setBest(store.status === "failed" ? "unreadable" : "unread");
      resultRef.current = stored;
      setResult(stored);
      recordResult(store, stored, (previous) => {
        if (resultRef.current === stored) setBest(previous);
      });
      if (settings.value.chime) (props.chime ?? (() => void playChime()))();
      askCapabilities();
    },
    [store, settings.value.chime, props.chime, askCapabilities],
  );

  // The 100 ms clock while running.
  useEffect(() => {
    if (test.phase !== "running") return;
    const timer = setInterval(() => {
      const t = nowFn();
      setNow(t);
      const next = T.tick(testRef.current, t);
      if (next !== testRef.current) {
        setTest(next);
        if (next.phase === "finished") finish(next, t);
      }
    }, CLOCK_MS);
    return () => clearInterval(timer);
  }, [test.phase, nowFn, setTest, finish]);

  // Presses of the attached keyboard while running tell whether the test was typed on it.
  const feed = props.pressFeed ?? daemonPressStreams;
  const feedDevice = device && hasCapability(device, "matrix-subscribe") ? device.device_id : null;
  useEffect(() => {
    if (!feedDevice) return;
    return feed.subscribeKeyPresses(feedDevice, (event) => {
      if (countsKeyPress(event) && testRef.current.phase === "running") counts.current.presses += 1;
    });
  }, [feed, feedDevice]);

  // ---- Input ----
  const typeText = (text: string) => {
    let state = testRef.current;
    const t = nowFn();
    for (const ch of Array.from(text)) {
      if (ch === " " || ch === "\n" || ch === "\t") {
        const before = state.committed.length;
        state = T.commitWord(state, t);
        counts.current.keystrokes += 1;
        if (state.committed.length > before) {
          setPulse((p) => p + 1);
          if (T.needsMorePassage(state)) {
            const more = pickPassage(recent.current, random);
            recent.current = rememberPassage(recent.current, more.id);
            state = T.appendPassage(state, more);
          }
        }
      } else if (ch >= " " && ch !== "\u007f") {
        state = T.typeChar(state, ch, t);
        counts.current.keystrokes += 1;
      }
    }
    setNow(t);
    setTest(state);
  };
  const backspace = () => {
    counts.current.keystrokes += 1;
    setTest(T.backspace(testRef.current));
    setNow(nowFn());
  };

  const onKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    const phase = testRef.current.phase;
    if (e.key === "Escape") {
      e.preventDefault();
      if (phase !== "ready") restartStored();
      return;
    }
    if (phase === "finished") {
      e.preventDefault();
      if (e.key === "Enter") restartStored();
      return;
    }
    if (e.key === "Backspace") {
      e.preventDefault();
      if (phase === "running") backspace();
      return;
    }
    if (e.key === "Enter") return e.preventDefault();
    if (e.ctrlKey || e.metaKey) return;
    if (Array.from(e.key).length === 1 && !e.altKey) {
      e.preventDefault();
      typeText(e.key);
    }
  };

  const onBeforeInput = (e: InputEvent) => {
    e.preventDefault();
    const type = e.inputType;
    if (type === "insertFromPaste" || type === "insertFromDrop" || type === "insertFromPasteAsQuotation") return;
    if (type === "deleteContentBackward") {
      if (testRef.current.phase === "running") backspace();
      return;
    }
    if (testRef.current.phase === "finished") return;
    if (type.startsWith("insert") && typeof e.data === "string") typeText(e.data);
  };
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    const listener = (e: Event) => onBeforeInput(e as InputEvent);
    const refuse = (e: Event) => e.preventDefault();
    el.addEventListener("beforeinput", listener);
    el.addEventListener("paste", refuse);
    el.addEventListener("drop", refuse);
    return () => {
      el.removeEventListener("beforeinput", listener);
      el.removeEventListener("paste", refuse);
      el.removeEventListener("drop", refuse);
    };
  });

  const pauseNow = useCallback(() => {
    const t = nowFn();
    const next = T.pause(testRef.current, t);
    if (next !== testRef.current) {
      setNow(t);
      setTest(next);
    }
  }, [nowFn, setTest]);
  const resumeNow = useCallback(() => {
    const t = nowFn();
    const next = T.resume(testRef.current, t);
    if (next !== testRef.current) {
      setNow(t);
      setTest(next);
    }
  }, [nowFn, setTest]);
  useEffect(() => {
    const hidden = () => document.visibilityState === "hidden" && pauseNow();
    document.addEventListener("visibilitychange", hidden);
    return () => document.removeEventListener("visibilitychange", hidden);
  }, [pauseNow]);

  const onPageClick = (e: React.MouseEvent) => {
    const target = e.target as HTMLElement;
    if (target.closest("button, input, a, [role=radio]")) return;
    focusField();
    resumeNow();
  };

  const changeLength = (seconds: number) => {
    const t = testRef.current;
    if (t.phase !== "ready") return;
    void settings.update({ duration_s: readDurationS(seconds) }).catch(() => undefined);
    setTest({ ...t, durationMs: readDurationS(seconds) * 1000 });
    focusField();
  };

  // ---- Derived figures ----
  const phase = test.phase;
  const durationS = Math.round(test.durationMs / 1000);
  const elapsed = T.elapsedMs(test, now);
  const summary = phase === "finished" ? T.summarize(test, test.finishedAt ?? now) : null;
  const rounded = summary ? T.roundSummary(summary) : null;
  const marks = T.paceMarks(test);
  const target = rounded ? rounded.average : phase === "running" ? T.rollingWpm(marks, elapsed) : 0;
  const reading = useNeedle(target, { pulseToken: pulse, snapToken: snap });
  const shownWpm = rounded ? rounded.average : phase === "running" ? Math.round(reading.signal) : 0;

  const subline = phase === "ready" ? readySubline(durationS, onKorrin) : phase === "finished" ? finishedSubline(durationS, new Date(test.finishedAt ?? now)) : runningSubline();
  const hint = phase === "ready" ? readyHint(durationS, onKorrin) : phase === "paused" ? pausedHint() : phase === "running" ? runningHint(T.misses(test)) : null;

  // ---- Sharing and posting ----
  const doShare = async () => {
    if (!rounded || !result || sharing) return;
    setSharing(true);
    setShareLabel("Sharing…");
    const text = shareSentence({ average: rounded.average, peak: rounded.peak, accuracyPct: rounded.accuracyPct, durationS, onKorrin: verdict === "korrin", webAddress: MAKER_WEB_ADDRESS });
    const figures: CardFigures = {
      average: rounded.average,
      peak: rounded.peak,
      accuracyPct: rounded.accuracyPct,
      words: rounded.words,
      durationS,
      onKorrin: verdict === "korrin",
      finishedAtMs: result.finished_at_ms,
      webAddress: MAKER_WEB_ADDRESS,
    };
    const box = shareButton.current?.getBoundingClientRect();
    const position = box ? { x: box.left + box.width / 2, y: box.top, edge: "top" as const } : undefined;
    let outcome: ShareResult;
    try {
      outcome = await shareCard(
        {
          inShell: true,
          host: share.os === "other" ? "linux" : share.os,
          renderPng: () => share.renderCard(figures),
          invoke: async (command, args) => {
            if (command === "write_share_image") return share.writeImage(String(args.stem), String(args.pngBase64), args.destination === "downloads" ? "downloads" : "cache");
            return share.shareFile(String(args.path), { mimeType: "image/png", title: "Typing test result", position });
          },
          reveal: (path) => share.revealInDir(path),
          nativeShare: async (path, mimeType) => {
            try {
              await share.shareFile(path, { mimeType, title: "Typing test result", position });
            } catch (error) {
              const message = error instanceof Error ? error.message : String(error);
              if (/cancel/i.test(message)) throw Object.assign(new Error(message), { name: "AbortError" });
              throw error;
            }
          },
          copyText: (t) => share.copyText(t),
        },
        text,
      );
    } catch {
      outcome = "failed";
    }
    setSharing(false);
    const label = shareLabels[outcome];
    setShareLabel(label);
    if (label) setTimeout(() => setShareLabel((l) => (l === label ? null : l)), SHARE_LABEL_MS);
  };

  const doPost = async () => {
    const mine = resultRef.current;
    if (!mine || !posting || post.kind === "posting") return;
    setPost({ kind: "posting" });
    try {
      const answer = readPostAnswer(await posting.post(postedBody(mine, typeof device?.family === "string" ? device.family : null)));
      if (resultRef.current !== mine) return;
      setPost({ kind: "posted", link: answer.profileUrl });
      const link = answer.profileUrl;
      toasts.show({
        title: link ? postingTexts.posted : postingTexts.postedPrivate,
        status: "info",
        closable: true,
        duration: POSTED_TOAST_MS,
        action: link ? { label: "View profile", onClick: () => frame.openUrl?.(link) } : undefined,
      });
    } catch (error) {
      if (resultRef.current !== mine) return;
      setPost({ kind: "failed", message: postErrorText(error) });
    }
  };

  return (
    <section className="device-page typing-test-page" data-testid="typing-test" data-screen={phase} style={{ maxWidth: 760 }} onClick={onPageClick}>
      <header>
        <h1>Typing test</h1>
        <p className="page-subtitle" data-testid="typing-test-subline">
          {subline}
        </p>
      </header>
      <textarea
        ref={field}
        aria-label="Typing test input"
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        value=""
        onChange={() => undefined}
        onKeyDown={onKeyDown}
        onBlur={pauseNow}
        onFocus={resumeNow}
        data-testid="typing-test-field"
        style={{ position: "absolute", opacity: 0, width: 1, height: 1, pointerEvents: "none" }}
      />
      <LengthSelector current={durationS} locked={phase !== "ready"} onPick={changeLength} refocus={() => setTimeout(focusField, 0)} />
      {settings.status === "failed" && (
        <div className="banner" role="alert" data-testid="typing-test-history-error">
          <span>{historyFailureText}</span>
          <button type="button" onClick={() => void settings.retry()}>
            Retry
          </button>
        </div>
      )}
      <div style={{ textAlign: "center" }}>
        <DashGauge variant="chin" angle={reading.angle} label={`${shownWpm} words per minute`} />
        <p data-testid="typing-test-wpm" style={{ fontSize: 40, fontWeight: 700, margin: 0, color: phase === "ready" ? "var(--color-subtle)" : undefined }}>
          {shownWpm} wpm
        </p>
      </div>
      {(phase === "running" || phase === "paused") && (
        <div data-testid="typing-test-time-track" style={{ width: 760, maxWidth: "100%", height: 2, background: "var(--color-border, #ddd)" }}>
          <div style={{ width: `${Math.min(100, (elapsed / test.durationMs) * 100)}%`, height: 2, background: "var(--color-primary, #da231b)" }} />
        </div>
      )}
      <PassageBox test={test} onClick={() => (focusField(), resumeNow())} />
      {hint !== null && (
        <p className="feature-card-note" data-testid="typing-test-hint">
          {hint}
        </p>
      )}
      {phase !== "finished" && (
        <div data-testid="typing-test-status" style={{ display: "flex", gap: 24 }}>
          <Stat label="LEFT" value={remainingText(T.remainingMs(test, now))} />
          <Stat label="WORDS" value={`${test.committed.length} / ${test.words.length}`} />
          <Stat label="ACCURACY" value={T.accuracy(test) === null ? "—" : String(Math.round(T.accuracy(test)! * 100))} />
        </div>
      )}
      {phase === "finished" && summary && rounded && (
        <>
          <Scorecard summary={summary} rounded={rounded} best={best} firstPassageWords={test.passageBounds[0] ?? 0} />
          <PaceChart marks={marks} durationMs={test.durationMs} average={rounded.average} peak={summary.peak} />
          <p data-testid="typing-test-shape">{summary.paceShape}</p>
          <div data-testid="typing-test-actions" style={{ display: "flex", gap: 12, alignItems: "center" }}>
            <button type="button" onClick={restartStored}>
              Try again
            </button>
            <ReasonButton ref={shareButton} data-testid="typing-test-share" style={{ minWidth: 104 }} reason={sharing ? WAIT_REASON : null} onClick={() => void doShare()}>
              {shareLabel ?? "Share"}
            </ReasonButton>
            <PostButton advertised={advertised} signedIn={signedIn} post={post} onPost={() => void doPost()} openUrl={frame.openUrl} />
          </div>
          {post.kind === "failed" && (
            <div className="banner" role="alert" data-testid="typing-test-post-error">
              <span>{post.message}</span>
              <button type="button" onClick={() => void doPost()}>
                Retry
              </button>
            </div>
          )}
        </>
      )}
    </section>
  );
}

export default TypingTestPage;
