// Answers and events of settings sync and the settings replica.
import * as v from "valibot";

export const conflictItem = v.looseObject({
  key: v.string(),
  label: v.optional(v.string()),
  local_json: v.nullish(v.string()),
  remote_json: v.nullish(v.string()),
});

// One conflict, the same record in both statuses.
export const conflict = v.looseObject({
  id: v.string(),
  scope: v.optional(v.string()),
  serial: v.nullish(v.string()),
  label: v.optional(v.string()),
  items: v.array(conflictItem),
  resolving: v.optional(v.boolean()),
  resolve_error: v.nullish(v.string()),
  changed_again: v.optional(v.boolean()),
});

// parcelon.sync.status, as far as the conflict prompt reads it.
export const syncStatus = v.looseObject({ signed_in: v.optional(v.boolean()), syncing: v.optional(v.boolean()), conflicts: v.optional(v.array(conflict)) });

// parcelon.replica.status, as far as the status chip and the conflict prompt read it.
export const replicaStatus = v.looseObject({
  enabled: v.optional(v.boolean()),
  signed_in: v.optional(v.boolean()),
  availability: v.optional(v.string()),
  state: v.optional(v.string()),
  label: v.optional(v.string()),
  detail: v.optional(v.string()),
  conflicts: v.optional(v.array(conflict)),
});

// Each parcelon.sync.event and parcelon.replica.event: the whole status.
export const syncEvent = v.looseObject({ status: v.nullish(syncStatus) });
export const replicaEvent = v.looseObject({ status: v.nullish(replicaStatus) });

// parcelon.sync.resolve and parcelon.replica.resolve.
export const resolveAnswer = v.nullish(v.looseObject({ ok: v.optional(v.boolean()), reconflicted: v.optional(v.boolean()), pending: v.optional(v.boolean()) }));
