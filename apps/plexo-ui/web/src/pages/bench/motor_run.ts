// The motor step's run: both drums jog through the station's lists together, the run waits for
// each to stop (on the motor's telemetry, or on the device's busy flag when the motor firmware has
// none), the operator judges where each ended, and lost ticks fail a drum.
import { errorMessage } from "./factory_model";
import { checkAnswer, factorySchemas } from "../../lib/daemon/schemas";

export type Drum = "timer" | "tallyglass";
export const DRUM_ORDER: readonly Drum[] = ["timer", "tallyglass"];
export type DrumState = "idle" | "running" | "waiting" | "judge" | "pass" | "fail";
export type RunPhase = "idle" | "running" | "settling" | "done" | "failed";

export interface DrumView {
  state: DrumState;
  detail: string;
}

export interface MotorView {
  phase: RunPhase;
  drums: Record<Drum, DrumView>;
  progress: string | null;
  telemetryNote: boolean;
}

export const TELEMETRY_NOTE = "Motor firmware predates motion telemetry (FW-301) — waiting on the timer only; judge the tallyglass by eye.";
export const RUN_FAILED = "Motor run failed — Run again to retry, or Fail to record it.";
export const FIRST_POLL_MS = 1000;
export const POLL_MS = 700;
export const SETTLE_LIMIT_MS = 10 * 60 * 1000;

export interface MotorIo {
  call(method: string, params: Record<string, unknown>): Promise<unknown>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

export interface MotorHealth {
  timer_moving?: boolean;
  tallyglass_moving?: boolean;
  tallyglass_pending_ticks?: number;
  timer_stalls?: number;
  tallyglass_stalls?: number;
}

const healthOf = (answer: unknown): MotorHealth => {
  const a = checkAnswer(factorySchemas.healthAnswer, "device.drumMotor.health", answer);
  return a?.health ?? a ?? {};
};

const END_TEXT: Record<Drum, string> = { timer: "0:00", tallyglass: "0" };

export const idleView = (): MotorView => ({
  phase: "idle",
  drums: { timer: { state: "idle", detail: "" }, tallyglass: { state: "idle", detail: "" } },
  progress: null,
  telemetryNote: false,
});

export class MotorRun {
  view: MotorView = idleView();
  private aborted = false;
  private baseline: MotorHealth | null = null;

  constructor(
    private readonly io: MotorIo,
    private readonly deviceId: string,
    private readonly jogs: Record<Drum, readonly number[]>,
    private readonly onView: (view: MotorView) => void,
  ) {}

  private set(change: Partial<MotorView>) {
    this.view = { ...this.view, ...change };
    this.onView(this.view);
  }

  private drum(drum: Drum, state: DrumState, detail: string) {
    this.set({ drums: { ...this.view.drums, [drum]: { state, detail } } });
  }

  private call(method: string, params: Record<string, unknown> = {}) {
    return this.io.call(method, { device_id: this.deviceId, ...params });
  }

  halt() {
    return this.call("device.drumMotor.halt");
  }

  // Polls until each drum has read as stopped twice in a row, or the limit passes; answers the
  // drums that stopped.
  private async waitStopped(drums: readonly Drum[], limitMs: number, onStop: (drum: Drum) => void, onReading?: (h: MotorHealth, stopped: ReadonlySet<Drum>) => void): Promise<Set<Drum>> {
    const deadline = this.io.now() + limitMs;
    const stopped = new Set<Drum>();
    const still = new Map<Drum, number>(drums.map((d) => [d, 0]));
    let failedReads = 0;
    let idleReads = 0;
    await this.io.sleep(FIRST_POLL_MS);
    while (!this.aborted && stopped.size < drums.length && this.io.now() < deadline) {
      if (!this.view.telemetryNote) {
        try {
          const h = healthOf(await this.call("device.drumMotor.health"));
          failedReads = 0;
          for (const d of drums) {
            if (stopped.has(d)) continue;
            const moving = d === "timer" ? h.timer_moving : h.tallyglass_moving;
            const idle = moving === false && (d === "timer" || !((h.tallyglass_pending_ticks ?? 0) > 0));
            const count = idle ? (still.get(d) ?? 0) + 1 : 0;
            still.set(d, count);
            if (count >= 2) {
              stopped.add(d);
              onStop(d);
            }
          }
          onReading?.(h, stopped);
        } catch {
          failedReads += 1;
          if (failedReads >= 3) this.set({ telemetryNote: true });
        }
      } else {
        try {
          const listed = checkAnswer(factorySchemas.unitListAnswer, "devices.list", await this.io.call("devices.list", {}));
          const me = listed?.devices?.find((d) => d.device_id === this.deviceId);
          idleReads = me?.motor_busy === false ? idleReads + 1 : 0;
          if (idleReads >= 2)
            for (const d of drums)
              if (!stopped.has(d)) {
                stopped.add(d);
                onStop(d);
              }
        } catch {
          idleReads = 0;
        }
      }
      if (stopped.size < drums.length) await this.io.sleep(POLL_MS);
    }
    return stopped;
  }

  private async jogAll(drum: Drum): Promise<boolean> {
    for (const ticks of this.jogs[drum]) {
      if (this.aborted) return false;
      const r = checkAnswer(factorySchemas.jogAnswer, "device.drumMotor.jog", await this.call("device.drumMotor.jog", { drum, ticks }));
      if (r?.stalled) {
        this.drum(drum, "fail", `stalled after ${r.achieved_ticks ?? 0}/${ticks} ticks`);
        return false;
      }
    }
    return !this.aborted;
  }

  private async runTimer() {
    const jogs = this.jogs.timer;
    this.drum("timer", "running", "");
    await this.call("device.drumMotor.display", { command: { kind: "home" } });
    if (!(await this.jogAll("timer"))) return;
    this.drum("timer", "running", "jogs queued — waiting for the drum to finish before re-homing…");
    const limit = 10000 + 400 * jogs.reduce((sum, j) => sum + Math.abs(j), 0);
    const stopped = await this.waitStopped(["timer"], limit, () => undefined);
    if (this.aborted) return;
    if (!stopped.has("timer")) return this.drum("timer", "fail", `drum never reported idle after ${jogs.join(", ")} ticks`);
    await this.call("device.drumMotor.display", { command: { kind: "home" } });
    this.drum("timer", "waiting", `home → ${jogs.join(", ")} ticks → home`);
  }

  private async runTallyglass() {
    this.drum("tallyglass", "running", "");
    if (!(await this.jogAll("tallyglass"))) return;
    this.drum("tallyglass", "waiting", `jogs ${this.jogs.tallyglass.join(", ")} — must end reading 0`);
  }

  private async guarded(drum: Drum, task: () => Promise<void>) {
    try {
      await task();
    } catch (e) {
      if (!this.aborted) this.drum(drum, "fail", errorMessage(e));
    }
  }

  async start(): Promise<void> {
    this.aborted = false;
    this.view = idleView();
    this.set({ phase: "running" });
    try {
      this.baseline = healthOf(await this.call("device.drumMotor.health"));
    } catch {
      this.baseline = null;
    }
    await Promise.all([this.guarded("timer", () => this.runTimer()), this.guarded("tallyglass", () => this.runTallyglass())]);
    if (this.aborted) return;
    const d = this.view.drums;
    if (d.timer.state === "fail" && d.tallyglass.state === "fail") {
      this.set({ phase: "failed" });
      await this.halt().catch(() => undefined);
      return;
    }
    this.set({ phase: "settling" });
    const waiting = DRUM_ORDER.filter((k) => this.view.drums[k].state === "waiting");
    const stopped = await this.waitStopped(
      waiting,
      SETTLE_LIMIT_MS,
      (k) => this.drum(k, "judge", this.view.drums[k].detail),
      (h, done) => {
        const pending = h.tallyglass_pending_ticks ?? 0;
        const who = done.has("timer") || !waiting.includes("timer") ? "Tallyglass" : "Motors";
        this.set({ progress: pending > 0 ? `${who} running — ${pending} tick(s) remaining…` : "Motors running — waiting for each drum to stop…" });
      },
    );
    if (this.aborted) return;
    this.set({ progress: null });
    if (stopped.size < waiting.length) {
      for (const k of DRUM_ORDER) if (!["pass", "fail"].includes(this.view.drums[k].state)) this.drum(k, "fail", "drum never reported idle");
      this.set({ phase: "failed" });
      await this.halt().catch(() => undefined);
      return;
    }
    await this.concludeIfJudged();
  }

  async judge(drum: Drum, right: boolean): Promise<void> {
    const current = this.view.drums[drum];
    if (current.state !== "judge") return;
    if (right) this.drum(drum, "pass", `${current.detail}; operator confirmed ${END_TEXT[drum]}`);
    else this.drum(drum, "fail", `operator reports wrong end state (expected ${END_TEXT[drum]})`);
    await this.concludeIfJudged();
  }

  private async concludeIfJudged() {
    const d = this.view.drums;
    if (!DRUM_ORDER.every((k) => d[k].state === "pass" || d[k].state === "fail")) return;
    if (this.baseline) {
      try {
        const after = healthOf(await this.call("device.drumMotor.health"));
        for (const k of DRUM_ORDER) {
          const field = k === "timer" ? "timer_stalls" : "tallyglass_stalls";
          const lost = (after[field] ?? 0) - (this.baseline[field] ?? 0);
          if (lost > 0) this.drum(k, "fail", `${lost} lost tick(s) during test — stall/jam (is the manual reset fully seated?)`);
        }
      } catch {
        // Without a second reading the operator's judgement stands.
      }
    }
    const passed = DRUM_ORDER.every((k) => this.view.drums[k].state === "pass");
    this.set({ phase: passed ? "done" : "failed" });
  }

  // Stops the motors now; drums still moving or waiting to stop fail.
  async emergencyStop(): Promise<string> {
    this.aborted = true;
    let text = "E-STOP sent — motors coasting.";
    try {
      await this.halt();
    } catch (e) {
      text = `E-STOP send failed (${errorMessage(e)}) — power the unit off if motors are still moving.`;
    }
    if (this.view.phase === "running" || this.view.phase === "settling") {
      for (const k of DRUM_ORDER) if (["running", "waiting"].includes(this.view.drums[k].state)) this.drum(k, "fail", "emergency stop");
      this.set({ phase: "failed", progress: null });
    }
    return text;
  }

  abandon() {
    this.aborted = true;
  }
}
