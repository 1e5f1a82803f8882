// Keymap writes: a save sends the whole keymap with the version it was edited from and returns
// the stored keymap; a conflict or a save the computer could not keep a copy of becomes an error
// that carries the keymap to show.
import { hasErrorCode } from "./errors";
import { checkAnswer, keymapSchemas } from "./schemas";

export class KeymapVersionConflictError extends Error {
  override name = "KeymapVersionConflictError";
  constructor(readonly current: unknown) {
    super(`keymap version conflict (current: ${String((current as { version?: unknown } | null)?.version ?? "unknown")})`);
  }
}

export class KeymapPartlySavedError extends Error {
  override name = "KeymapPartlySavedError";
  constructor(
    readonly written: unknown,
    readonly pending: boolean,
  ) {
    super(
      pending
        ? "Saved to your keyboard. This computer is still saving its copy, which actions only Plexo runs (launchers, hooks, long macros) need after Plexo restarts. If this keeps happening, check this computer’s disk."
        : "Saved to your keyboard, but this computer couldn’t keep its copy, so actions only Plexo runs (launchers, hooks, long macros) will stop working when Plexo restarts. Check this computer’s free space, then save again.",
    );
  }
}

// The keymap either error carries.
export function keymapFromError(error: unknown): unknown {
  if (error instanceof KeymapVersionConflictError) return error.current;
  if (error instanceof KeymapPartlySavedError) return error.written;
  return undefined;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export function createKeymapClient(invoke: Invoke) {
  return {
    async get(deviceId: string): Promise<unknown> {
      return checkAnswer(keymapSchemas.getAnswer, "keymap.get", await invoke("ipc_keymap_get", { deviceId })).keymap;
    },
    async set(deviceId: string, keymap: unknown, expectedVersion: unknown): Promise<unknown> {
      let unchecked: unknown;
      try {
        unchecked = await invoke("ipc_keymap_set", { deviceId, keymap, expectedVersion });
      } catch (error) {
        const conflict = hasErrorCode(error, "KEYMAP_VERSION_CONFLICT");
        if (conflict) throw new KeymapVersionConflictError((error as { data?: unknown }).data);
        throw error;
      }
      const answer = checkAnswer(keymapSchemas.setAnswer, "keymap.set", unchecked);
      if (answer.host_copy_saved === false) throw new KeymapPartlySavedError(answer.keymap, answer.host_copy_pending === true);
      return answer.keymap;
    },
    reviewImport: (keymap: unknown) => invoke("ipc_keymap_review_import", { keymap }),
  };
}
