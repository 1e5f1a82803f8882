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

// The keymap document as the service sends it; the editor reads its layers and macros further.
export const keymapDocument = v.looseObject({
  version: v.optional(v.number()),
  layers: v.array(v.unknown()),
  macros: v.optional(v.array(v.unknown())),
});

// keymap.get.
export const getAnswer = v.looseObject({ keymap: keymapDocument });

// keymap.set: the stored keymap, and whether this computer kept its own copy.
export const setAnswer = v.looseObject({
  keymap: keymapDocument,
  host_copy_saved: v.optional(v.boolean()),
  host_copy_pending: v.optional(v.boolean()),
});
