// Answers of the devices family.
import * as v from "valibot";

const transportKind = v.picklist(["usb", "ble", "parcelon"]);
// A member the service writes as null when it has no value, read as absent.
const absentWhenNull = <S extends v.GenericSchema>(schema: S) =>
  v.pipe(
    v.nullish(schema),
    v.transform((x) => x ?? undefined),
  );

// One device snapshot: the members the frame hands every page, of the kinds the service writes
// them; the pages read many more of its members, each where it is used.
export const deviceSnapshot = v.looseObject({
  device_id: v.string(),
  family: v.string(),
  name: v.optional(v.string()),
  display_name: v.optional(v.string()),
  transport: v.optional(transportKind),
  ble_slot: v.nullish(v.number()),
  transports: v.optional(v.array(v.looseObject({ kind: transportKind, ble_slot: v.nullish(v.number()) }))),
  reachability: v.optional(v.picklist(["connected", "unreachable"])),
  motor_busy: v.optional(v.boolean()),
  capabilities: v.optional(v.array(v.string())),
  firmware_version: absentWhenNull(v.string()),
  serial: absentWhenNull(v.string()),
  hardware_generation: absentWhenNull(v.number()),
  mode: v.optional(v.picklist(["writing", "mass-storage", "unknown"])),
  account_match: v.optional(v.picklist(["unknown", "match", "mismatch"])),
  config_generation: absentWhenNull(v.number()),
  drafts_generation: absentWhenNull(v.number()),
});

// devices.list.
export const listAnswer = v.looseObject({ devices: v.array(deviceSnapshot) });

// devices.event: a device attached or updated with its snapshot, or one detached by its id.
export const devicesEvent = v.looseObject({ kind: v.string(), device: v.optional(deviceSnapshot), device_id: v.optional(v.string()) });

// The devices.usbAccess document's value: the families whose devices the system refused to open,
// and the command that installs the access rules.
export const usbAccessValue = v.looseObject({ refused: v.array(v.string()), setup_command: v.string() });
