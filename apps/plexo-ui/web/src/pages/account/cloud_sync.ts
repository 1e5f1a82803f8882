// The cloud sync service's addresses, and how often the page reads them again: on a timer while
// visible, and a moment after a pushed change so a burst of changes is read once.

export const POLL_MS = 15000;
export const PUSH_COALESCE_MS = 400;
export const PUSH_TYPES = new Set(["cloud_sync.connection.changed", "cloud_sync.activity.changed"]);

export const CONNECTIONS_PATH = "/api/v2/cloud-sync/connections";
export const SETTINGS_PATH = "/api/v2/cloud-sync/settings";
export const seg = (s: string) => encodeURIComponent(s);
