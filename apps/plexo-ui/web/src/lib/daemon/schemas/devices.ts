// Answers of the devices family.
import * as v from "valibot";

// One device snapshot: the pages read many more of its members, each where it is used.
export const deviceSnapshot = v.looseObject({
  device_id: v.string(),
  family: v.optional(v.string()),
  name: v.optional(v.string()),
  display_name: v.optional(v.string()),
});

// devices.list.
export const listAnswer = v.looseObject({ devices: v.array(deviceSnapshot) });
