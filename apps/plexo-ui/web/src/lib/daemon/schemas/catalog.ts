// Answers of the writer-action catalog and the installed-application scan.
import * as v from "valibot";

export const keystroke = v.looseObject({ modifiers: v.array(v.string()), key: v.string() });

// One application's mapping; the members the service always sends read as empty when absent.
export const catalogEntry = v.looseObject({
  bundle_id: v.string(),
  name: v.optional(v.string()),
  group: v.optional(v.string()),
  platforms: v.optional(v.array(v.string())),
  actions: v.optional(v.record(v.string(), keystroke), {}),
  unbound: v.optional(v.array(v.string()), []),
  hidden: v.optional(v.boolean()),
  overridden: v.optional(v.record(v.string(), v.boolean()), {}),
});

// catalog.list. The pages name an answer without a default entry themselves, so it passes here.
export const listAnswer = v.looseObject({
  os: v.optional(v.string(), ""),
  default: v.nullish(catalogEntry),
  apps: v.optional(v.array(catalogEntry), []),
});

// catalog.getApp and catalog.set; as above for an answer without its entry.
export const entryAnswer = v.looseObject({ os: v.optional(v.string()), entry: v.nullish(catalogEntry) });

// apps.list: the scanned desktop entries; app_id only where the entry names a window class.
export const installedApp = v.looseObject({ id: v.optional(v.string()), name: v.optional(v.string()), app_id: v.optional(v.string()) });
export const appsAnswer = v.looseObject({ apps: v.array(installedApp) });
