// Answers of the keymap family.
import * as v from "valibot";

const flagLocation = v.variant("kind", [
  v.looseObject({ kind: v.literal("macro"), macro_id: v.string() }),
  v.looseObject({ kind: v.literal("binding"), layer_index: v.number(), position: v.string() }),
]);

// The flag's own kind: its name and whatever that kind carries (a pattern, a scheme, ...).
const flagKind = v.looseObject({ kind: v.string(), denied: v.optional(v.boolean()) });

export const reviewFlag = v.looseObject({
  location: flagLocation,
  kind: flagKind,
  severity: v.picklist(["notice", "suspicious"]),
  summary: v.string(),
  evidence: v.string(),
});

// keymap.reviewImport.
export const reviewImportAnswer = v.looseObject({
  layer_count: v.number(),
  macro_count: v.number(),
  bound_key_count: v.number(),
  flags: v.array(reviewFlag),
});
