// Reading an answer of the local API or the cloud through its schema. An answer that does not
// fit fails the call the way a lost connection does, so the page shows its own failure text;
// the raw answer goes to the log and nothing of it reaches the page.
import * as v from "valibot";

export class AnswerShapeError extends Error {
  override name = "AnswerShapeError";
  constructor(
    readonly method: string,
    readonly issues: string,
  ) {
    super(`the answer of ${method} is not of the expected shape`);
  }
}

export type AnswerSchema = v.GenericSchema;
export type Answer<S extends AnswerSchema> = v.InferOutput<S>;

// The answer as the schema reads it, or an AnswerShapeError after logging the raw answer.
export function checkAnswer<S extends AnswerSchema>(schema: S, method: string, raw: unknown): Answer<S> {
  const result = v.safeParse(schema, raw);
  if (result.success) return result.output;
  const issues = v.summarize(result.issues);
  console.warn(`[answers] ${method} answered in an unexpected shape: ${issues}`, raw);
  throw new AnswerShapeError(method, issues);
}

// An event as the schema reads it, or null after logging one that does not fit: an event has no
// call to fail, so it is left out.
export function checkEvent<S extends AnswerSchema>(schema: S, topic: string, raw: unknown): Answer<S> | null {
  try {
    return checkAnswer(schema, topic, raw);
  } catch {
    return null;
  }
}

export interface UncheckedCaller {
  call(method: string, params?: Record<string, unknown>, options?: { signal?: AbortSignal }): Promise<unknown>;
}

// One call whose answer is checked against `schema` before the caller sees it.
export async function callChecked<S extends AnswerSchema>(
  caller: UncheckedCaller | ((method: string, params?: Record<string, unknown>) => Promise<unknown>),
  method: string,
  params: Record<string, unknown> | undefined,
  schema: S,
): Promise<Answer<S>> {
  const raw = typeof caller === "function" ? await caller(method, params) : await caller.call(method, params);
  return checkAnswer(schema, method, raw);
}
