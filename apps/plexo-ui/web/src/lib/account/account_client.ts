// The account operations the provider and pages use, on top of the session store and routing.
import { ApiError, SignInIncompleteError } from "./errors";
import type { CloudRouter } from "./routing";
import type { SessionStore } from "./session";
import { checkAnswer } from "../daemon/schemas/check";
import { devicesAnswer, profileAnswer } from "./schemas/account";

export interface Profile {
  email: string;
  penName: string;
  timezone: string;
  bio: string | null;
  location: string | null;
  slug: string | null;
  isPublic: boolean;
  facebook: string | null;
  twitter: string | null;
  linkedin: string | null;
}

export interface AccountDevice {
  id: string;
  serial: string;
  family: string;
  displayName: string;
  firstSeen: string | null;
  lastSeen: string | null;
  firmwareVersion: string | null;
}

export type ProfilePatch = Partial<{
  email: string;
  timezone: string;
  old_password: string;
  pen_name: string;
  bio: string;
  is_public: boolean;
  location: string;
  slug: string;
  facebook: string;
  twitter: string;
  linkedin: string;
}>;

const PATCH_FIELDS = ["email", "timezone", "old_password", "pen_name", "bio", "is_public", "location", "slug", "facebook", "twitter", "linkedin"] as const;

const OTHER_ACCOUNT = "Another sign-in changed accounts while this one was finishing. Try again.";
const NOT_FINISHED = "Parcelon signed you in but didn’t let Plexo finish. Try again.";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function readProfile(raw: unknown, source = "GET /api/v2/account/profile"): Profile {
  const r = checkAnswer(profileAnswer, source, raw);
  return {
    email: r.email ?? "",
    penName: r.pen_name ?? r.name ?? "",
    timezone: r.timezone || "UTC",
    bio: r.bio ?? null,
    location: r.location ?? null,
    slug: r.slug ?? null,
    isPublic: r.is_public === true,
    facebook: r.facebook ?? null,
    twitter: r.twitter ?? null,
    linkedin: r.linkedin ?? null,
  };
}

export function readDevices(raw: unknown): AccountDevice[] {
  const answer = checkAnswer(devicesAnswer, "GET /api/v2/devices", raw);
  const list = Array.isArray(answer) ? answer : answer.devices;
  return list.map((d) => {
    const udid = d.udid ?? "";
    return {
      id: udid,
      serial: udid,
      family: d.family || "ostrel",
      displayName: d.nickname || d.family_name || "",
      firstSeen: d.registered_at ?? null,
      lastSeen: d.last_seen_at ?? null,
      firmwareVersion: d.firmware_version ?? null,
    };
  });
}

const familySettingsPath = (family: string) => `/api/v2/users/me/device-families/${encodeURIComponent(family)}/settings`;

export class AccountClient {
  constructor(
    private readonly router: CloudRouter,
    private readonly session: SessionStore,
    private readonly direct: CloudRouter["direct"] = (url, init, csrf) => router.direct(url, init, csrf),
  ) {}

  isSignedIn(): boolean {
    return this.session.isSignedIn();
  }

  async signOut({ clearKeychain = true }: { clearKeychain?: boolean } = {}): Promise<void> {
    await this.router.request("POST", "/api/auth/sign-out", {}, "cookie").catch(() => undefined);
    if (clearKeychain) await this.session.clear();
    else this.session.clearLocal();
    this.router.forgetCsrf();
  }

  async signInWithPassword(email: string, password: string): Promise<void> {
    await this.router.request("POST", "/api/auth/sign-in/email", { email, password }, "none");
    const typed = email.trim().toLowerCase();
    await this.session.establish({
      kind: "approved-grant",
      approve: async (authorizationUrl) => {
        try {
          const web = obj(await this.router.request("GET", "/api/auth/get-session", undefined, "cookie"));
          const sessionEmail = text(obj(web.user).email)?.trim().toLowerCase() ?? "";
          if (sessionEmail !== typed) throw new SignInIncompleteError(OTHER_ACCOUNT);
          const requestId = await this.authorizationRequest(authorizationUrl);
          await this.router.request("GET", `/api/v1/auth/authorize/lookup?request=${encodeURIComponent(requestId)}`, undefined, "cookie");
          const approved = obj(await this.router.request("POST", "/api/v1/auth/authorize/approve", { request: requestId }, "cookie"));
          if (typeof approved.redirect_to !== "string") throw new SignInIncompleteError(NOT_FINISHED);
          return approved.redirect_to;
        } catch (error) {
          if (error instanceof ApiError) throw new SignInIncompleteError(`Parcelon signed you in but didn’t let Plexo finish (HTTP ${error.status}). Try again.`);
          throw error;
        }
      },
    });
  }

  // The authorization address answers with a redirect whose `request` parameter names the grant.
  private async authorizationRequest(authorizationUrl: string): Promise<string> {
    const target = new URL(authorizationUrl);
    const local = this.router.url(target.pathname + target.search);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 20000);
    let answer;
    try {
      answer = await this.direct(local, { signal: controller.signal }, false);
    } finally {
      clearTimeout(timer);
    }
    const location = answer.header("location");
    let params = new URLSearchParams();
    if (location) {
      try {
        params = new URL(location, this.router.url("/")).searchParams;
      } catch {
        params = new URLSearchParams();
      }
    }
    const requestId = params.get("request");
    if (!requestId) throw new ApiError(answer.status >= 300 && answer.status < 400 ? answer.status : answer.status || 502, { error: params.get("error") });
    return requestId;
  }

  requestPasswordReset(email: string): Promise<unknown> {
    return this.router.request("POST", "/qvd/v1/reset-password/", { email }, "none");
  }

  createAccount(email: string): Promise<void> {
    return this.session.establish({ kind: "create-account", email });
  }

  async getProfile(): Promise<Profile> {
    return readProfile(await this.router.request("GET", "/api/v2/account/profile"));
  }

  async getMe(): Promise<{ email: string; name: string; plus: boolean }> {
    const me = obj(await this.router.request("GET", "/api/v1/me"));
    return { email: text(me.email) ?? "", name: text(me.name) ?? "", plus: obj(me.subscription).tier === "plus" };
  }

  async getPlusActive(): Promise<boolean> {
    try {
      const sub = obj(await this.router.request("GET", "/api/v2/billing/subscription"));
      return ["active", "trialing", "past_due"].includes(String(sub.status));
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) return false;
      throw error;
    }
  }

  async updateProfile(patch: ProfilePatch): Promise<Profile> {
    const body: Obj = {};
    for (const key of PATCH_FIELDS) if (patch[key] !== undefined) body[key] = patch[key];
    return readProfile(await this.router.request("PATCH", "/api/v2/account/profile", body), "PATCH /api/v2/account/profile");
  }

  async getDevices(): Promise<AccountDevice[]> {
    return readDevices(await this.router.request("GET", "/api/v2/devices"));
  }

  // The family-wide device settings the account keeps for one device family (the answer's `values`).
  async getFamilySettings(family: string): Promise<unknown> {
    return obj(await this.router.request("GET", familySettingsPath(family))).values;
  }

  // Changes one family-wide setting: the body holds only that key.
  setFamilySetting(family: string, key: string, value: unknown): Promise<unknown> {
    return this.router.request("PATCH", familySettingsPath(family), { [key]: value });
  }

  getDeviceFamilies(): Promise<unknown> {
    return this.router.request("GET", "/api/v2/users/me/device-families");
  }

  // Replaces the list of device families registered on the account.
  setOwnedDeviceFamilies(families: string[]): Promise<unknown> {
    return this.router.request("PATCH", "/api/v2/users/me/owned-device-model-families", { families });
  }

  // The capability answer as it came, for callers that read it themselves.
  getSystemCapabilitiesRaw(): Promise<unknown> {
    return this.router.request("GET", "/api/v1/system/capabilities", undefined, "none");
  }

  postTypingTest(body: unknown): Promise<unknown> {
    return this.router.request("POST", "/api/v1/typing-tests", body);
  }

  async getSystemCapabilities(): Promise<{ methods: Set<string>; supportsAll: (list: string[]) => boolean; features: unknown }> {
    const caps = obj(await this.router.request("GET", "/api/v1/system/capabilities", undefined, "none"));
    const methods = new Set(Array.isArray(caps.methods) ? caps.methods.filter((m): m is string => typeof m === "string") : []);
    return { methods, supportsAll: (list) => list.every((m) => methods.has(m)), features: caps.features };
  }
}
