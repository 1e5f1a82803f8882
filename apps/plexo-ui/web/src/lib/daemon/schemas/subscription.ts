// Answers of the subscribe methods and the events the topics carry.
import * as v from "valibot";

// Any <topic>.subscribe: the id the topic's events are named by.
export const subscribeAnswer = v.nullish(v.looseObject({ subscription_id: v.nullish(v.string()) }));

// An event that carries its payload in `value` (a followed document); the frame's follow hands
// pages the payload.
export const valueEvent = v.looseObject({ value: v.unknown() });

// A followed document ({version, value}); each follower reads its value further.
export const versionedDocument = v.looseObject({ version: v.number(), value: v.unknown() });
