// Answers of the developer family: the keyboard's endpoint registry and one endpoint's exchange.
import * as v from "valibot";
import type { Schema, Variant } from "../../../pages/debug/debug_model";

const fields = (): v.GenericSchema<{ name: string; schema: Schema }[]> => v.array(v.looseObject({ name: v.string(), schema: valueSchema }));

// The type description of an endpoint's request or answer, one kind at each level.
export const valueSchema: v.GenericSchema<Schema> = v.lazy(() =>
  v.variant("kind", [
    v.looseObject({ kind: v.picklist(["unit", "bool", "char", "str", "bytes"]) }),
    v.looseObject({ kind: v.literal("integer"), signed: v.boolean(), bits: v.number() }),
    v.looseObject({ kind: v.literal("float"), bits: v.number() }),
    v.looseObject({ kind: v.picklist(["option", "seq"]), inner: valueSchema }),
    v.looseObject({ kind: v.literal("tuple"), items: v.array(valueSchema) }),
    v.looseObject({ kind: v.literal("array"), inner: valueSchema, len: v.number() }),
    v.looseObject({ kind: v.literal("map"), key: valueSchema, value: valueSchema }),
    v.looseObject({ kind: v.literal("ref"), name: v.string() }),
    v.looseObject({ kind: v.literal("struct"), name: v.string(), fields: fields() }),
    v.looseObject({ kind: v.literal("enum"), name: v.string(), variants: v.array(variant) }),
  ]),
);

const variant: v.GenericSchema<Variant> = v.looseObject({
  name: v.string(),
  payload: v.variant("kind", [
    v.looseObject({ kind: v.literal("unit") }),
    v.looseObject({ kind: v.literal("newtype"), inner: valueSchema }),
    v.looseObject({ kind: v.literal("tuple"), items: v.array(valueSchema) }),
    v.looseObject({ kind: v.literal("struct"), fields: v.lazy(fields) }),
  ]),
});

export const endpoint = v.looseObject({
  mcu: v.picklist(["primary", "motor"]),
  name: v.string(),
  id: v.number(),
  request_schema: valueSchema,
  response_schema: valueSchema,
});

// debug.endpoints.list.
export const endpointsAnswer = v.looseObject({ endpoints: v.array(endpoint) });

// debug.endpoints.invoke: the frames exchanged, the answer decoded as JSON text, the time taken.
export const invokeAnswer = v.looseObject({ request_hex: v.string(), response_hex: v.string(), response_json: v.string(), duration_ms: v.number() });
