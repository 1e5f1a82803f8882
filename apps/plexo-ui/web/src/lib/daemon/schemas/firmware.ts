// Answers of the firmware family.
import * as v from "valibot";

// firmware.channel.get and firmware.channel.set.
export const channelAnswer = v.looseObject({ device_id: v.optional(v.string()), channel: v.string() });

// firmware.checkForUpdate, as far as the rail reads it.
export const checkForUpdateAnswer = v.looseObject({ update_available: v.boolean() });
