// The bench power page of a bench-power build in chromium against the real service: the shell
// opens the gate, and the test plays the instruments' service for the power methods the service
// does not serve, streaming two instruments (or only the battery rail) to the page.
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, keepScreenshot, ServiceSocket, type SocketMessage } from "../harness";

const app = appSuite();

const usbSerial = "/dev/joulescope/js220/000415";
const batterySerial = "/dev/joulescope/js220/000777";

interface Rail {
  serial: string;
  role: "usb-rail" | "battery-rail";
  powerMw: number;
  currentA: number;
  energyMwh: number;
}

const usb: Rail = { serial: usbSerial, role: "usb-rail", powerMw: 120, currentA: 0.024, energyMwh: 1.5 };
const battery: Rail = { serial: batterySerial, role: "battery-rail", powerMw: 20, currentA: 0.004, energyMwh: 0.25 };

// Twenty points a rail, means rising by 1 mW from the rail's power less 10.
const points = (r: Rail) =>
  Array.from({ length: 20 }, (_, i) => ({ tMs: 1000 + i * 100, pMinMw: r.powerMw - 20, pMaxMw: r.powerMw + 30, pMeanMw: r.powerMw - 10 + i, vMeanV: 5.01, iMeanA: r.currentA }));

const stats = (r: Rail) => ({
  avgPowerMw: r.powerMw,
  minPowerMw: r.powerMw - 20.4,
  maxPowerMw: r.powerMw + 30.4,
  stddevPowerMw: 3.5,
  avgVoltageV: 5,
  avgCurrentA: r.currentA,
  chargeMah: 0.125,
  energyMwh: r.energyMwh,
  sampleCount: 2000000,
  durationMs: 2000,
});

const captureId = "cap12345-6789";
const session = {
  sessionId: "sess-1",
  name: "Bench session",
  dutSerial: null,
  createdAt: 1766880000000,
  batteryInputs: { capacityMah: 500, nominalV: 3.7, deratingFraction: 0.9 },
  schemaVersion: 1,
  captures: [
    {
      captureId,
      sessionId: "sess-1",
      label: "Idle 30s",
      dutSerial: null,
      startedAt: 1766880000000,
      endedAt: 1766880030000,
      durationMs: 30000,
      conditions: { backlightPercent: 0, keyLedsOn: false, drumLedsOn: false, radio: "off", wifi: null, power: "awake", firmwareVersion: null, batteryMv: null, note: null },
      workload: { kind: "idle", wpm: null, durationS: 30, text: null },
      channels: [usb, battery].map((r) => ({ serial: r.serial, role: r.role, jlsRef: `${r.role}.jls`, stats: stats(r), envelope: points(r) })),
      batteryLife: { usableMwh: 1665, avgPowerMw: 20, lifeHours: 83.25 },
    },
  ],
};

// The instruments' service: the listed rails, all streaming, and one stored session.
// A method of `failing` fails its first call with the given text.
function instrumentsService(rails: Rail[], failing: Record<string, string> = {}) {
  const failed = new Set<string>();
  return (request: SocketMessage) => {
    if (!request.method.startsWith("power.")) return undefined;
    if (failing[request.method] !== undefined && !failed.has(request.method)) {
      failed.add(request.method);
      return { error: { code: -32000, message: failing[request.method] } };
    }
    switch (request.method) {
      case "power.instruments.list":
        return { result: { instruments: rails.map((r) => ({ serial: r.serial, model: "js-220", role: r.role, open: true })) } };
      case "power.instrument.setRole": {
        const { serial, role } = request.params as { serial: string; role: Rail["role"] };
        rails = rails.map((r) => (r.serial === serial ? { ...r, role } : r));
        return { result: { instruments: rails.map((r) => ({ serial: r.serial, model: "js-220", role: r.role, open: true })) } };
      }
      case "power.capture.start":
        return { result: { captureId } };
      case "power.session.list":
        return { result: { sessions: [session] } };
      case "power.session.get":
        return { result: { session } };
      case "power.review.window":
        return { result: { points: points(battery) } };
      default:
        return { result: {} };
    }
  };
}

// Opens the front-end, then the power page; `chartsBefore` tells whether the chart library was
// fetched before the page was opened.
async function openPower(rails: Rail[], failing?: Record<string, string>): Promise<{ page: Page; socket: ServiceSocket; chartsBefore: boolean; loaded: string[] }> {
  let socket: ServiceSocket | undefined;
  const loaded: string[] = [];
  const { page } = await app.open({
    viewport: { width: 1400, height: 1000 },
    handlers: { bench_power_enabled: () => true },
    beforeLoad: async (p) => {
      p.on("request", (r) => loaded.push(new URL(r.url()).pathname));
      socket = await ServiceSocket.script(p, instrumentsService(rails, failing));
    },
  });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByTestId("overview").waitFor({ timeout: 30000 });
  const chartsBefore = loaded.some((u) => /uPlot/i.test(u));
  await page.evaluate(() => (location.hash = "#/power"));
  await page.getByRole("tab", { name: "Monitor" }).waitFor({ timeout: 30000 });
  await expect.poll(() => page.getByTestId("power-instrument").count(), { timeout: 30000 }).toBe(rails.length);
  return { page, socket: socket!, chartsBefore, loaded };
}

const stream = (socket: ServiceSocket, rails: Rail[]) => {
  for (const r of rails) socket.push("power.stream", { serial: r.serial, points: points(r), stats: stats(r) });
};

const tile = async (page: Page, name: string) => (await page.getByTestId(`tile-${name}`).locator(".power-tile-value").innerText()).trim();

describe("the bench power page of a bench-power build", () => {
  it("streams two rails, shows the device's power and figures, captures and reviews the result", async () => {
    const { page, socket, chartsBefore, loaded } = await openPower([usb, battery]);
    expect(await page.getByTestId("power-instrument").allInnerTexts()).toEqual([expect.stringContaining("Joulescope JS220 · 000415"), expect.stringContaining("Joulescope JS220 · 000777")]);
    stream(socket, [usb, battery]);

    const card = page.getByTestId("device-power");
    await card.waitFor({ timeout: 10000 });
    expect(await card.innerText()).toContain("Device power (USB − battery) · live");
    expect(await card.innerText()).toContain("100.0 mW");
    expect(await card.innerText()).toContain("20.00 mA avg · USB 120.0 mW − battery 20.0 mW");

    // The USB rail is listed first and so is the one charted; its means are 110 … 129 mW.
    const means = points(usb).map((p) => p.pMeanMw);
    const rootMeanSquare = Math.sqrt(means.reduce((s, v) => s + v * v, 0) / means.length);
    expect(await tile(page, "Avg power")).toBe("120.0 mW");
    expect(await tile(page, "RMS power")).toBe(`${rootMeanSquare.toPrecision(4)} mW`);
    expect(await tile(page, "P95 power")).toBe("129.0 mW");
    expect(await tile(page, "Charge")).toBe("0.125 mAh");
    expect(await tile(page, "Live current")).toBe("24.00 mA");
    expect(await page.getByTestId("power-figures").innerText()).toContain("Instantaneous range (per-sample, noise-dominated): 100 … 150 mW");
    await page.getByTestId("power-chart-power").locator("canvas").waitFor({ timeout: 10000 });
    expect(await page.locator(".power-chart canvas").count()).toBe(3);
    // The chart library comes with the power page, not before.
    expect(chartsBefore).toBe(false);
    expect(loaded.some((u) => /uPlot/i.test(u))).toBe(true);
    await keepScreenshot(page, "bench-power-monitor");

    // Zoomed in three times the window is 3750 ms up to the newest point (2.9 s); a drag from
    // 0.85 s to 1.45 s keeps the points at 1.0 … 1.4 s, whose means are 110 … 114 mW.
    for (let i = 0; i < 3; i++) await page.getByRole("button", { name: "Zoom in" }).click();
    const over = page.getByTestId("power-chart-power").locator(".u-over");
    const box = (await over.boundingBox())!;
    const at = (seconds: number) => box.x + ((seconds - (2.9 - 3.75)) / 3.75) * box.width;
    await page.mouse.move(at(0.85), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(at(1.15), box.y + box.height / 2, { steps: 4 });
    await page.mouse.move(at(1.45), box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => tile(page, "P95 power"), { timeout: 10000 }).toBe("114.0 mW");
    await over.dblclick();
    await expect.poll(() => tile(page, "P95 power"), { timeout: 10000 }).toBe("129.0 mW");

    // The preset goes live on the listed Korrin, key LEDs at full first; this service's development
    // keyboard has no LEDs, so its refusal shows in the banner and the preset is still recorded.
    const dut = (await page.getByTestId("power-dut").innerText()).split(" · ");
    expect(dut[0]).toBe("Korrin");
    const deviceSerial = dut[2];
    const mark = socket.mark();
    await page.getByRole("button", { name: "Backlight 100%", exact: true }).click();
    const banner = page.getByTestId("power-error");
    await banner.waitFor({ timeout: 10000 });
    expect(await banner.innerText()).toContain("does not implement device.led.setAll");
    const deviceCalls = socket.requests.slice(mark.requests).filter((r) => r.method.startsWith("device."));
    expect(deviceCalls[0]).toEqual({ method: "device.led.setAll", params: { device_id: expect.stringContaining(deviceSerial), h: 0, s: 0, v: 255 } });
    await banner.getByRole("button", { name: "Dismiss" }).click();

    await page.getByRole("button", { name: "Capture 30s (idle)" }).click();
    await page.getByText('Capturing "Idle 30s"…').waitFor({ timeout: 10000 });
    const start = socket.requests.find((r) => r.method === "power.capture.start");
    expect(start?.params).toEqual({
      sessionId: null,
      label: "Idle 30s",
      dutSerial: deviceSerial,
      conditions: { backlightPercent: 100, keyLedsOn: true, drumLedsOn: false, radio: "off", wifi: null, power: "awake", firmwareVersion: null, batteryMv: null, note: null },
      workload: { kind: "idle", wpm: null, durationS: 30, text: null },
      durationS: 30,
    });
    expect(await page.getByTestId("power-error").count()).toBe(0);
    // Both rails stream, so the capture starts no monitor of its own.
    expect(socket.sentCount("power.monitor.start")).toBe(0);
    await keepScreenshot(page, "bench-power-capturing");
    socket.push("power.capture.complete", { captureId });
    await page.getByTestId("power-capturing").waitFor({ state: "detached", timeout: 10000 });

    await page.getByRole("tab", { name: "Results" }).click();
    await page.getByRole("button", { name: "Bench session (1)" }).waitFor({ timeout: 10000 });
    const row = page.getByTestId("power-capture-row");
    await row.waitFor({ timeout: 10000 });
    const cells = await row.locator("td").allInnerTexts();
    expect(cells.slice(2, 7)).toEqual(["idle · 30s", "awake", "20.00", "0.250", "83.3"]);
    expect(await page.getByRole("textbox", { name: "Rename capture" }).inputValue()).toBe("Idle 30s");
    expect(socket.requests.find((r) => r.method === "power.session.list")?.params).toEqual({ limit: 50 });
    await keepScreenshot(page, "bench-power-results");

    await row.locator("td").nth(2).click();
    const review = page.getByTestId("power-review");
    await review.waitFor({ timeout: 10000 });
    await expect.poll(() => review.innerText(), { timeout: 10000 }).toContain("Window: 0.00s – 30.00s · 20 points");
    expect(await review.innerText()).toContain("83.3 h");
    expect(await review.getByTestId("device-power").innerText()).toContain("20.00 mA avg · 1.250 mWh · USB 120.0 mW − battery 20.0 mW");
    expect(socket.requests.find((r) => r.method === "power.review.window")?.params).toEqual({ captureId, serial: batterySerial, tStartMs: 0, tEndMs: 30000, maxPoints: 2000 });
    await keepScreenshot(page, "bench-power-review");

    await page.getByRole("button", { name: "← Back to captures" }).click();
    // A capture's JSON is its record in SI units, named after its label and id.
    const [file] = await Promise.all([page.waitForEvent("download"), row.getByRole("button", { name: "JSON" }).click()]);
    expect(file.suggestedFilename()).toBe("Idle-30s-cap12345.json");
    const text = readFileSync(await file.path(), "utf8");
    expect(text.startsWith('{\n  "units": "SI base units — power W, current A, voltage V, charge C, energy J, time s",')).toBe(true);
    const exported = JSON.parse(text) as { durationS: number; channels: { role: string; stats: { avgPowerW: number; chargeC: number; energyJ: number } }[] };
    expect(exported.durationS).toBe(30);
    const rail = exported.channels.find((c) => c.role === "battery-rail")!;
    expect(rail.stats.avgPowerW).toBeCloseTo(0.02, 12);
    expect(rail.stats.chargeC).toBeCloseTo(0.45, 12);
    expect(rail.stats.energyJ).toBeCloseTo(0.9, 12);

    // Deleting the session's last capture: the service answers without a session, so the page
    // reads the session list again.
    await row.getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete capture?" });
    expect(await dialog.innerText()).toContain("“Idle 30s” and its full-fidelity .jls trace will be permanently removed. This can’t be undone.");
    const beforeDelete = socket.mark();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => socket.sentCount("power.session.list", beforeDelete), { timeout: 10000 }).toBe(1);
    expect(socket.requests.find((r) => r.method === "power.capture.delete")?.params).toEqual({ sessionId: "sess-1", captureId });
    await page.context().close();
  });

  it("shows no device power with only the battery rail streaming, and the driver's failures in words", async () => {
    const { page, socket } = await openPower([battery], { "power.capture.start": "power.capture.start: backend: jsdrv open failed (rc=-3)" });
    stream(socket, [battery]);
    await expect.poll(() => tile(page, "Avg power").catch(() => ""), { timeout: 10000 }).toBe("20.00 mW");
    expect(await page.getByTestId("device-power").count()).toBe(0);
    await keepScreenshot(page, "bench-power-battery-only");

    // A paused display keeps what it showed while the buffers go on filling.
    await page.getByRole("button", { name: "Pause" }).click();
    await page.getByText("frozen — recording continues").waitFor({ timeout: 10000 });
    socket.push("power.stream", { serial: battery.serial, points: [], stats: { ...stats(battery), avgPowerMw: 40 } });
    await page.waitForTimeout(500);
    expect(await tile(page, "Avg power")).toBe("20.00 mW");
    await page.getByRole("button", { name: "Resume" }).click();
    await expect.poll(() => tile(page, "Avg power"), { timeout: 10000 }).toBe("40.00 mW");

    // The rail's role goes to the service, and the answer's list is shown.
    const roleSelect = page.getByRole("combobox", { name: "Role of Joulescope JS220 · 000777" });
    await roleSelect.selectOption("usb-rail");
    await expect.poll(() => socket.requests.find((r) => r.method === "power.instrument.setRole")?.params, { timeout: 10000 }).toEqual({ serial: batterySerial, role: "usb-rail" });
    await expect.poll(() => roleSelect.inputValue(), { timeout: 10000 }).toBe("usb-rail");

    const banner = page.getByTestId("power-error");
    await page.getByRole("button", { name: "Active: type for 2 min" }).click();
    await banner.waitFor({ timeout: 10000 });
    expect(await banner.innerText()).toContain("The Joulescope is in use by another app. Quit the Joulescope desktop app, then Start monitor again.");
    await banner.getByRole("button", { name: "Dismiss" }).click();

    await page.getByRole("button", { name: "Active: type for 2 min" }).click();
    const progress = page.getByTestId("power-capturing");
    await progress.waitFor({ timeout: 10000 });
    await expect.poll(() => progress.innerText(), { timeout: 10000 }).toContain("1s / 2:00 · 1:59 left");
    socket.push("power.capture.complete", { captureId, error: "power.capture.start: jsdrv stream_start failed (rc=2)" });
    await banner.waitFor({ timeout: 10000 });
    expect(await banner.innerText()).toContain("Capture failed: Couldn’t start streaming from the Joulescope. Reconnect it and try again.");
    expect(await progress.count()).toBe(0);
    await page.context().close();
  });
});
