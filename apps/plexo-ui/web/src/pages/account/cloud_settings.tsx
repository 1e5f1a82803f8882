// Where each folder's drafts are synced and in which format: the simple editor (one service for
// every folder) and the advanced one (a service and a format per folder).
import { useId, useRef, useState, type ReactNode } from "react";
import { useFocusWhenLost } from "../../components/focus_keep";
import { ReasonButton, ReasonSelect } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import { CLOUD_SERVICES, FORMAT_LABELS, filterServices, offeredServices, serviceOf, SettingsWriter, type CloudService, type ServiceCode, type SettingsDoc, type WriteResult } from "./cloud_services";
import "./account.css";

type Folder = "a" | "b" | "c";
const FOLDERS: Folder[] = ["a", "b", "c"];
type Choice = { service: ServiceCode | null; format: string | null };

function readChoice(v: unknown): Choice | null {
  if (typeof v !== "object" || v === null) return null;
  const c = v as Record<string, unknown>;
  const service = typeof c.service === "string" && CLOUD_SERVICES.some((s) => s.code === c.service) ? (c.service as ServiceCode) : null;
  return { service, format: typeof c.format === "string" ? c.format : null };
}

export function SettingsEditors(props: {
  shown: SettingsDoc;
  writer: SettingsWriter;
  plusActive: boolean;
  webdavFlag: boolean;
  webdavConnected: boolean;
  save(patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult>;
  onReread(): Promise<void>;
}) {
  const { shown, writer, save } = props;
  const busy = writer.busy();
  const mode = typeof shown.currently_active === "string" ? shown.currently_active : null;
  const modes = useRovingGroup("radio");
  return (
    <div className="cloud-settings">
      {mode !== null && (
        // Off while a save runs: the chosen item keeps the focus as the editor below changes.
        <fieldset className="cloud-mode">
          <legend>How your drafts sync</legend>
          <div role="radiogroup" aria-label="How your drafts sync" {...modes}>
            {(["simple", "advanced"] as const).map((value) => (
              <ReasonButton key={value} role="radio" aria-checked={mode === value} reason={busy ? WAIT_REASON : null} onClick={() => mode !== value && void save({ currently_active: value }, true)}>
                {value === "simple" ? "Simple" : "Advanced"}
              </ReasonButton>
            ))}
          </div>
        </fieldset>
      )}
      {mode === "advanced" ? (
        <AdvancedEditor shown={shown} busy={busy} plusActive={props.plusActive} webdavFlag={props.webdavFlag} webdavConnected={props.webdavConnected} save={save} />
      ) : (
        <SimpleEditor shown={shown} busy={busy} webdavFlag={props.webdavFlag} webdavConnected={props.webdavConnected} save={save} />
      )}
      {writer.unverified && !busy && (
        <Alert
          tone="warning"
          action={
            <button type="button" onClick={() => void props.onReread()}>
              Try again
            </button>
          }
        >
          The latest values couldn't be re-read, so what's shown may be behind.
        </Alert>
      )}
    </div>
  );
}

// Why the per-folder choices are off without the plan that includes them.
const PLUS_NEEDED = "Syncing each folder on its own needs Scrivanta Plus.";

// A labelled list whose reason stands after the field, outside the words that name it.
function Field({ label, children }: { label: string; children: (labelId: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="account-field">
      <span id={id}>{label}</span>
      {children(id)}
    </div>
  );
}

function FormatSelect({ label, service, format, reason, onChange }: { label: string; service: CloudService; format: string | null; reason: string | null; onChange(format: string): void }) {
  return (
    <Field label={label}>
      {(labelId) => (
        <ReasonSelect aria-labelledby={labelId} value={format && service.formats.includes(format) ? format : (service.defaultFormat ?? "")} reason={reason} onChange={(e) => onChange(e.target.value)}>
          {service.formats.map((f) => (
            <option key={f} value={f}>
              {FORMAT_LABELS[f]}
            </option>
          ))}
        </ReasonSelect>
      )}
    </Field>
  );
}

function SimpleEditor({
  shown,
  busy,
  webdavFlag,
  webdavConnected,
  save,
}: {
  shown: SettingsDoc;
  busy: boolean;
  webdavFlag: boolean;
  webdavConnected: boolean;
  save(patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult>;
}) {
  const [typed, setTyped] = useState("");
  const chosen = readChoice(shown.simple);
  const current = chosen?.service ? serviceOf(chosen.service) : null;
  const others = filterServices(
    offeredServices(webdavFlag, webdavConnected || current?.code === "webdav").filter((s) => s.code !== current?.code),
    typed,
  );
  const box = useRef<HTMLDivElement>(null);
  const choices = useRovingGroup("toolbar");
  // A chosen service leaves the choices for the chip: the focus goes to the filter beside it.
  useFocusWhenLost(
    current?.code,
    () => box.current?.querySelector<HTMLElement>("input"),
    () => box.current,
  );
  const choose = (service: CloudService) => {
    if (current && !window.confirm("Previously selected service will be replaced. Do you want to continue?")) return;
    setTyped("");
    void save({ simple: { service: service.code, format: service.defaultFormat } }, false, service.code);
  };
  return (
    <div className="cloud-simple" ref={box}>
      <h3>Sync all folders to</h3>
      <div className="cloud-chip-input">
        {current && (
          <span className="account-tag cloud-chip">
            {current.label}
            <ReasonButton aria-label={`Remove ${current.label}`} reason={busy ? WAIT_REASON : null} onClick={() => void save({ simple: { service: null, format: null } }, false)}>
              ×
            </ReasonButton>
          </span>
        )}
        <input
          type="text"
          aria-label="Filter cloud-sync services"
          // The chip stands for the chosen service; the placeholder only while there is none.
          placeholder={current ? undefined : "a selected service"}
          value={typed}
          readOnly={busy}
          aria-disabled={busy || undefined}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || busy) return;
            e.preventDefault();
            if (others[0]) choose(others[0]);
          }}
        />
      </div>
      <div className="cloud-service-choices" role="toolbar" aria-label="Cloud-sync services" {...choices}>
        {others.map((s) => (
          <ReasonButton key={s.code} reason={busy ? WAIT_REASON : null} onClick={() => choose(s)}>
            Sync all folders to {s.label}
          </ReasonButton>
        ))}
      </div>
      {current && current.formats.length > 0 && (
        <FormatSelect
          label="Sync all drafts as"
          service={current}
          format={chosen?.format ?? null}
          reason={busy ? WAIT_REASON : null}
          onChange={(format) => void save({ simple: { service: current.code, format } }, false)}
        />
      )}
    </div>
  );
}

function AdvancedEditor(props: {
  shown: SettingsDoc;
  busy: boolean;
  plusActive: boolean;
  webdavFlag: boolean;
  webdavConnected: boolean;
  save(patch: SettingsDoc, receipt: boolean, service?: ServiceCode | null): Promise<WriteResult>;
}) {
  const { shown, busy, save } = props;
  const advanced = (typeof shown.advanced === "object" && shown.advanced !== null ? shown.advanced : {}) as Record<string, unknown>;
  const [saving, setSaving] = useState<Folder | null>(null);
  const setFolder = async (folder: Folder, choice: Choice | null, service?: ServiceCode | null) => {
    setSaving(folder);
    try {
      await save({ advanced: { ...advanced, [folder]: choice } }, false, service);
    } finally {
      setSaving(null);
    }
  };
  return (
    <div className="cloud-advanced">
      {FOLDERS.map((folder) => {
        const choice = readChoice(advanced[folder]);
        const service = choice?.service ? serviceOf(choice.service) : null;
        const reason = !props.plusActive ? PLUS_NEEDED : busy || saving === folder ? WAIT_REASON : null;
        const offered = offeredServices(props.webdavFlag, props.webdavConnected || service?.code === "webdav");
        return (
          <div key={folder} className="cloud-folder" role="group" aria-label={`Folder ${folder.toUpperCase()}`}>
            <h3>Folder {folder.toUpperCase()}</h3>
            <Field label="Sync to">
              {(labelId) => (
                <ReasonSelect
                  aria-labelledby={labelId}
                  value={service?.code ?? ""}
                  reason={reason}
                  onChange={(e) => {
                    const picked = e.target.value ? serviceOf(e.target.value) : null;
                    void setFolder(folder, picked ? { service: picked.code, format: picked.defaultFormat } : null, picked?.code ?? null);
                  }}
                >
                  <option value="">None</option>
                  {offered.map((s) => (
                    <option key={s.code} value={s.code}>
                      {s.label}
                    </option>
                  ))}
                </ReasonSelect>
              )}
            </Field>
            {service && service.formats.length > 0 && (
              <FormatSelect label="as" service={service} format={choice?.format ?? null} reason={reason} onChange={(format) => void setFolder(folder, { service: service.code, format })} />
            )}
          </div>
        );
      })}
    </div>
  );
}
