// Answers of the device family's per-keyboard settings.
import * as v from "valibot";

export const powerConfig = v.looseObject({ device_id: v.optional(v.string()), dim_secs: v.number(), sleep_secs: v.number() });

// device.powerConfig.get and device.powerConfig.set: the idle timeouts as stored.
export const powerConfigAnswer = v.looseObject({ config: powerConfig });
