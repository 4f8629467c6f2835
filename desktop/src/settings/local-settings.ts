// The front-end settings kept in local storage under "zorvu-settings".
// The settings window writes them; the receive window reads the download
// folder from them. Local storage belongs to the page's origin, so every
// window sees the same entry. The entry is absent until the first change
// and from then on always holds the whole record, with exactly its four
// fields in a fixed order.

export const LOCAL_SETTINGS_KEY = 'zorvu-settings';

/** The stored value that stands for the system Downloads folder. */
export const DEFAULT_DOWNLOAD_PATH = '~/Downloads';

export const NOT_AN_OBJECT = 'zorvu-settings: expected object';

export interface LocalSettings {
  launchAtLogin: boolean;
  showNotifications: boolean;
  autoDownload: boolean;
  /** Never empty: "~/Downloads", or a folder exactly as the folder picker returned it. */
  downloadPath: string;
}

export function defaultLocalSettings(): LocalSettings {
  return { launchAtLogin: true, showNotifications: true, autoDownload: false, downloadPath: DEFAULT_DOWNLOAD_PATH };
}

/**
 * True for "/..." and for a drive path ("C:\..." or "C:/..."). A network
 * share ("\\server\..."), "~/..." and every relative path are not absolute.
 */
export function isAbsolutePath(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);
}

/**
 * The settings a stored text holds. A text that is not JSON throws the
 * parser's error; JSON that is not an object (null, a number, a string, a
 * boolean) throws "zorvu-settings: expected object". An array reads as an
 * object without the fields. A field of the wrong type, an empty
 * `downloadPath` and any other field are dropped: the defaults stand in.
 */
export function parseSettings(text: string): LocalSettings {
  const value: unknown = JSON.parse(text);
  if (typeof value !== 'object' || value === null) throw new Error(NOT_AN_OBJECT);
  const stored = value as Record<string, unknown>;
  const settings = defaultLocalSettings();
  if (typeof stored.launchAtLogin === 'boolean') settings.launchAtLogin = stored.launchAtLogin;
  if (typeof stored.showNotifications === 'boolean') settings.showNotifications = stored.showNotifications;
  if (typeof stored.autoDownload === 'boolean') settings.autoDownload = stored.autoDownload;
  if (typeof stored.downloadPath === 'string' && stored.downloadPath.length > 0) settings.downloadPath = stored.downloadPath;
  return settings;
}

/** The stored form: the four fields in their order, no white space. */
export function serializeSettings(settings: LocalSettings): string {
  return JSON.stringify({
    launchAtLogin: settings.launchAtLogin,
    showNotifications: settings.showNotifications,
    autoDownload: settings.autoDownload,
    downloadPath: settings.downloadPath,
  });
}

/** The stored settings; the defaults while nothing (or an empty text) is stored. Throws like `parseSettings`. */
export function readLocalSettings(storage: Storage = localStorage): LocalSettings {
  const text = storage.getItem(LOCAL_SETTINGS_KEY);
  return text === null || text === '' ? defaultLocalSettings() : parseSettings(text);
}

/** Replaces the stored entry with the whole record, in one step. Throws when the storage refuses it. */
export function writeLocalSettings(settings: LocalSettings, storage: Storage = localStorage): void {
  storage.setItem(LOCAL_SETTINGS_KEY, serializeSettings(settings));
}

/** What the download-location button reads: the chosen folder, or "Default (Downloads)". */
export function downloadPathLabel(downloadPath: string): string {
  return downloadPath === DEFAULT_DOWNLOAD_PATH || !isAbsolutePath(downloadPath) ? 'Default (Downloads)' : downloadPath;
}
