// The service's preferences document, as preferences.get answers and its topic sends it.
import * as v from "valibot";

// The sections each settings page reads further; theme is one of the theme names.
export const preferences = v.looseObject({
  typing_test: v.optional(v.looseObject({ duration_s: v.optional(v.number()), history: v.optional(v.array(v.unknown())), chime: v.optional(v.boolean()) })),
  typing_speed: v.optional(v.looseObject({ widget: v.optional(v.boolean()), menu_bar: v.optional(v.boolean()) })),
  theme: v.optional(v.string()),
  telemetry: v.nullish(v.looseObject({ crash_reports: v.optional(v.boolean()), usage_telemetry: v.optional(v.boolean()) })),
});

// preferences.get, preferences.set and each preferences.event.
export const document = v.looseObject({ version: v.number(), value: preferences });
