// Answers of the rollback family: the settings snapshots the service keeps per device.
import * as v from "valibot";

export const snapshot = v.looseObject({ timestamp_ms: v.number(), kind: v.string(), summary: v.string() });

// device.rollback.list.
export const listAnswer = v.looseObject({ device_id: v.optional(v.string()), snapshots: v.array(snapshot) });

// device.rollback.restore.
export const restoreAnswer = v.looseObject({
  device_id: v.optional(v.string()),
  restored_timestamp_ms: v.number(),
  pre_restore_timestamp_ms: v.optional(v.number()),
});
