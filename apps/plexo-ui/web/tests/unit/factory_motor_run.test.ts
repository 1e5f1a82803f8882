// The motor step's run on a clock the test moves: jogs in order, the wait for each drum to stop
// (on motor telemetry, or the device's busy flag after three failed health reads), the operator's
// judgement, lost ticks, stalls and the emergency stop.
import { describe, expect, it } from "vitest";
import { MotorRun, type MotorHealth, type MotorView } from "../../src/pages/bench/motor_run";

type Health = MotorHealth;

const DEVICE = "korrin:K-42";
const RESTING: Health = { timer_moving: false, tallyglass_moving: false, tallyglass_pending_ticks: 0, timer_stalls: 0, tallyglass_stalls: 0 };

// The unit: health readings in turn (the last one repeats; an Error fails the read), jog answers
// by drum, and the busy flag the device list reports.
function rig(o: { health?: (Health | Error)[]; jog?: (drum: string, ticks: number) => unknown; busy?: boolean[] } = {}) {
  let now = 0;
  const calls: { method: string; params: Record<string, unknown> }[] = [];
  const health = [...(o.health ?? [RESTING])];
  const busy = [...(o.busy ?? [false])];
  const views: MotorView[] = [];
  const io = {
    now: () => now,
    sleep: async (ms: number) => {
      now += ms;
    },
    call: async (method: string, params: Record<string, unknown>) => {
      calls.push({ method, params });
      switch (method) {
        case "device.drumMotor.health": {
          const next = health.length > 1 ? health.shift()! : health[0];
          if (next instanceof Error) throw next;
          return { health: next };
        }
        case "device.drumMotor.jog":
          return o.jog ? o.jog(params.drum as string, params.ticks as number) : { stalled: false, achieved_ticks: params.ticks };
        case "devices.list":
          return { devices: [{ device_id: DEVICE, motor_busy: busy.length > 1 ? busy.shift() : busy[0] }] };
        default:
          return {};
      }
    },
  };
  const run = new MotorRun(io, DEVICE, { timer: [60, -60], tallyglass: [100000, -100001, 1] }, (v) => views.push(v));
  const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.params);
  return { run, calls, sent, views, elapsed: () => now };
}

describe("the motor run", () => {
  it("jogs both drums in order, re-homes the timer once it stops, and passes when the operator confirms both", async () => {
    const r = rig();
    await r.run.start();
    // The drums run together, each through its own list in order.
    const jogs = (drum: string) =>
      r
        .sent("device.drumMotor.jog")
        .filter((p) => p.drum === drum)
        .map((p) => p.ticks);
    expect(jogs("timer")).toEqual([60, -60]);
    expect(jogs("tallyglass")).toEqual([100000, -100001, 1]);
    expect(r.sent("device.drumMotor.display")).toEqual([
      { device_id: DEVICE, command: { kind: "home" } },
      { device_id: DEVICE, command: { kind: "home" } },
    ]);
    expect(r.run.view.phase).toBe("settling");
    expect(r.run.view.drums).toEqual({
      timer: { state: "judge", detail: "home → 60, -60 ticks → home" },
      tallyglass: { state: "judge", detail: "jogs 100000, -100001, 1 — must end reading 0" },
    });
    await r.run.judge("timer", true);
    expect(r.run.view.phase).toBe("settling");
    await r.run.judge("tallyglass", true);
    expect(r.run.view.phase).toBe("done");
    expect(r.run.view.drums.timer.detail).toBe("home → 60, -60 ticks → home; operator confirmed 0:00");
    expect(r.run.view.drums.tallyglass.detail).toBe("jogs 100000, -100001, 1 — must end reading 0; operator confirmed 0");
    expect(r.sent("device.drumMotor.halt")).toEqual([]);
  });

  it("waits on the device's busy flag after three failed health reads and says the tallyglass is judged by eye", async () => {
    const broken = new Error("unknown endpoint");
    const r = rig({ health: [RESTING, broken, broken, broken], busy: [true, false, true, false, false] });
    await r.run.start();
    expect(r.views.some((v) => v.phase !== "idle" && v.telemetryNote)).toBe(true);
    expect(r.run.view.telemetryNote).toBe(true);
    expect(r.run.view.drums.timer.state).toBe("judge");
    expect(r.run.view.drums.tallyglass.state).toBe("judge");
    // Two idle reads in a row, not two in all, end the wait.
    expect(r.sent("devices.list").length).toBeGreaterThanOrEqual(4);
  });

  it.each<[string, Health[], boolean, string, string]>([
    ["a lost timer tick", [RESTING, { ...RESTING, timer_stalls: 1 }], true, "fail", "1 lost tick(s) during test — stall/jam (is the manual reset fully seated?)"],
    ["a wrong end state", [RESTING], false, "fail", "operator reports wrong end state (expected 0:00)"],
  ])("fails the timer on %s", async (_what, health, right, state, detail) => {
    const r = rig({ health });
    await r.run.start();
    await r.run.judge("tallyglass", true);
    await r.run.judge("timer", right);
    expect(r.run.view.drums.timer).toEqual({ state, detail });
    expect(r.run.view.phase).toBe("failed");
  });

  it("fails a drum that stalls and halts when both fail at once", async () => {
    const r = rig({ jog: (_drum, ticks) => ({ stalled: true, achieved_ticks: Math.sign(ticks) * 3 }) });
    await r.run.start();
    expect(r.run.view.drums.timer).toEqual({ state: "fail", detail: "stalled after 3/60 ticks" });
    expect(r.run.view.drums.tallyglass).toEqual({ state: "fail", detail: "stalled after 3/100000 ticks" });
    expect(r.run.view.phase).toBe("failed");
    expect(r.sent("device.drumMotor.halt")).toEqual([{ device_id: DEVICE }]);
  });

  it("fails a timer that never stops within its bound", async () => {
    const r = rig({ health: [RESTING, { ...RESTING, timer_moving: true }] });
    await r.run.start();
    expect(r.run.view.drums.timer).toEqual({ state: "fail", detail: "drum never reported idle after 60, -60 ticks" });
    // 10 s plus 400 ms for each of the 120 ticks, give or take one poll.
    expect(r.elapsed()).toBeGreaterThanOrEqual(10000 + 400 * 120);
    expect(r.run.view.drums.tallyglass.state).toBe("judge");
  });

  it("halts on E-STOP and fails the drums still moving", async () => {
    let release: () => void = () => undefined;
    const r = rig({
      jog: (drum, ticks) => (drum === "tallyglass" ? new Promise((resolve) => (release = () => resolve({ stalled: false, achieved_ticks: ticks }))) : { stalled: false, achieved_ticks: ticks }),
    });
    const running = r.run.start();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(await r.run.emergencyStop()).toBe("E-STOP sent — motors coasting.");
    release();
    await running;
    expect(r.run.view.phase).toBe("failed");
    expect(r.run.view.drums.tallyglass).toEqual({ state: "fail", detail: "emergency stop" });
    expect(r.sent("device.drumMotor.halt")).toEqual([{ device_id: DEVICE }]);
  });
});
