// Loads a device's drafts a page at a time, shows how far it got, and after a failure resumes at
// the page that failed instead of starting over.

import { describeError } from "../../lib/daemon/errors";
import { normaliseDraftEntry, type DraftEntry } from "./mutation";

export interface DraftsPage {
  drafts: unknown;
  next_offset?: unknown;
  total?: unknown;
}

export type ListDrafts = (deviceId: string, offset: number, background: boolean) => Promise<DraftsPage>;

export interface DraftListState {
  drafts: DraftEntry[] | null;
  generation: unknown;
  // The failure's raw text: the page says its message and keeps the rest behind "Details".
  error: string | null;
  partial: { drafts: DraftEntry[]; received: number; total: number | null } | null;
}

export const EMPTY_LIST_STATE: DraftListState = { drafts: null, generation: undefined, error: null, partial: null };

interface Progress {
  generation: unknown;
  drafts: DraftEntry[];
  slugs: Set<string>;
  nextOffset: number;
  total: number | null;
}

const count = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);

export class DraftListLoader {
  private state: DraftListState = EMPTY_LIST_STATE;
  private running = false;
  private runId = 0;
  private finishedKey: string | null = null;
  private resume: Progress | null = null;
  private closed = false;

  constructor(
    private readonly deviceId: string,
    private readonly list: ListDrafts,
    private readonly publish: (state: DraftListState) => void,
    private readonly background = false,
  ) {}

  get current(): DraftListState {
    return this.state;
  }

  close(): void {
    this.closed = true;
  }

  // Loads for this generation unless a load is running or one already finished for it and the
  // same retry count.
  load(generation: unknown, retry: number): void {
    const key = `${String(generation)}#${retry}`;
    if (this.closed || this.running || this.finishedKey === key) return;
    this.running = true;
    const id = ++this.runId;
    void this.run(id, generation, key);
  }

  private set(next: DraftListState): void {
    this.state = next;
    this.publish(next);
  }

  private async run(id: number, generation: unknown, key: string): Promise<void> {
    const progress: Progress =
      this.state.drafts === null && this.resume !== null && Object.is(this.resume.generation, generation) ? this.resume : { generation, drafts: [], slugs: new Set(), nextOffset: 0, total: null };
    try {
      for (;;) {
        const page = await this.list(this.deviceId, progress.nextOffset, this.background);
        if (this.closed || id !== this.runId) return;
        const entries = Array.isArray(page.drafts) ? page.drafts : [];
        for (const raw of entries) {
          const entry = normaliseDraftEntry(raw);
          if (entry === null || progress.slugs.has(entry.slug)) continue;
          progress.slugs.add(entry.slug);
          progress.drafts.push(entry);
        }
        progress.total = count(page.total);
        const next = count(page.next_offset);
        // A device that answers with no new entries and the same offset would loop for ever.
        if (next === null || next <= progress.nextOffset) break;
        progress.nextOffset = next;
        this.resume = progress;
        if (this.state.drafts === null) this.set({ ...this.state, partial: { drafts: [...progress.drafts], received: progress.drafts.length, total: progress.total } });
      }
      this.resume = null;
      this.set({ drafts: progress.drafts, generation, error: null, partial: null });
    } catch (error) {
      if (this.closed || id !== this.runId) return;
      const message = describeError(error);
      console.warn("[drafts] device.drafts.list failed:", message);
      if (this.state.drafts !== null) this.set({ ...this.state, error: message, partial: null });
      else this.set({ drafts: null, generation: undefined, error: message, partial: { drafts: [...progress.drafts], received: progress.drafts.length, total: progress.total } });
    } finally {
      if (id === this.runId) {
        this.running = false;
        this.finishedKey = key;
      }
    }
  }
}

// The line under a list still arriving, or after it stopped arriving.
export function partialLine(partial: { received: number; total: number | null }, failed: boolean): string {
  const { received, total } = partial;
  if (!failed) return `Loading drafts… ${received}${total !== null && total > received ? ` of ${total}` : ""}`;
  if (total !== null && total > received) return `Only ${received} of ${total} drafts arrived.`;
  return received === 1 ? "Only 1 draft arrived." : `Only ${received} drafts arrived.`;
}
