// The draft bodies the drafts page has read for previews, search and copying. The device serves
// one read at a time, so reads queue: copies first, then the drafts in view that lack a body.
// A failing draft is tried three times before it shows as unreadable.

import { hasErrorCode } from "../../lib/daemon/errors";
import type { Draft } from "./draft_refresher";
import type { DatedDraft } from "./mutation";
import type { ThrottleTimers } from "./writing_mirror";

export const BODY_TRIES = 3;
export const CHANGED_RETRY_MS = 1000;

interface Cached {
  body: string;
  lower: string;
  stamp: string;
  stampTime: number | null;
  generation: unknown;
  listNewest: number | null;
}

interface Failure {
  version: string;
  tries: number;
  retryAt: number;
  givenUp: boolean;
}

export interface CacheContext {
  enabled: boolean;
  wanted: readonly DatedDraft[];
  listGeneration: unknown;
  liveGeneration: unknown;
  listNewest: number | null;
}

interface Pending {
  draft: DatedDraft;
  resolve: (body: string) => void;
  reject: (error: unknown) => void;
}

export type GetDraft = (slug: string, background: boolean) => Promise<Draft>;

export class BodyCache {
  private bodies = new Map<string, Cached>();
  private failures = new Map<string, Failure>();
  private queue: Pending[] = [];
  private ctx: CacheContext = { enabled: false, wanted: [], listGeneration: undefined, liveGeneration: undefined, listNewest: null };
  private busy = false;
  private wake: unknown = null;
  private epoch = 0;

  constructor(
    private readonly get: GetDraft,
    private readonly timers: ThrottleTimers,
    private readonly changed: () => void,
  ) {}

  private versionOf(draft: DatedDraft): string {
    return draft.edited === null ? `generation ${String(this.ctx.listGeneration)}` : draft.body_updated_at;
  }

  valid(draft: DatedDraft): boolean {
    const c = this.bodies.get(draft.slug);
    if (!c || c.stamp !== draft.body_updated_at) return false;
    if (Object.is(c.generation, this.ctx.listGeneration)) return true;
    return c.stampTime !== null && c.listNewest !== null && c.stampTime < c.listNewest;
  }

  // The body when it is current, null when the draft could not be read, undefined when not yet read.
  bodyOf(draft: DatedDraft): string | null | undefined {
    if (this.valid(draft)) return this.bodies.get(draft.slug)!.body;
    const f = this.failures.get(draft.slug);
    return f && f.givenUp && f.version === this.versionOf(draft) ? null : undefined;
  }

  lowerBodyOf(draft: DatedDraft): string | undefined {
    return this.valid(draft) ? this.bodies.get(draft.slug)!.lower : undefined;
  }

  update(ctx: CacheContext): void {
    this.ctx = ctx;
    this.pump();
  }

  // A copy's read: served ahead of the background reads.
  request(draft: DatedDraft): Promise<string> {
    return new Promise((resolve, reject) => {
      this.queue.push({ draft, resolve, reject });
      this.pump();
    });
  }

  tryAgain(): void {
    for (const f of this.failures.values()) f.givenUp = false;
    this.failures.clear();
    this.changed();
    this.pump();
  }

  // A different device: nothing read so far applies to it.
  reset(reason = "The device changed before its draft was read."): void {
    this.fail(reason);
    this.epoch++;
    this.busy = false;
    this.bodies.clear();
    this.failures.clear();
  }

  close(): void {
    this.fail("The drafts page closed before its draft was read.");
    this.epoch++;
    if (this.wake !== null) this.timers.clearTimeout(this.wake);
  }

  private fail(reason: string): void {
    const pending = this.queue;
    this.queue = [];
    for (const p of pending) p.reject(new Error(reason));
  }

  private store(draft: DatedDraft, body: string): void {
    this.bodies.set(draft.slug, { body, lower: body.toLowerCase(), stamp: draft.body_updated_at, stampTime: draft.edited, generation: this.ctx.listGeneration, listNewest: this.ctx.listNewest });
    this.failures.delete(draft.slug);
  }

  private pump(): void {
    if (this.busy) return;
    const epoch = this.epoch;
    const next = this.queue.shift();
    if (next) {
      if (this.valid(next.draft) && Object.is(this.ctx.liveGeneration, this.ctx.listGeneration)) {
        next.resolve(this.bodies.get(next.draft.slug)!.body);
        this.pump();
        return;
      }
      this.busy = true;
      this.get(next.draft.slug, false).then(
        (d) => {
          if (epoch !== this.epoch) return;
          this.store(next.draft, d.body);
          next.resolve(d.body);
          this.done();
        },
        (error) => {
          if (epoch !== this.epoch) return;
          next.reject(error);
          this.done();
        },
      );
      return;
    }
    if (!this.ctx.enabled) return;
    const now = this.timers.now();
    let soonest: number | null = null;
    const target = this.ctx.wanted.find((d) => {
      if (this.valid(d)) return false;
      const f = this.failures.get(d.slug);
      if (!f || f.version !== this.versionOf(d)) return true;
      if (f.givenUp) return false;
      if (f.retryAt > now) {
        soonest = soonest === null ? f.retryAt : Math.min(soonest, f.retryAt);
        return false;
      }
      return true;
    });
    if (!target) {
      if (soonest !== null) this.sleepUntil(soonest);
      return;
    }
    this.busy = true;
    this.get(target.slug, true).then(
      (d) => {
        if (epoch !== this.epoch) return;
        this.store(target, d.body);
        this.done();
      },
      (error) => {
        if (epoch !== this.epoch) return;
        const version = this.versionOf(target);
        const prev = this.failures.get(target.slug);
        const f: Failure = prev && prev.version === version ? prev : { version, tries: 0, retryAt: 0, givenUp: false };
        if (hasErrorCode(error, "DRAFT_CHANGED")) f.retryAt = this.timers.now() + CHANGED_RETRY_MS;
        else {
          f.tries++;
          f.retryAt = this.timers.now() + 1000 * 2 ** (f.tries - 1);
          f.givenUp = f.tries >= BODY_TRIES;
        }
        this.failures.set(target.slug, f);
        this.done();
      },
    );
  }

  private sleepUntil(at: number): void {
    if (this.wake !== null) this.timers.clearTimeout(this.wake);
    this.wake = this.timers.setTimeout(
      () => {
        this.wake = null;
        this.pump();
      },
      Math.max(0, at - this.timers.now()),
    );
  }

  private done(): void {
    this.busy = false;
    this.changed();
    this.pump();
  }
}

// Drafts matching a search: in the title or slug, or in a body already read.
export function matchesSearch(draft: DatedDraft, query: string, cache: BodyCache): boolean {
  if (draft.title.toLowerCase().includes(query) || draft.slug.toLowerCase().includes(query)) return true;
  return cache.lowerBodyOf(draft)?.includes(query) ?? false;
}
