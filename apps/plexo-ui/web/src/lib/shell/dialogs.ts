// The shell's file dialogs: save one file, open one file, choose one folder. Each answers the
// chosen path, or null when the user cancelled; outside the shell each rejects.
import { shellOperation } from "./commands";

export interface DialogFilter {
  name: string;
  extensions: string[]; // without the dot
}

export interface DialogOptions {
  title?: string;
  defaultPath?: string; // save: the file name offered (a path with folders starts there)
  filters?: DialogFilter[];
}

const pathOrNull = (answer: unknown): string | null => (typeof answer === "string" && answer !== "" ? answer : null);

const withoutUndefined = (options: object): Record<string, unknown> => Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined));

export async function saveFileDialog(options: DialogOptions = {}): Promise<string | null> {
  return pathOrNull(await shellOperation("dialog:save", withoutUndefined(options)));
}

export async function openFileDialog(options: DialogOptions = {}): Promise<string | null> {
  return pathOrNull(await shellOperation("dialog:open", withoutUndefined({ ...options, directory: false, multiple: false })));
}

export async function chooseFolderDialog(options: Omit<DialogOptions, "filters"> = {}): Promise<string | null> {
  return pathOrNull(await shellOperation("dialog:open", withoutUndefined({ ...options, directory: true, multiple: false })));
}
