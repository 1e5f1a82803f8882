// The account session of one document. The front-end never holds the account's credential: the
// background service keeps it, and this store only counts sessions so that answers can be tied to
// the session they were asked for.
//   epoch   rises with every new session and every token rotation;
//   signIn  rises with every new sign-in only.
import { SignInIncompleteError } from "./errors";

export interface Session {
  readonly epoch: number;
  readonly signIn: number;
}

export type Grant = { kind: "approved-grant"; approve: (authorizationUrl: string) => Promise<string> } | { kind: "create-account"; email: string };

// What the store needs of the background service; absent in a plain browser.
export interface SessionBridge {
  load(): Promise<boolean>;
  establish(grant: Grant): Promise<void>;
  clear(): Promise<void>;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const LOCAL_SESSION_KEY = "scrivanta.parcelon.session";
export const NOT_ACCEPTED_TEXT = "Couldn’t finish signing in: Plexo’s background service didn’t accept the session. Try again.";

export function memoryStore(): KeyValueStore {
  const map = new Map<string, string>();
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
}

export function browserStore(): KeyValueStore {
  try {
    if (typeof localStorage !== "undefined") return localStorage;
  } catch {
    // storage disabled by the browser
  }
  return memoryStore();
}

// A failure of the bridge that the store knows how to show; anything else is replaced by the
// generic "didn't accept the session" text.
export type MapBridgeFailure = (error: unknown) => Error | undefined;

export class SessionStore {
  private session: Session | null = null;
  private counter = 0;
  private signIns = 0;
  private passwordMark: number | null = null;
  private bridge: SessionBridge | null = null;
  private mapFailure: MapBridgeFailure = () => undefined;
  private cachedBootstrap: Promise<boolean> | null = null;
  private bootstrapGeneration = 0;
  private readonly listeners = new Set<(s: Session | null) => void>();
  private readonly forcedListeners = new Set<() => void>();
  private readonly markListeners = new Set<() => void>();

  constructor(
    private readonly storage: KeyValueStore = browserStore(),
    private readonly warn: (...args: unknown[]) => void = (...a) => console.warn(...a),
  ) {}

  installBridge(bridge: SessionBridge | null, mapFailure?: MapBridgeFailure): void {
    this.bridge = bridge;
    if (mapFailure) this.mapFailure = mapFailure;
    // A bootstrap answered by the previous bridge (or none) no longer counts.
    this.cachedBootstrap = null;
    this.bootstrapGeneration++;
  }

  hasBridge(): boolean {
    return this.bridge !== null;
  }

  load(): Session | null {
    return this.session;
  }

  isSignedIn(): boolean {
    return this.session !== null;
  }

  subscribe(listener: (s: Session | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  onForcedSignOut(listener: () => void): () => void {
    this.forcedListeners.add(listener);
    return () => this.forcedListeners.delete(listener);
  }

  onPasswordMarkChange(listener: () => void): () => void {
    this.markListeners.add(listener);
    return () => this.markListeners.delete(listener);
  }

  needsPasswordSignIn(): boolean {
    return this.session !== null && this.passwordMark === this.session.epoch;
  }

  markPasswordSignInNeeded(): void {
    if (!this.session || this.passwordMark === this.session.epoch) return;
    this.passwordMark = this.session.epoch;
    this.notifyMark();
  }

  clearPasswordMark(): void {
    if (this.passwordMark === null) return;
    this.passwordMark = null;
    this.notifyMark();
  }

  async establish(grant: Grant): Promise<void> {
    if (this.bridge) {
      try {
        await this.bridge.establish(grant);
      } catch (error) {
        if (error instanceof SignInIncompleteError) throw error;
        const mapped = this.mapFailure(error);
        if (mapped) throw mapped;
        this.warn("[account] couldn’t save sign-in through the background service:", error);
        throw new Error(NOT_ACCEPTED_TEXT, { cause: error });
      }
    } else {
      this.storage.setItem(LOCAL_SESSION_KEY, "1");
    }
    this.begin(true);
  }

  adopt(): void {
    this.begin(true);
  }

  rotated(): void {
    if (!this.session) return;
    this.set({ epoch: ++this.counter, signIn: this.session.signIn });
  }

  clearLocal(): void {
    if (!this.bridge) this.storage.removeItem(LOCAL_SESSION_KEY);
    this.cachedBootstrap = null;
    this.set(null);
  }

  async clear(): Promise<void> {
    this.clearLocal();
    if (this.bridge) {
      try {
        await this.bridge.clear();
      } catch {
        // the caller that needs the outcome uses the bridge itself
      }
    }
  }

  bootstrap(): Promise<boolean> {
    if (this.cachedBootstrap) return this.cachedBootstrap;
    const generation = this.bootstrapGeneration;
    const asked = (async () => {
      let signedIn: boolean;
      try {
        signedIn = this.bridge ? await this.bridge.load() : this.storage.getItem(LOCAL_SESSION_KEY) === "1";
      } catch {
        if (generation === this.bootstrapGeneration) this.cachedBootstrap = null;
        return this.isSignedIn();
      }
      if (generation !== this.bootstrapGeneration) return this.isSignedIn();
      if (signedIn && !this.session) this.begin(true);
      else if (!signedIn && this.session) this.set(null);
      return signedIn;
    })();
    this.cachedBootstrap = asked;
    return asked;
  }

  reloadBootstrap(): Promise<boolean> {
    this.cachedBootstrap = null;
    this.bootstrapGeneration++;
    return this.bootstrap();
  }

  // The service says the account is not signed in.
  forceSignOut(): void {
    if (this.session) this.clearLocal();
    for (const l of Array.from(this.forcedListeners)) l();
  }

  private begin(newSignIn: boolean): void {
    if (newSignIn) this.signIns++;
    this.set({ epoch: ++this.counter, signIn: this.signIns });
  }

  private set(next: Session | null): void {
    this.session = next;
    for (const l of Array.from(this.listeners)) l(next);
  }

  private notifyMark(): void {
    for (const l of Array.from(this.markListeners)) l();
  }
}
