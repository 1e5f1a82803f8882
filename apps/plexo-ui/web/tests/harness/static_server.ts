// Serves the built front-end on 127.0.0.1 the way the shell's asset scheme does: a path of the
// build answers that file, any other path the document (so /widget/typing-speed loads the same
// document), and the document carries the content security policy the shell would send, as
// plexo-embed-assets computes it for this build.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { requirePath } from "./paths";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".otf": "font/otf",
  ".txt": "text/plain; charset=utf-8",
};

export function shellPolicy(dist: string): string {
  return execFileSync(requirePath("embedAssets"), ["--policy", dist], { encoding: "utf8" }).trim();
}

export interface FrontEndServer {
  origin: string;
  policy: string;
  requests: string[];
  close(): Promise<void>;
}

export async function serveFrontEnd(dist = requirePath("dist")): Promise<FrontEndServer> {
  const policy = shellPolicy(dist);
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    requests.push(url.pathname);
    let file = path.normalize(path.join(dist, decodeURIComponent(url.pathname)));
    if (!file.startsWith(dist + path.sep) || !existsSync(file) || !statSync(file).isFile()) file = path.join(dist, "index.html");
    const headers: Record<string, string> = {
      "content-type": types[path.extname(file)] ?? "application/octet-stream",
      "cache-control": "no-store",
    };
    if (file === path.join(dist, "index.html")) headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
