// The answer of parcelon.http.request: the cloud's own answer as the service relays it.
import * as v from "valibot";

export const httpRequestAnswer = v.looseObject({
  status: v.number(),
  headers: v.array(v.looseObject({ name: v.string(), value: v.string() })),
  body_base64: v.nullish(v.string()),
  // "kept", "rotated" or "ended" when the request led to a refresh of the session.
  refresh: v.optional(v.string()),
});
