// Answers of the keyboard's timer and tallyglass methods.
import * as v from "valibot";

export const timerState = v.looseObject({
  mode: v.optional(v.string()),
  running: v.boolean(),
  total_seconds: v.number(),
  counts_down: v.boolean(),
  target_minutes: v.optional(v.number()),
  work_minutes: v.optional(v.number()),
  break_minutes: v.optional(v.number()),
  countdown_minutes: v.optional(v.number()),
});

// timer.start, timer.pause, timer.reset, timer.configure and timer.rehome.
export const timerAnswer = v.looseObject({
  ok: v.optional(v.boolean()),
  device_id: v.optional(v.string()),
  timer: timerState,
});

// tallyglass.setEnabled.
export const tallyglassAnswer = v.looseObject({
  ok: v.optional(v.boolean()),
  device_id: v.optional(v.string()),
  word_count: v.number(),
  running: v.boolean(),
});

// device.timer: the keyboard's timer, null when the keyboard reports none.
export const deviceTimerAnswer = v.looseObject({ state: v.nullable(timerState) });
