// The file dialogs over the shell's operations: what each asks the shell and how its answer reads.
import { afterEach, describe, expect, it } from "vitest";
import { chooseFolderDialog, openFileDialog, saveFileDialog } from "../../src/lib/shell/dialogs";

const g = globalThis as { window?: unknown; __PLEXO__?: unknown };
function inShell(answer: unknown) {
  const asked: [string, unknown][] = [];
  g.window = globalThis;
  g.__PLEXO__ = {
    operation: async (name: string, args: unknown) => {
      asked.push([name, args]);
      if (answer instanceof Error) throw answer.message;
      return answer;
    },
  };
  return asked;
}
afterEach(() => {
  delete g.__PLEXO__;
  delete g.window;
});

const filters = [{ name: "Firmware image", extensions: ["hex", "elf"] }];

describe("file dialogs", () => {
  it.each<[string, () => Promise<string | null>, string, Record<string, unknown>]>([
    ["save", () => saveFileDialog({ defaultPath: "a.ndjson" }), "dialog:save", { defaultPath: "a.ndjson" }],
    ["open", () => openFileDialog({ filters }), "dialog:open", { filters, directory: false, multiple: false }],
    ["folder", () => chooseFolderDialog({ title: "Records" }), "dialog:open", { title: "Records", directory: true, multiple: false }],
  ])("the %s dialog asks for one path and answers it", async (_kind, show, operation, args) => {
    const asked = inShell("/home/u/x");
    expect(await show()).toBe("/home/u/x");
    expect(asked).toEqual([[operation, args]]);
  });

  it.each([null, "", 3, undefined])("a cancelled or odd answer (%s) reads as no path", async (answer) => {
    inShell(answer);
    expect(await saveFileDialog()).toBeNull();
  });

  it("rejects with the shell's error, and outside the shell", async () => {
    inShell(new Error('dialog:save not allowed on window "main"'));
    await expect(saveFileDialog()).rejects.toBe('dialog:save not allowed on window "main"');
    delete g.__PLEXO__;
    await expect(openFileDialog()).rejects.toThrow("not running inside the Scrivanta Plexo shell");
  });
});
