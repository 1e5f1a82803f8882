// The loopback HTTPS stand-in for the Parcelon web API (testing/stubs/parcelon_stub.py) under a
// test CA made with openssl, and the webview's HTTP client over it: the test CA trusted, no
// redirects followed, the cookies the stub sets kept for the run as the shell keeps them.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { DirectFetch } from "../../src/lib/account/routing";

const STUB = resolve(__dirname, "../../../../../testing/stubs/parcelon_stub.py");

export interface CloudStub {
  base: string;
  ca: string;
  control(name: string, body?: unknown): Promise<unknown>;
  journal(): Promise<{ method: string; path: string; headers: [string, string][] }[]>;
  stop(): void;
}

export async function startCloudStub(): Promise<CloudStub> {
  const dir = mkdtempSync(join(tmpdir(), "parcelon-stub-"));
  const ssl = (...args: string[]) => execFileSync("/usr/bin/openssl", args, { cwd: dir, stdio: "pipe" });
  writeFileSync(join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  ssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Scrivanta test CA");
  ssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext");
  const child: ChildProcess = spawn("/usr/bin/python3", [STUB, dir, join(dir, "server.pem"), join(dir, "server.key")], { stdio: "ignore" });
  const until = Date.now() + 20000;
  while (!(existsSync(join(dir, "http")) && existsSync(join(dir, "https")))) {
    if (Date.now() > until || child.exitCode !== null) throw new Error("the cloud stub did not start");
    await new Promise((r) => setTimeout(r, 25));
  }
  const http = `http://127.0.0.1:${readFileSync(join(dir, "http"), "utf8")}`;
  const base = `https://127.0.0.1:${readFileSync(join(dir, "https"), "utf8")}`;
  const control = async (name: string, body?: unknown) => {
    const answer = await fetch(`${http}/__stub/${name}`, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    return answer.json();
  };
  return {
    base,
    ca: readFileSync(join(dir, "ca.pem"), "utf8"),
    control,
    journal: () => control("journal") as Promise<never>,
    stop() {
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function directClient(ca: string): { direct: DirectFetch; cookies: Map<string, string> } {
  const cookies = new Map<string, string>();
  const direct: DirectFetch = (url, init) =>
    new Promise((resolvePromise, reject) => {
      const headers: Record<string, string> = {};
      for (const [name, value] of init.headers) headers[name] = value;
      if (cookies.size) headers.cookie = Array.from(cookies, ([k, v]) => `${k}=${v}`).join("; ");
      if (init.body) headers["content-length"] = String(init.body.length);
      const req = httpsRequest(url, { method: init.method, headers, ca, timeout: init.connectTimeoutMs, signal: init.signal }, (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => {
          const list: [string, string][] = [];
          for (let i = 0; i < res.rawHeaders.length; i += 2) list.push([res.rawHeaders[i], res.rawHeaders[i + 1]]);
          for (const [name, value] of list) {
            if (name.toLowerCase() !== "set-cookie") continue;
            const [pair] = value.split(";");
            const eq = pair.indexOf("=");
            const key = pair.slice(0, eq).trim();
            const v = pair.slice(eq + 1).trim();
            if (v === "" || /max-age=0/i.test(value)) cookies.delete(key);
            else cookies.set(key, v);
          }
          resolvePromise({ status: res.statusCode ?? 0, headers: list, body: new Uint8Array(Buffer.concat(chunks)) });
        });
      });
      req.on("error", reject);
      if (init.body) req.write(Buffer.from(init.body));
      req.end();
    });
  return { direct, cookies };
}
