// The real scrivanta-plexod for one test worker: a private temporary home with every XDG folder
// inside it, its own instance name, and the developer keyboard (SCRIVANTA_FAKE_DEVICE: a keymap
// and key presses, no drums) unless a suite asks otherwise; a suite that needs a keyboard's drums
// asks for the simulated keyboard instead. The endpoint is read from the discovery file the
// service writes, as the shell's daemon_ws_endpoint does.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, closeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { requirePath } from "./paths";
import { eventually } from "./wait";

export interface ServiceOptions {
  fakeDevice?: boolean;
  env?: Record<string, string>;
  // A simulated Sarnetor holding this many drafts, listed this many a device page, plugged in
  // below libusb once the service is up (the service then runs inside that program's testbed);
  // `announce` names what it offers beyond drafts and configuration ("stats", "usb-drive-switch",
  // "state-push", "backlight", "device-identity", "keycode-stream", "pairing"), `firmware` the
  // version it reports ("2026.7.11"); with `noLockPassword` its lockscreen is off and it cannot
  // turn it on.
  drafting?: { drafts: number; pageEntries?: number; announce?: string[]; firmware?: string; noLockPassword?: boolean; powerPolicy?: boolean };
  // A simulated Korrin with its timer and Tallyglass drums, plugged in below libusb once the
  // service is up, in place of the developer keyboard (serial "KBSIM00042" unless given). `buttons`
  // makes it use its knob and drum buttons in turn, `matrix` close and open its switches one after
  // another for the matrix test. Not together with `drafting`.
  keyboard?: { serial?: string; buttons?: boolean; matrix?: boolean };
}

export interface ServiceEndpoint {
  url: string;
  token: string | null;
}

let instances = 0;

export class PlexoService {
  readonly root: string;
  readonly instance: string;
  private child: ChildProcess | null = null;
  private exited: Promise<void> = Promise.resolve();
  private starts = 0;

  private constructor(private readonly options: ServiceOptions) {
    this.root = mkdtempSync(path.join(tmpdir(), "plexo-web-"));
    this.instance = `w${process.pid}x${++instances}`;
    for (const dir of ["home", "xdg/config", "xdg/data", "xdg/cache", "xdg/state", "xdg/runtime"]) mkdirSync(path.join(this.root, dir), { recursive: true, mode: 0o700 });
  }

  static async start(options: ServiceOptions = {}): Promise<PlexoService> {
    const service = new PlexoService(options);
    await service.launch();
    return service;
  }

  get discoveryPath(): string {
    return path.join(this.root, "xdg/data/scrivantaplexo", `ipc-discovery-${this.instance}.json`);
  }

  get running(): boolean {
    return this.child !== null && this.child.exitCode === null && this.child.signalCode === null;
  }

  environment(): Record<string, string> {
    const env: Record<string, string> = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: path.join(this.root, "home"),
      TMPDIR: this.root,
      SCRIVANTA_PLEXO_INSTANCE: this.instance,
      XDG_CONFIG_HOME: path.join(this.root, "xdg/config"),
      XDG_DATA_HOME: path.join(this.root, "xdg/data"),
      XDG_CACHE_HOME: path.join(this.root, "xdg/cache"),
      XDG_STATE_HOME: path.join(this.root, "xdg/state"),
      XDG_RUNTIME_DIR: path.join(this.root, "xdg/runtime"),
      // No test reaches the real update server: a closed loopback port refuses at once, so a
      // firmware check fails the same way on every machine, with or without a network.
      SCRIVANTA_FIRMWARE_SERVER_BASE: "http://127.0.0.1:9",
      ...this.options.env,
    };
    if (this.options.fakeDevice !== false && !this.options.keyboard) env.SCRIVANTA_FAKE_DEVICE = "1";
    return env;
  }

  // The address and token of the running service, or null while none is up.
  endpoint(): ServiceEndpoint | null {
    if (!this.running || !existsSync(this.discoveryPath)) return null;
    try {
      const file = JSON.parse(readFileSync(this.discoveryPath, "utf8"));
      if (typeof file.ws_url !== "string") return null;
      return { url: file.ws_url, token: typeof file.token === "string" ? file.token : null };
    } catch {
      return null;
    }
  }

  private async launch(): Promise<void> {
    rmSync(this.discoveryPath, { force: true });
    const n = ++this.starts;
    const out = openSync(path.join(this.root, `service-${n}.out`), "w");
    const err = openSync(path.join(this.root, `service-${n}.err`), "w");
    const { drafting, keyboard } = this.options;
    let child: ChildProcess;
    if (drafting || keyboard) {
      closeSync(out);
      closeSync(err);
      // The host program holds the simulated device and starts the service inside its testbed.
      const own = drafting
        ? [
            `--drafts=${drafting.drafts}`,
            `--page-entries=${drafting.pageEntries ?? 100}`,
            ...(drafting.announce?.length ? [`--announce=${drafting.announce.join(",")}`] : []),
            ...(drafting.firmware ? [`--firmware=${drafting.firmware}`] : []),
            ...(drafting.noLockPassword ? ["--no-lock-password"] : []),
            ...(drafting.powerPolicy ? ["--power-policy"] : []),
          ]
        : [...(keyboard?.serial ? [`--serial=${keyboard.serial}`] : []), ...(keyboard?.buttons ? ["--buttons"] : []), ...(keyboard?.matrix ? ["--matrix"] : [])];
      const args = [...own, `--ready=${this.discoveryPath}`, `--out=${path.join(this.root, `service-${n}.out`)}`, `--err=${path.join(this.root, `service-${n}.err`)}`, "--", requirePath("service")];
      const host = openSync(path.join(this.root, `host-${n}.err`), "w");
      child = spawn(requirePath(drafting ? "simDraftingHost" : "simKeyboardHost"), args, { env: this.environment(), stdio: ["ignore", host, host] });
      closeSync(host);
    } else {
      child = spawn(requirePath("service"), [], { env: this.environment(), stdio: ["ignore", out, err] });
      closeSync(out);
      closeSync(err);
    }
    this.child = child;
    this.exited = new Promise((resolve) => child.once("exit", () => resolve()));
    await eventually(`the service's discovery file (${this.errText()})`, () => {
      if (!this.running) throw new Error(`the service exited: ${this.errText()}`);
      return this.endpoint();
    });
    // The simulated keyboard is plugged in once the service is up: a suite starts once the
    // service has opened and registered it, as it starts with the developer keyboard listed.
    if (keyboard)
      await eventually(
        `the simulated keyboard registered (${this.errText()})`,
        () => {
          if (!this.running) throw new Error(`the service exited: ${this.errText()}`);
          return this.logText().includes('"registered device with manager"');
        },
        60000,
      );
  }

  // Everything the service wrote on its standard error so far (its log lines).
  logText(): string {
    try {
      return readFileSync(path.join(this.root, `service-${this.starts}.err`), "utf8");
    } catch {
      return "";
    }
  }

  errText(): string {
    try {
      return readFileSync(path.join(this.root, `service-${this.starts}.err`), "utf8").slice(-2000);
    } catch {
      return "";
    }
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child || !this.running) return;
    child.kill("SIGTERM");
    const killer = setTimeout(() => child.kill("SIGKILL"), 20000);
    await this.exited;
    clearTimeout(killer);
  }

  async restart(): Promise<void> {
    await this.stop();
    await this.launch();
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}
