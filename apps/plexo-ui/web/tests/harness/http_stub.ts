// A plain HTTP server on 127.0.0.1 that a test scripts, standing in for an outside service the
// real service reaches (an update origin, for one). It records every request's method and path.
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface HttpStub {
  origin: string;
  requests: string[];
  close(): Promise<void>;
}

export async function serveStub(answer: (req: IncomingMessage, res: ServerResponse) => void): Promise<HttpStub> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${new URL(req.url ?? "/", "http://127.0.0.1").pathname}`);
    answer(req, res);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => {
      server.closeAllConnections();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
