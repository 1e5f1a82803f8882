// The device's draft methods, over the frame's connection to the service.

import { useMemo } from "react";
import { useFrame } from "../../frame/frame_services";
import type { Call } from "../device/device_api";
import type { DraftsPage } from "./draft_list_loader";
import type { Draft, DraftHead } from "./draft_refresher";

const record = (value: unknown): Record<string, unknown> => (value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const text = (v: unknown) => (typeof v === "string" ? v : "");
const revision = (v: unknown) => (typeof v === "string" || typeof v === "number" ? v : null);

function draftOf(answer: unknown, method: string): Draft {
  const d = record(answer).draft;
  if (d === null || typeof d !== "object" || Array.isArray(d)) throw new Error(`${method}: the answer has no draft`);
  const r = record(d);
  return { slug: text(r.slug), title: text(r.title), folder: text(r.folder), body: text(r.body), revision: revision(r.revision) };
}

function headOf(answer: unknown): DraftHead {
  const h = record(answer).head;
  if (h === null || typeof h !== "object" || Array.isArray(h)) throw new Error("device.drafts.head: the answer has no head");
  const r = record(h);
  return { revision: revision(r.revision), title: text(r.title), folder: text(r.folder) };
}

export function draftsApi(call: Call) {
  return {
    draftsList: async (deviceId: string, offset: number, background: boolean): Promise<DraftsPage> =>
      record(await call("device.drafts.list", { device_id: deviceId, offset, ...(background ? { background: true } : {}) })) as unknown as DraftsPage,
    draftGet: async (deviceId: string, slug: string, background: boolean) =>
      draftOf(await call("device.drafts.get", { device_id: deviceId, slug, ...(background ? { background: true } : {}) }), "device.drafts.get"),
    draftHead: async (deviceId: string, slug: string, background: boolean) => headOf(await call("device.drafts.head", { device_id: deviceId, slug, ...(background ? { background: true } : {}) })),
    draftArchive: async (deviceId: string, slug: string) => record(await call("device.drafts.archive", { device_id: deviceId, slug })),
    draftShred: async (deviceId: string, slug: string) => record(await call("device.drafts.shred", { device_id: deviceId, slug })),
    draftOpen: async (deviceId: string, slug: string) => record(await call("device.drafts.open", { device_id: deviceId, slug })),
    draftPut: async (deviceId: string, draft: { slug: string | null; folder: string | null; body: string }) => {
      const slug = record(await call("device.drafts.put", { device_id: deviceId, draft })).slug;
      if (typeof slug !== "string" || slug === "") throw new Error("device.drafts.put: the answer has no slug");
      return { slug };
    },
  };
}
export type DraftsApi = ReturnType<typeof draftsApi>;

export function useDraftsApi(): DraftsApi {
  const { call } = useFrame();
  return useMemo(() => draftsApi(call), [call]);
}
