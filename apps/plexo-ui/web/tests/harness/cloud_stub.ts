// The loopback stand-in of the cloud web API (testing/stubs/parcelon_stub.py) with a test CA made
// for the run, and the real Secret Service on a private session bus, for the account suites.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, beforeEach } from "vitest";
import { appSuite, type AppSuite } from "./app";
import { PlexoService, type ServiceOptions } from "./service";
import { webRoot } from "./paths";
import { rawCall } from "./rpc";
import { eventually } from "./wait";

const stubScript = path.resolve(webRoot, "../../../testing/stubs/parcelon_stub.py");

export interface JournalEntry {
  method: string;
  path: string;
  headers: [string, string][];
}

// The stand-in: a test CA made for this run, the stub serving plain HTTP and HTTPS on 127.0.0.1.
export class CloudStub {
  private constructor(
    private readonly child: ChildProcess,
    readonly httpBase: string,
    readonly httpsBase: string,
    readonly caFile: string,
  ) {}

  static async start(dir: string): Promise<CloudStub> {
    const at = (name: string) => path.join(dir, name);
    writeFileSync(at("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    const openssl = (args: string[]) => execFileSync("/usr/bin/openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
    openssl(["req", "-x509", ...ec, "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Scrivanta test CA"]);
    openssl(["req", ...ec, "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"]);
    openssl(["x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("server.ext")]);
    const child = spawn("/usr/bin/python3", [stubScript, dir, at("server.pem"), at("server.key")], { stdio: "ignore" });
    await eventually("the cloud stub's ports", () => existsSync(at("http")) && existsSync(at("https")));
    return new CloudStub(child, `http://127.0.0.1:${readFileSync(at("http"), "utf8")}`, `https://127.0.0.1:${readFileSync(at("https"), "utf8")}`, at("ca.pem"));
  }

  private async control(name: string, body?: unknown): Promise<unknown> {
    const answer = await fetch(`${this.httpBase}/__stub/${name}`, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    if (answer.status !== 200) throw new Error(`the stub refused ${name}: ${answer.status}`);
    return answer.json();
  }

  script(method: string, pathname: string, answers: unknown[]): Promise<unknown> {
    return this.control("script", { method, path: pathname, answers });
  }
  // Lets a request held under `hold` answer; the names with a request waiting.
  release(hold: string): Promise<unknown> {
    return this.control("release", { hold });
  }
  async held(): Promise<string[]> {
    return (await this.control("held")) as string[];
  }
  setState(members: Record<string, unknown>): Promise<unknown> {
    return this.control("state", members);
  }
  // Uses up the answers still queued for a path the model does not serve (it answers 404 then).
  async drain(method: string, pathname: string): Promise<void> {
    for (let i = 0; i < 16; i++) if ((await fetch(this.httpBase + pathname, { method })).status === 404) return;
    throw new Error(`answers for ${method} ${pathname} kept coming`);
  }
  // Notes the journal's length and the answers queued; `rewind` goes back to them.
  async mark(): Promise<void> {
    await this.control("mark", {});
  }
  async rewind(): Promise<void> {
    await this.control("rewind", {});
  }
  async journal(): Promise<JournalEntry[]> {
    return (await this.control("journal")) as JournalEntry[];
  }
  async count(method: string, pathname: string): Promise<number> {
    return (await this.journal()).filter((e) => e.method === method && e.path === pathname).length;
  }

  stop(): void {
    this.child.kill("SIGTERM");
  }
}

// The real Secret Service: gnome-keyring-daemon on a private session bus, unlocked.
export class PrivateKeyring {
  private constructor(
    private readonly bus: ChildProcess,
    private readonly daemon: ChildProcess,
    readonly address: string,
  ) {}

  static async start(dir: string): Promise<PrivateKeyring> {
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    let printed = "";
    bus.stdout.on("data", (chunk: Buffer) => (printed += chunk.toString()));
    const address = await eventually("the private bus's address", () => (printed.includes("\n") ? printed.split("\n")[0].trim() : null));
    const home = path.join(dir, "keyring-home");
    const runtime = path.join(dir, "keyring-runtime");
    mkdirSync(home, { recursive: true });
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--components=secrets", "--unlock"], {
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        HOME: home,
        XDG_RUNTIME_DIR: runtime,
        XDG_DATA_HOME: path.join(home, ".local/share"),
        XDG_CONFIG_HOME: path.join(home, ".config"),
        DBUS_SESSION_BUS_ADDRESS: address,
      },
      stdio: ["pipe", "ignore", "ignore"],
    });
    // --unlock reads the login password from standard input up to its end.
    daemon.stdin.end("test-keyring-password");
    await eventually("the keyring's bus name", () => {
      if (daemon.exitCode !== null) throw new Error("gnome-keyring-daemon ended before it took its bus name");
      const reply = execFileSync("dbus-send", [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], {
        encoding: "utf8",
      });
      return reply.includes("boolean true");
    });
    return new PrivateKeyring(bus, daemon, address);
  }

  stop(): void {
    this.daemon.kill("SIGTERM");
    this.bus.kill("SIGTERM");
  }
}

// The stand-in and the keyring in a folder of their own, started before the suite's tests and
// stopped after them.
function cloudBeforeSuite(prefix: string): { readonly stub: CloudStub; readonly keyring: PrivateKeyring } {
  let dir: string | undefined;
  let stub: CloudStub | undefined;
  let keyring: PrivateKeyring | undefined;
  beforeAll(async () => {
    dir = mkdtempSync(path.join(tmpdir(), prefix));
    [stub, keyring] = await Promise.all([CloudStub.start(dir), PrivateKeyring.start(dir)]);
  });
  // A test run again after a failure starts from the stand-in its first attempt found: the
  // requests that attempt made and the answers it queued or left unused are gone (the model, with
  // the session the signed-in service holds, goes on).
  beforeEach(async ({ task }) => {
    if (!stub) return;
    await (task.result?.retryCount ? stub.rewind() : stub.mark());
  });
  afterAll(() => {
    keyring?.stop();
    stub?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  return {
    get stub() {
      if (!stub) throw new Error("the suite's cloud stub is not started");
      return stub;
    },
    get keyring() {
      if (!keyring) throw new Error("the suite's keyring is not started");
      return keyring;
    },
  };
}

// A service's environment that points it at the stand-in (at its plain port on the loopback
// address, the one cleartext base its cloud client accepts) and the keyring.
const cloudEnv = (cloud: { stub: CloudStub; keyring: PrivateKeyring }) => ({ DBUS_SESSION_BUS_ADDRESS: cloud.keyring.address, SCRIVANTA_PARCELON_API_BASE: cloud.stub.httpBase });

// Signs the service in through its browser road, the stand-in approving at once and sending the
// browser back to the service.
async function signIn(stub: CloudStub, call: (method: string, params: unknown) => ReturnType<typeof rawCall>): Promise<void> {
  await stub.setState({ browser_answer: "approve" });
  const started = await call("parcelon.auth.signIn", { mode: "browser" });
  const url = (started.result as { authorization_url?: string } | undefined)?.authorization_url;
  if (!url) throw new Error(`sign-in did not start: ${JSON.stringify(started)}`);
  const landed = await fetch(url);
  if (landed.status !== 200) throw new Error(`the browser's return to the service answered ${landed.status}`);
  await eventually("the service's signed-in state", async () => ((await call("parcelon.auth.status", {})).result as { signed_in?: boolean })?.signed_in === true);
}

export interface CloudAccountSuite {
  readonly app: AppSuite;
  readonly stub: CloudStub;
  // One call of a plain client of the suite's service.
  rawCall(method: string, params: unknown): ReturnType<typeof rawCall>;
}

// A suite of the account pages: the stand-in and the keyring, the suite's service pointed at them
// and, unless asked otherwise, signed in. `service` adds to the service's options (a simulated
// drafting device).
export function cloudAccountSuite(prefix: string, options: { signedIn?: boolean; service?: Omit<ServiceOptions, "env"> } = {}): CloudAccountSuite {
  const cloud = cloudBeforeSuite(prefix);
  const app = appSuite({ service: () => ({ ...options.service, env: cloudEnv(cloud) }) });
  const call = (method: string, params: unknown) => rawCall(app.browser, app.server, app.service, method, params);
  if (options.signedIn !== false) beforeAll(() => signIn(cloud.stub, call));
  return {
    app,
    get stub() {
      return cloud.stub;
    },
    rawCall: call,
  };
}

export interface SignedInService {
  readonly service: PlexoService;
  readonly stub: CloudStub;
}

// A signed-in service of its own beside a suite's (signed-out) one, for the sweeps that visit every
// route both ways: the stand-in, the keyring and the service, started and signed in before the
// suite's tests and stopped after them. `service` adds to the service's options (a simulated
// drafting device, so that its pages are visited signed in too).
export function signedInService(app: AppSuite, prefix: string, options: Omit<ServiceOptions, "env"> = {}): SignedInService {
  const cloud = cloudBeforeSuite(prefix);
  let service: PlexoService | undefined;
  beforeAll(async () => {
    service = await PlexoService.start({ ...options, env: cloudEnv(cloud) });
    await signIn(cloud.stub, (method, params) => rawCall(app.browser, app.server, service!, method, params));
  }, 240000);
  afterAll(() => service?.dispose());
  return {
    get service() {
      if (!service) throw new Error("the signed-in service is not started");
      return service;
    },
    get stub() {
      return cloud.stub;
    },
  };
}
