// A stand-in for the shell's update commands and for the toast list, recording what happened.
import type { ToastSpec, Toasts, UpdateShell } from "../../src/frame/update/updater";

export class FakeUpdateShell implements UpdateShell {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  readonly listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  relaunches = 0;
  private next = 1;

  on(command: string, answer: (args: Record<string, unknown>) => unknown): this {
    this.answers.set(command, answer);
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) throw `Command ${command} not found`;
    return answer(args);
  }

  listen(event: string, handler: (p: unknown) => void): () => void {
    const id = this.next++;
    this.listeners.set(id, { event, handler });
    return () => this.listeners.delete(id);
  }

  emit(event: string, payload: unknown): void {
    for (const l of Array.from(this.listeners.values())) if (l.event === event) l.handler(payload);
  }

  async relaunch(): Promise<void> {
    this.relaunches++;
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }
}

export class FakeToasts implements Toasts {
  readonly shown: (ToastSpec & { id: string })[] = [];
  readonly open = new Set<string>();
  private next = 1;

  show(toast: ToastSpec): string {
    const id = `t${this.next++}`;
    this.shown.push({ ...toast, id });
    this.open.add(id);
    return id;
  }

  close(id: string): void {
    this.open.delete(id);
  }

  titles(): string[] {
    return this.shown.map((t) => t.title);
  }

  openTitles(): string[] {
    return this.shown.filter((t) => this.open.has(t.id)).map((t) => t.title);
  }

  byTitle(prefix: string) {
    return this.shown.find((t) => t.title.startsWith(prefix));
  }
}
