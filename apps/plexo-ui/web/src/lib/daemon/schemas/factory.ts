// Answers of the factory station's methods and of the device methods the bench pages read. The
// station's answers keep members the pages do not read (a settings field they do not edit goes
// back as it came).
import * as v from "valibot";

const text = v.nullish(v.string());

// factory.probe.list: the SWD probes attached to the station.
export const probe = v.looseObject({ identifier: v.string(), vendorId: v.number(), productId: v.number(), serialNumber: text });
export const probeListAnswer = v.nullish(v.looseObject({ probes: v.optional(v.array(probe), []) }));

// factory.target.identify: the chip a probe reached and its cores.
export const identifyAnswer = v.looseObject({ chip: v.string(), coreCount: v.number(), cores: v.optional(v.array(v.string())) });

// factory.burn: what was written.
export const burnAnswer = v.looseObject({ bytes: v.number(), chip: v.string() });

const gate = v.looseObject({ status: v.string(), detail: text });

// factory.verify: the unit's firmware against the expected bundle; the bench asks whether it is
// attached, the production line reads its USB-PD gate.
export const verifyAnswer = v.looseObject({
  present: v.optional(v.boolean()),
  pdGate: v.nullish(gate),
  firmwareVersion: text,
  buildInfo: v.nullish(v.looseObject({ major: v.number(), minor: v.number(), patch: v.number(), channel: v.string(), git_short_hash: text, signed: v.boolean() })),
  expected: v.nullish(v.looseObject({ version: v.string(), channel: v.string(), gitSha: v.string() })),
  matches: v.optional(v.boolean()),
  mismatches: v.optional(v.array(v.string())),
});

// factory.shipState: the charge window and each action taken to put the unit in ship mode.
export const shipStateAnswer = v.looseObject({
  socPercent: v.nullish(v.number()),
  socInWindow: v.optional(v.boolean()),
  actions: v.optional(v.array(v.looseObject({ name: v.string(), status: v.string(), detail: v.string() }))),
});

const jogs = v.nullish(v.array(v.number()));

// The station's settings, as factory.settings.get and factory.settings.set answer them.
export const stationSettings = v.looseObject({
  expectedFirmware: text,
  expectedGitSha: text,
  pdRequiredMv: v.nullish(v.number()),
  batteryMinPercent: v.nullish(v.number()),
  rssiMinDbm: v.nullish(v.number()),
  tallyglassTestJogs: jogs,
  timerTestJogs: jogs,
  exportDir: text,
  benchWaivePd: v.optional(v.boolean()),
});
export const settingsAnswer = v.nullish(v.looseObject({ settings: v.optional(stationSettings) }));

// factory.sync.status: the upload of run records.
export const syncStatusAnswer = v.looseObject({
  configured: v.optional(v.boolean()),
  lastError: text,
  pending: v.optional(v.number()),
  ackedThisSession: v.optional(v.number()),
});

// One step of a run as the wizard reports it.
export const stepResult = v.looseObject({ id: v.string(), status: v.string(), detail: text, attempts: v.optional(v.number()) });

const instant = v.nullish(v.union([v.string(), v.number()]));

// One finished run.
export const runRecord = v.looseObject({
  runId: v.string(),
  serial: v.string(),
  disposition: v.string(),
  pdWaived: v.optional(v.boolean()),
  startedAt: instant,
  endedAt: instant,
  durationMs: v.nullish(v.number()),
  firmwareVersion: text,
  motorFirmwareVersion: text,
  bleMac: text,
  nrfDeviceId: text,
  failSummary: text,
  steps: v.optional(v.array(stepResult)),
});

// factory.records.list.
export const recordsAnswer = v.nullish(v.looseObject({ records: v.optional(v.array(runRecord)) }));

// factory.records.exportSummary: how many runs went to which file.
export const exportAnswer = v.looseObject({ rows: v.optional(v.number()), path: v.optional(v.string()) });

// factory.wizard.start: whether the run began, its id and the gates checked before it.
export const wizardStartAnswer = v.nullish(v.looseObject({ accepted: v.optional(v.boolean()), runId: v.optional(v.string()), gates: v.optional(v.array(stepResult)) }));

// factory.wizard.ship: whether the unit acknowledged ship mode.
export const wizardShipAnswer = v.nullish(v.looseObject({ acked: v.optional(v.boolean()), detail: text }));

// factory.wizard.finish: the run's record.
export const wizardFinishAnswer = v.nullish(v.looseObject({ record: v.optional(runRecord) }));

// A unit in devices.list, by the members the production line reads.
export const unitEntry = v.looseObject({
  device_id: v.string(),
  serial: text,
  ble_mac: text,
  nrf_device_id: text,
  transport: text,
  transports: v.nullish(v.array(v.looseObject({ kind: v.optional(v.string()) }))),
  firmware_version: text,
  motor_firmware_version: text,
  battery: v.nullish(v.looseObject({ percent: v.nullish(v.number()) })),
  motor_busy: v.optional(v.boolean()),
  capabilities: v.optional(v.array(v.string())),
});
export const unitListAnswer = v.nullish(v.looseObject({ devices: v.optional(v.array(unitEntry)) }));

// device.drumMotor.jog.
export const jogAnswer = v.nullish(v.looseObject({ stalled: v.optional(v.boolean()), achieved_ticks: v.optional(v.number()) }));

// device.drumMotor.health: what the drum motors are doing, given bare or under `health`.
const motorHealth = v.looseObject({
  timer_moving: v.optional(v.boolean()),
  tallyglass_moving: v.optional(v.boolean()),
  tallyglass_pending_ticks: v.optional(v.number()),
  timer_stalls: v.optional(v.number()),
  tallyglass_stalls: v.optional(v.number()),
});
export const healthAnswer = v.nullish(v.looseObject({ ...motorHealth.entries, health: v.optional(motorHealth) }));
