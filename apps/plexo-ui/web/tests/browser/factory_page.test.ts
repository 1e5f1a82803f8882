// The factory page of a factory build in chromium against the real service and a simulated Korrin
// below it: the test plays the station's factory methods (the service serves none of them) and
// walks a unit from the scan through the input step, failed, to its result, then the history and
// settings tabs.
import { beforeAll, describe, expect, it } from "vitest";
import { stationSettings } from "../harness/factory_station";
import { appSuite, eventually, expectOffWithReason, keepScreenshot, rawCall, ServiceSocket, type ScriptedReply, type SocketMessage } from "../harness";

const app = appSuite({ service: { keyboard: { buttons: true, matrix: true } } });

interface Snapshot {
  device_id: string;
  family: string;
  serial?: string;
  ble_mac?: string;
  nrf_device_id?: string;
  motor_firmware_version?: string | null;
  firmware_version?: string;
}

const call = async (method: string, params: unknown) => {
  const answer = await rawCall(app.browser, app.server, app.service, method, params);
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
};

let unit: Snapshot;
beforeAll(async () => {
  unit = await eventually("the simulated keyboard in the device list", async () => {
    const listed = (await call("devices.list", {})) as { devices: Snapshot[] };
    // The whole identity the page shows, as the service holds it once the keyboard's greeting and
    // probes are done: the test compares the page with it.
    return listed.devices.find((d) => d.family === "korrin" && d.serial && d.firmware_version && d.nrf_device_id && d.ble_mac);
  });
});

// The station: its settings, the runs it recorded and the steps each run reported.
function station() {
  let settings = stationSettings({ expectedFirmware: unit.firmware_version ?? "1.2.0" });
  const records: Record<string, unknown>[] = [];
  const steps: Record<string, unknown>[] = [];
  const saved: Record<string, unknown>[] = [];
  const filters: Record<string, unknown>[] = [];
  const runId = "4f1c2a9e-77aa-4c1b-9d2e-000000000001";
  const started = Date.now();
  // Once set, the unit answers as a production unit does: a hexadecimal MAC, a motor firmware and
  // a live motor link, where the simulated keyboard lacks some of them. Everything else about it
  // (its serial, battery, transport, its key matrix and knob) stays the real service's.
  const unitAs = { production: false };
  const productionList = async (): Promise<ScriptedReply> => {
    const listed = (await call("devices.list", {})) as { devices: Snapshot[] };
    return { result: { devices: listed.devices.map((d) => (d.device_id === unit.device_id ? { ...d, ble_mac: "C0:FF:EE:00:00:01", motor_firmware_version: d.firmware_version } : d)) } };
  };
  const answer = (request: SocketMessage): ScriptedReply | Promise<ScriptedReply> | undefined => {
    const p = (request.params ?? {}) as Record<string, unknown>;
    switch (request.method) {
      case "devices.list":
        return unitAs.production ? productionList() : undefined;
      case "device.diag":
        if (!unitAs.production) return undefined;
        return { result: { diag: { reset_reason: 0, uptime_seconds: 300, motor_last_pong_seconds: 299, motor_consecutive_misses: 0, motor_resets: 0 } } };
      case "factory.settings.get":
        return { result: { settings } };
      case "factory.settings.set":
        saved.push(p.settings as Record<string, unknown>);
        settings = p.settings as Record<string, unknown>;
        return { result: { settings } };
      case "factory.verify":
        return {
          result: {
            pdGate: { status: "pass", detail: "9.0 V contract" },
            firmwareVersion: unit.firmware_version,
            buildInfo: { major: 1, minor: 2, patch: 0, channel: "stable", git_short_hash: "0123abcd", signed: true },
            matches: true,
            mismatches: [],
          },
        };
      case "factory.wizard.start":
        return { result: { accepted: true, runId, gates: [{ id: "serial-match", status: "pass", detail: `${p.serial} = scan`, attempts: 1 }] } };
      case "factory.wizard.step":
        steps.push(p.step as Record<string, unknown>);
        return { result: {} };
      case "factory.wizard.finish": {
        const failed = steps.find((s) => s.status === "fail");
        const record = {
          runId,
          serial: unit.serial,
          disposition: failed ? "rework" : "incomplete",
          pdWaived: false,
          startedAt: new Date(started).toISOString(),
          endedAt: new Date().toISOString(),
          durationMs: Date.now() - started,
          firmwareVersion: unit.firmware_version,
          bleMac: unit.ble_mac,
          nrfDeviceId: unit.nrf_device_id,
          failSummary: failed ? `${failed.id}: ${failed.detail}` : null,
          steps: steps.map((s) => ({ id: s.id, status: s.status, detail: s.detail, attempts: 1 })),
        };
        records.push(record);
        return { result: { record } };
      }
      case "factory.records.list":
        filters.push(p);
        return { result: { records: records.filter((r) => !p.disposition || r.disposition === p.disposition) } };
      case "factory.records.exportSummary":
        return { result: { rows: records.length, path: "/tmp/factory/fgt-summary.csv" } };
      case "factory.sync.status":
        return { result: { configured: false, lastError: null, pending: records.length, ackedThisSession: 0 } };
      default:
        return undefined;
    }
  };
  return { answer, records, steps, saved, filters, runId, unitAs };
}

describe("the factory page of a factory build", () => {
  it("checks the simulated keyboard, walks a run to a failed result and shows it in the history and settings tabs", async () => {
    const s = station();
    let socket: ServiceSocket | undefined;
    const { page, shell } = await app.open({
      viewport: { width: 1280, height: 1400 },
      handlers: { factory_mode_enabled: () => true },
      beforeLoad: async (p) => (socket = await ServiceSocket.script(p, s.answer)),
    });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/factory"));
    const factory = page.getByTestId("factory-page");
    await factory.getByRole("tab", { name: "Production" }).waitFor({ timeout: 30000 });
    expect(shell.callsOf("factory_mode_enabled").length).toBeGreaterThan(0);
    expect(await factory.getByTestId("factory-closed").count()).toBe(0);

    // The scan: the real service's list and diagnostics, the station's verify.
    const scan = page.getByTestId("factory-scan");
    await scan.getByLabel("Serial").fill(unit.serial!.toLowerCase());
    const checks = scan.getByTestId("factory-checks");
    await checks.waitFor({ timeout: 30000 });
    const rows = async () => (await checks.getByTestId("bench-step").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    await expect.poll(rows, { timeout: 30000 }).toHaveLength(8);
    const read = await rows();
    expect(read[0]).toBe(`PASS Programmed serial ${unit.serial} = scan`);
    expect(read).toContain(`INFO RSSI USB — n/a`);
    expect(read).toContain(`PASS USB-PD negotiation 9.0 V contract`);
    const macRow = read.find((r) => r.includes("BLE MAC"))!;
    expect(macRow.endsWith(`BLE MAC ${unit.ble_mac}`)).toBe(true);
    expect(macRow.startsWith(/^([0-9A-F]{2}:){5}[0-9A-F]{2}$/.test(unit.ble_mac ?? "") ? "PASS" : "FAIL")).toBe(true);
    await keepScreenshot(page, "factory-scan");

    // Every failing row keeps Start (and Enter in the field) from starting a run: the simulated
    // keyboard answers no diagnostics.
    const start = scan.getByRole("button", { name: "Start" });
    expect(read.find((r) => r.includes("Firmware build"))).toContain(`· motor ${unit.motor_firmware_version ?? "?"}`);
    expect(read.some((r) => r.startsWith("FAIL"))).toBe(true);
    // Off in the application's way: in the keyboard's reach, its reason its description.
    await expectOffWithReason(page, start, "Every check must pass before a run starts.");
    await start.click({ force: true });
    await scan.getByLabel("Serial").press("Enter");
    expect(socket!.sentCount("factory.wizard.start")).toBe(0);

    // The same unit answering as a production unit passes on the next read and starts.
    s.unitAs.production = true;
    await expect.poll(async () => (await rows()).filter((r) => r.startsWith("FAIL")), { timeout: 30000 }).toEqual([]);
    await start.click();
    const hmi = page.getByTestId("factory-hmi");
    await hmi.waitFor({ timeout: 30000 });
    expect(await page.getByTestId("factory-footer").innerText()).toBe(`Run ${s.runId.slice(0, 8)} · step 2 of 5`);
    expect(await page.getByTestId("factory-run-header").innerText()).toMatch(new RegExp(`^${unit.serial} \\d+:\\d\\d$`));

    // Armed on the real service: keyswitch stream first, then the aux buttons; the simulated
    // keyboard's matrix sweep registers switches.
    await expect.poll(() => hmi.getByTestId("factory-arm").innerText(), { timeout: 30000 }).toBe("Armed");
    const subscribes = socket!.subscriptionRequests().filter((m) => m.startsWith("device.keyswitch") || m.startsWith("device.auxButton"));
    expect(subscribes.slice(0, 2)).toEqual(["device.keyswitch.subscribe", "device.auxButton.subscribe"]);
    const registered = async () => Number((await hmi.getByTestId("factory-hmi-count").innerText()).split(" / ")[0]);
    await expect.poll(registered, { timeout: 30000 }).toBeGreaterThan(3);
    // The keyboard's knob: its turns each way (the service sends the direction as text), its
    // four tilts and its press all register; it has no power button event.
    const knob = ["Knob CW", "Knob CCW", "Knob tilt ↑", "Knob tilt ↓", "Knob tilt ←", "Knob tilt →", "Knob press"];
    const registeredNames = async () => (await hmi.getByTestId("factory-registered").innerText()).split("\n").slice(1).join("").split(" · ");
    await expect
      .poll(
        async () => {
          const names = await registeredNames();
          return knob.filter((k) => !names.includes(k));
        },
        { timeout: 30000 },
      )
      .toEqual([]);
    expect(await hmi.getByTestId("factory-hmi-count").innerText()).toMatch(/^\d+ \/ 99 registered$/);
    await expectOffWithReason(page, hmi.getByRole("button", { name: "Next" }), "Register every input first.");
    await keepScreenshot(page, "factory-hmi");

    // Failing the step records it and finishes the run; leaving the step gives typing back.
    await hmi.getByRole("button", { name: "Fail" }).click();
    const result = page.getByTestId("factory-result");
    await result.waitFor({ timeout: 30000 });
    expect(s.steps.map((st) => [st.id, st.kind, st.status, st.attempts])).toEqual([["hmi", "FunctionalInputs", "fail", 1]]);
    expect(String(s.steps[0].detail)).toMatch(/^operator failed HMI test — \d+\/91 matrix switches; knob cw✓\/ccw✓; tilt up✓\/down✓\/left✓\/right✓; power ✕; press ✓$/);
    expect(socket!.requests.filter((r) => r.method === "factory.wizard.finish").map((r) => r.params)).toEqual([{ runId: s.runId, shipOperatorConfirmed: null }]);
    await expect.poll(() => socket!.sentCount("device.keyswitch.unsubscribe"), { timeout: 30000 }).toBeGreaterThan(0);
    expect(await result.getByTestId("factory-disposition").innerText()).toBe("FAIL");
    expect(await result.getByTestId("factory-result-line").innerText()).toMatch(new RegExp(`^${unit.serial} · \\d+\\.\\d s — hmi: operator failed HMI test`));
    expect(await result.innerText()).toContain("Set this unit aside as a FAIL — record saved and queued.");
    expect(await page.getByTestId("factory-run-header").count()).toBe(0);
    await keepScreenshot(page, "factory-result-fail");

    // History: the sync line, the run, its step report, a filter that hides it, and the export.
    await factory.getByRole("tab", { name: "History" }).click();
    const history = page.getByTestId("factory-history");
    await expect.poll(() => history.getByTestId("factory-sync").innerText(), { timeout: 30000 }).toBe("Tolvane sync off (no station key provisioned) — 1 record(s) queued locally");
    const record = history.getByTestId("factory-record");
    await record.waitFor({ timeout: 30000 });
    expect((await record.innerText()).split("\t").slice(0, 2)).toEqual([unit.serial, "FAIL"]);
    await record.click();
    const detail = await history.getByTestId("factory-record-detail").innerText();
    expect(detail).toContain(`· primary fw ${unit.firmware_version}`);
    expect(detail).toContain(`· nRF ${unit.nrf_device_id}`);
    expect(detail).toMatch(/FAIL\s+HMI inputs\s+operator failed HMI test/);
    expect(s.filters.at(-1)).toEqual({ limit: 1000, serial: null, disposition: null, from: null, to: null });
    await keepScreenshot(page, "factory-history");
    await history.getByRole("radio", { name: "Pass" }).click();
    await history.getByText("No runs recorded yet. Completed FGT runs land here (and queue to Tolvane).").waitFor({ timeout: 30000 });
    expect(s.filters.at(-1)).toMatchObject({ disposition: "pass" });
    await history.getByRole("button", { name: "Export summary CSV" }).click();
    await expect.poll(() => history.getByTestId("factory-exported").innerText(), { timeout: 30000 }).toBe("Written: 1 run(s) → /tmp/factory/fgt-summary.csv");

    // Settings: the travel warning, a refused SHA, then a save with the PD check waived, which
    // the production tab then warns about.
    await factory.getByRole("tab", { name: "Settings" }).click();
    const settings = page.getByTestId("factory-settings");
    await settings.getByLabel("Timer test jogs (signed ticks)").waitFor({ timeout: 30000 });
    await settings.getByLabel("Timer test jogs (signed ticks)").fill("200, -200");
    expect(await settings.getByTestId("factory-jog-warning").innerText()).toMatch(/^200 ticks is 3\.3 full drum rotations — roughly 20 s of travel each way/);
    await settings.getByLabel("Expected firmware git SHA").fill("12345xyz");
    expect(await settings.getByLabel("Expected firmware git SHA").inputValue()).toBe("12345");
    await settings.getByRole("button", { name: "Save settings" }).click();
    expect(await settings.getByTestId("factory-settings-message").innerText()).toBe("Expected git SHA must be 8–40 hex characters (the firmware commit the bundle was built from).");
    expect(s.saved).toEqual([]);
    await settings.getByLabel("Expected firmware git SHA").fill("ABCDEF0123");
    await settings.getByLabel("Required USB-PD contract (V)").fill("15");
    await settings.getByRole("switch").check();
    await settings.getByRole("button", { name: "Save settings" }).click();
    await expect.poll(() => settings.getByTestId("factory-settings-message").innerText(), { timeout: 30000 }).toBe("Saved.");
    expect(s.saved).toHaveLength(1);
    expect(s.saved[0]).toMatchObject({ expectedGitSha: "abcdef0123", pdRequiredMv: 15000, timerTestJogs: [200, -200], benchWaivePd: true, stationId: "line-2", exportDir: null });
    await keepScreenshot(page, "factory-settings");
    await factory.getByRole("tab", { name: "Production" }).click();
    expect(await page.getByTestId("factory-bench-warning").innerText()).toContain("Bench mode: the USB-PD check is waived. Do not use this station for production units.");
    await page.context().close();
  }, 120000);
});
