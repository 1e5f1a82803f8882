// The shell's HTTP client (the framework's http:fetch operations) for a page in the fake shell:
// every request goes to `origin` under the same path and query, so a page's direct requests reach
// a loopback stand-in of the service they are meant for.
import type { ShellHandler } from "./shell";

export function shellHttpTo(origin: () => string): Record<string, ShellHandler> {
  const pending = new Map<number, { url: string; method: string; headers: [string, string][]; body: string | null }>();
  const answers = new Map<number, string>();
  let next = 1;
  return {
    "http:fetch": async (args) => {
      const rid = next++;
      const a = args as { url: string; method: string; headers: [string, string][]; body_base64?: string };
      pending.set(rid, { url: a.url, method: a.method, headers: a.headers, body: a.body_base64 ? Buffer.from(a.body_base64, "base64").toString("utf8") : null });
      return rid;
    },
    "http:fetch_send": async (args) => {
      const rid = (args as { rid: number }).rid;
      const request = pending.get(rid)!;
      const target = new URL(request.url);
      const answer = await fetch(`${origin()}${target.pathname}${target.search}`, { method: request.method, headers: request.headers, body: request.body ?? undefined });
      answers.set(rid, Buffer.from(await answer.arrayBuffer()).toString("base64"));
      const headers: [string, string][] = [];
      answer.headers.forEach((value, name) => headers.push([name, value]));
      return { status: answer.status, headers };
    },
    "http:fetch_read_body": async (args) => ({ body_base64: answers.get((args as { rid: number }).rid) ?? "" }),
  };
}
