// Answers of the service's system methods.
import * as v from "valibot";

// system.accessibility.status, and each event of its subscription.
export const accessibilityStatus = v.looseObject({
  status: v.picklist(["granted", "denied", "unknown"]),
  needed: v.optional(v.boolean()),
  repair_url: v.nullish(v.string()),
});

// system.inputActivity.get.
export const inputActivity = v.looseObject({
  activelyTyping: v.boolean(),
  idleForMs: v.nullish(v.number()),
});

// system.developerMode.get.
export const developerMode = v.looseObject({ enabled: v.boolean() });
