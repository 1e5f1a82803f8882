// Every sentence the typing test shows, built from its figures.

export type TestSeconds = 30 | 60 | 180;

interface DurationText {
  label: string;
  words: string;
  ending: string;
}

const durations: Record<TestSeconds, DurationText> = {
  30: { label: "30 s", words: "Thirty seconds", ending: "the thirty seconds do" },
  60: { label: "1 min", words: "One minute", ending: "the minute does" },
  180: { label: "3 min", words: "Three minutes", ending: "the three minutes do" },
};

export const testDurations: readonly TestSeconds[] = [30, 60, 180];

// Any length the test does not offer reads as one minute, as the stored settings do.
export function readDurationS(value: unknown): TestSeconds {
  return value === 30 || value === 60 || value === 180 ? value : 60;
}

const duration = (seconds: number) => durations[readDurationS(seconds)];

export const durationLabel = (seconds: number) => duration(seconds).label;
export const durationWords = (seconds: number) => duration(seconds).words;

export function readySubline(seconds: number, onKorrin: boolean): string {
  return `${durationWords(seconds)} on ${onKorrin ? "your Korrin" : "any keyboard"}. The clock starts with your first key.`;
}

export const runningSubline = () => "In progress.";

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const two = (n: number) => String(n).padStart(2, "0");

// British order in the local time zone: "Sunday 20 December at 09:05".
export function finishDate(date: Date): string {
  return `${weekdays[date.getDay()]} ${date.getDate()} ${months[date.getMonth()]} at ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function finishedSubline(seconds: number, date: Date): string {
  return `Finished. ${durationWords(seconds)}, ${finishDate(date)}.`;
}

export function readyHint(seconds: number, onKorrin: boolean): string {
  const start = onKorrin ? "Start typing on your Korrin to begin." : "Start typing to begin.";
  return `${start} Backspace corrects a word. The test ends when ${duration(seconds).ending}.`;
}

export const pausedHint = () => "Paused. Click to continue.";

const counts = ["Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"];

export function runningHint(missed: number): string {
  if (!(missed > 0)) return "";
  if (missed === 1) return "One slip. Backspace to correct it. The needle shows the last ten seconds.";
  const count = missed <= 10 ? counts[Math.floor(missed) - 2] : String(Math.floor(missed));
  return `${count} slips. Backspace to correct them. The needle shows the last ten seconds.`;
}

export function remainingText(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.ceil(ms / 1000)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function wordsNote(committed: number, passageWords: number): string {
  if (!(passageWords > 0)) return "";
  if (committed === 0) return "nothing committed";
  const ratio = committed / passageWords;
  if (ratio < 0.5) return "under half a passage";
  if (ratio < 0.95) return "most of a passage";
  if (ratio < 1.25) return "about one passage";
  if (ratio < 1.75) return "passage and a half";
  if (ratio < 2.25) return "two passages";
  return `${Math.round(ratio * 2) / 2} passages`;
}

export type PastBest = number | null | "unreadable";

export interface BestNote {
  text: string;
  best: boolean;
}

export function bestNote(average: number, best: PastBest): BestNote {
  if (best === "unreadable") return { text: "past results couldn\u2019t be read", best: false };
  if (best === null) return { text: "first result at this length", best: false };
  if (average > best) return { text: "New best", best: true };
  if (average === best) return { text: "matches your best", best: false };
  return { text: `${best - average} under your best`, best: false };
}

export interface ShareFigures {
  average: number;
  peak: number | null;
  accuracyPct: number | null;
  durationS: number;
  onKorrin: boolean;
  // The maker's public web address, a setting.
  webAddress: string;
}

export function shareSentence(f: ShareFigures): string {
  const items = [f.peak !== null ? `${f.peak} wpm peak` : null, f.accuracyPct !== null ? `${f.accuracyPct}% accuracy` : null].filter((s): s is string => s !== null);
  const details = items.length > 0 ? `, ${items.join(", ")}` : "";
  const korrin = f.onKorrin ? " on my Korrin" : "";
  return `I just typed ${f.average} wpm${korrin} \u2014 ${durationWords(f.durationS).toLowerCase()} typing test${details}. Scrivanta Plexo \u00B7 ${f.webAddress}`;
}

export const postingTexts = Object.freeze({
  unavailable: "Available once your Parcelon account supports profile posting. Posted tests appear as a Typing speed card on your public profile.",
  signedOut: "Sign in to your Parcelon account to post this test to your profile.",
  posted: "Posted to your profile",
  postedPrivate: "Posted. Visible once your Parcelon profile is public.",
});

export const historyFailureText = "Couldn\u2019t read your typing test history. New results are saved once it can be read.";
