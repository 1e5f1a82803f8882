// The states a reading or a check is shown in, each with its own text colour (the tone-* classes).
export type Tone = "ok" | "warn" | "fail" | "pending" | "unknown" | "neutral";
