// Answers of the firmware family.
import * as v from "valibot";

// firmware.channel.get and firmware.channel.set.
export const channelAnswer = v.looseObject({ device_id: v.optional(v.string()), channel: v.string() });

// firmware.checkForUpdate, as far as the rail reads it.
export const checkForUpdateAnswer = v.looseObject({ update_available: v.boolean() });

// One step of an install, as firmware.event carries it and firmware.activeInstall repeats it.
export const installEvent = v.looseObject({
  subscription_id: v.optional(v.string()),
  device_id: v.optional(v.string()),
  step: v.optional(v.string()),
  mcu: v.nullish(v.string()),
  progress_percent: v.nullish(v.number()),
  message: v.nullish(v.string()),
});

// firmware.update: the subscription its events are named by.
export const updateAnswer = v.nullish(v.looseObject({ subscription_id: v.nullish(v.string()) }));

// firmware.activeInstall: the last event of an install still running, null when none is.
export const activeInstallAnswer = v.nullish(v.looseObject({ event: v.nullish(installEvent) }));
