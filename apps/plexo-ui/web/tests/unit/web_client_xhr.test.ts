// @vitest-environment jsdom
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { WebApiClient, xhrFetch } from "../../src/lib/account/web_client";

// A local server that echoes what it received, allowing the document's origin with credentials.
let server: Server;
let base: string;
beforeAll(async () => {
  server = createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
    res.setHeader("Access-Control-Allow-Credentials", "true");
    res.setHeader("Access-Control-Allow-Headers", "content-type, accept, x-csrftoken");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    if (req.method === "OPTIONS") return res.end();
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const status = req.url?.startsWith("/refuse") ? 422 : 200;
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify({ method: req.method, url: req.url, bytes: Buffer.concat(chunks).length, csrf: req.headers["x-csrftoken"] ?? null }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe("the XMLHttpRequest transport", () => {
  it("uploads with progress ending at 100, carries the token and reads the answer", async () => {
    const client = new WebApiClient(base, { fetch: xhrFetch, upload: xhrFetch, cookies: () => "csrftoken=tok%21" });
    const progress: number[] = [];
    const body = new Uint8Array(512 * 1024);
    const answer = await client.request("POST", "/files", { body, query: { n: 1 }, onUploadProgress: (p) => progress.push(p) });
    expect(answer).toEqual({ method: "POST", url: "/files?n=1", bytes: body.length, csrf: "tok!" });
    expect(progress.at(-1)).toBe(100);
    expect(progress.slice(0, -1).every((p) => Number.isInteger(p) && p >= 0 && p <= 99)).toBe(true);
    expect(progress).toEqual([...progress].sort((a, b) => a - b));
  });

  it("gives a refusal its status and body", async () => {
    const client = new WebApiClient(base, { fetch: xhrFetch, cookies: null });
    await expect(client.request("PUT", "/refuse", { body: { a: 1 } })).rejects.toMatchObject({ status: 422, body: { method: "PUT", url: "/refuse", bytes: 7, csrf: null } });
  });

  it("fails with status 0 when nothing listens", async () => {
    const client = new WebApiClient("http://127.0.0.1:1", { fetch: xhrFetch, cookies: null });
    await expect(client.request("GET", "/x")).rejects.toMatchObject({ status: 0, message: "transport failure" });
  });
});
