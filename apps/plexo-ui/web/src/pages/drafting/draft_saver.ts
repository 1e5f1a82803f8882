// Saving an edited draft back to the device. A save first checks that the device's copy is still
// the one editing began from, and a save the device never confirmed blocks further saves until the
// user has checked the device, so a save that may have landed is never repeated unseen.

import { describeError, hasErrorCode } from "../../lib/daemon/errors";
import type { Draft } from "./draft_refresher";
import { refusalSentence, type RefusalContext } from "./mutation";
import { saveUnconfirmed, UNCONFIRMED_SAVE } from "./reader_model";

export type Conflict = { kind: "none" } | { kind: "changed"; body: string; revision: Draft["revision"] } | { kind: "missing" };

export interface SaverState {
  baseline: string;
  conflict: Conflict;
  error: string | null;
  unconfirmed: boolean;
}

export interface SaverClient {
  draftGet(deviceId: string, slug: string, background: boolean): Promise<Draft>;
  draftPut(deviceId: string, draft: { slug: string | null; folder: string | null; body: string }): Promise<{ slug: string }>;
}

export type SaveResult = { kind: "saved"; body: string } | { kind: "savedNew"; slug: string } | { kind: "stopped" };

const isMissing = (error: unknown) => hasErrorCode(error, "DRAFT_REFUSED")?.data?.refusal === "not_found";

export const SAVE_BLOCKED_UNCONFIRMED = "The last save may have landed. Check the device’s drafts before saving again.";

export class DraftSaver {
  state: SaverState;

  constructor(
    private readonly client: SaverClient,
    private readonly deviceId: string,
    private readonly draft: Draft,
    private readonly ctx: Omit<RefusalContext, "verb">,
  ) {
    this.state = { baseline: draft.body, conflict: { kind: "none" }, error: null, unconfirmed: false };
  }

  private failed(error: unknown): void {
    if (saveUnconfirmed(error)) {
      this.state = { ...this.state, error: UNCONFIRMED_SAVE, unconfirmed: true };
      return;
    }
    const sentence = refusalSentence(error, { ...this.ctx, verb: "save" });
    this.state = { ...this.state, error: `Couldn’t save: ${sentence ?? (error instanceof Error ? error.message : describeError(error))}` };
  }

  acknowledgeUnconfirmed(): void {
    this.state = { ...this.state, error: null, unconfirmed: false };
  }

  // Replaces the device's copy; unless overwriting, only when that copy is still the baseline.
  async save(body: string, overwrite = false): Promise<SaveResult> {
    if (this.state.unconfirmed) return { kind: "stopped" };
    if (!overwrite) {
      try {
        const current = await this.client.draftGet(this.deviceId, this.draft.slug, false);
        if (current.body !== this.state.baseline) {
          this.state = { ...this.state, conflict: { kind: "changed", body: current.body, revision: current.revision } };
          return { kind: "stopped" };
        }
      } catch (error) {
        if (isMissing(error)) {
          this.state = { ...this.state, conflict: { kind: "missing" } };
          return { kind: "stopped" };
        }
        const sentence = refusalSentence(error, { ...this.ctx, verb: "save" });
        this.state = { ...this.state, error: sentence ?? `Couldn’t verify the device’s copy before saving: ${error instanceof Error ? error.message : describeError(error)}` };
        return { kind: "stopped" };
      }
    }
    try {
      await this.client.draftPut(this.deviceId, { slug: this.draft.slug, folder: this.draft.folder || null, body });
      this.state = { baseline: body, conflict: { kind: "none" }, error: null, unconfirmed: false };
      return { kind: "saved", body };
    } catch (error) {
      this.failed(error);
      return { kind: "stopped" };
    }
  }

  async saveAsNew(body: string): Promise<SaveResult> {
    if (this.state.unconfirmed) return { kind: "stopped" };
    try {
      const { slug } = await this.client.draftPut(this.deviceId, { slug: null, folder: this.draft.folder || null, body });
      this.state = { ...this.state, error: null };
      return { kind: "savedNew", slug };
    } catch (error) {
      this.failed(error);
      return { kind: "stopped" };
    }
  }
}

export const SAVED_TEXT = "Draft saved to the device.";
export const SAVED_NEW_TEXT = "Saved as a new draft on the device.";
