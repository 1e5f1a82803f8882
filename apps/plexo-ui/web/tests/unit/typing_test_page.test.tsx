// @vitest-environment jsdom
// The typing test page under a manual clock and a fixed random source: typing into the hidden
// field, refusing pastes, finishing, the scorecard and pace chart, the verdict, sharing and posting.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/lib/account/errors";
import { createSettingsStore, normalizers, type SettingsSource, type TypingTestSettings } from "../../src/lib/daemon/settings";
import { passages } from "../../src/lib/typing/passages";
import type { PressStreams } from "../../src/lib/typing/rate";
import { splitWords } from "../../src/lib/typing/test_engine";
import { TypingTestPage, type ProfilePosting, type ShareFacilities, type TypingTestPageProps } from "../../src/pages/typing/TypingTestPage";
import { answerCache } from "../../src/pages/typing/typing_test_rules";
import { byTestId, FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
let now = 0;
beforeEach(() => {
  now = 1_766_224_800_000;
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  vi.stubGlobal("requestAnimationFrame", () => 0);
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  // Each test asks the capabilities afresh.
  (answerCache as unknown as { entries: Map<string, unknown> }).entries.clear();
  m = mountRoot();
});
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function store(initial: Partial<TypingTestSettings> = {}, read?: () => Promise<unknown>) {
  const patches: Partial<TypingTestSettings>[] = [];
  const source: SettingsSource<TypingTestSettings> = {
    read: (read ?? (async () => ({ duration_s: 30, history: [], chime: true, ...initial }))) as () => Promise<TypingTestSettings>,
    patch: async (p) => void patches.push(p),
  };
  return { store: createSettingsStore<TypingTestSettings>(source, { fallback: normalizers.typing_test(undefined), normalize: normalizers.typing_test }), patches };
}

function pressFeed() {
  let listener: ((e: unknown) => void) | null = null;
  const feed: PressStreams = {
    subscribeKeyPresses: (_id, l) => ((listener = l), () => (listener = null)),
    subscribeKeycodes: () => () => undefined,
  };
  return { feed, press: () => listener?.({ pressed: true }) };
}

const first = passages[0];
const words = splitWords(first.text);
const field = () => m.host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Typing test input"]')!;
const screen = () => byTestId(m.host, "typing-test").getAttribute("data-screen");
const text = (id: string) => byTestId(m.host, id).textContent;

function key(k: string, init: KeyboardEventInit = {}) {
  act(() => void field().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init })));
}
function typeWord(w: string, stepMs = 60) {
  for (const ch of Array.from(w)) {
    now += stepMs;
    key(ch);
  }
  now += stepMs;
  key(" ");
}
// The clock jumps; the page's next 100 ms reading sees the new time.
function advance(ms: number) {
  now += ms;
  act(() => void vi.advanceTimersByTime(100));
}

async function show(props: Partial<TypingTestPageProps> = {}, frame = new FakeFrame()) {
  const s = props.settings ? null : store();
  m.render(appStack(<TypingTestPage device={null} settings={s?.store} posting={null} now={() => now} random={() => 0} chime={() => undefined} {...props} />, { frame, toasts: true }));
  await settle();
  return s;
}

describe("typing and the clock", () => {
  it("starts with the first key, refuses pastes and control characters, and finishes at the length", async () => {
    const s = await show();
    expect(screen()).toBe("ready");
    expect(text("typing-test-subline")).toBe("Thirty seconds on any keyboard. The clock starts with your first key.");
    expect(text("typing-test-hint")).toBe("Start typing to begin. Backspace corrects a word. The test ends when the thirty seconds do.");
    expect(byTestId(m.host, "typing-test-duration-30").getAttribute("aria-checked")).toBe("true");
    // Escape before the start changes nothing.
    key("Escape");
    expect(screen()).toBe("ready");

    const paste = new InputEvent("beforeinput", { inputType: "insertFromPaste", data: words.join(" "), bubbles: true, cancelable: true });
    act(() => void field().dispatchEvent(paste));
    expect(paste.defaultPrevented).toBe(true);
    expect(screen()).toBe("ready");
    key("a", { ctrlKey: true });
    expect(screen()).toBe("ready");

    typeWord(words[0]);
    expect(screen()).toBe("running");
    // Composed text goes through the same typing; a control character inside it is skipped.
    act(() => void field().dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data: `${words[1]}\u0007 `, bubbles: true, cancelable: true })));
    expect(text("typing-test-status")).toContain(`WORDS2 / ${words.length}`);
    expect(text("typing-test-status")).toContain("ACCURACY100");
    expect(byTestId(m.host, "typing-test-time-track")).toBeTruthy();
    expect(m.host.querySelector('[data-testid="typing-test-caret"]')).not.toBeNull();
    // Lengths other than the current one are locked once running.
    expect(byTestId(m.host, "typing-test-duration-60").getAttribute("aria-disabled")).toBe("true");
    // Why is the group's note, the description of each length; no tooltip repeats it.
    expect(document.getElementById(byTestId(m.host, "typing-test-duration-60").getAttribute("aria-describedby") ?? "")?.textContent).toBe("Change the length before you start");
    expect(byTestId(m.host, "typing-test-duration-60").getAttribute("title")).toBe(null);
    const chosen = m.host.querySelector('[data-testid^="typing-test-duration-"][aria-checked="true"]')!;
    expect(document.getElementById(chosen.getAttribute("aria-describedby") ?? "")?.textContent).toBe("Change the length before you start");

    // A wrong word and its slip.
    typeWord("xxx");
    expect(text("typing-test-hint")).toBe("One slip. Backspace to correct it. The needle shows the last ten seconds.");
    for (let i = 3; i < 12; i++) typeWord(words[i]);
    advance(30_000);
    expect(screen()).toBe("finished");
    expect(text("typing-test-subline")).toMatch(/^Finished\. Thirty seconds, \w+day \d+ \w+ at \d\d:\d\d\.$/);
    expect(m.host.querySelector('[data-testid="typing-test-status"]')).toBeNull();
    const card = byTestId(m.host, "typing-test-scorecard");
    expect(card.querySelector('[data-cell="WORDS"]')?.textContent).toContain("12");
    expect(card.querySelector('[data-cell="ACCURACY"]')?.textContent).toContain("1 miss · 0 corrections");
    // The history is read, the best is none, and the result joins it as whole numbers.
    await settle();
    expect(card.querySelector('[data-cell="AVERAGE"]')?.textContent).toContain("first result at this length");
    const history = s!.patches.at(-1)!.history!;
    expect(history).toHaveLength(1);
    for (const v of Object.values(history[0])) expect(Number.isInteger(v)).toBe(true);
    expect(history[0]).toMatchObject({ duration_s: 30, words: 12, misses: 1, corrections: 0, finished_at_ms: now });

    const pace = byTestId(m.host, "typing-test-pace");
    expect(pace.querySelector("svg")?.getAttribute("aria-label")).toMatch(/^Pace over the test: peak \d+ wpm( at \d:\d\d)?, average \d+ wpm$/);
    expect(text("typing-test-wpm")).toBe(`${history[0].average_wpm} wpm`);
    // Keys are ignored once finished, but Enter starts again.
    key("a");
    expect(screen()).toBe("finished");
    key("Enter");
    expect(screen()).toBe("ready");
    expect(m.host.querySelector('[data-testid="typing-test-scorecard"]')).toBeNull();
  });

  it("restarts at once on Escape while running, and a backspace over a space counts one correction", async () => {
    await show();
    typeWord(words[0]);
    key("Backspace");
    typeWord("");
    advance(30_000);
    expect(byTestId(m.host, "typing-test-scorecard").querySelector('[data-cell="ACCURACY"]')?.textContent).toContain("1 correction");
    key("Escape");
    expect(screen()).toBe("ready");
    typeWord(words[0]);
    key("Escape");
    expect(screen()).toBe("ready");
    expect(text("typing-test-status")).toContain("WORDS0 / ");
  });

  it("pauses when the field loses the focus and resumes on a click on the passage", async () => {
    await show();
    typeWord(words[0]);
    act(() => field().blur());
    expect(screen()).toBe("paused");
    expect(text("typing-test-hint")).toBe("Paused. Click to continue.");
    advance(40_000);
    expect(screen()).toBe("paused");
    act(() => void byTestId(m.host, "typing-test-passage").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(screen()).toBe("running");
  });

  it("takes the stored length while ready and writes a new one", async () => {
    const s = store({ duration_s: 180 });
    await show({ settings: s.store });
    expect(byTestId(m.host, "typing-test-duration-180").getAttribute("aria-checked")).toBe("true");
    act(() => void byTestId(m.host, "typing-test-duration-60").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(s.patches).toEqual([{ duration_s: 60 }]);
    expect(text("typing-test-subline")).toBe("One minute on any keyboard. The clock starts with your first key.");
  });

  it("shows the history banner when the settings cannot be read, and still runs", async () => {
    const s = store({}, async () => Promise.reject(new Error("no preferences")));
    await show({ settings: s.store });
    expect(text("typing-test-history-error")).toContain("Couldn’t read your typing test history. New results are saved once it can be read.");
    typeWord(words[0]);
    advance(60_000);
    expect(byTestId(m.host, "typing-test-scorecard").querySelector('[data-cell="AVERAGE"]')?.textContent).toContain("past results couldn’t be read");
  });
});

describe("typed on the Korrin", () => {
  const korrin = { device_id: "k1", family: "korrin", capability_names: ["matrix-subscribe"] };

  it.each([
    ["every key from the keyboard", 1, " · Typed on my Korrin"],
    ["a computer keyboard beside an attached Korrin", 0, ""],
  ])("%s", async (_, pressesPerKey, subtitle) => {
    const { feed, press } = pressFeed();
    const figures: unknown[] = [];
    const share: ShareFacilities = {
      os: "other",
      renderCard: async (f) => (figures.push(f), new Uint8Array([137, 80, 78, 71])),
      writeImage: async () => "/home/u/Downloads/typing-test.png",
      shareFile: async () => "shared",
      revealInDir: async () => undefined,
      copyText: async () => undefined,
    };
    await show({ device: korrin, pressFeed: feed, share });
    expect(text("typing-test-subline")).toBe("Thirty seconds on your Korrin. The clock starts with your first key.");
    for (const w of words.slice(0, 4)) {
      for (const ch of Array.from(w)) {
        now += 60;
        key(ch);
        for (let i = 0; i < pressesPerKey; i++) press();
      }
      key(" ");
      for (let i = 0; i < pressesPerKey; i++) press();
    }
    advance(30_000);
    act(() => void byTestId(m.host, "typing-test-share").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect((figures[0] as { onKorrin: boolean }).onKorrin).toBe(subtitle !== "");
  });
});

describe("sharing", () => {
  async function finished(share: ShareFacilities) {
    await show({ share });
    for (const w of words.slice(0, 6)) typeWord(w);
    advance(30_000);
    act(() => void byTestId(m.host, "typing-test-share").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
  }
  const base = (log: string[]): ShareFacilities => ({
    os: "other",
    renderCard: async () => new Uint8Array([137, 80, 78, 71]),
    writeImage: async (stem, png, destination) => (log.push(`write ${stem} ${destination} ${png}`), `/tmp/${destination}/${stem}.png`),
    shareFile: async (path) => (log.push(`share ${path}`), "shared"),
    revealInDir: async (path) => void log.push(`reveal ${path}`),
    copyText: async (t) => void log.push(`copy ${t}`),
  });

  it("on Linux saves the card to the downloads, reveals it and says so for a while", async () => {
    const log: string[] = [];
    await finished(base(log));
    expect(log).toEqual(["write typing-test downloads iVBORw==", "reveal /tmp/downloads/typing-test.png"]);
    expect(text("typing-test-share")).toBe("Saved to Downloads");
    act(() => void vi.advanceTimersByTime(2500));
    expect(text("typing-test-share")).toBe("Share");
  });

  it.each<[string, Partial<ShareFacilities>, string, RegExp]>([
    [
      "a card that cannot be drawn is copied as text",
      { renderCard: async () => Promise.reject(new Error("canvas unavailable")) },
      "Copied",
      /^copy I just typed \d+ wpm — thirty seconds typing test.*Scrivanta Plexo · scrivanta\.example$/,
    ],
    [
      "a failed write and a failed copy",
      { writeImage: async () => Promise.reject(new Error("sharing needs the desktop app")), copyText: async () => Promise.reject(new Error("no clipboard")) },
      "Couldn’t share",
      /^$/,
    ],
    ["the share sheet on macOS", { os: "macos" }, "Shared", /^share \/tmp\/cache\/typing-test\.png$/],
    ["a cancelled share sheet shows nothing", { os: "macos", shareFile: async () => Promise.reject(new Error("User Cancelled")) }, "Share", /^write typing-test cache/],
  ])("%s", async (_, change, label, last) => {
    const log: string[] = [];
    await finished({ ...base(log), ...change });
    expect(text("typing-test-share")).toBe(label);
    expect(log.at(-1) ?? "").toMatch(last);
  });
});

describe("posting to the profile", () => {
  function posting(answer: () => Promise<unknown>, methods = ["typing_tests.post", "typing_tests.get"]) {
    const bodies: unknown[] = [];
    const p: ProfilePosting = {
      capabilities: async () => ({ methods }),
      post: async (body) => (bodies.push(body), answer()),
    };
    return { p, bodies };
  }
  async function finished(props: Partial<TypingTestPageProps>) {
    await show({ signedIn: true, device: { device_id: "k1", family: "korrin", capability_names: [] }, ...props });
    for (const w of words.slice(0, 6)) typeWord(w);
    advance(30_000);
    await settle();
  }
  const save = () => byTestId(m.host, "typing-test-save") as HTMLButtonElement;

  it("posts the result and shows the posted state, the link and the toast", async () => {
    const { p, bodies } = posting(async () => ({ show_on_profile: true, profile_url: "https://parcelon.example/@pen", summary: { count: 4 } }));
    const frame = new FakeFrame();
    const opened: string[] = [];
    frame.services.openUrl = (u) => opened.push(u);
    await finished({ posting: p });
    expect(save().disabled).toBe(false);
    act(() => void save().dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(bodies).toHaveLength(1);
    expect(bodies[0]).toMatchObject({ duration_s: 30, words: 6, device_family: "korrin", finished_at: new Date(now).toISOString() });
    expect(save().textContent).toBe("Posted");
    expect([save().getAttribute("aria-disabled"), document.getElementById(save().getAttribute("aria-describedby") ?? "")?.textContent]).toEqual(["true", "This result is on your profile already."]);
    act(() => void save().dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(bodies).toHaveLength(1);
    expect(byTestId(m.host, "typing-test-view-profile").getAttribute("href")).toBe("https://parcelon.example/@pen");
    expect(document.body.textContent).toContain("Posted to your profile");
  });

  it("keeps the button off with its reason while the post runs, and takes no second press", async () => {
    let answer = (_: unknown) => {};
    const { p, bodies } = posting(() => new Promise((resolve) => (answer = resolve)));
    await finished({ posting: p });
    act(() => void save().dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect([save().textContent, save().getAttribute("aria-disabled"), document.getElementById(save().getAttribute("aria-describedby") ?? "")?.textContent]).toEqual([
      "Posting…",
      "true",
      "Wait for the request to finish.",
    ]);
    act(() => void save().dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(bodies).toHaveLength(1);
    answer({ show_on_profile: true, profile_url: null, summary: { count: 1 } });
    await settle();
    expect(save().textContent).toBe("Posted");
  });

  it.each([
    [new ApiError(403, { error: "plus_required" }), "Posting to your profile needs Scrivanta Plus."],
    [new ApiError(401, {}), "Your Parcelon session has expired. Sign in again, then post."],
    [new TypeError("Failed to fetch"), "Couldn’t reach Parcelon. Check your connection and try again."],
  ])("a failed post shows %s with a retry", async (error, message) => {
    let fail = true;
    const { p, bodies } = posting(async () => (fail ? Promise.reject(error) : { show_on_profile: false }));
    await finished({ posting: p });
    act(() => void save().dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(text("typing-test-post-error")).toContain(message);
    fail = false;
    const retry = Array.from(byTestId(m.host, "typing-test-post-error").querySelectorAll("button")).find((b) => b.textContent === "Retry")!;
    act(() => void retry.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(bodies).toHaveLength(2);
    expect(save().textContent).toBe("Posted");
    expect(document.body.textContent).toContain("Posted. Visible once your Parcelon profile is public.");
  });

  it.each([
    ["not advertised", ["typing_tests.post"], true, "Available once your Parcelon account supports profile posting. Posted tests appear as a Typing speed card on your public profile."],
    ["signed out", ["typing_tests.post", "typing_tests.get"], false, "Sign in to your Parcelon account to post this test to your profile."],
  ])("%s keeps the button disabled with its reason", async (_, methods, signedIn, tip) => {
    const { p } = posting(async () => ({}), methods);
    await finished({ posting: p, signedIn });
    expect(save().getAttribute("aria-disabled")).toBe("true");
    expect(save().closest("[title]")).toBe(null);
    expect(document.getElementById(save().getAttribute("aria-describedby") ?? "")?.textContent).toBe(tip);
  });
});
