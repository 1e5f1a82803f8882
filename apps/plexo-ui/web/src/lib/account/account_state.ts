// Document-wide account answers the frame and pages share: the cloud feature flags per family
// and the account's device families with their presence.
import { ApiError } from "./errors";
import { answerReusable, parseFeatures, type FlagsAnswer, type Surface, type AccountFamily } from "./features";
import { familyOnline } from "./features";
import type { SessionStore } from "./session";

export const FLAGS_MAX_AGE_MS = 300000;
export const FLAGS_REFRESH_MS = 60000;
export const PRESENCE_POLL_MS = 15000;

export class FeatureFlagsStore {
  private answer: FlagsAnswer | null = null;
  private ticket = 0;
  private inFlight: { epoch: number; promise: Promise<FlagsAnswer | null> } | null = null;
  private readonly refusals = new Map<string, number>();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly session: SessionStore,
    private readonly fetchCapabilities: () => Promise<unknown>,
  ) {}

  get current(): FlagsAnswer | null {
    return this.answer;
  }

  refusalTicket(surface: Surface, family: AccountFamily): number | null {
    return this.refusals.get(`${surface}:${family}`) ?? null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private newestRefusal(): number | null {
    let newest: number | null = null;
    for (const t of this.refusals.values()) newest = newest === null ? t : Math.max(newest, t);
    return newest;
  }

  ask(): Promise<FlagsAnswer | null> {
    if (this.session.needsPasswordSignIn()) return Promise.resolve(this.answer);
    const epoch = this.session.load()?.epoch ?? 0;
    if (this.inFlight && this.inFlight.epoch === epoch) return this.inFlight.promise;
    if (answerReusable(this.answer, epoch, this.newestRefusal(), Date.now())) return Promise.resolve(this.answer);
    const ticket = ++this.ticket;
    const promise = (async () => {
      let flags: FlagsAnswer["flags"];
      if (!this.session.isSignedIn()) flags = { device_settings_firmware: false, keymaps: false };
      else {
        try {
          const parsed = parseFeatures(await this.fetchCapabilities());
          flags = parsed === "invalid" ? null : parsed;
        } catch {
          flags = null;
        }
      }
      const next: FlagsAnswer = { epoch, ticket, at: Date.now(), flags };
      // An older answer never replaces a newer ticket.
      if (!this.answer || this.answer.ticket < ticket) {
        this.answer = next;
        for (const l of Array.from(this.listeners)) l();
      }
      return this.answer;
    })();
    this.inFlight = { epoch, promise };
    void promise.finally(() => {
      if (this.inFlight?.promise === promise) this.inFlight = null;
    });
    return promise;
  }

  // A keymap or firmware-fields request of the current sign-in answered 404 "not_found".
  refused(surface: Surface, family: AccountFamily, error: unknown, signIn: number): void {
    if (!(error instanceof ApiError) || error.status !== 404) return;
    const code = (error.body as { code?: unknown } | null)?.code;
    if (code !== "not_found" || this.session.load()?.signIn !== signIn) return;
    this.refusals.set(`${surface}:${family}`, ++this.ticket);
    for (const l of Array.from(this.listeners)) l();
    void this.ask();
  }
}

export type FamiliesState = "loading" | "ready" | "error" | "disabled";

export interface FamiliesSnapshot {
  state: FamiliesState;
  families: string[];
}

export class FamiliesStore {
  private snapshot: FamiliesSnapshot = { state: "disabled", families: [] };
  private loadedFor: number | null = null;
  private readonly listeners = new Set<(s: FamiliesSnapshot) => void>();

  constructor(
    private readonly session: SessionStore,
    private readonly fetchFamilies: () => Promise<unknown>,
  ) {}

  get current(): FamiliesSnapshot {
    return this.snapshot;
  }

  subscribe(listener: (s: FamiliesSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async load(force = false): Promise<FamiliesSnapshot> {
    const session = this.session.load();
    if (!session) return this.set({ state: "disabled", families: [] });
    if (this.session.needsPasswordSignIn()) {
      this.loadedFor = null;
      return this.set({ state: "ready", families: [] });
    }
    if (!force && this.loadedFor === session.signIn && this.snapshot.state === "ready") return this.snapshot;
    this.set({ state: "loading", families: this.snapshot.families });
    try {
      const answer = (await this.fetchFamilies()) as { families?: unknown } | null;
      const families = Array.isArray(answer?.families) ? answer.families.filter((f): f is string => typeof f === "string") : [];
      this.loadedFor = session.signIn;
      return this.set({ state: "ready", families });
    } catch {
      return this.set({ state: "error", families: [] });
    }
  }

  private set(next: FamiliesSnapshot): FamiliesSnapshot {
    this.snapshot = next;
    for (const l of Array.from(this.listeners)) l(next);
    return next;
  }
}

export type PresenceState = "loading" | "live" | "unavailable";

// The families online now, from the account's devices.
export function presenceOf(devices: { family: string; lastSeen: string | null }[], families: string[], now: number): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const family of families)
    out[family] = familyOnline(
      devices.filter((d) => d.family === family).map((d) => d.lastSeen),
      now,
    );
  return out;
}
