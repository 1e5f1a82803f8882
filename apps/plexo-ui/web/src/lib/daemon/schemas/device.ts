// Answers of the device family's per-keyboard settings.
import * as v from "valibot";

export const powerConfig = v.looseObject({ device_id: v.optional(v.string()), dim_secs: v.number(), sleep_secs: v.number() });

// device.powerConfig.get and device.powerConfig.set: the idle timeouts as stored.
export const powerConfigAnswer = v.looseObject({ config: powerConfig });

// device.forget: the keyboard slots it cleared, and whether the computer's own Bluetooth entry
// is still the user's to remove.
export const forgetAnswer = v.looseObject({
  ok: v.optional(v.boolean()),
  cleared_slots: v.array(v.number()),
  needs_os_bond_removal: v.boolean(),
});
